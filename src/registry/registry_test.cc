// The stand-in registry against real temporary registry trees.
#include "registry/registry.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <optional>
#include <vector>

#include "registry/decode_names.h"
#include "temp_registry.h"

namespace {

const char kDriverKey[] = TURBOMODE_DRIVER_KEY_PATH;
const BYTE kTurbo[4] = {1, 0, 0, 0};
// Types the program never stores; the stand-in stores any type as given.
constexpr DWORD kTypeNone = 0, kTypeBinary = 3;  // REG_NONE, REG_BINARY

using RegistryTest = TempRegistryTree;

// Opens, sets, flushes and closes, as the store does; returns the first error.
LONG SetValue(const char* key_path, const char* name, DWORD type, const BYTE* data, DWORD length) {
  HKEY key = nullptr;
  LONG result = RegOpenKeyExA(HKEY_LOCAL_MACHINE, key_path, 0, KEY_SET_VALUE, &key);
  if (result != ERROR_SUCCESS) return result;
  result = RegSetValueExA(key, name, 0, type, data, length);
  if (result == ERROR_SUCCESS) result = RegFlushKey(key);
  LONG closed = RegCloseKey(key);
  return result != ERROR_SUCCESS ? result : closed;
}

TEST_F(RegistryTest, StoresTheValueInThePresentKey) {
  ProvisionKey();
  ASSERT_EQ(SetValue(kDriverKey, kModeValue, REG_DWORD, kTurbo, 4), ERROR_SUCCESS);
  EXPECT_EQ(ReadFile(ModeValue()), kStoredTurbo);
  // Nothing but the value: no temporary file is left.
  EXPECT_EQ(Snapshot(DriverKey()).size(), 1u);
}

TEST_F(RegistryTest, AnEmptyOrNullPathIsTheRootKey) {
  ASSERT_EQ(SetValue("", kModeValue, REG_DWORD, kTurbo, 4), ERROR_SUCCESS);
  EXPECT_EQ(ReadFile(root_ / "HKEY_LOCAL_MACHINE" / kModeValueFile), kStoredTurbo);
  ASSERT_EQ(SetValue(nullptr, "Other", REG_DWORD, kTurbo, 4), ERROR_SUCCESS);
  EXPECT_EQ(ReadFile(root_ / "HKEY_LOCAL_MACHINE/@Other"), kStoredTurbo);
  EXPECT_EQ(Snapshot(root_ / "HKEY_LOCAL_MACHINE").size(), 2u);
}

TEST_F(RegistryTest, MissingKeyIsNotFoundAndNothingIsCreated) {
  ProvisionKey("HKEY_LOCAL_MACHINE/System/CurrentControlSet/Services");
  auto before = Snapshot(root_);
  HKEY key = reinterpret_cast<HKEY>(1);
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kDriverKey, 0, KEY_SET_VALUE, &key), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(key, nullptr);
  EXPECT_EQ(Snapshot(root_), before);
}

TEST_F(RegistryTest, MissingRegistryTreeOrRootKeyIsNotFound) {
  HKEY key;
  fs::remove(root_ / "HKEY_LOCAL_MACHINE");
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kDriverKey, 0, KEY_SET_VALUE, &key), ERROR_FILE_NOT_FOUND);
  setenv("REGISTRY_ROOT", (top_ / "absent").c_str(), 1);
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kDriverKey, 0, KEY_SET_VALUE, &key), ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(fs::exists(top_ / "absent"));
}

TEST_F(RegistryTest, NamesMatchWhateverTheirCaseAndTheExactSpellingComesFirst) {
  const std::string services = "HKEY_LOCAL_MACHINE/System/CurrentControlSet/Services/";
  const std::string driver = kDriverKeyPath;
  // The name in each of the 256 spellings of its first eight letters, in
  // directory: in whatever order a directory lists them, a scan that takes
  // the first match takes the exact one once in 256.
  auto spellings = [](const std::string& directory, const std::string& name) {
    std::vector<std::string> all;
    for (int bits = 0; bits < 256; ++bits) {
      std::string spelled = name;
      for (size_t i = 0; i < 8; ++i) {
        if (bits & (1 << i)) spelled[i] ^= 0x20;  // the other case of an ASCII letter
      }
      all.push_back(directory + spelled);
    }
    return all;
  };
  std::vector<std::string> every_key = spellings(services, "KELMORAX");
  std::map<std::string, std::string> every_value;
  for (const std::string& file : spellings(driver + "/@", kModeValue)) every_value[file] = "old";
  struct Case {
    const char* name;
    const char* path;                               // the key path opened
    std::vector<std::string> keys;                  // directories made first
    std::map<std::string, std::string> files;       // then these files
    std::string value;                              // the file that must hold the value; nothing else changes
    std::map<std::string, std::string> links = {};  // and these links, to their targets
  } cases[] = {
      // The value keeps the spelling it was made with; no second one appears.
      {"key and value in other cases",
       kDriverKey,
       {"HKEY_LOCAL_MACHINE/SYSTEM/currentcontrolset/Services/kelmorax"},
       {{"HKEY_LOCAL_MACHINE/SYSTEM/currentcontrolset/Services/kelmorax/" + ModeValueFileSpelled(Spelling::kSwapped),
         "old"}},
       "HKEY_LOCAL_MACHINE/SYSTEM/currentcontrolset/Services/kelmorax/" + ModeValueFileSpelled(Spelling::kSwapped)},
      {"the key in its exact spelling and in another",
       kDriverKey,
       {driver, services + "kelmorax"},
       {},
       driver + "/" + kModeValueFile},
      // The same, met while matching names one by one ("SYSTEM" is not
      // there so spelled).
      {"the key in every spelling, after a name in another case",
       "SYSTEM\\CurrentControlSet\\Services\\KELMORAX",
       every_key,
       {},
       driver + "/" + kModeValueFile},
      {"the value in every spelling", kDriverKey, {driver}, every_value, driver + "/" + kModeValueFile},
      // A directory never holds a value, whatever its name: the value is
      // made beside it in its own spelling.
      {"a directory named like the value in another case",
       kDriverKey,
       {driver, driver + "/" + ModeValueFileSpelled(Spelling::kUpper)},
       {{driver + "/" + ModeValueFileSpelled(Spelling::kUpper) + "/inside", "kept"}},
       driver + "/" + kModeValueFile},
      // A file or a link is no key, whatever its name: the key is the
      // directory spelled otherwise beside it.
      {"a file with the key's exact name beside the key in another case",
       kDriverKey,
       {services + "kelmorax"},
       {{driver, "a file, no key"}},
       services + "kelmorax/" + kModeValueFile},
      {"a file with a parent's exact name beside the parent in another case",
       kDriverKey,
       {"HKEY_LOCAL_MACHINE/System/CurrentControlSet/services/KELMORAX"},
       {{"HKEY_LOCAL_MACHINE/System/CurrentControlSet/Services", "a file, no key"}},
       "HKEY_LOCAL_MACHINE/System/CurrentControlSet/services/KELMORAX/" + std::string(kModeValueFile)},
      {"a link with the key's exact name beside the key in another case",
       kDriverKey,
       {services + "kelmorax", services + "OTHER"},
       {},
       services + "kelmorax/" + kModeValueFile,
       {{driver, "OTHER"}}},
  };
  for (const Case& c : cases) {
    fs::remove_all(root_ / "HKEY_LOCAL_MACHINE");
    fs::create_directory(root_ / "HKEY_LOCAL_MACHINE");
    for (const std::string& key : c.keys) ProvisionKey(key);
    for (const auto& [file, content] : c.files) WriteFile(root_ / file, content);
    for (const auto& [link, target] : c.links) fs::create_directory_symlink(target, root_ / link);
    auto expected = Snapshot(root_);
    expected[c.value] = "file:" + kStoredTurbo;
    ASSERT_EQ(SetValue(c.path, kModeValue, REG_DWORD, kTurbo, 4), ERROR_SUCCESS) << c.name;
    EXPECT_EQ(Snapshot(root_), expected) << c.name;
  }
}

