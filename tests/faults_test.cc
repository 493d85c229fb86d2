// The built turbomode with real faults injected into its system calls by
// strace: every call of every path a run can take failed in turn, kills at
// every call, the order in which a value is made durable, and the standard
// streams closed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <optional>
#include <set>
#include <utility>

#include "frozen_clock.h"
#include "run_turbomode.h"
#include "temp_registry.h"
#include "trace.h"

namespace {

bool LineHas(const TracedCall& c, const std::string& text) { return c.line.find(text) != std::string::npos; }

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// The first argument of a call whose first argument is a number; -1 for
// another (AT_FDCWD, a name).
long FirstArgument(const TracedCall& c) {
  const char* first = c.line.c_str() + c.name.size() + 1;
  return isdigit(static_cast<unsigned char>(*first)) ? strtol(first, nullptr, 10) : -1;
}

// The name a call passes first, as strace quotes it ("" for none).
std::string QuotedName(const TracedCall& c) {
  size_t begin = c.line.find('"');
  if (begin == std::string::npos) return "";
  return c.line.substr(begin + 1, c.line.find('"', begin + 1) - begin - 1);
}

bool IsSync(const TracedCall& c) {
  return c.name == "fsync" || c.name == "fdatasync" || c.name == "syncfs" || c.name == "sync";
}

// What a call does, whichever call the C library chose for it: glibc 2.36
// asks a descriptor's status with newfstatat(fd, "", AT_EMPTY_PATH), 2.41
// with fstat(fd); an open may be open or openat. The table below keys on
// these; "" for a call that is none of them. The key's open in one call
// (openat2, which only the stand-in makes) keeps its own.
std::string Operation(const TracedCall& c) {
  const std::string& n = c.name;
  auto any = [&n](std::initializer_list<const char*> names) {
    return std::any_of(names.begin(), names.end(), [&n](const char* name) { return n == name; });
  };
  if (any({"open", "openat", "creat"})) return "open";
  if (any({"fstat", "fstat64"})) return "fstat";
  if (any({"newfstatat", "fstatat64", "statx"})) return QuotedName(c).empty() ? "fstat" : "stat";
  if (any({"stat", "lstat", "stat64", "lstat64"})) return "stat";
  if (any({"access", "faccessat", "faccessat2"})) return "access";
  if (any({"fchown", "fchown32"})) return "chown";
  if (any({"write", "pwrite64", "writev", "pwritev", "pwritev2"})) return "write";
  if (any({"getdents", "getdents64"})) return "list";
  if (any({"rename", "renameat", "renameat2"})) return "rename";
  if (any({"openat2", "fchmod", "close"})) return n;
  return "";
}

// The call that opens the driver's key (by its whole path, or its last
// name), in whatever case it is spelled.
bool OpensTheKey(const TracedCall& c) {
  return Operation(c).starts_with("open") && Lower(c.line).find("kelmorax\"") != std::string::npos;
}

// The registry step each call of a trace is made for, told by what it acts
// on, not by its name: 1 open (the key's open, and its access check), 2 set
// (the value's name, a temporary file or its descriptor), 3 flush (a sync of
// the key's directory or of the whole file system), 4 close (the key's
// descriptor closed once the open has handed the key out); 0 for others.
std::vector<int> Steps(const std::vector<TracedCall>& calls) {
  std::vector<int> steps;
  long key_fd = -1, tmp_fd = -1;
  bool opened = false;
  for (const TracedCall& c : calls) {
    int step = 0;
    long fd = FirstArgument(c);
    std::string line = Lower(c.line);
    if (Operation(c) == "access") {
      step = 1;
      key_fd = fd;  // the key, however it was opened
      opened = c.result == 0;
    } else if (OpensTheKey(c)) {
      step = 1;
    } else if (line.find(".tmp.") != std::string::npos ||
               line.find('"' + ModeValueFileSpelled(Spelling::kLower) + '"') != std::string::npos ||
               (tmp_fd >= 0 && fd == tmp_fd)) {
      step = 2;
      if (Operation(c) == "open" && c.result >= 0) tmp_fd = c.result;
      if (c.name == "close" && fd == tmp_fd) tmp_fd = -1;
    } else if (IsSync(c) && (c.name == "sync" || fd == key_fd)) {
      step = 3;
    } else if (opened && c.name == "close" && fd == key_fd) {
      step = 4;
    }
    steps.push_back(step);
  }
  return steps;
}

// The step each call is made in: its own, or, for a call of no step of its
// own (the root's open, a listing, the C library's), that of the next call
// that has one.
std::vector<int> StepsMadeIn(const std::vector<TracedCall>& calls) {
  std::vector<int> steps = Steps(calls);
  int next = 0;
  for (size_t i = steps.size(); i-- > 0;) {
    if (steps[i] == 0) steps[i] = next;
    next = steps[i];
  }
  return steps;
}

// The stand-in's calls in a trace: those after the answer is read and
// before the output is flushed at exit.
std::pair<int, int> StandInCalls(const std::vector<TracedCall>& calls) {
  int begin = 0;
  for (int i = 0; i < static_cast<int>(calls.size()); ++i) {
    if (calls[i].line.starts_with("read(0")) begin = i + 1;
  }
  auto stdout_write = [](auto& c) { return c.line.starts_with("write(1"); };
  int end = FindCall(calls, stdout_write, begin);
  return {begin, end < 0 ? static_cast<int>(calls.size()) : end};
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

// The paths a run can take through the stand-in. Each row of the failure
// table below says on which of them it fails a call.
enum Path : unsigned {
  kExact = 1,    // the key opened in one call, the value there
  kWalk = 2,     // no openat2: the key walked to and found, like the value, by listing directories
  kRetry = 4,    // a leftover at the first temporary name: the file made under the next
  kUntyped = 8,  // as kWalk, on a file system whose listings give no entry types
  kEveryPath = kExact | kWalk | kRetry | kUntyped,
  kListing = kWalk | kUntyped,
  kOneCall = kExact | kRetry,  // where openat2 is made
};

// Where a call of the stand-in stands in its run.
struct CallContext {
  int step = 0;                // 1 open, 2 set, 3 flush, 4 close: the step it is made in
  long tmp_fd = -1;            // the temporary file's descriptor, while it is open
  long key_fd = -1;            // the key's, once the open has it
  long listing_fd = -1;        // a directory's being listed
  bool after_listing = false;  // an open of the name a listing just found
  bool listed_match = false;   // an entry's type asked in a listing: the entry the listing takes
  long break_address = 0;      // the program break, as brk(NULL) last gave it
};

// What a run's failing call leads to.
enum class Outcome {
  kFailsItsStep,  // the step it is made in fails, with that step's status
  kTolerated,     // the run stores all the same (status 0), the value's mode and group as ever
  kNoGroup,       // the run stores, the value kept from the key's group, which it may not give it
};

// One error injected into one kind of call.
struct FailureRow {
  const char* operation;                                             // what the call does (Operation)
  std::function<bool(const TracedCall&, const CallContext&)> which;  // null: every call of it
  const char* error;
  Outcome outcome;
  unsigned paths;  // where the call is made (0: no run makes it today)
};

using Which = std::function<bool(const TracedCall&, const CallContext&)>;

// A row's call that is any of the syncs that can fail: fsync, fdatasync, syncfs.
constexpr char kAnySync[] = "a sync";

bool RowsCall(const FailureRow& row, const TracedCall& c) {
  return row.operation == kAnySync ? IsSync(c) && c.name != "sync" : Operation(c) == row.operation;
}

// Every call of the stand-in on each path, each with the errors a real
// system gives there, and EINTR for each call it retries. A call that is not
// here makes the test fail, unless it is the C library's own (below).
const std::vector<FailureRow>& FailureTable() {
  Which root = [](auto& c, auto&) { return FirstArgument(c) < 0; };  // by a path, not below a descriptor
  Which tmp = [](auto& c, auto&) { return LineHas(c, ".tmp."); };
  Which listing = [](auto& c, auto&) { return LineHas(c, ", \".\", "); };
  Which walk = [](auto& c, auto&) {  // a name of the walk
    return FirstArgument(c) >= 0 && !LineHas(c, ".tmp.") && !LineHas(c, ", \".\", ");
  };
  // A name of the walk tried in its exact spelling, which a listing finds
  // again (in any spelling) if the open says it is not there, or no key.
  Which exact_try = [walk](auto& c, auto& at) {
    return walk(c, at) && !at.after_listing && !LineHas(c, "\"HKEY_LOCAL_MACHINE\"");
  };
  Which found_or_hive = [walk](auto& c, auto& at) {
    return walk(c, at) && (at.after_listing || LineHas(c, "\"HKEY_LOCAL_MACHINE\""));
  };
  Which value_lookup = [](auto& c, auto& at) { return FirstArgument(c) == at.key_fd && !QuotedName(c).empty(); };
  Which key_fstat = [](auto& c, auto& at) { return FirstArgument(c) == at.key_fd && QuotedName(c).empty(); };
  Which listing_fstat = [](auto& c, auto& at) {  // the C library's fdopendir, checking it has a directory
    return FirstArgument(c) == at.listing_fd && QuotedName(c).empty();
  };
  Which entry = [](auto& c, auto& at) { return FirstArgument(c) == at.listing_fd && !QuotedName(c).empty(); };
  Which other_entry = [entry](auto& c, auto& at) { return entry(c, at) && !at.listed_match; };
  Which key_entry = [entry](auto& c, auto& at) { return entry(c, at) && at.listed_match && at.step == 1; };
  Which value_entry = [entry](auto& c, auto& at) { return entry(c, at) && at.listed_match && at.step == 2; };
  auto of = [](auto fd) {
    return [fd](const TracedCall& c, const CallContext& at) { return FirstArgument(c) == at.*fd; };
  };
  Which key_close = [](auto& c, auto& at) { return FirstArgument(c) == at.key_fd && at.step == 4; };
  Which other_close = [key_close](auto& c, auto& at) { return FirstArgument(c) != at.tmp_fd && !key_close(c, at); };
  using enum Outcome;
  static const std::vector<FailureRow> rows = {
      // The open: the root, then the key in one call, or walked to.
      {"open", root, "ENOENT", kFailsItsStep, kEveryPath},
      {"open", root, "EACCES", kFailsItsStep, kEveryPath},
      {"open", root, "EMFILE", kFailsItsStep, kEveryPath},
      {"open", root, "EINTR", kTolerated, kEveryPath},
      // The one call refused or missing: the walk opens the key.
      {"openat2", nullptr, "ENOSYS", kTolerated, kOneCall},
      {"openat2", nullptr, "EPERM", kTolerated, kOneCall},
      {"openat2", nullptr, "ENOENT", kTolerated, kOneCall},
      {"openat2", nullptr, "EACCES", kFailsItsStep, kOneCall},
      {"openat2", nullptr, "EINTR", kTolerated, kOneCall},
      {"open", walk, "EACCES", kFailsItsStep, kListing},
      {"open", walk, "EMFILE", kFailsItsStep, kListing},
      {"open", walk, "EINTR", kTolerated, kListing},
      {"open", exact_try, "ENOENT", kTolerated, kListing},         // the listing finds it all the same
      {"open", exact_try, "ENOTDIR", kTolerated, kListing},        // a file of that name, no key
      {"open", found_or_hive, "ENOENT", kFailsItsStep, kListing},  // gone, or no hive
      {"open", listing, "EMFILE", kFailsItsStep, kListing},
      {"open", listing, "ENOMEM", kFailsItsStep, kListing},
      {"open", listing, "EINTR", kTolerated, kListing},
      {"fstat", listing_fstat, "ENOMEM", kFailsItsStep, kListing},
      {"list", nullptr, "EIO", kFailsItsStep, kListing},
      {"list", nullptr, "ENOMEM", kFailsItsStep, kListing},
      // An entry of unknown type is asked for its type; only one gone since
      // it was listed is no match. (The value's own entry gone is not
      // injected: the run would rightly make the value anew, beside the
      // entry that strace cannot take away.)
      {"stat", other_entry, "ENOENT", kTolerated, kUntyped},
      {"stat", other_entry, "EIO", kFailsItsStep, kUntyped},
      {"stat", other_entry, "EINTR", kTolerated, kUntyped},
      {"stat", key_entry, "ENOENT", kFailsItsStep, kUntyped},
      {"stat", key_entry, "EIO", kFailsItsStep, kUntyped},
      {"stat", key_entry, "EINTR", kTolerated, kUntyped},
      {"stat", value_entry, "EIO", kFailsItsStep, kUntyped},
      {"stat", value_entry, "EINTR", kTolerated, kUntyped},
      {"access", nullptr, "EACCES", kFailsItsStep, kEveryPath},
      {"access", nullptr, "EROFS", kFailsItsStep, kEveryPath},
      {"access", nullptr, "EINTR", kTolerated, kEveryPath},
      // The set: the value looked up by its exact name, then a temporary file
      // made, written, synced and renamed over it.
      {"stat", value_lookup, "EIO", kFailsItsStep, kEveryPath},
      {"stat", value_lookup, "EACCES", kFailsItsStep, kEveryPath},
      {"stat", value_lookup, "ENOENT", kTolerated, kEveryPath},  // the listing finds it all the same
      {"stat", value_lookup, "EINTR", kTolerated, kEveryPath},
      {"open", tmp, "ENOSPC", kFailsItsStep, kEveryPath},
      {"open", tmp, "EDQUOT", kFailsItsStep, kEveryPath},
      {"open", tmp, "EACCES", kFailsItsStep, kEveryPath},
      {"open", tmp, "EEXIST", kTolerated, kEveryPath},  // another name is taken
      {"open", tmp, "EINTR", kTolerated, kEveryPath},
      {"fstat", key_fstat, "ENOMEM", kFailsItsStep, kEveryPath},
      {"fstat", key_fstat, "EINTR", kTolerated, kEveryPath},
      {"chown", nullptr, "EPERM", kNoGroup, kEveryPath},
      {"chown", nullptr, "EINTR", kTolerated, kEveryPath},
      {"fchmod", nullptr, "EIO", kFailsItsStep, kEveryPath},
      {"fchmod", nullptr, "EINTR", kTolerated, kEveryPath},
      {"write", nullptr, "ENOSPC", kFailsItsStep, kEveryPath},
      {"write", nullptr, "EDQUOT", kFailsItsStep, kEveryPath},
      {"write", nullptr, "EFBIG", kFailsItsStep, kEveryPath},
      {"write", nullptr, "EIO", kFailsItsStep, kEveryPath},
      {"write", nullptr, "EINTR", kTolerated, kEveryPath},
      // The data's sync and the directory's, whichever call makes them.
      {kAnySync, nullptr, "EIO", kFailsItsStep, kEveryPath},
      {kAnySync, nullptr, "ENOSPC", kFailsItsStep, kEveryPath},
      {kAnySync, nullptr, "EROFS", kFailsItsStep, kEveryPath},   // a file system that cannot sync
      {kAnySync, nullptr, "EINVAL", kFailsItsStep, kEveryPath},  // nor this: no sync, and no success
      {kAnySync, nullptr, "EINTR", kTolerated, kEveryPath},
      {"close", of(&CallContext::tmp_fd), "EIO", kFailsItsStep, kEveryPath},
      {"close", key_close, "EIO", kFailsItsStep, kEveryPath},
      {"close", other_close, "EIO", kTolerated, kEveryPath},  // a directory only read
      {"close", nullptr, "EINTR", kTolerated, kEveryPath},    // released all the same
      {"rename", nullptr, "EIO", kFailsItsStep, kEveryPath},
      {"rename", nullptr, "ENOSPC", kFailsItsStep, kEveryPath},
      {"rename", nullptr, "EDQUOT", kFailsItsStep, kEveryPath},
      {"rename", nullptr, "EPERM", kFailsItsStep, kEveryPath},
      {"rename", nullptr, "EINTR", kTolerated, kEveryPath},
  };
  return rows;
}

// How many times in a row a call that the stand-in retries is interrupted.
constexpr int kInterruptionsInARow = 3;

// The error of a brk that may not grow the heap: the old break returned.
constexpr char kOldBreak[] = "the old break";

// The C library's own calls, made for the stand-in (memory and randomness
// for a directory listing, a descriptor's flags): how the library does its
// work is not the stand-in's contract, so no row names them. Each is failed
// all the same, with an error the library must expect, and the run must
// then store, or fail the step it is in; either way like any other failure.
const char* LibraryError(const TracedCall& c) {
  if (c.name == "brk") return LineHas(c, "brk(NULL)") ? nullptr : kOldBreak;  // brk(NULL) cannot fail
#ifndef __SANITIZE_ADDRESS__  // in those builds, mostly the sanitizers' own
  if (c.name == "mmap" || c.name == "mprotect" || c.name == "mremap") return "ENOMEM";
  if (c.name == "munmap" || c.name == "madvise") return "EINVAL";
#endif
  if (c.name == "getrandom") return "ENOSYS";
  if (c.name == "fcntl") return "EINVAL";
  return nullptr;
}

bool IsLibraryCall(const TracedCall& c) {
  return c.name == "brk" || c.name == "mmap" || c.name == "mprotect" || c.name == "mremap" || c.name == "munmap" ||
         c.name == "madvise" || c.name == "getrandom" || c.name == "fcntl";
}

// Calls of the stand-in that cannot fail where it makes them.
bool CannotFail(const TracedCall& c) { return c.name == "getpid" || c.name == "getegid" || c.name == "sync"; }

// The context of each call of a trace (see CallContext).
std::vector<CallContext> Contexts(const std::vector<TracedCall>& calls) {
  std::vector<int> steps = StepsMadeIn(calls);
  std::vector<CallContext> contexts(calls.size());
  CallContext at;
  int last_entry = -1;  // the last entry whose type the current listing asked
  for (size_t i = 0; i < calls.size(); ++i) {
    const TracedCall& c = calls[i];
    at.step = steps[i];
    at.listed_match = false;
    contexts[i] = at;
    long fd = FirstArgument(c);
    std::string operation = Operation(c);
    if (operation == "open" && LineHas(c, ".tmp.") && c.result >= 0) at.tmp_fd = c.result;
    if (operation == "access") at.key_fd = fd;
    if (operation == "stat" && fd == at.listing_fd) last_entry = static_cast<int>(i);
    at.after_listing = false;
    if (operation == "open" && LineHas(c, ", \".\", ")) {
      at.listing_fd = c.result;
      last_entry = -1;
    } else if (c.name == "close" && fd == at.listing_fd) {
      // A listing that found what it looked for stops at it.
      if (last_entry >= 0) contexts[last_entry].listed_match = true;
      at.listing_fd = -1;
      at.after_listing = true;
    } else if (c.name == "close" && fd == at.tmp_fd) {
      at.tmp_fd = -1;
    }
    if (LineHas(c, "brk(NULL)")) at.break_address = c.result;
  }
  return contexts;
}

// A registry tree laid out for one path, and how its runs are made.
struct Baseline {
  std::string prefix;                      // injected into every run ("" for none)
  std::vector<std::string> before, after;  // words before strace, and between it and the program
  fs::path key;                            // the driver's key, as spelled on disk
  std::string value_name;                  // the value's file name in it
  std::string old_value;                   // "" for none
};

class Failures : public ProgramTest, public testing::WithParamInterface<Path> {
 protected:
  // Lays the registry tree out for the path; the key is in the group adm (not the
  // caller's), so that the value's group is set too.
  void SetUp() override {
    if (!HaveStrace()) CANNOT_RUN_HERE("strace is not installed: faults are injected with it");
    ProgramTest::SetUp();
    fs::path services = root_ / "HKEY_LOCAL_MACHINE/System/CurrentControlSet/Services";
    b_.key = DriverKey();
    b_.value_name = kModeValueFile;
    b_.old_value = kStoredTurbo;
    // Without address randomisation the program break is the same in every
    // run, so the baseline's tells what a refused brk returns.
    b_.before = {"/usr/bin/setarch", "-R"};
    switch (GetParam()) {
      case kExact:
        break;
      case kWalk:
        b_.prefix = "openat2:error=ENOSYS";
        b_.key = services / "kelmorax";
        b_.old_value = "";
        break;
      case kRetry: {
        if (geteuid() != 0) CANNOT_RUN_HERE("a pid namespace needs root");
        b_.after = FrozenClockEnv(top_);
        if (b_.after.empty()) CANNOT_RUN_HERE("no path without blanks for the clock's library");
        // In a pid namespace of its own each run has the same pid (strace's
        // is 1), which the test learns from a first run.
        b_.before.insert(b_.before.begin(), {"/usr/bin/unshare", "--pid", "--fork"});
        break;
      }
      case kUntyped: {
        if (geteuid() != 0) CANNOT_RUN_HERE("a loop mount needs root");
        std::string why = untyped_.Mount(top_ / "untyped");
        if (!why.empty()) CANNOT_RUN_HERE(why);
        root_ = top_ / "untyped/registry";
        setenv("REGISTRY_ROOT", root_.c_str(), 1);
        b_.prefix = "openat2:error=ENOSYS";
        // Each name spelled otherwise, and listed before it a file and a
        // link under yet other spellings: each entry's type is asked.
        fs::path dir = ProvisionKeySpelledOtherwise(root_ / "HKEY_LOCAL_MACHINE", top_);
        b_.key = dir;
        b_.value_name = ModeValueFileSpelled(Spelling::kLower);
        break;
      }
      default:
        FAIL() << "no such path";
    }
    fs::create_directories(b_.key);
    if (geteuid() == 0) {
      ASSERT_EQ(chown(b_.key.c_str(), 0, 4), 0);
    }
  }

  void TearDown() override {
    untyped_.Unmount();
    ProgramTest::TearDown();
  }

  // Lays out the key's files as each run starts: the old value, leftovers.
  // Files are rewritten in place, so that a listing gives its entries in
  // the same order in every run.
  void Reset() {
    std::vector<fs::path> stray;
    for (const auto& entry : fs::directory_iterator(b_.key)) {
      std::string name = entry.path().filename();
      if (name.starts_with(".") && !leftovers_.contains(name)) stray.push_back(entry.path());
    }
    for (const fs::path& path : stray) fs::remove(path);
    if (b_.old_value.empty()) {
      fs::remove(b_.key / b_.value_name);
    } else {
      WriteFile(b_.key / b_.value_name, b_.old_value);
    }
    for (const auto& [name, content] : leftovers_) WriteFile(b_.key / name, content);
  }

  std::vector<TracedCall> Traced(const std::string& injection) {
    fs::path trace = scratch_ / "trace";
    std::vector<std::string> wrapper = b_.before;
    std::vector<std::string> strace = StraceWrapper(trace, injection);
    if (!b_.prefix.empty()) strace.insert(strace.begin() + 1, {"-e", "inject=" + b_.prefix});
    wrapper.insert(wrapper.end(), strace.begin(), strace.end());
    wrapper.insert(wrapper.end(), b_.after.begin(), b_.after.end());
    last_run_ = Run(RunOptions{.input = "f\n", .wrapper = wrapper});
    return ReadTrace(trace);
  }

  Baseline b_;
  std::map<std::string, std::string> leftovers_;
  LinearFileSystem untyped_;
  RunResult last_run_;
};

INSTANTIATE_TEST_SUITE_P(Paths, Failures, testing::Values(kExact, kWalk, kRetry, kUntyped),
                         [](const testing::TestParamInfo<Path>& info) {
                           switch (info.param) {
                             case kExact:
                               return "TheKeyOpenedInOneCall";
                             case kWalk:
                               return "TheKeyWalkedToAndListed";
                             case kRetry:
                               return "ALeftoverAtTheFirstTemporaryName";
                             default:
                               return "ListingsWithoutEntryTypes";
                           }
                         });

TEST_P(Failures, EveryCallFailedInTurnGivesItsStatusAndKeepsTheOldValue) {
  const std::string kMessages[] = {"", kOpenKeyFailed, kSetValueFailed, "", kFlushKeyFailed, kCloseKeyFailed};
  const int kStatusOfStep[] = {0, 1, 2, 4, 5};
  const std::vector<FailureRow>& table = FailureTable();
  if (GetParam() == kRetry) {
    Reset();
    std::vector<TracedCall> first = Traced("");
    int pid = FindCall(first, Named("getpid"));
    ASSERT_GE(pid, 0) << "the run's pid is not in its trace";
    leftovers_[FrozenTemporaryName(first[pid].result)] = std::string(100, 'x');
  }
  Reset();
  std::vector<TracedCall> baseline = Traced("");
  ASSERT_EQ(last_run_.status, 0) << last_run_.err;
  struct stat stored;  // the value as a run makes it
  ASSERT_EQ(lstat((b_.key / b_.value_name).c_str(), &stored), 0);
  auto [begin, end] = StandInCalls(baseline);
  ASSERT_LT(begin, end);
  std::vector<CallContext> contexts = Contexts(baseline);
  // The run took the path.
  auto made = [&](const std::function<bool(const TracedCall&)>& what) { return FindCall(baseline, what, begin) >= 0; };
  auto temporary = [](bool created) {
    return [created](auto& c) { return Operation(c) == "open" && LineHas(c, ".tmp.") && (c.result >= 0) == created; };
  };
  if (GetParam() == kExact) {
    ASSERT_TRUE(made([](auto& c) { return c.name == "openat2" && c.result >= 0; })) << "not opened in one call";
  }
  if (GetParam() & kListing) {
    ASSERT_TRUE(made([](auto& c) { return Operation(c) == "list"; })) << "nothing listed";
  }
  if (GetParam() == kRetry) {
    ASSERT_TRUE(made(temporary(false)) && made(temporary(true))) << "the leftover was not met";
  }
  if (GetParam() == kUntyped) {
    ASSERT_TRUE(made([](auto& c) { return Operation(c) == "stat" && LineHas(c, "\"sYSTEM\""); }))
        << "the listing's types were not asked for";
  }

  std::vector<int> hits(table.size());
  int injected = 0;
  for (int i = begin; i < end; ++i) {
    const TracedCall& call = baseline[i];
    const CallContext& at = contexts[i];
    bool refused = !b_.prefix.empty() && b_.prefix.starts_with(call.name + ":");  // by every run already
    // The row's errors, or the C library's one.
    std::vector<std::pair<const char*, std::optional<Outcome>>> faults;
    for (size_t r = 0; r < table.size(); ++r) {
      if (refused || !RowsCall(table[r], call) || (table[r].which && !table[r].which(call, at))) continue;
      ++hits[r];
      faults.emplace_back(table[r].error, table[r].outcome);
    }
    if (!refused && IsLibraryCall(call)) {
      if (const char* error = LibraryError(call)) faults.emplace_back(error, std::nullopt);
    } else if (faults.empty() && !refused) {
      EXPECT_TRUE(CannotFail(call)) << call.line << ": no error is injected into this call; add it to the table";
    }
    for (const auto& [error_name, outcome] : faults) {
      std::string label = call.line + " failing with " + error_name;
      Reset();
      auto before = Snapshot(b_.key);
      std::string error =
          error_name == kOldBreak ? "retval=" + std::to_string(at.break_address) : std::string("error=") + error_name;
      // An interrupted call is retried until it completes, not once: EINTR
      // comes several times in a row, into the call and its retries. A close
      // is not retried (Linux has released the descriptor): once is all.
      bool in_a_row = error_name == std::string("EINTR") && call.name != "close";
      std::string when = std::to_string(call.occurrence);
      if (in_a_row) when += ".." + std::to_string(call.occurrence + kInterruptionsInARow - 1);
      std::vector<TracedCall> calls = Traced(call.name + ":" + error + ":when=" + when);
      int hit = FindCall(calls, [&](auto& c) { return c.injected && c.name == call.name; });
      ASSERT_GE(hit, 0) << label << ": nothing was injected";
      for (int k = 1; in_a_row && k < kInterruptionsInARow; ++k) {
        bool again = hit + k < static_cast<int>(calls.size()) && calls[hit + k].injected;
        EXPECT_TRUE(again) << label << ": not made again at once after interruption " << k;
        if (!again) break;
      }
      if (error_name == kOldBreak) {
        EXPECT_EQ(calls[hit].result, at.break_address) << label << ": the break moved between runs";
      }
      ++injected;
      int failed = kStatusOfStep[at.step];
      int status = last_run_.status;
      if (outcome) {
        EXPECT_EQ(status, *outcome == Outcome::kFailsItsStep ? failed : 0) << label;
      } else {
        EXPECT_TRUE(status == 0 || status == failed) << label << ": status " << status;
      }
      EXPECT_OUTPUT(last_run_.out, kDialogue + kMessages[std::min(std::max(status, 0), 5)]) << label;
      // strace notes that the break it returns would not fit a 32-bit process.
      std::string err = last_run_.err;
      if (error_name == kOldBreak && err.find(": Injected return value ") != std::string::npos) {
        err.erase(0, err.find('\n') + 1);
      }
      EXPECT_EQ(err, "") << label;
      // The old value, whole, unless the value was set; no temporary file
      // left, the leftovers as they were, nothing else changed.
      bool set = status != 1 && status != 2;
      if (set) before[b_.value_name] = "file:" + kStoredFast;
      EXPECT_EQ(Snapshot(b_.key), before) << label;
      struct stat st;
      if (set && lstat((b_.key / b_.value_name).c_str(), &st) == 0) {
        bool no_group = outcome == Outcome::kNoGroup;
        EXPECT_EQ(st.st_mode, no_group ? stored.st_mode & ~S_IRGRP : stored.st_mode) << label;
        EXPECT_EQ(st.st_gid, no_group ? getegid() : stored.st_gid) << label;
      }
      if (status != 0) {
        int failed_step = status == 1 ? 1 : status == 2 ? 2 : status == 4 ? 3 : 4;
        std::vector<int> ran = Steps(calls);
        for (size_t j = hit + 1; j < calls.size(); ++j) {
          EXPECT_LE(ran[j], failed_step) << label << ": a later step ran: " << calls[j].line;
        }
      }
    }
  }
  // Each row is met on the paths it names, and on no other.
  for (size_t r = 0; r < table.size(); ++r) {
    const FailureRow& row = table[r];
    std::string name = std::string(row.operation) + " " + row.error + " (row " + std::to_string(r + 1) + ")";
    if (std::string(row.operation) == "chown" && geteuid() != 0) continue;  // only root's key is in another group
    if (row.paths & GetParam()) {
      EXPECT_GT(hits[r], 0) << name << ": no call of this path meets the row";
    } else if (row.paths != 0) {
      EXPECT_EQ(hits[r], 0) << name << ": a call of this path meets the row, which does not name the path";
    }
  }
  RecordProperty("faults_injected", injected);
}

// Two faults at once: the rename fails, and so does removing the temporary
// file. The old value stays whole; the file stays behind, as after a kill.
TEST_F(Faults, AFailedRenameWhoseCleanupFailsKeepsTheOldValue) {
  fs::path trace = scratch_ / "trace";
  std::vector<std::string> wrapper = StraceWrapper(trace, "renameat:error=EIO:when=1");
  wrapper.insert(wrapper.begin() + 1, {"-e", "inject=unlinkat:error=EIO:when=1"});
  last_run_ = Run(RunOptions{.input = "f\n", .wrapper = wrapper});
  EXPECT_EQ(last_run_.status, 2);
  EXPECT_OUTPUT(last_run_.out, kDialogue + kSetValueFailed);
  EXPECT_EQ(ReadFile(ModeValue()), kStoredTurbo);
  EXPECT_EQ(TemporaryFiles().size(), 1u);
  RunResult next = Run("f\n");
  EXPECT_EQ(next.status, 0);
  EXPECT_EQ(ReadFile(ModeValue()), kStoredFast);
}

TEST_F(Faults, ARefusalWhileMatchingNamesWhateverTheirCaseFailsTheOpen) {
  // Spelled otherwise on disk, the key is found by reading its parent.
  fs::path key = root_ / "HKEY_LOCAL_MACHINE/System/CurrentControlSet/Services/kelmorax";
  fs::rename(DriverKey(), key);
  std::vector<TracedCall> calls = Traced("");
  ASSERT_EQ(last_run_.status, 0);
  int open = FindCall(calls, [](auto& c) { return Operation(c) == "open" && LineHas(c, "\"kelmorax\""); });
  ASSERT_GE(open, 0) << "the key was not looked up by its other spelling";
  WriteFile(key / kModeValueFile, kStoredTurbo);
  Traced(calls[open].name + ":error=EACCES:when=" + std::to_string(calls[open].occurrence));
  EXPECT_EQ(last_run_.status, 1);
  EXPECT_OUTPUT(last_run_.out, kDialogue + kOpenKeyFailed);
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

// The path of the descriptor a call (traced with -y) passes first: "" if
// it passes none.
std::string DescriptorPath(const TracedCall& c) {
  size_t open = c.name.size() + 1;
  size_t digits = c.line.find_first_not_of("0123456789", open);
  if (digits == open || digits == std::string::npos || c.line[digits] != '<') return "";
  size_t close = c.line.find(">", digits);
  return close == std::string::npos ? "" : c.line.substr(digits + 1, close - digits - 1);
}

// Whether the successful call c makes durable what was written to the file
// or directory at path: a sync of a descriptor of it, fsync or fdatasync
// (a directory's entries are its data, and Linux's file systems write a
// directory's changed entries for either), or a sync of its whole file
// system: syncfs on any descriptor of the registry tree, or sync.
bool MakesDurable(const TracedCall& c, const std::string& path, const std::string& tree) {
  if (c.result != 0) return false;
  if (c.name == "fsync" || c.name == "fdatasync") return DescriptorPath(c) == path;
  if (c.name == "syncfs") return DescriptorPath(c).starts_with(tree);
  return c.name == "sync";
}

// Durability by the order of effects, whatever calls make it: the value's
// data is durable before it is renamed into place, and the rename before
// RegFlushKey returns, that is before the key is closed (that the sync
// belongs to the flush, the failure table shows: a failing sync fails it).
// Power cuts on real file systems show the same for the shipped binary, in
// tests/powerloss/.
TEST_F(Faults, TheDataIsDurableBeforeTheRenameAndTheRenameBeforeTheFlushReturns) {
  std::string tree = fs::canonical(root_).string();
  struct Case {
    const char* name;
    std::string injection;
    std::string key;  // as spelled on disk
  } cases[] = {
      {"the value there", "", kDriverKeyPath},
      {"no value yet, the key walked to", "openat2:error=ENOSYS",
       "HKEY_LOCAL_MACHINE/System/CurrentControlSet/Services/kelmorax"},
  };
  for (const Case& c : cases) {
    if (root_ / c.key != DriverKey()) {
      fs::rename(DriverKey(), root_ / c.key);
      fs::remove(root_ / c.key / kModeValueFile);
    }
    std::string key = tree + "/" + c.key;
    std::string value = key + "/" + kModeValueFile;
    fs::path trace = scratch_ / "trace";
    std::vector<std::string> wrapper = StraceWrapper(trace, c.injection);
    wrapper.insert(wrapper.begin() + 1, "-y");
    last_run_ = Run(RunOptions{.input = "f\n", .wrapper = wrapper});
    ASSERT_EQ(last_run_.status, 0) << c.name << ": " << last_run_.err;
    ASSERT_EQ(ReadFile(root_ / c.key / kModeValueFile), kStoredFast) << c.name;
    std::vector<TracedCall> calls = ReadTrace(trace);

    // The file whose data becomes the value: written with it, renamed over it.
    int write = FindCall(calls, [](auto& call) { return call.name == "write" && LineHas(call, "REGV"); });
    ASSERT_GE(write, 0) << c.name << ": the value's data was not written";
    std::string file = DescriptorPath(calls[write]);
    ASSERT_TRUE(file.starts_with(key + "/.tmp.")) << c.name << ": written to " << file;
    int last_write = write;
    for (int i = write; i < static_cast<int>(calls.size()); ++i) {
      if (calls[i].name.find("write") != std::string::npos && DescriptorPath(calls[i]) == file) last_write = i;
    }
    std::string temporary = fs::path(file).filename();
    int rename = FindCall(calls, [&](auto& call) {
      return call.name.starts_with("rename") && call.result == 0 && LineHas(call, "\"" + temporary + "\"") &&
             LineHas(call, std::string("\"") + kModeValueFile + "\"");
    });
    ASSERT_GT(rename, last_write) << c.name << ": not renamed into place after it was written";

    // Every write durable at once, or a sync after the last.
    int created = FindCall(calls, [&](auto& call) {
      return call.name.starts_with("open") && call.result >= 0 && call.line.ends_with(file + ">");
    });
    ASSERT_GE(created, 0) << c.name;
    bool synchronous = LineHas(calls[created], "O_SYNC") || LineHas(calls[created], "O_DSYNC");
    auto syncs_file = [&](auto& call) { return MakesDurable(call, file, tree); };
    int data_durable = synchronous ? last_write : FindCall(calls, syncs_file, last_write + 1);
    EXPECT_GE(data_durable, 0) << c.name << ": the data is never synced";
    EXPECT_LT(data_durable, rename) << c.name << ": the data is synced only after the rename";

    auto syncs_key = [&](auto& call) { return MakesDurable(call, key, tree); };
    int renamed_durable = FindCall(calls, syncs_key, rename + 1);
    int key_closed = -1;
    for (int i = rename; i < static_cast<int>(calls.size()); ++i) {
      if (calls[i].name == "close" && DescriptorPath(calls[i]) == key) key_closed = i;
    }
    ASSERT_GT(key_closed, rename) << c.name << ": the key is not closed after the rename";
    EXPECT_GT(renamed_durable, rename) << c.name << ": the key's directory is never synced after the rename";
    EXPECT_LT(renamed_durable, key_closed) << c.name << ": the rename is made durable only after the key is closed";
    if (root_ / c.key != DriverKey()) fs::rename(root_ / c.key, DriverKey());
  }
}

// With a standard stream closed, no file of the registry tree takes its descriptor,
// on the path that opens the key in one call and on the walk, whose
// listings open more.
TEST_F(Faults, WithAStandardStreamClosedNoFileOfTheRegistryTreeTakesItsDescriptor) {
  fs::path walked = root_ / "HKEY_LOCAL_MACHINE/System/CurrentControlSet/Services/kelmorax";
  for (const char* injection : {"", "openat2:error=ENOSYS"}) {
    bool walk = *injection != '\0';
    if (walk) fs::rename(DriverKey(), walked);
    fs::path value = (walk ? walked : DriverKey()) / kModeValueFile;
    for (int stream : {0, 1, 2}) {
      std::string label = std::string(walk ? "the walk" : "one call") + ", descriptor " + std::to_string(stream);
      WriteFile(value, kStoredTurbo);
      fs::path trace = scratch_ / "trace";
      std::vector<std::string> wrapper = StraceWrapper(trace, injection);
      wrapper.insert(wrapper.end(), {"/bin/sh", "-c", "exec \"$0\" " + std::to_string(stream) + ">&-"});
      last_run_ = Run(RunOptions{.input = "f\n", .wrapper = wrapper});
      EXPECT_EQ(last_run_.status, 0) << label << ": " << last_run_.err;
      EXPECT_OUTPUT(last_run_.out, stream == 1 ? "" : kDialogue) << label;
      EXPECT_EQ(ReadFile(value), stream == 0 ? kStoredTurbo : kStoredFast) << label;  // no answer: TURBO
      std::vector<TracedCall> calls = ReadTrace(trace);
      auto [begin, end] = StandInCalls(calls);
      // An open that the system gives a low descriptor is given up at once
      // (its file removed first, if it made one): the descriptor is closed
      // before any other call uses it.
      int opens = 0;
      for (int i = begin; i < end; ++i) {
        const TracedCall& c = calls[i];
        if (!Operation(c).starts_with("open") || c.result < 0 || LineHas(c, "\"/dev/null\"")) continue;
        ++opens;
        if (c.result > 2) continue;
        auto uses_it = [&](auto& later) { return FirstArgument(later) == c.result; };
        int use = FindCall(calls, uses_it, i + 1);
        ASSERT_GE(use, 0) << label << ": " << c.line;
        EXPECT_EQ(calls[use].name, "close") << label << ": " << c.line << " kept for " << calls[use].line;
      }
      EXPECT_GE(opens, walk ? 8 : 3) << label << ": the stand-in's opens are not in the trace";
    }
    if (walk) fs::rename(walked, DriverKey());
  }
}

}  // namespace
