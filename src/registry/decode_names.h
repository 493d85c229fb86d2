// The reverse of the stand-in's name encoding, for the tests and the fuzz
// target only, which check with it that the mapping is one to one. The
// stand-in itself never decodes: this is not linked into the program.
#pragma once

#include <cstddef>

#include "registry/names.h"

// Reverses EncodeKeyName (value entries: pass the text after the '@', for
// which "" is the default value's name).
// Writes the name and its length to out (kEntryNameBuffer bytes) and
// *length. Returns false if entry is not the exact output of the encoder.
bool DecodeEntryName(const char* entry, char* out, size_t* length);