// Entries of every kind that is neither a directory nor a regular file,
// each made at a path by make; devices only by root.
struct OtherKind {
  const char* name;
  std::function<bool(const fs::path&)> make;
};

std::vector<OtherKind> OtherKinds(const fs::path& outside) {
  fs::create_directories(outside / "directory");
  WriteFile(outside / "file", "precious");
  auto node = [](mode_t type, dev_t device) {
    return [=](const fs::path& at) { return mknod(at.c_str(), type | 0644, device) == 0; };
  };
  auto link = [](const fs::path& target) {
    return [=](const fs::path& at) { return symlink(target.c_str(), at.c_str()) == 0; };
  };
  std::vector<OtherKind> kinds = {
      {"a FIFO", node(S_IFIFO, 0)},
      {"a socket", node(S_IFSOCK, 0)},
      {"a link to a directory", link(outside / "directory")},
      {"a link to a file", link(outside / "file")},
      {"a link to nothing", link(outside / "missing")},
  };
  if (geteuid() == 0) {
    kinds.push_back({"a character device", node(S_IFCHR, makedev(1, 3))});
    kinds.push_back({"a block device", node(S_IFBLK, makedev(7, 0))});
  }
  return kinds;
}

// A value whose file is spelled otherwise is replaced under that spelling,
// whatever kind of entry has it, and never followed: no second spelling.
TEST_F(RegistryTest, AValueSpelledOtherwiseOfAnyKindIsReplacedUnderItsOwnSpelling) {
  fs::path key = ProvisionKey();
  fs::path outside = top_ / "outside";
  for (const OtherKind& kind : OtherKinds(outside)) {
    for (const auto& entry : fs::directory_iterator(key)) fs::remove(entry.path());
    ASSERT_TRUE(kind.make(key / ModeValueFileSpelled(Spelling::kSwapped))) << kind.name << ": " << strerror(errno);
    auto expected = Snapshot(root_);
    expected[(key / ModeValueFileSpelled(Spelling::kSwapped)).lexically_relative(root_).string()] =
        "file:" + kStoredTurbo;
    auto untouched = Snapshot(outside);
    ASSERT_EQ(SetValue(kDriverKey, kModeValue, REG_DWORD, kTurbo, 4), ERROR_SUCCESS) << kind.name;
    EXPECT_EQ(Snapshot(root_), expected) << kind.name;
    EXPECT_EQ(Snapshot(outside), untouched) << kind.name;
  }
}

// An entry spelled otherwise that is no directory is no key, whatever its
// kind, though the listing gives it before the key's directory: on a file
// system that lists entries in the order they were made, with their types.
TEST_F(RegistryTest, NoEntrySpelledOtherwiseThatIsNoDirectoryIsAKey) {
  if (geteuid() != 0) CANNOT_RUN_HERE("a loop mount needs root");
  LinearFileSystem linear;
  std::string why = linear.Mount(top_ / "linear", true);
  if (!why.empty()) CANNOT_RUN_HERE(why);
  root_ = top_ / "linear/registry";
  setenv("REGISTRY_ROOT", root_.c_str(), 1);
  fs::path services = ProvisionKey("HKEY_LOCAL_MACHINE/System/CurrentControlSet/Services");
  const char* spellings[] = {"Kelmorax", "kElmorax", "keLmorax", "kelMorax", "kelmOrax", "kelmoRax", "kelmorAx"};
  std::vector<OtherKind> kinds = OtherKinds(top_ / "outside");
  ASSERT_LE(kinds.size(), std::size(spellings));
  for (size_t i = 0; i < kinds.size(); ++i) {
    ASSERT_TRUE(kinds[i].make(services / spellings[i])) << kinds[i].name << ": " << strerror(errno);
  }
  fs::create_directory(services / "kelmorax");
  // Listed before the key, each is met first.
  std::vector<std::string> listed;
  for (const auto& entry : fs::directory_iterator(services)) listed.push_back(entry.path().filename());
  ASSERT_EQ(listed.size(), kinds.size() + 1);
  ASSERT_EQ(listed.back(), "kelmorax") << "the listing is not in the order the entries were made";
  auto expected = Snapshot(root_);
  expected[(services / "kelmorax" / kModeValueFile).lexically_relative(root_).string()] = "file:" + kStoredTurbo;
  EXPECT_EQ(SetValue(kDriverKey, kModeValue, REG_DWORD, kTurbo, 4), ERROR_SUCCESS);
  EXPECT_EQ(Snapshot(root_), expected);
}

