// The built turbomode against a hostile registry tree and against many runs at once.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <map>

#include "frozen_clock.h"
#include "preload.h"
#include "run_turbomode.h"
#include "temp_registry.h"
#include "trace.h"

extern char** environ;

namespace {

class Hostile : public ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    outside_ = top_ / "outside";
    fs::create_directory(outside_);
    WriteFile(outside_ / kModeValueFile, "precious");
    fs::create_directories(outside_ / "KELMORAX");
  }

  fs::path outside_;
};

TEST_F(Hostile, ALinkAsAKeyOnThePathIsNotFollowed) {
  for (const char* linked :
       {"HKEY_LOCAL_MACHINE/System", "HKEY_LOCAL_MACHINE/System/CurrentControlSet/Services", kDriverKeyPath}) {
    fs::remove_all(root_ / "HKEY_LOCAL_MACHINE" / "System");
    ProvisionKey();
    fs::remove_all(root_ / linked);
    // Outside, a tree in which the rest of the path exists.
    fs::path target = outside_ / "tree";
    fs::remove_all(target);
    fs::create_directories(target / "CurrentControlSet/Services/KELMORAX");
    fs::create_directories(target / "Services/KELMORAX");
    fs::create_directory_symlink(target, root_ / linked);
    auto before = Snapshot(outside_);
    RunResult run = Run(RunOptions{.input = "f\n"});
    EXPECT_EQ(run.status, 1) << linked;
    EXPECT_OUTPUT(run.out, kDialogue + kOpenKeyFailed) << linked;
    EXPECT_EQ(Snapshot(outside_), before) << linked;
  }
}

TEST_F(Hostile, ALinkAsTheValueIsReplacedAndItsTargetUntouched) {
  ProvisionKey();
  struct Case {
    const char* name;
    fs::path target;
  } cases[] = {
      {"a link to a file outside", outside_ / kModeValueFile},
      {"a link to itself", kModeValueFile},
      {"a link to nothing", outside_ / "missing"},
  };
  for (const Case& c : cases) {
    fs::remove(ModeValue());
    fs::create_symlink(c.target, ModeValue());
    RunResult run = Run(RunOptions{.input = "f\n"});
    EXPECT_EQ(run.status, 0) << c.name;
    EXPECT_FALSE(fs::is_symlink(ModeValue())) << c.name;
    EXPECT_EQ(ReadFile(ModeValue()), kStoredFast) << c.name;
    EXPECT_EQ(ReadFile(outside_ / kModeValueFile), "precious") << c.name;
    EXPECT_FALSE(fs::exists(outside_ / "missing")) << c.name;
  }
}

TEST_F(Hostile, ADamagedValueFileIsReplacedWhole) {
  ProvisionKey();
  std::string garbage;
  for (int i = 0; i < 4096; ++i) garbage += static_cast<char>(i * 131 + 7);
  struct Case {
    const char* name;
    std::string content;
  } cases[] = {
      {"empty", ""},
      {"truncated", kStoredTurbo.substr(0, 13)},
      {"header only", kStoredTurbo.substr(0, 12)},
      {"oversized", kStoredTurbo + std::string(1 << 20, '\xff')},
      {"garbage", garbage},
      {"another type", std::string("REGV\x01\0\0\0\x08\0\0\0o\0f\0f\0\0\0", 20)},
  };
  for (const Case& c : cases) {
    WriteFile(ModeValue(), c.content);
    RunResult run = Run(RunOptions{.input = "f\n"});
    EXPECT_EQ(run.status, 0) << c.name;
    EXPECT_EQ(ReadFile(ModeValue()), kStoredFast) << c.name;
  }
}

TEST_F(Hostile, ADirectoryInTheValuesPlaceFailsTheSetAndStays) {
  ProvisionKey();
  fs::create_directory(ModeValue());
  WriteFile(ModeValue() / "inside", "kept");
  RunResult run = Run(RunOptions{.input = "f\n"});
  EXPECT_EQ(run.status, 2);
  EXPECT_OUTPUT(run.out, kDialogue + kSetValueFailed);
  EXPECT_EQ(ReadFile(ModeValue() / "inside"), "kept");
  EXPECT_EQ(Snapshot(DriverKey()).size(), 2u) << "no temporary file is left";
}

