// DecodeEntryName, for the tests and the fuzz target: see decode_names.h.
#include "registry/decode_names.h"

#include <string.h>

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;  // lower-case digits are never written, so never accepted
}

}  // namespace

bool DecodeEntryName(const char* entry, char* out, size_t* length) {
  size_t n = 0;
  for (size_t i = 0; entry[i] != '\0'; ++n) {
    if (n == kMaxEntryName) return false;
    if (entry[i] == '%') {
      int high = HexValue(entry[i + 1]);
      int low = high < 0 ? -1 : HexValue(entry[i + 2]);
      if (low < 0) return false;
      out[n] = static_cast<char>(high << 4 | low);
      i += 3;
    } else {
      out[n] = entry[i++];
    }
  }
  out[n] = '\0';
  *length = n;
  // The encoder's own rules decide what it writes: only its exact output
  // is an entry name (the default value's empty name included).
  char again[kEntryNameBuffer];
  return n == 0 || (EncodeKeyName(out, n, again) && strcmp(again, entry) == 0);
}