// Only ASCII letters match in either case: other bytes, a Latin-1 or UTF-8
// letter among them, match only themselves.
TEST_F(RegistryTest, BytesOutsideAsciiMatchOnlyThemselves) {
  const std::string services = "HKEY_LOCAL_MACHINE/System/CurrentControlSet/Services/";
  struct Case {
    const char* name;
    std::string on_disk;   // a key or value already there ("@" for a value)
    std::string key_path;  // the key path then opened
    std::string value;     // the value then set ("" to open the key only)
    LONG want;
    std::string made;  // the file that must then hold the value; nothing else changes
  } cases[] = {
      {"a key in Latin-1 upper case", services + "KELMORAX\xC9", "System\\CurrentControlSet\\Services\\KELMORAX\xE9",
       "", ERROR_FILE_NOT_FOUND, ""},
      {"a key in UTF-8 upper case", services + "KELMORAX\xC3\x89",
       "System\\CurrentControlSet\\Services\\kelmorax\xC3\xA9", "", ERROR_FILE_NOT_FOUND, ""},
      {"a value in Latin-1 upper case", std::string(kDriverKeyPath) + "/@Caf\xC9", kDriverKey, "Caf\xE9", ERROR_SUCCESS,
       std::string(kDriverKeyPath) + "/@Caf\xE9"},
      {"a value in UTF-8 upper case", std::string(kDriverKeyPath) + "/@CAF\xC3\x89", kDriverKey, "caf\xC3\xA9",
       ERROR_SUCCESS, std::string(kDriverKeyPath) + "/@caf\xC3\xA9"},
      // The same bytes outside ASCII, the ASCII letters in another case.
      {"a value spelled otherwise in ASCII only", std::string(kDriverKeyPath) + "/@CAF\xC3\xA9", kDriverKey,
       "caf\xC3\xA9", ERROR_SUCCESS, std::string(kDriverKeyPath) + "/@CAF\xC3\xA9"},
  };
  for (const Case& c : cases) {
    fs::remove_all(root_ / "HKEY_LOCAL_MACHINE");
    ProvisionKey();
    if (c.value.empty()) {
      fs::create_directories(root_ / c.on_disk);
    } else {
      WriteFile(root_ / c.on_disk, "old");
    }
    auto expected = Snapshot(root_);
    LONG result = c.value.empty() ? [&] {
      HKEY h = nullptr;
      LONG opened = RegOpenKeyExA(HKEY_LOCAL_MACHINE, c.key_path.c_str(), 0, KEY_SET_VALUE, &h);
      if (opened == ERROR_SUCCESS) RegCloseKey(h);
      return opened;
    }()
                                  : SetValue(c.key_path.c_str(), c.value.c_str(), REG_DWORD, kTurbo, 4);
    EXPECT_EQ(result, c.want) << c.name;
    if (!c.made.empty()) expected[c.made] = "file:" + kStoredTurbo;
    EXPECT_EQ(Snapshot(root_), expected) << c.name;
  }
}

TEST_F(RegistryTest, UnprivilegedCallerIsRefusedAndNothingChanges) {
  fs::path key = ProvisionKey();
  WriteFile(key / kModeValueFile, kStoredFast);
  // Owned by root and not writable by others when run as root; read-only
  // for its owner otherwise.
  fs::permissions(key, fs::perms(geteuid() == 0 ? 0755 : 0555));
  auto before = Snapshot(root_);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    BecomeUnprivileged();
    HKEY h;
    _exit(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kDriverKey, 0, KEY_SET_VALUE, &h) == ERROR_ACCESS_DENIED ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "open for setting values was not refused";
  EXPECT_EQ(Snapshot(root_), before);
}

TEST_F(RegistryTest, SetReplacesAValueOfAnotherTypeAndSizeAndTouchesNothingElse) {
  fs::path key = ProvisionKey();
  const std::string old_string("REGV\x01\0\0\0\x0c\0\0\0h\0e\0l\0l\0o\0\0\0", 24);
  WriteFile(key / kModeValueFile, old_string + std::string(5000, 'x'));
  WriteFile(key / "@Other", old_string);
  fs::create_directory(key / kModeValue);  // a subkey of the same name
  WriteFile(key / kModeValue / kModeValueFile, old_string);
  ASSERT_EQ(SetValue(kDriverKey, kModeValue, REG_DWORD, kTurbo, 4), ERROR_SUCCESS);
  EXPECT_EQ(ReadFile(key / kModeValueFile), kStoredTurbo);
  EXPECT_EQ(ReadFile(key / "@Other"), old_string);
  EXPECT_EQ(ReadFile(key / kModeValue / kModeValueFile), old_string);
}