TEST_F(Hostile, AReadOnlyFileSystemRefusesEvenRoot) {
  if (geteuid() != 0) CANNOT_RUN_HERE("a read-only mount needs root");
  ProvisionKey();
  WriteFile(ModeValue(), kStoredTurbo);
  auto before = Snapshot(root_);
  // A mount that fails ends the run with 125, a status turbomode never gives.
  std::string script = "mount --bind -o ro \"$0\" \"$0\" || exit 125; exec \"$1\"";
  RunResult run = Run(
      RunOptions{.input = "f\n", .wrapper = {"/usr/bin/unshare", "--mount", "/bin/sh", "-c", script, root_.string()}});
  if (run.status == 125) CANNOT_RUN_HERE("no read-only mount here: " << run.err);
  EXPECT_EQ(run.status, 1);
  EXPECT_OUTPUT(run.out, kDialogue + kOpenKeyFailed);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(Snapshot(root_), before);
}

TEST_F(Hostile, AFileSizeLimitFailsTheSetAndKeepsTheOldValueWhole) {
  ProvisionKey();
  // 0: not even the header fits; 8: the first write comes back short.
  // The limit binds every file the run writes, so its output goes through a
  // pipe to a reader without the limit.
  for (std::string limit : {"0", "8"}) {
    WriteFile(ModeValue(), kStoredTurbo);
    std::string script = "set -o pipefail; prlimit --fsize=" + limit + " -- \"$0\" | cat";
    RunResult run = Run(RunOptions{.input = "f\n", .wrapper = {"/bin/bash", "-c", script}});
    EXPECT_EQ(run.status, 2) << limit;
    EXPECT_OUTPUT(run.out, kDialogue + kSetValueFailed) << limit;
    EXPECT_EQ(ReadFile(ModeValue()), kStoredTurbo) << limit;
    EXPECT_EQ(Snapshot(DriverKey()).size(), 1u) << limit << ": no temporary file is left";
  }
}

TEST_F(Hostile, TheValuesModeFollowsItsKeyNotTheCallersUmask) {
  fs::path key = ProvisionKey();
  struct Case {
    const char* umask;
    mode_t key_mode;
    mode_t old_mode;  // of a value file already there, 0 for none
    mode_t want;
  } cases[] = {
      {"000", 0755, 0, 0644},
      {"077", 0755, 0, 0644},
      {"777", 0755, 0, 0644},
      {"022", 0750, 0, 0640},
      {"000", 0700, 0, 0600},
      {"077", 0755, 0600, 0644},
      {"000", 0755, 0666, 0644},
      // Write bits of the key's group and others never reach the value.
      {"000", 0775, 0, 0644},
      {"000", 0777, 0, 0644},
      {"022", 0770, 0, 0640},
  };
  struct stat key_stat;
  ASSERT_EQ(stat(key.c_str(), &key_stat), 0);
  for (const Case& c : cases) {
    std::string label = std::string("umask ") + c.umask + ", key " + std::to_string(c.key_mode);
    fs::remove(ModeValue());
    if (c.old_mode != 0) {
      WriteFile(ModeValue(), kStoredTurbo);
      fs::permissions(ModeValue(), fs::perms(c.old_mode));
    }
    fs::permissions(key, fs::perms(c.key_mode));
    std::string script = std::string("umask ") + c.umask + " && exec \"$0\"";
    RunResult run = Run(RunOptions{.input = "f\n", .wrapper = {"/bin/sh", "-c", script}});
    ASSERT_EQ(run.status, 0) << label;
    struct stat st;
    ASSERT_EQ(lstat(ModeValue().c_str(), &st), 0) << label;
    EXPECT_EQ(st.st_mode & 07777, c.want) << label;
    EXPECT_EQ(st.st_gid, key_stat.st_gid) << label << ": the key's group";
  }
}

