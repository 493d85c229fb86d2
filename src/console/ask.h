// The operator's dialogue: one question, one answer character.
#pragma once

#include "store/store.h"

// Writes the question and the prompt, flushes them so the prompt stands
// before the wait, and reads one character as "%c" does (white space
// included). Returns kModeFast for 'F' or 'f', otherwise kModeTurbo, also
// when standard input ends or fails first. Never fails.
DWORD AskTurboMode();
