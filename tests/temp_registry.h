// A stand-in registry tree in a fresh temporary directory, and helpers to
// provision keys and look at what landed on disk, for the tests.
#pragma once

#include <grp.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "facts.h"

namespace fs = std::filesystem;

// Where the driver's key lives under a registry root, the value's name and its file, and the value files of
// a REG_DWORD 0 and 1, from the tests' one list of facts (tests/data/facts.sh).
inline const char kDriverKeyPath[] = TURBOMODE_TREE_KEY_PATH;
inline const char kModeValue[] = TURBOMODE_MODE_VALUE;
inline const char kModeValueFile[] = TURBOMODE_TREE_VALUE_FILE;
inline const std::string kStoredFast(TURBOMODE_VALUE_FILE_FAST, sizeof TURBOMODE_VALUE_FILE_FAST - 1);
inline const std::string kStoredTurbo(TURBOMODE_VALUE_FILE_TURBO, sizeof TURBOMODE_VALUE_FILE_TURBO - 1);

// The value's file with its name in another case: every letter upper, every
// letter lower, or each letter's case swapped. The stand-in matches names
// whatever their case, so each is the same value spelled otherwise.
enum class Spelling { kUpper, kLower, kSwapped };
inline std::string ModeValueFileSpelled(Spelling spelling) {
  std::string file = kModeValueFile;
  for (char& c : file) {
    int u = static_cast<unsigned char>(c);
    bool upper = spelling == Spelling::kUpper || (spelling == Spelling::kSwapped && std::islower(u));
    c = static_cast<char>(upper ? std::toupper(u) : std::tolower(u));
  }
  return file;
}

// Makes the driver's key below dir (a root's HKEY_LOCAL_MACHINE) with each
// name spelled otherwise, and before each, under other spellings of the same
// name, a file and a link to link_target, so that a lookup that does not
// know the entries' types must ask for each; in the key, a directory with
// the value's name in upper case, which is no value. Returns the key.
inline fs::path ProvisionKeySpelledOtherwise(fs::path dir, const fs::path& link_target) {
  struct Level {
    const char* key;
    const char* file;
    const char* link;
  } levels[] = {{"SYSTEM", "system", "sYSTEM"},
                {"currentcontrolset", "CURRENTCONTROLSET", "CURRENTcontrolset"},
                {"SERVICES", "services", "SERVices"},
                {"kelmorax", "Kelmorax", "KELmorax"}};
  fs::create_directories(dir);
  for (const Level& level : levels) {
    std::ofstream(dir / level.file) << "a file, no key";
    fs::create_directory_symlink(link_target, dir / level.link);
    dir /= level.key;
    fs::create_directory(dir);
  }
  fs::create_directory(dir / ModeValueFileSpelled(Spelling::kUpper));
  return dir;
}

// Identity for the tests that need a caller without rights: nobody.
constexpr uid_t kUnprivilegedId = 65534;

// Under CI=true nothing is skipped: a test that cannot run there fails.
inline bool InCi() {
  const char* ci = getenv("CI");
  return ci != nullptr && strcmp(ci, "true") == 0;
}

// Ends the test, which cannot run here for reason: a failure under CI, a
// skip elsewhere. Use it where GTEST_SKIP would go.
#define CANNOT_RUN_HERE(reason)                                                \
  do {                                                                         \
    if (InCi()) FAIL() << "cannot run, and CI=true forbids skips: " << reason; \
    GTEST_SKIP() << reason;                                                    \
  } while (0)

inline std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