TEST_F(RegistryTest, StoresAnyTypeAndLengthExactly) {
  fs::path key = ProvisionKey();
  std::string big(100000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  const BYTE* big_data = reinterpret_cast<const BYTE*>(big.data());
  ASSERT_EQ(SetValue(kDriverKey, "Big", kTypeBinary, big_data, static_cast<DWORD>(big.size())), ERROR_SUCCESS);
  EXPECT_EQ(ReadFile(key / "@Big"), std::string("REGV\x03\0\0\0\xa0\x86\x01\0", 12) + big);
  ASSERT_EQ(SetValue(kDriverKey, "Empty", kTypeNone, nullptr, 0), ERROR_SUCCESS);
  EXPECT_EQ(ReadFile(key / "@Empty"), std::string("REGV\0\0\0\0\0\0\0\0", 12));
  ASSERT_EQ(SetValue(kDriverKey, nullptr, REG_DWORD, kTurbo, 4), ERROR_SUCCESS);
  EXPECT_EQ(ReadFile(key / "@"), kStoredTurbo) << "the default value";
}

TEST_F(RegistryTest, HostileNamesStayInsideTheKeyAndMapOneToOne) {
  fs::path key = ProvisionKey();
  fs::create_directories(top_ / "outside");
  WriteFile(top_ / "outside" / kModeValue, "precious");
  const char* names[] = {"..",  ".",      "../../../../../../outside/" TURBOMODE_MODE_VALUE,
                         "/",   "a/b",    "%2F",
                         "%",   "@x",     ".tmp.1.0",
                         "\\",  "..\\..", "\n\x01\xff",
                         "A%2", "a%252F"};
  auto outside = Snapshot(top_ / "outside");
  for (const char* name : names) {
    ASSERT_EQ(SetValue(kDriverKey, name, REG_DWORD, kTurbo, 4), ERROR_SUCCESS) << name;
  }
  auto tree = Snapshot(key);
  EXPECT_EQ(tree.size(), std::size(names)) << "each name has a file of its own";
  for (const auto& [entry, content] : tree) {
    EXPECT_EQ(entry.find('/'), std::string::npos) << entry;
    ASSERT_EQ(entry[0], '@') << entry;
    char decoded[kEntryNameBuffer];
    size_t length = 0;
    EXPECT_TRUE(DecodeEntryName(entry.c_str() + 1, decoded, &length)) << entry;
    EXPECT_EQ(content, "file:" + kStoredTurbo) << entry;
  }
  EXPECT_EQ(Snapshot(top_ / "outside"), outside);
  EXPECT_EQ(Snapshot(root_ / "HKEY_LOCAL_MACHINE").size(), 4u + std::size(names));

  // Key paths that would climb out or name no key are not found.
  const char* paths[] = {"..",
                         "..\\..",
                         ".",
                         "System\\..\\..\\..",
                         "\\System",
                         "System\\\\CurrentControlSet",
                         "System\\",
                         "../outside",
                         "System/CurrentControlSet"};
  for (const char* path : paths) {
    HKEY h;
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_SET_VALUE, &h), ERROR_FILE_NOT_FOUND) << path;
  }
  std::string too_long(300, 'v');
  EXPECT_EQ(SetValue(kDriverKey, too_long.c_str(), REG_DWORD, kTurbo, 4), ERROR_INVALID_PARAMETER);
}

TEST_F(RegistryTest, SymbolicLinksInsideTheRegistryTreeAreNotFollowed) {
  fs::path key = ProvisionKey();
  fs::create_directories(top_ / "outside" / "KELMORAX");
  fs::remove(key);
  fs::create_directory_symlink(top_ / "outside" / "KELMORAX", key);
  HKEY h;
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kDriverKey, 0, KEY_SET_VALUE, &h), ERROR_FILE_NOT_FOUND);
  fs::remove(key);

  fs::create_directory(key);
  WriteFile(top_ / "outside" / "target", "precious");
  fs::create_symlink(top_ / "outside" / "target", key / kModeValueFile);
  ASSERT_EQ(SetValue(kDriverKey, kModeValue, REG_DWORD, kTurbo, 4), ERROR_SUCCESS);
  EXPECT_FALSE(fs::is_symlink(key / kModeValueFile));
  EXPECT_EQ(ReadFile(key / kModeValueFile), kStoredTurbo);
  EXPECT_EQ(ReadFile(top_ / "outside" / "target"), "precious");
}

TEST_F(RegistryTest, ALinkToASiblingKeyInsideTheRegistryTreeIsNotFollowed) {
  fs::path key = ProvisionKey();
  fs::path sibling = ProvisionKey("HKEY_LOCAL_MACHINE/System/CurrentControlSet/Services/OTHER");
  WriteFile(sibling / kModeValueFile, "sibling's");
  fs::remove(key);
  for (const char* target : {"OTHER", "../Services/OTHER"}) {
    fs::remove(key);
    fs::create_directory_symlink(target, key);
    auto before = Snapshot(root_);
    HKEY h = nullptr;
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kDriverKey, 0, KEY_SET_VALUE, &h), ERROR_FILE_NOT_FOUND) << target;
    // Nor when the link is met while matching names in another case.
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\currentcontrolset\\services\\kelmorax", 0, KEY_SET_VALUE, &h),
              ERROR_FILE_NOT_FOUND)
        << target;
    EXPECT_EQ(Snapshot(root_), before) << target;
  }
}

TEST_F(RegistryTest, TheRootItselfMayBeALink) {
  ProvisionKey();
  fs::create_directory_symlink(root_, top_ / "link");
  setenv("REGISTRY_ROOT", (top_ / "link").c_str(), 1);
  ASSERT_EQ(SetValue(kDriverKey, kModeValue, REG_DWORD, kTurbo, 4), ERROR_SUCCESS);
  EXPECT_EQ(ReadFile(ModeValue()), kStoredTurbo);
}

TEST_F(RegistryTest, StaleTemporaryFilesAreNeitherValuesNorObstacles) {
  fs::path key = ProvisionKey();
  // As a run killed before its rename leaves them, this process's pid too.
  std::string mine = ".tmp." + std::to_string(getpid()) + ".0";
  WriteFile(key / mine, "torn");
  WriteFile(key / ".tmp.1.0", "torn");
  ASSERT_EQ(SetValue(kDriverKey, kModeValue, REG_DWORD, kTurbo, 4), ERROR_SUCCESS);
  EXPECT_EQ(ReadFile(ModeValue()), kStoredTurbo);
  EXPECT_EQ(ReadFile(key / mine), "torn");
}

