// Runs the built turbomode as an operator would, with chosen standard
// streams, and collects what it wrote and how it ended.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "expect_output.h"
#include "facts.h"
#include "temp_registry.h"

#ifndef TURBOMODE_BINARY
#error "TURBOMODE_BINARY must name the program under test"
#endif

// What the program writes, from the tests' facts (tests/data/facts.sh): the
// dialogue, and after it the message of the step that failed.
inline const std::string kQuestion = TURBOMODE_QUESTION;
inline const std::string kPrompt = TURBOMODE_PROMPT;
inline const std::string kDialogue = kQuestion + kPrompt + TURBOMODE_AFTER_ANSWER;
inline const std::string kOpenKeyFailed = TURBOMODE_OPEN_KEY_FAILED;
inline const std::string kSetValueFailed = TURBOMODE_SET_VALUE_FAILED;
inline const std::string kFlushKeyFailed = TURBOMODE_FLUSH_KEY_FAILED;
inline const std::string kCloseKeyFailed = TURBOMODE_CLOSE_KEY_FAILED;

enum class Input { kFile, kClosed, kDirectory };
enum class Output { kFile, kClosed, kBrokenPipe, kFull };

struct RunOptions {
  std::string input;
  std::vector<std::string> arguments;
  Input stdin_kind = Input::kFile;
  Output stdout_kind = Output::kFile;
  bool unprivileged = false;
  std::vector<std::string> wrapper;  // a command to run it under, e.g. strace
};

struct RunResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// The program as an unprivileged caller can reach it. The build tree may lie
// under a directory that only its owner enters (root's 0700 home), so such a
// run gets a copy in scratch, which lies beside the registry tree and is open to all.
inline std::string ReachableBinary(const fs::path& scratch) {
  fs::path copy = scratch / "turbomode";
  std::error_code error;
  fs::copy_file(TURBOMODE_BINARY, copy, fs::copy_options::overwrite_existing, error);
  if (!error) fs::permissions(copy, fs::perms(0755), error);
  if (error) ADD_FAILURE() << "no copy of " << TURBOMODE_BINARY << " for an unprivileged run: " << error.message();
  return copy.string();
}

// Runs the program with its streams on files in scratch (a directory).
inline RunResult RunTurbomode(const fs::path& scratch, const RunOptions& options) {
  fs::path in = scratch / "stdin", out = scratch / "stdout", err = scratch / "stderr";
  WriteFile(in, options.input);
  WriteFile(out, "");
  WriteFile(err, "");
  int pipe_fds[2] = {-1, -1};
  if (options.stdout_kind == Output::kBrokenPipe && pipe(pipe_fds) == 0) close(pipe_fds[0]);

  std::vector<std::string> argv_strings = options.wrapper;
  argv_strings.push_back(options.unprivileged && geteuid() == 0 ? ReachableBinary(scratch) : TURBOMODE_BINARY);
  argv_strings.insert(argv_strings.end(), options.arguments.begin(), options.arguments.end());
  std::vector<char*> argv;
  for (std::string& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  pid_t child = fork();
  if (child == 0) {
    int fd_in = options.stdin_kind == Input::kFile        ? open(in.c_str(), O_RDONLY)
                : options.stdin_kind == Input::kDirectory ? open(scratch.c_str(), O_RDONLY | O_DIRECTORY)
                                                          : -1;
    int fd_out = options.stdout_kind == Output::kFile         ? open(out.c_str(), O_WRONLY)
                 : options.stdout_kind == Output::kFull       ? open("/dev/full", O_WRONLY)
                 : options.stdout_kind == Output::kBrokenPipe ? pipe_fds[1]
                                                              : -1;
    int fd_err = open(err.c_str(), O_WRONLY);
    if (fd_err < 0 || dup2(fd_err, 2) < 0) _exit(127);
    if (fd_in >= 0)
      dup2(fd_in, 0);
    else
      close(0);
    if (fd_out >= 0)
      dup2(fd_out, 1);
    else
      close(1);
    for (int fd = 3; fd < 64; ++fd) close(fd);
    if (options.unprivileged) BecomeUnprivileged();
    // LeakSanitizer cannot work under ptrace; the runs without a wrapper
    // still look for leaks.
    if (!options.wrapper.empty()) setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  if (pipe_fds[1] >= 0) close(pipe_fds[1]);
  RunResult result;
  int status = 0;
  if (child > 0 && waitpid(child, &status, 0) == child) {
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  result.out = ReadFile(out);
  result.err = ReadFile(err);
  return result;
}

// A temporary registry tree, and a scratch directory beside it for the program's
// standard streams.
class ProgramTest : public TempRegistryTree {
 protected:
  void SetUp() override {
    TempRegistryTree::SetUp();
    scratch_ = top_ / "scratch";
    fs::create_directory(scratch_);
    // Whatever the umask: an unprivileged run's copy of the program is here.
    fs::permissions(scratch_, fs::perms(0755));
  }
  RunResult Run(const RunOptions& options) { return RunTurbomode(scratch_, options); }
  RunResult Run(const std::string& input) { return Run(RunOptions{.input = input}); }

  fs::path scratch_;
};
