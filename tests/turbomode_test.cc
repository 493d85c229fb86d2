// The built turbomode, end to end, against a temporary registry tree.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>

#include <algorithm>
#include <functional>

#include "facts.h"
#include "run_turbomode.h"
#include "temp_registry.h"

namespace {

using Turbomode = ProgramTest;

// Every answer of the table the Wine tests run too (tests/data/facts.sh).
TEST_F(Turbomode, TheFirstCharacterOfTheAnswerDecides) {
  struct Case {
    std::string input;
    const std::string& stored;
  };
#define TURBOMODE_ANSWER(input, fast) {std::string(input, sizeof input - 1), (fast) ? kStoredFast : kStoredTurbo},
  const Case cases[] = {TURBOMODE_ANSWERS(TURBOMODE_ANSWER)};
#undef TURBOMODE_ANSWER
  ProvisionKey();
  for (const Case& c : cases) {
    // Start from the opposite value, so that every case shows a write.
    WriteFile(ModeValue(), &c.stored == &kStoredFast ? kStoredTurbo : kStoredFast);
    RunResult run = Run(c.input);
    EXPECT_EQ(run.status, 0) << testing::PrintToString(c.input);
    EXPECT_OUTPUT(run.out, kDialogue) << testing::PrintToString(c.input);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(ReadFile(ModeValue()), c.stored) << testing::PrintToString(c.input);
  }
  EXPECT_EQ(Snapshot(DriverKey()).size(), 1u) << "no temporary file is left";
}

TEST_F(Turbomode, CreatesTheValueAndStoresItAgainWhenAlreadyEqual) {
  ProvisionKey();
  ino_t last = 0;
  for (int run_number = 0; run_number < 3; ++run_number) {
    RunResult run = Run("f\n");
    EXPECT_EQ(run.status, 0);
    EXPECT_OUTPUT(run.out, kDialogue);
    EXPECT_EQ(ReadFile(ModeValue()), kStoredFast);
    // Stored again: a new file took the old one's place.
    struct stat st;
    ASSERT_EQ(stat(ModeValue().c_str(), &st), 0);
    if (run_number > 0) {
      EXPECT_NE(st.st_ino, last) << "run " << run_number << " left the equal value as it was";
    }
    last = st.st_ino;
  }
}

TEST_F(Turbomode, ArgumentsAreIgnored) {
  ProvisionKey();
  struct Case {
    std::vector<std::string> arguments;
    std::string input;
    const std::string& stored;
  } cases[] = {
      {{"f"}, "t\n", kStoredTurbo},
      {{"F", "--fast", "FAST"}, "\n", kStoredTurbo},
      {{"t"}, "f\n", kStoredFast},
      {{"--help"}, "F\n", kStoredFast},
  };
  for (const Case& c : cases) {
    RunResult run = Run(RunOptions{.input = c.input, .arguments = c.arguments});
    EXPECT_EQ(run.status, 0);
    EXPECT_OUTPUT(run.out, kDialogue) << "the question is asked all the same";
    EXPECT_EQ(ReadFile(ModeValue()), c.stored) << c.arguments[0];
  }
}

TEST_F(Turbomode, BrokenStandardStreamsDoNotStopTheStore) {
  ProvisionKey();
  struct Case {
    const char* name;
    Input in;
    Output out;
    std::string input;
    const std::string& stored;
  } cases[] = {
      {"stdin closed", Input::kClosed, Output::kFile, "", kStoredTurbo},
      {"stdin a directory", Input::kDirectory, Output::kFile, "", kStoredTurbo},
      {"stdout closed", Input::kFile, Output::kClosed, "f\n", kStoredFast},
      {"stdout full", Input::kFile, Output::kFull, "f\n", kStoredFast},
      {"stdout a pipe nobody reads", Input::kFile, Output::kBrokenPipe, "f\n", kStoredFast},
      {"both closed", Input::kClosed, Output::kClosed, "", kStoredTurbo},
      {"a mebibyte line", Input::kFile, Output::kBrokenPipe, "f" + std::string(1 << 20, 'x') + "\n", kStoredFast},
  };
  for (const Case& c : cases) {
    WriteFile(ModeValue(), "stale");
    RunResult run = Run(RunOptions{.input = c.input, .stdin_kind = c.in, .stdout_kind = c.out});
    EXPECT_EQ(run.status, 0) << c.name;
    EXPECT_EQ(run.err, "") << c.name;
    // The value file holds the value alone: no console text strayed into it.
    EXPECT_EQ(ReadFile(ModeValue()), c.stored) << c.name;
    if (c.out == Output::kFile) {
      EXPECT_OUTPUT(run.out, kDialogue) << c.name;
    }
  }
}

// Every way the key is refused: status 1, the message after the dialogue on
// redirected output, nothing on standard error, and the registry tree as it was.
TEST_F(Turbomode, ARefusedKeyFailsTheOpenWithStatusOneAndChangesNothing) {
  const std::string services = "HKEY_LOCAL_MACHINE/System/CurrentControlSet/Services";
  auto make_read_only = [&](bool whole_tree) {
    ProvisionKey();
    WriteFile(ModeValue(), kStoredTurbo);
    GiveRegistryTreeAway();  // so that only the modes refuse
    for (auto& entry : fs::recursive_directory_iterator(root_)) {
      if (entry.is_directory() && (whole_tree || entry.path() == DriverKey())) {
        fs::permissions(entry.path(), fs::perms(0555));
      }
    }
    if (whole_tree) fs::permissions(root_, fs::perms(0555));
  };
  struct Case {
    const char* name;
    std::function<void()> refuse;
    bool unprivileged;
    std::string input;
  } cases[] = {
      {"the key missing", [&] { ProvisionKey(services); }, false, "f\n"},
      {"a file in the key's place",
       [&] {
         ProvisionKey(services);
         WriteFile(DriverKey(), "not a key");
       },
       false, "t\n"},
      {"an unprivileged operator",
       [&] {
         ProvisionKey();
         WriteFile(ModeValue(), kStoredTurbo);
         if (geteuid() != 0) fs::permissions(DriverKey(), fs::perms(0555));
       },
       true, "f\n"},
      {"a read-only key", [&] { make_read_only(false); }, true, "f\n"},
      {"a read-only registry tree", [&] { make_read_only(true); }, true, "f\n"},
  };
  for (const Case& c : cases) {
    // A fresh registry tree of root's for each case.
    fs::permissions(root_, fs::perms(0755));
    if (geteuid() == 0) {
      ASSERT_EQ(chown(root_.c_str(), 0, 0), 0);
    }
    for (auto& entry : fs::recursive_directory_iterator(root_)) {
      if (entry.is_directory()) fs::permissions(entry.path(), fs::perms(0755));
    }
    fs::remove_all(root_ / "HKEY_LOCAL_MACHINE");
    fs::create_directory(root_ / "HKEY_LOCAL_MACHINE");
    c.refuse();
    auto before = Snapshot(root_);
    RunResult run = Run(RunOptions{.input = c.input, .unprivileged = c.unprivileged});
    EXPECT_EQ(run.status, 1) << c.name;
    EXPECT_OUTPUT(run.out, kDialogue + kOpenKeyFailed) << c.name;
    EXPECT_EQ(run.err, "") << c.name;
    EXPECT_EQ(Snapshot(root_), before) << c.name;
  }
}

// Reads from fd until it has read want, and nothing after it. Stops at once
// where what it read can no longer become want: other text, or the terminal
// closed by the program's end. Returns what it read. The limit of each wait
// only bounds a program that hangs, silent.
std::string ReadExactly(int fd, const std::string& want) {
  std::string seen;
  while (seen.size() < want.size() && want.starts_with(seen)) {
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 60000) <= 0) break;
    char buffer[256];
    ssize_t n = read(fd, buffer, std::min(sizeof buffer, want.size() - seen.size()));
    if (n <= 0) break;
    seen.append(buffer, static_cast<size_t>(n));
  }
  return seen;
}

