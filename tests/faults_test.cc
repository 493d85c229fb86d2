// The built turbomode with real faults injected into its system calls by
// strace: failing registry steps, kills at every call, and the order in
// which a value is made durable.
#include <gtest/gtest.h>

#include <algorithm>

#include "run_turbomode.h"
#include "temp_store.h"
#include "trace.h"

namespace {

// The call that opens the driver's key (by its whole path, or its last name).
bool OpensTheKey(const TracedCall& c) {
  return c.name.starts_with("openat") && c.line.find("KELMORAX\"") != std::string::npos;
}

// "(fd)", as a call with the one argument fd shows in a trace.
std::string OnlyArgument(long fd) {
  std::string text = "(";
  text += std::to_string(fd);
  text += ')';
  return text;
}

// The registry step each call of a trace belongs to: 1 open, 2 set,
// 3 flush, 4 close; 0 for calls of no step. Closing the key's descriptor is
// the close step only once the open has handed the key out.
std::vector<int> Steps(const std::vector<TracedCall>& calls) {
  std::vector<int> steps;
  long key_fd = -1;
  bool opened = false;
  for (const TracedCall& c : calls) {
    int step = 0;
    if (OpensTheKey(c)) {
      step = 1;
      key_fd = c.result;
    } else if (c.name.starts_with("faccessat")) {
      step = 1;
      opened = c.result == 0;
    } else if (c.line.find(".tmp.") != std::string::npos || c.name == "fdatasync" ||
               c.name.starts_with("renameat") ||
               (c.name == "write" && c.line.find("REGV") != std::string::npos)) {
      step = 2;
    } else if (c.name == "fsync") {
      step = 3;
    } else if (opened && c.name == "close" && c.line.find(OnlyArgument(key_fd)) == 5) {
      step = 4;
    }
    steps.push_back(step);
  }
  return steps;
}

// Index of the first call of the given step, or -1.
int FirstOfStep(const std::vector<int>& steps, int step) {
  auto at = std::find(steps.begin(), steps.end(), step);
  return at == steps.end() ? -1 : static_cast<int>(at - steps.begin());
}

class Faults : public ProgramTest {
 protected:
  void SetUp() override {
    if (!HaveStrace()) CANNOT_RUN_HERE("strace is not installed: faults are injected with it");
    ProgramTest::SetUp();
    ProvisionKey();
    // Every run starts from TURBO and answers FAST.
    WriteFile(ModeValue(), kStoredTurbo);
    baseline_ = Traced("");
    ASSERT_EQ(last_run_.status, 0) << last_run_.err;
    WriteFile(ModeValue(), kStoredTurbo);
  }

  // Runs turbomode answering "f" under strace with injection; returns the trace.
  std::vector<TracedCall> Traced(const std::string& injection, const std::string& input = "f\n") {
    fs::path trace = scratch_ / "trace";
    last_run_ = Run(RunOptions{.input = input, .wrapper = StraceWrapper(trace, injection)});
    return ReadTrace(trace);
  }

  // Descriptor of the temporary file: the one the value's data is written to.
  static long TemporaryFd(const std::vector<TracedCall>& calls, int write) {
    return strtol(calls[write].line.c_str() + 6, nullptr, 10);  // write(FD, ...
  }

  // Descriptor of the open key in a trace, or -1.
  static long KeyFd(const std::vector<TracedCall>& calls) {
    int i = FindCall(calls, OpensTheKey);
    return i < 0 ? -1 : calls[i].result;
  }

  std::vector<std::string> TemporaryFiles() const {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(DriverKey())) {
      if (entry.path().filename().string().starts_with(".tmp.")) found.push_back(entry.path().filename());
    }
    return found;
  }

  std::vector<TracedCall> baseline_;
  RunResult last_run_;
};

