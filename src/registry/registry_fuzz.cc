// libFuzzer target for the stand-in registry's name mapping and key lookup.
// Input: a key path, a NUL, a value name. For any input, names must map one
// to one onto entry names that stay inside their key, and opening and
// setting may create at most the value's file in an existing key, nothing
// else and nowhere else.
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <system_error>

#include "facts.h"
#include "registry/decode_names.h"
#include "registry/registry.h"

namespace fs = std::filesystem;

namespace {

fs::path g_top;  // the registry root and, beside it, "outside"

void Check(bool condition, const char* what) {
  if (!condition) {
    fprintf(stderr, "violated: %s\n", what);
    abort();
  }
}

// Every entry under g_top, with its kind: what must not change.
std::map<std::string, char> Snapshot() {
  std::map<std::string, char> tree;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(g_top, error); it != fs::recursive_directory_iterator();
       it.increment(error)) {
    char kind = it->is_symlink(error) ? 'l' : it->is_directory(error) ? 'd' : 'f';
    tree[it->path().string()] = kind;
  }
  return tree;
}

void CheckName(std::string_view name, bool value) {
  char entry[kEntryNameBuffer];
  bool encoded = value
                     ? (name.find('\0') == std::string_view::npos && EncodeValueName(std::string(name).c_str(), entry))
                     : EncodeKeyName(name.data(), name.size(), entry);
  if (!encoded) return;
  std::string_view e(entry);
  Check(e.find('/') == std::string_view::npos, "an entry name holds '/'");
  Check(e != "." && e != ".." && e[0] != '.', "an entry name is '.', '..' or temporary");
  Check((e[0] == '@') == value, "value entries and only they start with '@'");
  char decoded[kEntryNameBuffer];
  size_t length = 0;
  Check(DecodeEntryName(entry + (value ? 1 : 0), decoded, &length), "an entry name does not decode");
  Check(std::string_view(decoded, length) == name, "decoding does not give the name back");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char pattern[] = "/dev/shm/turbomode-fuzz-XXXXXX";
  char* top = mkdtemp(pattern);
  if (top == nullptr) {
    char fallback[] = "/tmp/turbomode-fuzz-XXXXXX";
    top = mkdtemp(fallback);
    Check(top != nullptr, "a temporary directory");
  }
  g_top = top;
  fs::path hive = g_top / "registry" / "HKEY_LOCAL_MACHINE";
  fs::create_directories(g_top / "registry" / TURBOMODE_TREE_KEY_PATH);
  fs::create_directories(hive / "a%2Fb" / "%2E.");
  fs::create_directories(g_top / "outside" / "KELMORAX");
  fs::create_directory_symlink("../../outside", hive / "link");
  fs::create_directory_symlink("../../../../../outside", hive / "System/CurrentControlSet/Services/linked");
  setenv("REGISTRY_ROOT", (g_top / "registry").c_str(), 1);
  atexit([] { fs::remove_all(g_top); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  size_t split = input.find('\0');
  std::string path = input.substr(0, split);
  std::string name = split == std::string::npos ? "" : input.substr(split + 1);
  name = name.substr(0, name.find('\0'));

  for (size_t start = 0;;) {
    size_t end = path.find('\\', start);
    CheckName(std::string_view(path).substr(start, end == std::string::npos ? end : end - start), false);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  CheckName(name, true);

  auto before = Snapshot();
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_SET_VALUE, &key) != ERROR_SUCCESS) {
    Check(key == nullptr, "a failed open handed out a handle");
    Check(Snapshot() == before, "a failed open changed the registry tree");
    return 0;
  }
  const BYTE mode[4] = {1, 0, 0, 0};
  LONG set = RegSetValueExA(key, name.c_str(), 0, REG_DWORD, mode, 4);
  Check(RegFlushKey(key) == ERROR_SUCCESS, "flush of an open key");
  Check(RegCloseKey(key) == ERROR_SUCCESS, "close of an open key");
  Check(RegCloseKey(key) == ERROR_INVALID_HANDLE, "a closed handle is invalid");

  auto after = Snapshot();
  for (const auto& [entry, kind] : before) Check(after.count(entry) == 1, "an entry went away");
  int added = 0;
  for (const auto& [entry, kind] : after) {
    if (before.count(entry)) continue;
    ++added;
    fs::path p(entry);
    Check(kind == 'f', "something other than a value file was made");
    Check(before.count(p.parent_path().string()) == 1 && before[p.parent_path().string()] == 'd',
          "a value file outside an existing key");
    Check(p.string().find("/outside/") == std::string::npos, "a file outside the registry tree");
    Check(p.filename().string()[0] == '@', "a new file that is not a value");
    fs::remove(p);
  }
  // The registry tree holds no values between inputs, so a set makes one file.
  Check(added == (set == ERROR_SUCCESS ? 1 : 0), "a set made other than one file");
  return 0;
}