TEST_F(Turbomode, OnATerminalThePromptStandsBeforeTheAnswerIsTyped) {
  ProvisionKey();
  int master = -1;
  pid_t child = forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(child, 0);
  if (child == 0) {
    execl(TURBOMODE_BINARY, TURBOMODE_BINARY, static_cast<char*>(nullptr));
    _exit(127);
  }
  // The terminal shows "\n" as "\r\n".
  std::string question;
  for (char c : kQuestion + kPrompt) c == '\n' ? question += "\r\n" : question += c;
  std::string shown = ReadExactly(master, question);
  EXPECT_EQ(shown, question);
  EXPECT_FALSE(fs::exists(ModeValue())) << "nothing is stored before the answer";
  ASSERT_EQ(write(master, "f\n", 2), 2);
  // The echoed answer, then the two line ends; then the program ends and
  // closes the terminal: nothing more comes.
  std::string rest = ReadExactly(master, "f\r\n\r\n\r\n");
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  char more[64];
  ssize_t after = read(master, more, sizeof more);  // -1 (EIO) once the terminal is closed and read
  close(master);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(rest, "f\r\n\r\n\r\n");
  EXPECT_LE(after, 0) << "more came after the answer";
  EXPECT_EQ(ReadFile(ModeValue()), kStoredFast);
}

}  // namespace