TEST_F(Faults, EachFailingStepGivesItsStatusAndNoLaterStepRuns) {
  std::vector<int> steps = Steps(baseline_);
  int after_flush = FindCall(baseline_, Named("fsync"));

  struct Case {
    const char* name;
    int index;  // of the call in the baseline trace
    const char* error;
    int status;
    const char* message;
  } cases[] = {
      {"the key's directory refused", FindCall(baseline_, OpensTheKey), "EACCES", 1, " open key failed!!\n"},
      {"the store's root missing", FindCall(baseline_, Named("openat", "/registry\"")), "ENOENT", 1,
       " open key failed!!\n"},
      {"the access check refused", FindCall(baseline_, [](auto& c) { return c.name.starts_with("faccessat"); }),
       "EACCES", 1, " open key failed!!\n"},
      {"no room for the temporary file", FindCall(baseline_, Named("openat", ".tmp.")), "ENOSPC", 2,
       ">> setValue failed\n"},
      {"the data write out of space", FindCall(baseline_, Named("write", "REGV")), "ENOSPC", 2,
       ">> setValue failed\n"},
      {"the data write failing", FindCall(baseline_, Named("write", "REGV")), "EIO", 2, ">> setValue failed\n"},
      {"the data sync failing", FindCall(baseline_, Named("fdatasync")), "EIO", 2, ">> setValue failed\n"},
      {"the rename failing", FindCall(baseline_, [](auto& c) { return c.name.starts_with("renameat"); }), "EIO", 2,
       ">> setValue failed\n"},
      {"the directory sync failing", after_flush, "EIO", 4, ">> FlushKey  failed\n"},
      {"the close failing", FirstOfStep(steps, 4), "EIO", 5, ">> close key  failed\n"},
  };
  int injected = 0;
  for (const Case& c : cases) {
    ASSERT_GE(c.index, 0) << c.name << ": the call is not in the trace";
    const TracedCall& target = baseline_[c.index];
    std::string injection =
        target.name + ":error=" + c.error + ":when=" + std::to_string(target.occurrence);
    WriteFile(ModeValue(), kStoredTurbo);
    std::vector<TracedCall> calls = Traced(injection);
    const RunResult& run = last_run_;
    EXPECT_EQ(run.status, c.status) << c.name;
    EXPECT_EQ(run.out, kDialogue + c.message) << c.name;
    EXPECT_EQ(run.err, "") << c.name;
    // A failed open or set leaves the old value; a value that was set stays.
    EXPECT_EQ(ReadFile(ModeValue()), c.status <= 2 ? kStoredTurbo : kStoredFast) << c.name;
    EXPECT_EQ(TemporaryFiles(), std::vector<std::string>{}) << c.name;

    int at = FindCall(calls, [](auto& call) { return call.injected; });
    ASSERT_GE(at, 0) << c.name << ": nothing was injected";
    ++injected;
    int failed_step = c.status == 1 ? 1 : c.status == 2 ? 2 : c.status == 4 ? 3 : 4;
    std::vector<int> ran = Steps(calls);
    for (size_t i = at + 1; i < calls.size(); ++i) {
      EXPECT_LE(ran[i], failed_step) << c.name << ": a later step ran: " << calls[i].line;
    }
  }
  RecordProperty("faults_injected", injected);
}

TEST_F(Faults, AnInterruptedCallIsRetriedOrCountedDoneAndTheRunSucceeds) {
  int write = FindCall(baseline_, Named("write", "REGV"));
  ASSERT_GE(write, 0);
  long tmp_fd = TemporaryFd(baseline_, write);
  struct Case {
    const char* name;
    int index;  // of the call in the baseline trace
  } cases[] = {
      {"opening the key", FindCall(baseline_, OpensTheKey)},
      {"the access check", FindCall(baseline_, [](auto& c) { return c.name.starts_with("faccessat"); })},
      {"looking for the value", FindCall(baseline_, Named("newfstatat", "@QuendalTurboMode"))},
      {"creating the temporary file", FindCall(baseline_, Named("openat", ".tmp."))},
      {"writing the data", write},
      {"syncing the data", FindCall(baseline_, Named("fdatasync"))},
      // close releases the descriptor even when interrupted: never retried.
      {"closing the temporary file", FindCall(baseline_, Named("close", OnlyArgument(tmp_fd)), write)},
      {"the rename", FindCall(baseline_, [](auto& c) { return c.name.starts_with("renameat"); })},
      {"syncing the directory", FindCall(baseline_, Named("fsync"))},
      {"closing the key", FirstOfStep(Steps(baseline_), 4)},
  };
  for (const Case& c : cases) {
    ASSERT_GE(c.index, 0) << c.name << ": the call is not in the trace";
    const TracedCall& target = baseline_[c.index];
    WriteFile(ModeValue(), kStoredTurbo);
    std::vector<TracedCall> calls =
        Traced(target.name + ":error=EINTR:when=" + std::to_string(target.occurrence));
    ASSERT_GE(FindCall(calls, [](auto& call) { return call.injected; }), 0) << c.name << ": nothing was injected";
    EXPECT_EQ(last_run_.status, 0) << c.name;
    EXPECT_EQ(last_run_.out, kDialogue) << c.name;
    EXPECT_EQ(ReadFile(ModeValue()), kStoredFast) << c.name;
    EXPECT_EQ(TemporaryFiles(), std::vector<std::string>{}) << c.name;
  }
}

