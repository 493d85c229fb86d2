// The built turbomode with real faults injected into its system calls by
// strace: failing registry steps, kills at every call, and the order in
// which a value is made durable.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <utility>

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

// The first argument of a call whose first argument is a number.
long FirstArgument(const TracedCall& c) { return strtol(c.line.c_str() + c.name.size() + 1, nullptr, 10); }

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
    } else if (c.name.starts_with("faccessat")) {
      step = 1;
      key_fd = FirstArgument(c);  // the key, however it was opened
      opened = c.result == 0;
    } else if (c.line.find(".tmp.") != std::string::npos || c.name == "fdatasync" || c.name.starts_with("renameat") ||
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

// The flags of an openat as strace shows them: openat(fd, "name", A|B, mode).
std::vector<std::string> OpenFlags(const TracedCall& c) {
  size_t begin = c.line.find("\", ");
  if (begin == std::string::npos) return {};
  begin += 3;
  std::string text = c.line.substr(begin, c.line.find_first_of(",)", begin) - begin);
  std::vector<std::string> flags;
  for (size_t at = 0; at <= text.size();) {
    size_t bar = std::min(text.find('|', at), text.size());
    flags.push_back(text.substr(at, bar - at));
    at = bar + 1;
  }
  return flags;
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

// What a run's failing call leads to.
enum class Outcome {
  kFailsItsStep,  // the step it belongs to fails, with that step's status
  kTolerated,     // the run stores all the same (status 0)
};

// Where a call of the stand-in stands in its run.
struct CallContext {
  int step = 0;            // 1 open, 2 set, 3 flush, 4 close
  long tmp_fd = -1;        // the temporary file's descriptor
  long key_fd = -1;        // the key's
  bool listed = false;     // a directory was just listed for a spelling
  long break_address = 0;  // the program break, as brk(NULL) last gave it
};

// The error of a brk that may not grow the heap: the old break returned.
constexpr char kOldBreak[] = "the old break";

// One error injected into one kind of call.
struct FailureRow {
  const char* call;                                                  // the system call's name
  std::function<bool(const TracedCall&, const CallContext&)> which;  // null: every call of that name
  const char* error;
  Outcome outcome;
};

bool LineHas(const TracedCall& c, const std::string& text) { return c.line.find(text) != std::string::npos; }

// Every call the stand-in makes in the runs below, each with the errors a
// real system gives there. A call that is not here makes the test fail.
const std::vector<FailureRow>& FailureTable() {
  auto root = [](const TracedCall& c, const CallContext&) { return LineHas(c, "(AT_FDCWD, "); };
  auto tmp = [](const TracedCall& c, const CallContext&) { return LineHas(c, ".tmp."); };
  auto listing = [](const TracedCall& c, const CallContext&) { return LineHas(c, ", \".\", "); };
  auto key_step = [](const TracedCall& c, const CallContext&) {  // a name of the walk
    return !LineHas(c, "(AT_FDCWD, ") && !LineHas(c, ".tmp.") && !LineHas(c, ", \".\", ");
  };
  // A name of the walk tried in its exact spelling, which the listing finds
  // again if the open says it is not there.
  auto exact_try = [key_step](const TracedCall& c, const CallContext& at) {
    return key_step(c, at) && !at.listed && !LineHas(c, "\"HKEY_LOCAL_MACHINE\"");
  };
  auto found_or_hive = [key_step](const TracedCall& c, const CallContext& at) {
    return key_step(c, at) && (at.listed || LineHas(c, "\"HKEY_LOCAL_MACHINE\""));
  };
  auto growing = [](const TracedCall& c, const CallContext&) { return !LineHas(c, "brk(NULL)"); };
  auto of = [](long CallContext::*fd) {
    return [fd](const TracedCall& c, const CallContext& at) { return FirstArgument(c) == at.*fd; };
  };
  auto other_close = [](const TracedCall& c, const CallContext& at) {
    long fd = FirstArgument(c);
    return fd != at.tmp_fd && !(fd == at.key_fd && at.step == 4);
  };
  auto listed_directory = [](const TracedCall& c, const CallContext&) { return LineHas(c, "\"\", "); };
  auto a_name = [](const TracedCall& c, const CallContext&) { return !LineHas(c, "\"\", "); };
  static const std::vector<FailureRow> rows = {
      {"openat", root, "ENOENT", Outcome::kFailsItsStep},
      {"openat", root, "EACCES", Outcome::kFailsItsStep},
      {"openat", root, "EMFILE", Outcome::kFailsItsStep},
      // The exact open refused: the walk opens the key.
      {"openat2", nullptr, "ENOSYS", Outcome::kTolerated},
      {"openat2", nullptr, "EPERM", Outcome::kTolerated},
      {"openat2", nullptr, "ENOENT", Outcome::kTolerated},
      {"openat2", nullptr, "EACCES", Outcome::kFailsItsStep},
      {"openat", key_step, "EACCES", Outcome::kFailsItsStep},
      {"openat", key_step, "EMFILE", Outcome::kFailsItsStep},
      {"openat", exact_try, "ENOENT", Outcome::kTolerated},         // the listing finds it all the same
      {"openat", found_or_hive, "ENOENT", Outcome::kFailsItsStep},  // gone, or no hive
      {"openat", listing, "EMFILE", Outcome::kFailsItsStep},
      {"openat", listing, "ENOMEM", Outcome::kFailsItsStep},
      {"getdents64", nullptr, "EIO", Outcome::kFailsItsStep},
      {"getdents64", nullptr, "ENOMEM", Outcome::kFailsItsStep},
      // malloc, for the listing: refused more heap (brk then gives back the
      // old break, no error) it takes memory with mmap; without getrandom it
      // goes on unseeded.
      {"brk", growing, kOldBreak, Outcome::kTolerated},
      {"getrandom", nullptr, "ENOSYS", Outcome::kTolerated},
      {"faccessat2", nullptr, "EACCES", Outcome::kFailsItsStep},
      {"faccessat2", nullptr, "EROFS", Outcome::kFailsItsStep},
      {"newfstatat", a_name, "EIO", Outcome::kFailsItsStep},
      {"newfstatat", a_name, "EACCES", Outcome::kFailsItsStep},
      {"newfstatat", a_name, "ENOENT", Outcome::kTolerated},  // the listing finds it all the same
      {"newfstatat", listed_directory, "ENOMEM", Outcome::kFailsItsStep},
      {"openat", tmp, "ENOSPC", Outcome::kFailsItsStep},
      {"openat", tmp, "EDQUOT", Outcome::kFailsItsStep},
      {"openat", tmp, "EACCES", Outcome::kFailsItsStep},
      {"openat", tmp, "EEXIST", Outcome::kTolerated},     // another name is taken
      {"fchown", nullptr, "EPERM", Outcome::kTolerated},  // the value is kept from its group
      {"fchmod", nullptr, "EIO", Outcome::kFailsItsStep},
      {"write", nullptr, "ENOSPC", Outcome::kFailsItsStep},
      {"write", nullptr, "EDQUOT", Outcome::kFailsItsStep},
      {"write", nullptr, "EFBIG", Outcome::kFailsItsStep},
      {"write", nullptr, "EIO", Outcome::kFailsItsStep},
      {"fdatasync", nullptr, "EIO", Outcome::kFailsItsStep},
      {"fdatasync", nullptr, "ENOSPC", Outcome::kFailsItsStep},
      {"close", of(&CallContext::tmp_fd), "EIO", Outcome::kFailsItsStep},
      {"close", of(&CallContext::key_fd), "EIO", Outcome::kFailsItsStep},
      {"close", other_close, "EIO", Outcome::kTolerated},  // a directory only read
      {"renameat", nullptr, "EIO", Outcome::kFailsItsStep},
      {"renameat", nullptr, "ENOSPC", Outcome::kFailsItsStep},
      {"renameat", nullptr, "EDQUOT", Outcome::kFailsItsStep},
      {"renameat", nullptr, "EPERM", Outcome::kFailsItsStep},
      {"fsync", nullptr, "EIO", Outcome::kFailsItsStep},
      {"fsync", nullptr, "ENOSPC", Outcome::kFailsItsStep},
  };
  return rows;
}

// Calls that cannot fail where the stand-in makes them, and those that are
// not its own: the sanitizers' mmap, in their builds.
bool CannotFail(const TracedCall& c) {
  return c.name == "getpid" || c.name == "getegid" || LineHas(c, "brk(NULL)") ||
         (c.name == "fcntl" && (LineHas(c, "F_GETFL") || LineHas(c, "F_SETFD"))) ||  // on a descriptor just opened
#ifdef __SANITIZE_ADDRESS__
         c.name == "mmap" || c.name == "munmap" ||
#endif
         false;
}

// The stand-in's calls in a trace: those after the answer is read and
// before the output is flushed at exit.
std::pair<int, int> StandInCalls(const std::vector<TracedCall>& calls) {
  int begin = 0;
  for (int i = 0; i < static_cast<int>(calls.size()); ++i) {
    if (calls[i].line.starts_with("read(0,")) begin = i + 1;
  }
  int end = FindCall(
      calls, [](auto& c) { return c.line.starts_with("write(1,"); }, begin);
  return {begin, end < 0 ? static_cast<int>(calls.size()) : end};
}

TEST_F(Faults, EveryCallOfTheStandInFailedInTurnGivesItsStatusAndKeepsTheOldValue) {
  const std::string kMessages[] = {"", " open key failed!!\n",  ">> setValue failed\n",
                                   "", ">> FlushKey  failed\n", ">> close key  failed\n"};
  const int kStatusOfStep[] = {0, 1, 2, 4, 5};
  // In a group not the caller's (adm), the value's group is set too.
  if (geteuid() == 0) {
    ASSERT_EQ(chown(DriverKey().c_str(), 0, 4), 0);
  }
  fs::path other_spelling = DriverKey().parent_path() / "kelmorax";
  struct Baseline {
    const char* name;
    std::string prefix;  // injected into every run of it
    bool has_value;      // an old value is there
    fs::path key;
  } baselines[] = {
      {"the value there", "", true, DriverKey()},
      {"no value yet, the key spelled otherwise, without openat2", "openat2:error=ENOSYS", false, other_spelling},
  };
  int injected = 0;
  for (const Baseline& b : baselines) {
    if (b.key != DriverKey()) fs::rename(DriverKey(), b.key);
    auto reset = [&] {
      fs::remove(b.key / kModeValueFile);
      if (b.has_value) WriteFile(b.key / kModeValueFile, kStoredTurbo);
    };
    auto traced = [&](const std::string& injection) {
      fs::path trace = scratch_ / "trace";
      std::vector<std::string> wrapper = StraceWrapper(trace, injection);
      if (!b.prefix.empty()) wrapper.insert(wrapper.begin() + 1, {"-e", "inject=" + b.prefix});
      // Without address randomisation the program break is the same in
      // every run, so the baseline's tells what a refused brk returns.
      wrapper.insert(wrapper.begin(), {"/usr/bin/setarch", "-R"});
      last_run_ = Run(RunOptions{.input = "f\n", .wrapper = wrapper});
      return ReadTrace(trace);
    };
    reset();
    std::vector<TracedCall> baseline = traced("");
    ASSERT_EQ(last_run_.status, 0) << b.name << ": " << last_run_.err;
    auto [begin, end] = StandInCalls(baseline);
    ASSERT_LT(begin, end) << b.name;

    CallContext at;
    at.step = 1;
    for (int i = begin; i < end; ++i) {
      const TracedCall& call = baseline[i];
      if (call.name == "openat" && LineHas(call, ".tmp.")) at.tmp_fd = call.result;
      if (call.name.starts_with("faccessat")) at.key_fd = FirstArgument(call);
      std::string label = std::string(b.name) + ": " + call.line;
      bool any = false;
      for (const FailureRow& row : FailureTable()) {
        if (call.name != row.call || (row.which && !row.which(call, at))) continue;
        if (!b.prefix.empty() && b.prefix.starts_with(call.name + ":")) continue;  // already refused
        any = true;
        std::string case_label = label + " failing with " + row.error;
        reset();
        std::string error =
            row.error == kOldBreak ? "retval=" + std::to_string(at.break_address) : std::string("error=") + row.error;
        std::vector<TracedCall> calls = traced(call.name + ":" + error + ":when=" + std::to_string(call.occurrence));
        int hit = FindCall(calls, [&](auto& c) { return c.injected && c.name == call.name; });
        if (hit >= 0 && row.error == kOldBreak) {
          EXPECT_EQ(calls[hit].result, at.break_address) << case_label << ": the break moved between runs";
        }
        ASSERT_GE(hit, 0) << case_label << ": nothing was injected";
        ++injected;
        int status = row.outcome == Outcome::kTolerated ? 0 : kStatusOfStep[at.step];
        EXPECT_EQ(last_run_.status, status) << case_label;
        EXPECT_EQ(last_run_.out, kDialogue + kMessages[status]) << case_label;
        // strace notes that the break it returns would not fit a 32-bit process.
        std::string err = last_run_.err;
        if (row.error == kOldBreak && err.find(": Injected return value ") != std::string::npos) {
          err.erase(0, err.find('\n') + 1);
        }
        EXPECT_EQ(err, "") << case_label;
        // The old value, whole, unless the value was set.
        std::string want = status == 1 || status == 2 ? (b.has_value ? kStoredTurbo : "") : kStoredFast;
        EXPECT_EQ(ReadFile(b.key / kModeValueFile), want) << case_label;
        EXPECT_EQ(fs::exists(b.key / kModeValueFile), b.has_value || want == kStoredFast) << case_label;
        std::vector<std::string> left;
        for (const auto& entry : fs::directory_iterator(b.key)) {
          if (entry.path().filename().string().starts_with(".")) left.push_back(entry.path().filename());
        }
        EXPECT_EQ(left, std::vector<std::string>{}) << case_label << ": a temporary file is left";
        if (status != 0) {
          int failed_step = status == 1 ? 1 : status == 2 ? 2 : status == 4 ? 3 : 4;
          std::vector<int> ran = Steps(calls);
          for (size_t j = hit + 1; j < calls.size(); ++j) {
            EXPECT_LE(ran[j], failed_step) << case_label << ": a later step ran: " << calls[j].line;
          }
        }
      }
      if (!any && !(!b.prefix.empty() && b.prefix.starts_with(call.name + ":"))) {
        EXPECT_TRUE(CannotFail(call)) << label << ": no error is injected into this call; add it to the table";
      }
      if (call.name == "openat") at.listed = LineHas(call, ", \".\", ");
      if (LineHas(call, "brk(NULL)")) at.break_address = call.result;
      if (call.name.starts_with("faccessat")) at.step = 2;
      if (call.name.starts_with("renameat")) at.step = 3;
      if (call.name == "fsync") at.step = 4;
    }
    if (b.key != DriverKey()) fs::rename(b.key, DriverKey());
  }
  RecordProperty("faults_injected", injected);
  EXPECT_GT(injected, 60);
}

// Two faults at once: the rename fails, and so does removing the temporary
// file. The old value stays whole; the file stays behind, as after a kill.
TEST_F(Faults, AFailedRenameWhoseCleanupFailsKeepsTheOldValue) {
  fs::path trace = scratch_ / "trace";
  std::vector<std::string> wrapper = StraceWrapper(trace, "renameat:error=EIO:when=1");
  wrapper.insert(wrapper.begin() + 1, {"-e", "inject=unlinkat:error=EIO:when=1"});
  last_run_ = Run(RunOptions{.input = "f\n", .wrapper = wrapper});
  EXPECT_EQ(last_run_.status, 2);
  EXPECT_EQ(last_run_.out, kDialogue + ">> setValue failed\n");
  EXPECT_EQ(ReadFile(ModeValue()), kStoredTurbo);
  EXPECT_EQ(TemporaryFiles().size(), 1u);
  RunResult next = Run("f\n");
  EXPECT_EQ(next.status, 0);
  EXPECT_EQ(ReadFile(ModeValue()), kStoredFast);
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
    std::vector<TracedCall> calls = Traced(target.name + ":error=EINTR:when=" + std::to_string(target.occurrence));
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
  int rename = FindCall(
      baseline_, [](auto& c) { return c.name.starts_with("renameat"); }, sync + 1);
  int dir_sync = FindCall(baseline_, Named("fsync", OnlyArgument(KeyFd(baseline_))), rename + 1);
  int close = FirstOfStep(Steps(baseline_), 4);
  // Created anew, never an existing file taken over: a live run's
  // temporary file, or a link planted at its name.
  int create =
      FindCall(baseline_, [&](auto& c) { return c.name == "openat" && LineHas(c, ".tmp.") && c.result == tmp_fd; });
  ASSERT_GE(create, 0) << "the temporary file's open is not in the trace";
  std::vector<std::string> flags = OpenFlags(baseline_[create]);
  for (const char* flag : {"O_CREAT", "O_EXCL", "O_NOFOLLOW"}) {
    EXPECT_NE(std::find(flags.begin(), flags.end(), flag), flags.end())
        << flag << " missing: " << baseline_[create].line;
  }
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
