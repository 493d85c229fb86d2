// Entry names of the stand-in registry: see names.h.
#include "registry/names.h"

#include <strings.h>

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool MustEscape(unsigned char c, size_t position) {
  if (c == '/' || c == '%') return true;
  return position == 0 && (c == '.' || c == '@');
}

// Appends the encoding of [name, name + length) at out + used.
bool AppendEncoded(const char* name, size_t length, char* out, size_t used) {
  for (size_t i = 0; i < length; ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (MustEscape(c, i)) {
      if (used + 3 > kMaxEntryName) return false;
      out[used++] = '%';
      out[used++] = kHex[c >> 4];
      out[used++] = kHex[c & 15];
    } else {
      if (used + 1 > kMaxEntryName) return false;
      out[used++] = static_cast<char>(c);
    }
  }
  out[used] = '\0';
  return true;
}

}  // namespace

bool EncodeKeyName(const char* name, size_t length, char* out) {
  return length > 0 && AppendEncoded(name, length, out, 0);
}

bool EncodeValueName(const char* name, char* out) {
  size_t length = 0;
  while (name[length] != '\0') {
    // Longer than any entry can be: stop before scanning further.
    if (++length > kMaxEntryName) return false;
  }
  out[0] = '@';
  return AppendEncoded(name, length, out, 1);
}

bool SameEntryName(const char* a, const char* b) { return strcasecmp(a, b) == 0; }