// A key in a group that is not the caller's: the value goes to the key's
// group, readable by it, where the caller may give it that group, and is
// kept from the caller's own group where it may not.
TEST_F(Hostile, TheValueTakesTheKeysGroupOrNoGroupRead) {
  if (geteuid() != 0) CANNOT_RUN_HERE("keys in other groups and other callers need root");
  const group* adm = getgrnam("adm");
  gid_t other = adm != nullptr ? adm->gr_gid : 4;
  fs::path key = ProvisionKey();
  struct Case {
    const char* name;
    uid_t key_owner;
    bool unprivileged;
    mode_t want;
    gid_t want_group;
  } cases[] = {
      {"root's key in another group", 0, false, 0640, other},
      {"a caller outside the key's group", kUnprivilegedId, true, 0600, kUnprivilegedId},
  };
  for (const Case& c : cases) {
    fs::remove(ModeValue());
    ASSERT_EQ(chown(key.c_str(), c.key_owner, other), 0);
    fs::permissions(key, fs::perms(0750));
    RunResult run = Run(RunOptions{.input = "f\n", .unprivileged = c.unprivileged});
    ASSERT_EQ(run.status, 0) << c.name;
    struct stat st;
    ASSERT_EQ(lstat(ModeValue().c_str(), &st), 0) << c.name;
    EXPECT_EQ(st.st_mode & 07777, c.want) << c.name;
    EXPECT_EQ(st.st_gid, c.want_group) << c.name;
    EXPECT_EQ(ReadFile(ModeValue()), kStoredFast) << c.name;
  }
}

#ifndef TURBOMODE_DEFAULT_ROOT
#error "TURBOMODE_DEFAULT_ROOT must name the registry root built into the program"
#endif

// The built-in root, fixed when the program was built, serves a run whose
// REGISTRY_ROOT is unset or empty: a tree of the test's own is mounted over
// the built-in root's nearest existing ancestor, in a mount namespace of the
// run's own.
class BuiltInRoot : public Hostile {
 protected:
  void SetUp() override {
    Hostile::SetUp();
    if (geteuid() != 0) CANNOT_RUN_HERE("a mount namespace needs root");
    ancestor_ = fs::path(TURBOMODE_DEFAULT_ROOT).parent_path();
    while (!fs::exists(ancestor_)) ancestor_ = ancestor_.parent_path();
    if (ancestor_ == "/") CANNOT_RUN_HERE("the built-in root has no ancestor but /");
    tree_ = top_ / "built-in";
    key_ = tree_ / fs::relative(TURBOMODE_DEFAULT_ROOT, ancestor_) / kDriverKeyPath;
    fs::create_directories(key_);
    fs::permissions(tree_, fs::perms(0755));
  }

  // The wrapper that mounts the tree and runs the shell command, to which
  // "$2" is the first of more (the program under test comes after them).
  std::vector<std::string> MountedAndRun(const std::string& command, const std::vector<std::string>& more = {}) const {
    std::vector<std::string> wrapper = {
        "/usr/bin/unshare", "--mount",         "/bin/sh", "-c", "mount --bind \"$0\" \"$1\" || exit 125; " + command,
        tree_.string(),     ancestor_.string()};
    wrapper.insert(wrapper.end(), more.begin(), more.end());
    return wrapper;
  }

  fs::path ancestor_, tree_, key_;  // key_: the driver's key in the built-in registry tree
};