// Runs body in a child process and returns what it returned, so that a
// resource limit or a signal setting stays in the child.
LONG InChild(const std::function<LONG()>& body) {
  pid_t child = fork();
  if (child == 0) _exit(static_cast<int>(body()) & 0xff);
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST_F(RegistryTest, EachFailureHasItsDocumentedCode) {
  fs::path key = ProvisionKey();
  fs::create_directories(root_ / "HKEY_LOCAL_MACHINE/File");
  WriteFile(root_ / "HKEY_LOCAL_MACHINE/File/Inside", "a file, not a key");
  HKEY opened = nullptr;
  struct Case {
    const char* name;
    std::function<LONG()> call;
    LONG want;
  } cases[] = {
      {"no such key", [&] { return RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Absent", 0, KEY_SET_VALUE, &opened); },
       ERROR_FILE_NOT_FOUND},
      {"a file where a key is",
       [&] { return RegOpenKeyExA(HKEY_LOCAL_MACHINE, "File\\Inside\\Below", 0, KEY_SET_VALUE, &opened); },
       ERROR_FILE_NOT_FOUND},
      {"no place for the handle",
       [&] { return RegOpenKeyExA(HKEY_LOCAL_MACHINE, kDriverKey, 0, KEY_SET_VALUE, nullptr); },
       ERROR_INVALID_PARAMETER},
      // The one access the stand-in grants is the one the program asks for.
      {"no access", [&] { return RegOpenKeyExA(HKEY_LOCAL_MACHINE, kDriverKey, 0, 0, &opened); }, ERROR_ACCESS_DENIED},
      {"KEY_QUERY_VALUE", [&] { return RegOpenKeyExA(HKEY_LOCAL_MACHINE, kDriverKey, 0, 0x0001, &opened); },
       ERROR_ACCESS_DENIED},
      {"another access to a key that is not there",
       [&] { return RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Absent", 0, 0x0001, &opened); }, ERROR_ACCESS_DENIED},
      {"KEY_SET_VALUE and more",
       [&] { return RegOpenKeyExA(HKEY_LOCAL_MACHINE, kDriverKey, 0, KEY_SET_VALUE | 0x0001, &opened); },
       ERROR_ACCESS_DENIED},
      {"another root key",
       [&] {
         HKEY current_user = reinterpret_cast<HKEY>(static_cast<uintptr_t>(intptr_t{INT32_MIN + 1}));
         return RegOpenKeyExA(current_user, kDriverKey, 0, KEY_SET_VALUE, &opened);
       },
       ERROR_INVALID_HANDLE},
      // The platform's HKEY_LOCAL_MACHINE is 0x80000002 sign-extended; with
      // 64-bit pointers the number zero-extended is another handle.
      {"HKEY_LOCAL_MACHINE's number zero-extended",
       [&] {
         HKEY zero_extended = reinterpret_cast<HKEY>(uintptr_t{0x80000002u});
         return RegOpenKeyExA(zero_extended, kDriverKey, 0, KEY_SET_VALUE, &opened);
       },
       sizeof(HKEY) > 4 ? ERROR_INVALID_HANDLE : ERROR_SUCCESS},
      {"null data with a length", [&] { return SetValue(kDriverKey, kModeValue, REG_DWORD, nullptr, 4); },
       ERROR_INVALID_PARAMETER},
      // Any other failure of the system: here a file-size limit.
      {"a file-size limit",
       [&] {
         return InChild([&] {
           signal(SIGXFSZ, SIG_IGN);
           rlimit none = {0, 0};
           setrlimit(RLIMIT_FSIZE, &none);
           return SetValue(kDriverKey, kModeValue, REG_DWORD, kTurbo, 4);
         });
       },
       ERROR_GEN_FAILURE},
  };
  const HKEY untouched = reinterpret_cast<HKEY>(uintptr_t{0x4711});
  for (const Case& c : cases) {
    opened = untouched;
    EXPECT_EQ(c.call(), c.want) << c.name;
    EXPECT_TRUE(opened == nullptr || opened == untouched) << c.name << ": a failed open gave a handle";
    if (opened != nullptr && opened != untouched) RegCloseKey(opened);  // for the cases after it
  }
  EXPECT_FALSE(fs::exists(ModeValue())) << "no failure stored a value";
}

// The errors of the system that are no "other failure", each made for real,
// with the code it gives.
TEST_F(RegistryTest, EachAbsenceOrRefusalTheSystemReportsHasItsCode) {
  fs::path key = ProvisionKey();
  fs::path hive = root_ / "HKEY_LOCAL_MACHINE";
  auto open_key = [] {
    HKEY h = nullptr;
    LONG result = RegOpenKeyExA(HKEY_LOCAL_MACHINE, kDriverKey, 0, KEY_SET_VALUE, &h);
    if (result == ERROR_SUCCESS) RegCloseKey(h);
    return result;
  };
  auto set_value = [] { return SetValue(kDriverKey, kModeValue, REG_DWORD, kTurbo, 4); };
  auto root_at = [&](const fs::path& root) { setenv("REGISTRY_ROOT", root.c_str(), 1); };
  struct Case {
    const char* error;  // what the system says, and where
    std::function<void()> make;
    std::function<void()> undo;
    std::function<LONG()> call;
    LONG want;
  } cases[] = {
      {"ENOENT: no such key", [&] { fs::remove(key); }, [&] { fs::create_directory(key); }, open_key,
       ERROR_FILE_NOT_FOUND},
      {"ENOTDIR: the root a file",
       [&] {
         WriteFile(top_ / "file", "");
         root_at(top_ / "file");
       },
       [&] { root_at(root_); }, open_key, ERROR_FILE_NOT_FOUND},
      {"ENOTDIR: the root key a file",
       [&] {
         fs::rename(hive, top_ / "hive");
         WriteFile(hive, "");
       },
       [&] {
         fs::remove(hive);
         fs::rename(top_ / "hive", hive);
       },
       open_key, ERROR_FILE_NOT_FOUND},
      {"ELOOP: the root a link to itself",
       [&] {
         fs::create_symlink("loop", top_ / "loop");
         root_at(top_ / "loop");
       },
       [&] { root_at(root_); }, open_key, ERROR_FILE_NOT_FOUND},
      {"ENAMETOOLONG: a name in the root's path longer than a file name",
       [&] { root_at(top_ / std::string(kEntryNameBuffer, 'r')); }, [&] { root_at(root_); }, open_key,
       ERROR_FILE_NOT_FOUND},
      {"EISDIR: a directory where the value's file is", [&] { fs::create_directory(ModeValue()); },
       [&] { fs::remove(ModeValue()); }, set_value, ERROR_ACCESS_DENIED},
  };
  for (const Case& c : cases) {
    c.make();
    EXPECT_EQ(c.call(), c.want) << c.error;
    c.undo();
  }
  EXPECT_EQ(open_key(), ERROR_SUCCESS) << "a case was not undone";
}

// Sets the file attribute flags (FS_IOC_SETFLAGS) of the directory path;
// false where its file system keeps none.
bool SetAttributeFlags(const fs::path& path, int flags) {
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY);
  bool set = fd >= 0 && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  if (fd >= 0) close(fd);
  return set;
}

TEST_F(RegistryTest, AnImmutableKeyOrAReadOnlyRegistryTreeIsRefused) {
  if (geteuid() != 0) CANNOT_RUN_HERE("an immutable directory and a read-only mount need root");
  fs::path key = ProvisionKey();
  // EPERM: the system refuses to change an immutable directory, even root's.
  if (!SetAttributeFlags(key, FS_IMMUTABLE_FL)) CANNOT_RUN_HERE("no immutable directories here: " << strerror(errno));
  HKEY h = nullptr;
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kDriverKey, 0, KEY_SET_VALUE, &h), ERROR_ACCESS_DENIED) << "immutable";
  ASSERT_TRUE(SetAttributeFlags(key, 0));
  // EROFS: the registry tree on a read-only mount, in a mount namespace of the child's.
  LONG read_only = InChild([&] {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(root_.c_str(), root_.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        mount(nullptr, root_.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
      return LONG{100};
    }
    HKEY k = nullptr;
    return RegOpenKeyExA(HKEY_LOCAL_MACHINE, kDriverKey, 0, KEY_SET_VALUE, &k);
  });
  if (read_only == 100) CANNOT_RUN_HERE("no read-only bind mount here");
  EXPECT_EQ(read_only, ERROR_ACCESS_DENIED) << "read-only";
}

// Setting values needs read, write and search permission on the key's
// directory; any one of them missing refuses the open, and nothing changes.
TEST_F(RegistryTest, TheKeysDirectoryMustBeReadableWritableAndSearchable) {
  fs::path key = ProvisionKey();
  if (geteuid() == 0) {
    ASSERT_EQ(chown(key.c_str(), kUnprivilegedId, kUnprivilegedId), 0);
  }
  struct Case {
    mode_t mode;  // of the key's directory, which the caller owns
    LONG want;
  } cases[] = {
      {0700, ERROR_SUCCESS},       {0300, ERROR_ACCESS_DENIED}, {0500, ERROR_ACCESS_DENIED},
      {0600, ERROR_ACCESS_DENIED}, {0000, ERROR_ACCESS_DENIED},
  };
  for (const Case& c : cases) {
    fs::permissions(key, fs::perms(0700));
    WriteFile(ModeValue(), kStoredFast);
    auto before = Snapshot(root_);
    fs::permissions(key, fs::perms(c.mode));
    LONG result = InChild([&]() -> LONG {
      BecomeUnprivileged();
      HKEY h = nullptr;
      LONG opened = RegOpenKeyExA(HKEY_LOCAL_MACHINE, kDriverKey, 0, KEY_SET_VALUE, &h);
      if (opened != ERROR_SUCCESS) return opened;
      // What the open allowed must work.
      bool stored =
          RegSetValueExA(h, kModeValue, 0, REG_DWORD, kTurbo, 4) == ERROR_SUCCESS && RegFlushKey(h) == ERROR_SUCCESS;
      return RegCloseKey(h) == ERROR_SUCCESS && stored ? ERROR_SUCCESS : LONG{100};
    });
    fs::permissions(key, fs::perms(0700));
    std::string label =
        "mode " + std::to_string(c.mode >> 6) + std::to_string((c.mode >> 3) & 7) + std::to_string(c.mode & 7);
    EXPECT_EQ(result, c.want) << label;
    if (c.want == ERROR_SUCCESS) {
      EXPECT_EQ(ReadFile(ModeValue()), kStoredTurbo) << label;
    } else {
      EXPECT_EQ(Snapshot(root_), before) << label;
    }
  }
}

TEST_F(RegistryTest, HandlesThatAreNotOpenAreInvalid) {
  ProvisionKey();
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kDriverKey, 0, KEY_SET_VALUE, &key), ERROR_SUCCESS);
  ASSERT_EQ(RegCloseKey(key), ERROR_SUCCESS);
  HKEY invalid[] = {key, nullptr, HKEY_LOCAL_MACHINE, reinterpret_cast<HKEY>(0x12345),
                    reinterpret_cast<HKEY>(~uintptr_t{0})};
  for (HKEY h : invalid) {
    EXPECT_EQ(RegCloseKey(h), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegFlushKey(h), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegSetValueExA(h, kModeValue, 0, REG_DWORD, kTurbo, 4), ERROR_INVALID_HANDLE);
  }
  // The key opened again does not revive the closed handle, which is no
  // parent to open below either: keys open below HKEY_LOCAL_MACHINE only.
  HKEY reopened = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kDriverKey, 0, KEY_SET_VALUE, &reopened), ERROR_SUCCESS);
  EXPECT_NE(reopened, key);
  EXPECT_EQ(RegCloseKey(key), ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegFlushKey(key), ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegSetValueExA(key, kModeValue, 0, REG_DWORD, kTurbo, 4), ERROR_INVALID_HANDLE);
  for (HKEY parent : {reopened, key}) {
    HKEY below = nullptr;
    EXPECT_EQ(RegOpenKeyExA(parent, "", 0, KEY_SET_VALUE, &below), ERROR_INVALID_HANDLE);
    EXPECT_EQ(below, nullptr);
  }
  EXPECT_EQ(RegCloseKey(reopened), ERROR_SUCCESS);
  EXPECT_FALSE(fs::exists(ModeValue())) << "no invalid handle stored a value";
}