TEST_F(Faults, ARefusalWhileMatchingNamesWhateverTheirCaseFailsTheOpen) {
  // Spelled otherwise on disk, the key is found by reading its parent.
  fs::path key = root_ / "HKEY_LOCAL_MACHINE/System/CurrentControlSet/Services/kelmorax";
  fs::rename(DriverKey(), key);
  std::vector<TracedCall> calls = Traced("");
  ASSERT_EQ(last_run_.status, 0);
  int open = FindCall(calls, Named("openat", "\"kelmorax\""));
  ASSERT_GE(open, 0) << "the key was not looked up by its other spelling";
  WriteFile(key / kModeValueFile, kStoredTurbo);
  Traced("openat:error=EACCES:when=" + std::to_string(calls[open].occurrence));
  EXPECT_EQ(last_run_.status, 1);
  EXPECT_EQ(last_run_.out, kDialogue + " open key failed!!\n");
  EXPECT_EQ(ReadFile(key / kModeValueFile), kStoredTurbo);
}

TEST_F(Faults, AKillAtAnySystemCallLeavesTheOldValueOrTheNewAndTheNextRunWorks) {
  int points = 0;
  for (const TracedCall& call : baseline_) {
    if (call.name == "execve" || call.name == "exit_group") continue;
    WriteFile(ModeValue(), kStoredTurbo);
    Traced(call.name + ":signal=SIGKILL:when=" + std::to_string(call.occurrence));
    ++points;
    EXPECT_EQ(last_run_.status, 128 + SIGKILL) << call.line;
    std::string left = ReadFile(ModeValue());
    EXPECT_TRUE(left == kStoredTurbo || left == kStoredFast) << "torn value after a kill at " << call.line;

    // The next run stores the other mode, over whatever the kill left.
    bool was_fast = left == kStoredFast;
    RunResult next = Run(was_fast ? "t\n" : "f\n");
    EXPECT_EQ(next.status, 0) << "after a kill at " << call.line;
    EXPECT_EQ(ReadFile(ModeValue()), was_fast ? kStoredTurbo : kStoredFast) << "after a kill at " << call.line;
  }
  EXPECT_GT(points, 20);
  RecordProperty("crash_points", points);
}

TEST_F(Faults, TheValueIsWrittenSyncedRenamedAndItsDirectorySyncedBeforeTheFlushReturns) {
  int write = FindCall(baseline_, Named("write", "REGV"));
  ASSERT_GE(write, 0);
  long tmp_fd = TemporaryFd(baseline_, write);
  int sync = FindCall(baseline_, Named("fdatasync", OnlyArgument(tmp_fd)), write);
  int rename = FindCall(baseline_, [](auto& c) { return c.name.starts_with("renameat"); }, sync + 1);
  int dir_sync = FindCall(baseline_, Named("fsync", OnlyArgument(KeyFd(baseline_))), rename + 1);
  int close = FirstOfStep(Steps(baseline_), 4);
  EXPECT_GT(sync, write) << "data synced after it is written";
  EXPECT_GT(rename, sync) << "renamed into place after the sync";
  EXPECT_NE(baseline_[rename].line.find("\"@QuendalTurboMode\""), std::string::npos);
  EXPECT_GT(dir_sync, rename) << "the key's directory synced after the rename";
  EXPECT_GT(close, dir_sync) << "closed after the flush";
  for (int i : {write, sync, rename, dir_sync, close}) {
    if (i >= 0) {
      EXPECT_EQ(baseline_[i].result, baseline_[i].name == "write" ? 16 : 0) << baseline_[i].line;
    }
  }
}

}  // namespace