// A set-user-ID copy run by an unprivileged user: the registry tree is the one built
// in, whatever REGISTRY_ROOT says (else the user would choose where the
// copy's owner writes), and the access check is made for the owner.
TEST_F(BuiltInRoot, ASetUserIdRunIgnoresRegistryRootAndChecksItsEffectiveIds) {
  constexpr uid_t kOwner = 4242;  // the copy's owner: neither root nor the caller
  // The copy where set-user-ID takes effect.
  fs::path bin = top_ / "bin";
  struct statvfs where;
  if (statvfs(top_.c_str(), &where) != 0 || (where.f_flag & ST_NOSUID) != 0) {
    bin = fs::path(TURBOMODE_BINARY).parent_path() / ("setuid-" + top_.filename().string());
    if (statvfs(bin.parent_path().c_str(), &where) != 0 || (where.f_flag & ST_NOSUID) != 0) {
      CANNOT_RUN_HERE("every place for the copy is mounted nosuid");
    }
  }
  fs::create_directory(bin);
  fs::permissions(bin, fs::perms(0755));
  fs::path copy = bin / "turbomode";
  fs::copy_file(TURBOMODE_BINARY, copy);
  ASSERT_EQ(chown(copy.c_str(), kOwner, kOwner), 0);
  ASSERT_EQ(chmod(copy.c_str(), 04755), 0);

  // The user's own registry tree, which REGISTRY_ROOT names: open to all.
  ProvisionKey();
  WriteFile(ModeValue(), kStoredTurbo);
  GiveRegistryTreeAway();
  fs::permissions(DriverKey(), fs::perms(0777));
  auto users_tree = Snapshot(root_);

  // The built-in registry tree's key is the owner's alone.
  ASSERT_EQ(chown(key_.c_str(), kOwner, kOwner), 0);
  fs::permissions(key_, fs::perms(0755));

  std::string command = "exec setpriv --reuid=" + std::to_string(kUnprivilegedId) +
                        " --regid=" + std::to_string(kUnprivilegedId) + " --clear-groups -- \"$2\"";
  // The command runs the copy, $2; the program under test comes after it, unused.
  RunResult run = Run(RunOptions{.input = "f\n", .wrapper = MountedAndRun(command, {copy.string()})});
  fs::remove_all(fs::path(TURBOMODE_BINARY).parent_path() / ("setuid-" + top_.filename().string()));
  if (run.status == 125) CANNOT_RUN_HERE("no bind mount here: " << run.err);
#ifdef __SANITIZE_ADDRESS__
  // A set-user-ID process is not dumpable: LeakSanitizer can neither read
  // its options nor stop the process for its check at exit, and ends it with
  // status 1 before the output is flushed. The value was stored before that.
  if (run.err.find("LeakSanitizer has encountered a fatal error") != std::string::npos) {
    EXPECT_EQ(run.status, 1);
    EXPECT_OUTPUT(run.out, kQuestion + kPrompt);
  } else
#endif
  {
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_OUTPUT(run.out, kDialogue);
  }
  EXPECT_EQ(ReadFile(key_ / kModeValueFile), kStoredFast) << "not stored in the built-in registry tree";
  EXPECT_EQ(Snapshot(root_), users_tree) << "REGISTRY_ROOT chose where the owner writes";
}

// Every container's first process is pid 1, and a killed run leaves its
// temporary file behind: no number of those may block a later run.
TEST_F(Hostile, ARunAsPidOneStoresWhateverEarlierRunsOfThatPidLeft) {
  if (geteuid() != 0) CANNOT_RUN_HERE("a pid namespace needs root");
  if (!HaveStrace()) CANNOT_RUN_HERE("strace is not installed: it kills the earlier runs");
  ProvisionKey();
  std::vector<std::string> pid_one = {"/usr/bin/unshare", "--pid", "--fork", "--mount-proc"};
  // Runs of pid 1 killed before their rename.
  fs::path trace = scratch_ / "trace";
  std::vector<std::string> killed = StraceWrapper(trace, "renameat:signal=SIGKILL");
  killed.insert(killed.begin() + 1, "-f");
  killed.insert(killed.end(), pid_one.begin(), pid_one.end());
  for (int i = 0; i < 3; ++i) {
    Run(RunOptions{.input = "f\n", .wrapper = killed});
    // With -f each line starts with the pid, as the first namespace sees it.
    ASSERT_GE(FindCall(ReadTrace(trace),
                       [](auto& c) { return c.line.find(" getpid()") != std::string::npos && c.result == 1; }),
              0)
        << "the run was not pid 1";
  }
  ASSERT_GE(Snapshot(DriverKey()).size(), 1u) << "the killed runs left their temporary files";
  // And as many as a fixed list of names could have run out of.
  for (int i = 0; i < 1000; ++i) WriteFile(DriverKey() / (".tmp.1." + std::to_string(i)), "torn");

  RunResult run = Run(RunOptions{.input = "f\n", .wrapper = pid_one});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_OUTPUT(run.out, kDialogue);
  EXPECT_EQ(ReadFile(ModeValue()), kStoredFast);
}

