// The built turbomode where openat2 is missing (ENOSYS: kernels before 5.6)
// or refused (EPERM: a container's seccomp filter), as strace makes it: keys
// are then opened by the walk alone, one name at a time.
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "run_turbomode.h"
#include "temp_registry.h"
#include "trace.h"

namespace {

// The driver's key's names below the root key, as turbomode spells them.
const std::vector<std::string> kKeyNames = [] {
  std::vector<std::string> names(1);
  for (char c : std::string_view(TURBOMODE_DRIVER_KEY_PATH)) {
    if (c == '\\')
      names.emplace_back();
    else
      names.back().push_back(c);
  }
  return names;
}();

// The key's path under the root with names spelled as given.
std::string KeyPath(const std::vector<std::string>& names) {
  std::string path = "HKEY_LOCAL_MACHINE";
  for (const std::string& name : names) path += "/" + name;
  return path;
}

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::string Upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

// Each letter's case swapped.
std::string Swapped(std::string s) {
  for (char& c : s) c = std::isupper(static_cast<unsigned char>(c)) ? std::tolower(c) : std::toupper(c);
  return s;
}

class Fallback : public ProgramTest, public testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    if (!HaveStrace()) CANNOT_RUN_HERE("strace is not installed: it refuses openat2");
    ProgramTest::SetUp();
  }

  // Runs turbomode answering "f" with openat2 failing with the parameter's
  // errno; checks that it was refused.
  RunResult RunWithoutOpenat2() {
    fs::path trace = scratch_ / "trace";
    RunResult run =
        Run(RunOptions{.input = "f\n", .wrapper = StraceWrapper(trace, std::string("openat2:error=") + GetParam())});
    std::vector<TracedCall> calls = ReadTrace(trace);
    EXPECT_GE(FindCall(calls, [](auto& c) { return c.name == "openat2" && c.injected; }), 0)
        << "openat2 was not refused";
    return run;
  }

  // The value files anywhere under dir, relative to it.
  static std::vector<std::string> ValueFiles(const fs::path& dir) {
    std::vector<std::string> found;
    for (const auto& [name, what] : Snapshot(dir)) {
      if (fs::path(name).filename() == kModeValueFile || Lower(fs::path(name).filename()) == Lower(kModeValueFile)) {
        found.push_back(name + " " + (what.starts_with("file:") ? what.substr(5) : what));
      }
    }
    return found;
  }
};

INSTANTIATE_TEST_SUITE_P(Openat2, Fallback, testing::Values("ENOSYS", "EPERM"));

TEST_P(Fallback, TheKeyIsFoundInItsOwnSpellingFirstAndInAnyOther) {
  std::vector<std::string> other_case = {"system", "CURRENTCONTROLSET", "sErViCeS", "kelmorax"};
  // Beside the key as spelled, keys spelled otherwise at every level, each
  // with the whole rest of the path: the walk must not take one of them.
  std::vector<std::vector<std::string>> beside;
  for (size_t level = 0; level < kKeyNames.size(); ++level) {
    for (auto respell : {Lower, Upper, Swapped}) {
      std::vector<std::string> names = kKeyNames;
      names[level] = respell(names[level]);
      if (names[level] != kKeyNames[level]) beside.push_back(names);
    }
  }
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> keys;  // made in this order
    std::vector<std::string> want;               // where the value must land
  } cases[] = {
      {"as spelled", {kKeyNames}, kKeyNames},
      {"in another case", {other_case}, other_case},
      {"as spelled among other spellings", {}, kKeyNames},
  };
  cases[2].keys.push_back(kKeyNames);
  cases[2].keys.insert(cases[2].keys.end(), beside.begin(), beside.end());
  for (const Case& c : cases) {
    fs::remove_all(root_ / "HKEY_LOCAL_MACHINE");
    for (const auto& key : c.keys) ProvisionKey(KeyPath(key));
    RunResult run = RunWithoutOpenat2();
    EXPECT_EQ(run.status, 0) << c.name;
    EXPECT_OUTPUT(run.out, kDialogue) << c.name;
    EXPECT_EQ(run.err, "") << c.name;
    // The value in the right key, and in no other.
    fs::path want = fs::path(KeyPath(c.want)) / kModeValueFile;
    EXPECT_EQ(ValueFiles(root_), std::vector<std::string>{want.string() + " " + kStoredFast}) << c.name;
  }
}

