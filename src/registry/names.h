// How registry key and value names become directory entry names in the
// stand-in's registry tree, one to one, so that no name can reach outside
// its key's directory.
#pragma once

#include <cstddef>

// Longest entry name in the registry tree, and the buffer it needs.
constexpr size_t kMaxEntryName = 255;
constexpr size_t kEntryNameBuffer = kMaxEntryName + 1;

// Writes the entry name of the key name [name, name + length) to out
// (kEntryNameBuffer bytes): the name itself, except that '/' and '%' become
// "%2F" and "%25", and a leading '.' or '@' becomes "%2E" or "%40". So an
// entry name has no '/', is never "." or "..", and never starts with '.'
// (the registry tree's temporary files) or '@' (values).
// Returns false, leaving out unspecified, for an empty name or one whose
// entry name would be longer than kMaxEntryName.
bool EncodeKeyName(const char* name, size_t length, char* out);

// Writes the entry name of the value name (NUL-terminated; "" is the key's
// default value) to out (kEntryNameBuffer bytes): '@' and then the name
// encoded as for a key, with an empty name allowed.
// Returns false if the entry name would be longer than kMaxEntryName.
bool EncodeValueName(const char* name, char* out);

// True if two entry names stand for the same registry name: equal but for
// ASCII case, as the registry compares names.
bool SameEntryName(const char* a, const char* b);