// With the clock standing still, as pid 1 (the first process of every
// container), a run's temporary names are known in advance, and a killed
// run's leftover can lie at the very name the next run tries first. Such a
// leftover is never written into, and never stops the run: the run takes
// the next name that is free.
TEST_F(Hostile, LeftoversAtTheNextTemporaryNamesAreNeitherWrittenIntoNorObstacles) {
  if (geteuid() != 0) CANNOT_RUN_HERE("a pid namespace needs root");
  if (!HaveStrace()) CANNOT_RUN_HERE("strace is not installed: it kills the run that shows the names");
  std::vector<std::string> frozen = FrozenClockEnv(top_);
  if (frozen.empty()) CANNOT_RUN_HERE("no path without blanks for the clock's library");
  std::vector<std::string> pid_one = {"/usr/bin/unshare", "--pid", "--fork"};
  pid_one.insert(pid_one.end(), frozen.begin(), frozen.end());
  ProvisionKey();
  // A run killed before its rename leaves its file at the first name.
  fs::path trace = scratch_ / "trace";
  std::vector<std::string> killed = StraceWrapper(trace, "renameat:signal=SIGKILL");
  killed.insert(killed.begin() + 1, "-f");
  killed.insert(killed.end(), pid_one.begin(), pid_one.end());
  Run(RunOptions{.input = "f\n", .wrapper = killed});
  ASSERT_EQ(Snapshot(DriverKey()),
            (std::map<std::string, std::string>{{FrozenTemporaryName(1), "file:" + kStoredFast}}))
      << "the killed run was not pid 1 with its clock standing still";
  fs::remove(DriverKey() / FrozenTemporaryName(1));

  const std::string torn(100, 'x');  // longer than any value turbomode writes
  // Torn files at the first count names: far more than a run that gave up
  // after a few names would get past.
  auto torn_at = [&](unsigned count) {
    std::map<std::string, std::string> files;
    for (unsigned skipped = 0; skipped < count; ++skipped) files[FrozenTemporaryName(1, skipped)] = torn;
    return files;
  };
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;  // at the temporary names, by content
    std::map<std::string, fs::path> links;     // at the temporary names, to their targets
  } cases[] = {
      {"a torn file at the first name", {{FrozenTemporaryName(1), torn}}, {}},
      {"torn files at the first three names",
       {{FrozenTemporaryName(1), torn}, {FrozenTemporaryName(1, 1), torn}, {FrozenTemporaryName(1, 2), torn}},
       {}},
      {"torn files at the first hundred names", torn_at(100), {}},
      {"a link at the first name to a file outside", {}, {{FrozenTemporaryName(1), outside_ / kModeValueFile}}},
      {"a link at the first name to nothing", {}, {{FrozenTemporaryName(1), outside_ / "missing"}}},
  };
  for (const Case& c : cases) {
    for (const auto& entry : fs::directory_iterator(DriverKey())) fs::remove(entry.path());
    WriteFile(ModeValue(), kStoredTurbo);
    for (const auto& [name, content] : c.files) WriteFile(DriverKey() / name, content);
    for (const auto& [name, target] : c.links) fs::create_symlink(target, DriverKey() / name);
    auto before = Snapshot(DriverKey());
    auto outside = Snapshot(outside_);
    RunResult run = Run(RunOptions{.input = "f\n", .wrapper = pid_one});
    EXPECT_EQ(run.status, 0) << c.name << ": " << run.err;
    EXPECT_OUTPUT(run.out, kDialogue) << c.name;
    before[kModeValueFile] = "file:" + kStoredFast;
    EXPECT_EQ(Snapshot(DriverKey()), before) << c.name << ": the value, and each leftover as it was";
    EXPECT_EQ(Snapshot(outside_), outside) << c.name;
  }
}

// A run bounded by timeout, for a registry tree where a wrong open would wait or
// spin for ever: the bound only ends such a run (status 128 + SIGKILL); the
// verdict is the status a run gives long before it.
const std::vector<std::string> kBounded = {"/usr/bin/timeout", "-s", "KILL", "600"};
constexpr int kKilledByTheBound = 128 + SIGKILL;