// The descriptors this process holds on path, found through /proc.
std::vector<int> DescriptorsOn(const fs::path& path) {
  std::vector<int> found;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code gone;  // a descriptor closed since it was listed
    if (fs::read_symlink(entry.path(), gone) == path) found.push_back(std::stoi(entry.path().filename()));
  }
  return found;
}

TEST_F(RegistryTest, AHandleWhoseCloseFailedIsReleasedAllTheSame) {
  ProvisionKey();
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kDriverKey, 0, KEY_SET_VALUE, &key), ERROR_SUCCESS);
  // The key's descriptor closed behind the stand-in's back: its own close
  // gets EBADF, an error the system reports. Nothing opens in between, so
  // the number is not reused.
  std::vector<int> fds = DescriptorsOn(fs::canonical(DriverKey()));
  ASSERT_EQ(fds.size(), 1u) << "the key's directory is not open once";
  ASSERT_EQ(close(fds[0]), 0);
  EXPECT_EQ(RegCloseKey(key), ERROR_GEN_FAILURE);
  EXPECT_EQ(RegCloseKey(key), ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegFlushKey(key), ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegSetValueExA(key, kModeValue, 0, REG_DWORD, kTurbo, 4), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(fs::exists(ModeValue())) << "the released handle stored a value";
  HKEY reopened = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kDriverKey, 0, KEY_SET_VALUE, &reopened), ERROR_SUCCESS);
  EXPECT_EQ(RegCloseKey(reopened), ERROR_SUCCESS);
}