inline void WriteFile(const fs::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

// Drops to the unprivileged identity, in a child about to do the work.
inline void BecomeUnprivileged() {
  if (geteuid() != 0) return;
  if (setgroups(0, nullptr) != 0 || setresgid(kUnprivilegedId, kUnprivilegedId, kUnprivilegedId) != 0 ||
      setresuid(kUnprivilegedId, kUnprivilegedId, kUnprivilegedId) != 0) {
    _exit(126);
  }
}

class TempRegistryTree : public testing::Test {
 protected:
  void SetUp() override {
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp ? tmp : "/tmp") + "/turbomode-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    top_ = pattern;
    // The unprivileged caller must reach the registry tree, as on a real system.
    fs::permissions(top_, fs::perms(0755));
    root_ = top_ / "registry";
    fs::create_directories(root_ / "HKEY_LOCAL_MACHINE");
    setenv("REGISTRY_ROOT", root_.c_str(), 1);
  }

  void TearDown() override {
    // Give write permission back so that read-only test keys can go.
    std::error_code ignored;
    for (auto& entry : fs::recursive_directory_iterator(top_, ignored)) {
      if (entry.is_directory(ignored) && !entry.is_symlink(ignored)) {
        fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add, ignored);
      }
    }
    fs::remove_all(top_, ignored);
    unsetenv("REGISTRY_ROOT");
  }

  // Hands the registry tree to the unprivileged identity, when we may.
  void GiveRegistryTreeAway() {
    if (geteuid() != 0) return;
    for (auto& entry : fs::recursive_directory_iterator(root_)) {
      ASSERT_EQ(lchown(entry.path().c_str(), kUnprivilegedId, kUnprivilegedId), 0);
    }
    ASSERT_EQ(chown(root_.c_str(), kUnprivilegedId, kUnprivilegedId), 0);
  }

  // Makes the key directory as the driver's install would (mkdir -p).
  fs::path ProvisionKey(const std::string& relative = kDriverKeyPath) {
    fs::path key = root_ / relative;
    fs::create_directories(key);
    return key;
  }

  fs::path DriverKey() const { return root_ / kDriverKeyPath; }
  fs::path ModeValue() const { return DriverKey() / kModeValueFile; }

  // Every path under dir with its type and content, to show what changed.
  static std::map<std::string, std::string> Snapshot(const fs::path& dir) {
    std::map<std::string, std::string> tree;
    std::error_code ignored;
    for (auto it = fs::recursive_directory_iterator(dir, ignored); it != fs::recursive_directory_iterator();
         it.increment(ignored)) {
      const fs::path& p = it->path();
      std::string name = p.lexically_relative(dir).string();  // a link named, not followed
      // Only regular files are read: a FIFO's open would wait for a writer.
      if (it->is_symlink(ignored)) {
        tree[name] = "link:" + fs::read_symlink(p, ignored).string();
      } else if (it->is_directory(ignored)) {
        tree[name] = "dir";
      } else if (it->is_regular_file(ignored)) {
        tree[name] = "file:" + ReadFile(p);
      } else {
        tree[name] = it->is_fifo(ignored) ? "fifo" : it->is_socket(ignored) ? "socket" : "device";
      }
    }
    return tree;
  }

  fs::path top_;   // holds the registry tree and, beside it, whatever lies "outside"
  fs::path root_;  // the registry root: REGISTRY_ROOT
};

// Runs command with sh; returns what it wrote (both streams), and its status
// after it when that is not 0.
inline std::string Shell(const std::string& command) {
  std::string output;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return "popen failed";
  char buffer[256];
  while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  int status = pclose(pipe);
  return status == 0 ? output : output + " (status " + std::to_string(status) + ")";
}

// A file system whose directories list their entries in the order they
// were made (ext4 without `dir_index`), in an image on a loop device (root
// only). Without entry types (ext4 without `filetype`) a listing gives every
// entry as DT_UNKNOWN.
struct LinearFileSystem {
  // Mounts it at the directory at; returns "" or why it cannot be.
  std::string Mount(const fs::path& at, bool entry_types = false) {
    char name[] = "/dev/shm/turbomode-linear-XXXXXX";
    int fd = mkstemp(name);
    if (fd < 0) return "no image file in /dev/shm";
    close(fd);
    image = name;
    std::string features = entry_types ? "^has_journal,^dir_index" : "^filetype,^has_journal,^dir_index";
    std::string made = Shell("truncate -s 8M '" + image + "' && mkfs.ext4 -q -F -O " + features + " '" + image + "'");
    if (!made.empty()) return "mkfs.ext4 failed: " + made;
    std::string loop = Shell("losetup -f --show '" + image + "'");
    if (!loop.starts_with("/dev/loop")) return "no loop device: " + loop;
    device = loop.substr(0, loop.find('\n'));
    fs::create_directories(at);
    if (mount(device.c_str(), at.c_str(), "ext4", 0, nullptr) != 0) return std::string("mount: ") + strerror(errno);
    mount_point = at;
    return "";
  }

  // Undoes what Mount did, as far as it came; may be called again.
  void Unmount() {
    if (!mount_point.empty()) umount2(mount_point.c_str(), MNT_DETACH);
    if (!device.empty()) Shell("losetup -d '" + device + "'");
    if (!image.empty()) unlink(image.c_str());
    mount_point.clear();
    device.clear();
    image.clear();
  }
  ~LinearFileSystem() { Unmount(); }

  std::string image, device;
  fs::path mount_point;
};