// A FIFO anywhere in the registry tree is never opened, so nothing waits for a
// writer: in the place of the root, the root key or the key it fails the
// open; in the value's place, or beside the key spelled otherwise, the run
// stores, the value's FIFO replaced by the value.
TEST_F(Hostile, AFifoAnywhereInTheRegistryTreeIsNeverWaitedOn) {
  const fs::path hive = root_ / "HKEY_LOCAL_MACHINE";
  const fs::path services = hive / "System/CurrentControlSet/Services";
  const fs::path other_key = services / "kelmorax";
  struct Case {
    const char* name;
    fs::path fifo;
    fs::path key;    // the key's directory, made first ("" for none)
    fs::path value;  // the file that must then hold the value ("": the open fails)
  } cases[] = {
      {"the registry root", top_ / "fifo", DriverKey(), ""},
      {"the root key", hive, "", ""},
      {"the key", DriverKey(), "", ""},
      {"the key's exact name, the key spelled otherwise beside it", DriverKey(), other_key, other_key / kModeValueFile},
      {"the value", ModeValue(), DriverKey(), ModeValue()},
      {"the value spelled otherwise", DriverKey() / ModeValueFileSpelled(Spelling::kLower), DriverKey(),
       DriverKey() / ModeValueFileSpelled(Spelling::kLower)},
  };
  for (const Case& c : cases) {
    fs::remove_all(hive);
    fs::create_directories(services);
    if (!c.key.empty()) fs::create_directories(c.key);
    if (c.fifo == hive) fs::remove_all(hive);
    ASSERT_EQ(mkfifo(c.fifo.c_str(), 0644), 0) << c.name;
    setenv("REGISTRY_ROOT", (c.fifo == top_ / "fifo" ? c.fifo : root_).c_str(), 1);
    auto expected = Snapshot(root_);
    if (!c.value.empty()) expected[c.value.lexically_relative(root_).string()] = "file:" + kStoredFast;
    RunResult run = Run(RunOptions{.input = "f\n", .wrapper = kBounded});
    setenv("REGISTRY_ROOT", root_.c_str(), 1);
    fs::remove(top_ / "fifo");
    EXPECT_NE(run.status, kKilledByTheBound) << c.name << ": the run waited on the FIFO";
    EXPECT_EQ(run.status, c.value.empty() ? 1 : 0) << c.name;
    EXPECT_OUTPUT(run.out, kDialogue + (c.value.empty() ? kOpenKeyFailed : "")) << c.name;
    EXPECT_EQ(Snapshot(root_), expected) << c.name;
  }
}

// With no /dev/null (a bare chroot or container), a closed standard stream
// cannot be filled with it: the run fails its open at once, cleanly, where
// a run that went on would take the stream's descriptor again and again.
// /dev is an empty file system in a mount namespace of the run's own.
TEST_F(Hostile, WithoutDevNullAClosedStandardStreamFailsTheOpenAtOnce) {
  if (geteuid() != 0) CANNOT_RUN_HERE("a mount namespace needs root");
  ProvisionKey();
  WriteFile(ModeValue(), kStoredTurbo);
  auto before = Snapshot(root_);
  for (int stream : {0, 1, 2}) {
    std::string label = "descriptor " + std::to_string(stream) + " closed";
    std::string script = "mount -t tmpfs -o mode=0755 none /dev && ! test -e /dev/null || exit 125; exec";
    for (const std::string& word : kBounded) script += " " + word;
    script += " \"$0\" " + std::to_string(stream) + ">&-";
    std::vector<std::string> wrapper = {"/usr/bin/unshare", "--mount", "/bin/sh", "-c", script};
    RunResult run = Run(RunOptions{.input = "f\n", .wrapper = wrapper});
    if (run.status == 125) CANNOT_RUN_HERE("no empty /dev here: " << run.err);
    EXPECT_NE(run.status, kKilledByTheBound) << label << ": the run did not end";
    EXPECT_EQ(run.status, 1) << label << ": " << run.err;
    EXPECT_OUTPUT(run.out, stream == 1 ? "" : kDialogue + kOpenKeyFailed) << label;
    EXPECT_EQ(run.err, "") << label;
    EXPECT_EQ(Snapshot(root_), before) << label;
  }
}