TEST_F(RegistryTest, ASecondOpenIsRefusedAndLeavesTheOpenKeyWhole) {
  ProvisionKey();
  fs::path other = ProvisionKey("HKEY_LOCAL_MACHINE/System/CurrentControlSet/Services/OTHER");
  HKEY first = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kDriverKey, 0, KEY_SET_VALUE, &first), ERROR_SUCCESS);
  HKEY second = reinterpret_cast<HKEY>(uintptr_t{0x4711});
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "System\\CurrentControlSet\\Services\\OTHER", 0, KEY_SET_VALUE, &second),
            ERROR_TOO_MANY_OPEN_FILES);
  EXPECT_EQ(second, nullptr);
  // The first key is still the one its handle opened.
  EXPECT_EQ(RegSetValueExA(first, kModeValue, 0, REG_DWORD, kTurbo, 4), ERROR_SUCCESS);
  EXPECT_EQ(RegFlushKey(first), ERROR_SUCCESS);
  EXPECT_EQ(RegCloseKey(first), ERROR_SUCCESS);
  EXPECT_EQ(ReadFile(ModeValue()), kStoredTurbo);
  EXPECT_TRUE(fs::is_empty(other));
  // Once it is closed, a key can be opened again.
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "System\\CurrentControlSet\\Services\\OTHER", 0, KEY_SET_VALUE, &second),
            ERROR_SUCCESS);
  EXPECT_EQ(RegCloseKey(second), ERROR_SUCCESS);
}

// With a standard stream closed, no file of the registry tree takes its descriptor:
// the console's output must never land in the registry tree. Closed before the
// open, the root's or the key's open would get it; after, the temporary
// file's.
TEST_F(RegistryTest, NoFileOfTheRegistryTreeTakesTheDescriptorOfAClosedStandardStream) {
  fs::path key = ProvisionKey();
  for (int stream : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    for (bool before_open : {true, false}) {
      std::string label = "descriptor " + std::to_string(stream) + (before_open ? " closed before" : " closed after");
      WriteFile(ModeValue(), kStoredFast);  // found by name: nothing else is opened before the file
      LONG result = InChild([&] {
        // The test's own streams may be anything (ctest < file, > file): a
        // pipe stands in for all three, neither a directory nor a regular
        // file, as every file of the registry tree is.
        int ends[2];
        if (pipe(ends) != 0 || dup2(ends[0], STDIN_FILENO) < 0 || dup2(ends[1], STDOUT_FILENO) < 0 ||
            dup2(ends[1], STDERR_FILENO) < 0) {
          return LONG{104};
        }
        for (int end : ends) {
          if (end > STDERR_FILENO) close(end);
        }
        if (before_open) close(stream);
        HKEY h = nullptr;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kDriverKey, 0, KEY_SET_VALUE, &h) != ERROR_SUCCESS) return LONG{100};
        struct stat st;
        if (fstat(stream, &st) == 0 && (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode))) return LONG{101};
        if (!before_open) close(stream);
        LONG set = RegSetValueExA(h, kModeValue, 0, REG_DWORD, kTurbo, 4);
        // A temporary file that had taken the descriptor would have left it
        // free again when it was closed.
        if (fstat(stream, &st) != 0 || S_ISDIR(st.st_mode) || S_ISREG(st.st_mode)) return LONG{102};
        if (set != ERROR_SUCCESS) return set;
        if (RegFlushKey(h) != ERROR_SUCCESS) return LONG{103};
        return RegCloseKey(h);
      });
      EXPECT_EQ(result, ERROR_SUCCESS) << label;
      EXPECT_EQ(ReadFile(ModeValue()), kStoredTurbo) << label;
      EXPECT_EQ(Snapshot(key).size(), 1u) << label << ": the value alone, no temporary file left";
    }
  }
}