TEST_P(Fallback, ALinkOnThePathIsNotFollowed) {
  fs::path outside = top_ / "outside";
  struct Case {
    const char* name;
    std::string linked;  // made a link to a tree outside in which the rest exists
  } cases[] = {
      {"System", "HKEY_LOCAL_MACHINE/System"},
      {"Services", "HKEY_LOCAL_MACHINE/System/CurrentControlSet/Services"},
      {"the key", kDriverKeyPath},
      {"the key, spelled otherwise", "HKEY_LOCAL_MACHINE/System/CurrentControlSet/Services/kelmorax"},
      {"System, spelled otherwise", "HKEY_LOCAL_MACHINE/SYSTEM"},
  };
  for (const Case& c : cases) {
    fs::remove_all(root_ / "HKEY_LOCAL_MACHINE");
    fs::remove_all(outside);
    ProvisionKey();
    fs::remove_all(root_ / c.linked);
    if (c.linked.ends_with("SYSTEM")) fs::remove_all(root_ / "HKEY_LOCAL_MACHINE/System");
    if (c.linked.ends_with("kelmorax")) fs::remove_all(DriverKey());
    fs::create_directories(outside / "CurrentControlSet/Services/KELMORAX");
    fs::create_directories(outside / "Services/KELMORAX");
    fs::create_directories(outside / "KELMORAX");
    fs::create_directory_symlink(outside, root_ / c.linked);
    auto before = Snapshot(outside);
    RunResult run = RunWithoutOpenat2();
    EXPECT_EQ(run.status, 1) << c.name;
    EXPECT_OUTPUT(run.out, kDialogue + kOpenKeyFailed) << c.name;
    EXPECT_EQ(Snapshot(outside), before) << c.name;
  }
}

// On a file system that keeps no type in its directory entries, the walk
// must ask for each entry's type; the test chooses the order of a listing.
class UntypedEntries : public Fallback {
 protected:
  void SetUp() override {
    Fallback::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (geteuid() != 0) CANNOT_RUN_HERE("a loop mount needs root");
    mount_point_ = top_ / "untyped";
    std::string why = untyped_.Mount(mount_point_);
    if (!why.empty()) CANNOT_RUN_HERE(why);
    root_ = mount_point_ / "registry";
    setenv("REGISTRY_ROOT", root_.c_str(), 1);
  }

  void TearDown() override {
    untyped_.Unmount();
    Fallback::TearDown();
  }

  LinearFileSystem untyped_;
  fs::path mount_point_;
};

INSTANTIATE_TEST_SUITE_P(Openat2, UntypedEntries, testing::Values("ENOSYS", "EPERM"));

TEST_P(UntypedEntries, KeysAndValuesSpelledOtherwiseAreFound) {
  // Each name spelled otherwise on disk, and before each, in the order a
  // small directory lists them, a file and a link to a directory outside
  // under other spellings of the same name.
  fs::path outside = mount_point_ / "outside";
  fs::create_directories(outside / "CurrentControlSet/Services/KELMORAX");
  fs::create_directories(outside / "Services/KELMORAX");
  fs::create_directories(outside / "KELMORAX");
  fs::path dir = ProvisionKeySpelledOtherwise(root_ / "HKEY_LOCAL_MACHINE", outside);
  auto outside_before = Snapshot(outside);
  WriteFile(dir / ModeValueFileSpelled(Spelling::kLower), kStoredTurbo);
  // The listing holds no types: the walk has to look at each entry.
  struct dirent* entry;
  DIR* listing = opendir(dir.c_str());
  ASSERT_NE(listing, nullptr);
  while ((entry = readdir(listing)) != nullptr) EXPECT_EQ(entry->d_type, DT_UNKNOWN) << entry->d_name;
  closedir(listing);

  RunResult run = RunWithoutOpenat2();
  EXPECT_EQ(run.status, 0);
  EXPECT_OUTPUT(run.out, kDialogue);
  EXPECT_EQ(ReadFile(dir / ModeValueFileSpelled(Spelling::kLower)), kStoredFast) << "the value under its old spelling";
  EXPECT_TRUE(fs::is_directory(dir / ModeValueFileSpelled(Spelling::kUpper)));
  EXPECT_EQ(Snapshot(dir).size(), 2u) << "nothing else in the key";
  EXPECT_EQ(Snapshot(outside), outside_before) << "a link was followed";
}

}  // namespace