// Writes that return short, a few bytes at a time (short_writes.c), as on
// network and FUSE file systems: the value is stored whole all the same,
// each write going on where the last one stopped.
TEST_F(Hostile, WritesThatReturnShortStoreTheWholeValue) {
  if (!HaveStrace()) CANNOT_RUN_HERE("strace is not installed: it shows that the writes came back short");
  std::vector<std::string> preload = PreloadEnv(TURBOMODE_SHORT_WRITES, top_);
  if (preload.empty()) CANNOT_RUN_HERE("no path without blanks for the library that shortens writes");
  ProvisionKey();
  for (const char* answer : {"f\n", "t\n"}) {
    const std::string& stored = answer[0] == 'f' ? kStoredFast : kStoredTurbo;
    WriteFile(ModeValue(), answer[0] == 'f' ? kStoredTurbo : kStoredFast);
    fs::path trace = scratch_ / "trace";
    std::vector<std::string> wrapper = StraceWrapper(trace, "");
    wrapper.insert(wrapper.begin() + 1, "-y");
    wrapper.insert(wrapper.end(), preload.begin(), preload.end());
    RunResult run = Run(RunOptions{.input = answer, .wrapper = wrapper});
    EXPECT_EQ(run.status, 0) << answer << run.err;
    EXPECT_OUTPUT(run.out, kDialogue) << answer;
    EXPECT_EQ(ReadFile(ModeValue()), stored) << answer;
    EXPECT_EQ(Snapshot(DriverKey()).size(), 1u) << answer << ": no temporary file is left";
    // The value went out in writes of at most the shortened length.
    long written = 0, writes = 0;
    for (const TracedCall& c : ReadTrace(trace)) {
      if (c.name.find("write") == std::string::npos || c.line.find("/.tmp.") == std::string::npos) continue;
      EXPECT_LE(c.result, TURBOMODE_SHORT_WRITE_BYTES) << c.line;
      written += c.result;
      ++writes;
    }
    EXPECT_EQ(written, static_cast<long>(stored.size())) << answer;
    EXPECT_GT(writes, 1) << answer << ": the writes were not shortened";
  }
}

TEST_F(BuiltInRoot, AnEmptyOrUnsetRegistryRootIsTheBuiltInRoot) {
  ProvisionKey();  // the registry tree REGISTRY_ROOT named: not to be used
  WriteFile(ModeValue(), kStoredTurbo);
  auto named = Snapshot(root_);
  for (const char* how : {"REGISTRY_ROOT= exec \"$2\"", "unset REGISTRY_ROOT; exec \"$2\""}) {
    WriteFile(key_ / kModeValueFile, kStoredTurbo);
    RunResult run = Run(RunOptions{.input = "f\n", .wrapper = MountedAndRun(how)});
    if (run.status == 125) CANNOT_RUN_HERE("no bind mount here: " << run.err);
    EXPECT_EQ(run.status, 0) << how << ": " << run.err;
    EXPECT_OUTPUT(run.out, kDialogue) << how;
    EXPECT_EQ(ReadFile(key_ / kModeValueFile), kStoredFast) << how << ": not stored in the built-in registry tree";
    EXPECT_EQ(Snapshot(root_), named) << how;
  }
}

// The stand-in holds at most two descriptors of its own at once: the root's and
// the key's while it opens the key, the key's and the temporary file's while
// it sets the value. With the three standard streams that makes five. With
// one fewer (the least the loader itself needs) a run may store or fail, but
// a failure is a clean one: its step's message, the old value, nothing left.
TEST_F(Hostile, ARunStoresUnderADescriptorLimitOfFiveAndFailsCleanlyUnderFour) {
  ProvisionKey();
  WriteFile(ModeValue(), kStoredTurbo);
  RunResult run = Run(RunOptions{.input = "f\n", .wrapper = {"/usr/bin/prlimit", "--nofile=5", "--"}});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_OUTPUT(run.out, kDialogue);
  EXPECT_EQ(ReadFile(ModeValue()), kStoredFast);
  EXPECT_EQ(Snapshot(DriverKey()).size(), 1u) << "no temporary file is left";

  WriteFile(ModeValue(), kStoredTurbo);
  run = Run(RunOptions{.input = "f\n", .wrapper = {"/usr/bin/prlimit", "--nofile=4", "--"}});
  std::string value = ReadFile(ModeValue());
  if (run.status == 0) {
    EXPECT_OUTPUT(run.out, kDialogue);
    EXPECT_EQ(value, kStoredFast);
  } else {
    const std::map<int, std::string> messages = {{1, kOpenKeyFailed}, {2, kSetValueFailed}};
    ASSERT_TRUE(messages.count(run.status)) << "status " << run.status << ": " << run.err;
    EXPECT_OUTPUT(run.out, kDialogue + messages.at(run.status));
    EXPECT_EQ(value, kStoredTurbo) << "a failed run keeps the old value";
  }
  EXPECT_EQ(Snapshot(DriverKey()).size(), 1u) << "no temporary file is left";
}