// The usual value goes out from a buffer on the stack in one write, a
// longer one in two: lengths around that buffer's size less the header are
// stored exactly (and under AddressSanitizer none reaches past the buffer).
TEST_F(RegistryTest, ValuesAroundTheOneWriteBufferSizeAreStoredExactly) {
  fs::path key = ProvisionKey();
  for (DWORD length : {0u, 1u, 4u, 499u, 500u, 501u, 505u, 511u, 512u, 513u, 1000u}) {
    std::string data(length, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 13 + length);
    const BYTE* bytes = reinterpret_cast<const BYTE*>(data.data());
    ASSERT_EQ(SetValue(kDriverKey, "Sized", kTypeBinary, bytes, length), ERROR_SUCCESS) << length;
    std::string header("REGV\x03\0\0\0", 8);
    for (int i = 0; i < 4; ++i) header += static_cast<char>(length >> (8 * i));
    EXPECT_EQ(ReadFile(key / "@Sized"), header + data) << length;
  }
}

// Removes everything below the directory dir, by descriptor: the key paths
// near the bound are longer than a path the file system API takes.
void RemoveBelow(int dir) {
  DIR* d = fdopendir(dup(dir));
  ASSERT_NE(d, nullptr);
  std::vector<std::string> names;
  while (const dirent* e = readdir(d)) {
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
  }
  closedir(d);
  for (const std::string& name : names) {
    if (unlinkat(dir, name.c_str(), 0) == 0) continue;
    int sub = openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    ASSERT_GE(sub, 0) << name;
    RemoveBelow(sub);
    close(sub);
    EXPECT_EQ(unlinkat(dir, name.c_str(), AT_REMOVEDIR), 0) << name;
  }
}

TEST_F(RegistryTest, AKeyPathAtTheBoundOfOneOpenIsOpenedAndOneByteMoreToo) {
  // The key's path below the root, "HKEY_LOCAL_MACHINE/..." as one call
  // opens it, 4095 bytes (the longest that call takes) and 4096.
  for (size_t joined : {4095u, 4096u}) {
    std::vector<std::string> names(15, std::string(255, 'k'));
    size_t used = strlen("HKEY_LOCAL_MACHINE") + 15 * 256;
    names.push_back(std::string(joined - used - 1, 'v'));
    std::string key_path;
    int hive = open((root_ / "HKEY_LOCAL_MACHINE").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(hive, 0);
    // Removed here, even after a failure: the fixture's removal takes paths.
    struct RemovedAtEnd {
      int hive;
      ~RemovedAtEnd() {
        RemoveBelow(hive);
        close(hive);
      }
    } removed{hive};
    int dir = dup(hive);
    for (const std::string& name : names) {
      key_path += (key_path.empty() ? "" : "\\") + name;
      ASSERT_EQ(mkdirat(dir, name.c_str(), 0755), 0);
      int sub = openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY);
      close(dir);
      dir = sub;
      ASSERT_GE(dir, 0);
    }
    EXPECT_EQ(SetValue(key_path.c_str(), kModeValue, REG_DWORD, kTurbo, 4), ERROR_SUCCESS) << joined;
    struct stat st = {};
    EXPECT_EQ(fstatat(dir, kModeValueFile, &st, AT_SYMLINK_NOFOLLOW), 0) << joined << ": the value is not in the key";
    EXPECT_EQ(st.st_size, 16) << joined;
    close(dir);
  }
}

TEST(EntryNames, EncodeAsDocumented) {
  const std::optional<std::string> none;
  const std::string k254(254, 'k'), k255(255, 'k');
  std::string slashes;
  for (int i = 0; i < 85; ++i) slashes += "%2F";
  struct Case {
    std::string name;
    std::optional<std::string> key_entry;  // none: not a key name
    std::optional<std::string> value_entry;
  } cases[] = {
      {"KELMORAX", "KELMORAX", "@KELMORAX"},
      {"", none, "@"},
      {".", "%2E", "@%2E"},
      {"..", "%2E.", "@%2E."},
      {"a.b", "a.b", "@a.b"},
      {"@x@", "%40x@", "@%40x@"},
      {"a/b%c", "a%2Fb%25c", "@a%2Fb%25c"},
      {std::string("\xff\n", 2), std::string("\xff\n", 2), std::string("@\xff\n", 3)},
      {k254, k254, "@" + k254},
      {k255, k255, none},
      {std::string(85, '/'), slashes, none},
      {std::string(86, '/'), none, none},
  };
  for (const Case& c : cases) {
    char out[kEntryNameBuffer];
    bool is_key = EncodeKeyName(c.name.data(), c.name.size(), out);
    EXPECT_EQ(is_key, c.key_entry.has_value()) << c.name;
    if (is_key && c.key_entry) {
      EXPECT_EQ(out, *c.key_entry);
    }
    bool is_value = EncodeValueName(c.name.c_str(), out);
    EXPECT_EQ(is_value, c.value_entry.has_value()) << c.name;
    if (is_value && c.value_entry) {
      EXPECT_EQ(out, *c.value_entry);
    }
  }
}

TEST(EntryNames, DecodeAcceptsOnlyWhatTheEncoderWrites) {
  const char* rejected[] = {".x", "@x", "a/b", "%2f", "%41", "%", "%2", "%G0", "a%2E"};
  for (const char* entry : rejected) {
    char out[kEntryNameBuffer];
    size_t length;
    EXPECT_FALSE(DecodeEntryName(entry, out, &length)) << entry;
  }
  char out[kEntryNameBuffer];
  size_t length = 0;
  ASSERT_TRUE(DecodeEntryName("%2E.%2F%25", out, &length));
  EXPECT_EQ(std::string(out, length), "../%");
}

}  // namespace