// Walked to one name at a time, the key takes one descriptor more: the
// root's, the parent's and the child's (or the parent's listing) at once.
// Each parent is given up once its child is open, so the depth of the path
// does not count.
TEST_F(Hostile, AWalkedKeyStoresUnderADescriptorLimitOfSix) {
  fs::path key = ProvisionKey("HKEY_LOCAL_MACHINE/System/CurrentControlSet/Services/kelmorax");
  WriteFile(key / kModeValueFile, kStoredTurbo);
  RunResult run = Run(RunOptions{.input = "f\n", .wrapper = {"/usr/bin/prlimit", "--nofile=6", "--"}});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_OUTPUT(run.out, kDialogue);
  EXPECT_EQ(ReadFile(key / kModeValueFile), kStoredFast);
  EXPECT_EQ(Snapshot(key).size(), 1u) << "no temporary file is left";
}

TEST_F(Hostile, SixtyFourRunsAtOnceAllStoreAndLeaveOneWholeValue) {
  ProvisionKey();
  constexpr int kRuns = 64;
  pid_t pids[kRuns];
  int answers[kRuns];  // write ends of the children's standard input
  for (int i = 0; i < kRuns; ++i) {
    int in[2];
    ASSERT_EQ(pipe(in), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    std::string out = (scratch_ / ("out" + std::to_string(i))).string();
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    char* argv[] = {const_cast<char*>(TURBOMODE_BINARY), nullptr};
    ASSERT_EQ(posix_spawn(&pids[i], TURBOMODE_BINARY, &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    answers[i] = in[1];
  }
  // Each run holds at the prompt until it is answered: the runs overlap once
  // all 64 have shown it. Then answer them all at once, mixed.
  int waiting = 0;
  for (int tries = 0; tries < 3000 && waiting < kRuns; ++tries) {
    if (tries > 0) usleep(10000);
    waiting = 0;
    for (int i = 0; i < kRuns; ++i) {
      waiting += ReadFile(scratch_ / ("out" + std::to_string(i))) == kQuestion + kPrompt;
    }
  }
  EXPECT_EQ(waiting, kRuns) << "not all runs were waiting at the prompt at once";
  EXPECT_FALSE(fs::exists(ModeValue())) << "a run stored before it was answered";
  for (int i = 0; i < kRuns; ++i) {
    const char* answer = i % 3 == 0 ? "t\n" : i % 3 == 1 ? "f\n" : "\n";
    ASSERT_EQ(write(answers[i], answer, strlen(answer)), static_cast<ssize_t>(strlen(answer)));
    close(answers[i]);
  }
  for (int i = 0; i < kRuns; ++i) {
    int status = 0;
    ASSERT_EQ(waitpid(pids[i], &status, 0), pids[i]);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "run " << i;
    EXPECT_OUTPUT(ReadFile(scratch_ / ("out" + std::to_string(i))), kDialogue) << "run " << i;
  }
  std::string value = ReadFile(ModeValue());
  EXPECT_TRUE(value == kStoredFast || value == kStoredTurbo);
  EXPECT_EQ(Snapshot(DriverKey()).size(), 1u) << "no stray file is left";
  RunResult next = Run(RunOptions{.input = value == kStoredFast ? "t\n" : "f\n"});
  EXPECT_EQ(next.status, 0);
  EXPECT_NE(ReadFile(ModeValue()), value);
}

}  // namespace
