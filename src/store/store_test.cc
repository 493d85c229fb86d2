// StoreTurboMode against a recording fake of the four registry calls.
#include "store/store.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "facts.h"

namespace {

// What the store passed to the registry, one entry per call.
struct Call {
  std::string name;
  // The handle the call was given: the root key for the open, the opened key for the others.
  HKEY key = nullptr;
  std::string text;  // sub key path or value name
  DWORD number = 0;  // access or value type
  std::vector<BYTE> data;
};

// Shared by the four fakes, which append to it, and the tests, which read it by index. It holds
// the calls of the latest RunStore only.
std::vector<Call> g_calls;
std::string g_failing;  // name of the call that fails, if any
// Only compared, never dereferenced; it shows that later calls use the handle the open gave out.
HKEY const kFakeKey = reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x1234));

LONG Result(const char* name) { return g_failing == name ? ERROR_ACCESS_DENIED : ERROR_SUCCESS; }

}  // namespace

// The fakes stand outside the unnamed namespace because they need external linkage for the store's
// calls to reach them.
LONG RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, PHKEY phkResult) {
  // Recorded before the result is chosen, so a failing call is in the list too.
  g_calls.push_back({"open", hKey, lpSubKey, samDesired, {}});
  EXPECT_EQ(ulOptions, 0u);
  LONG result = Result("open");
  if (result == ERROR_SUCCESS) *phkResult = kFakeKey;
  return result;
}

LONG RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD Reserved, DWORD dwType, const BYTE* lpData, DWORD cbData) {
  // Copies the bytes during the call, since lpData belongs to the caller and may not outlive it. A
  // wrong cbData shows up as a vector of another length.
  g_calls.push_back({"set", hKey, lpValueName, dwType, {lpData, lpData + cbData}});
  EXPECT_EQ(Reserved, 0u);
  return Result("set");
}

LONG RegFlushKey(HKEY hKey) {
  g_calls.push_back({"flush", hKey, "", 0, {}});
  return Result("flush");
}

LONG RegCloseKey(HKEY hKey) {
  g_calls.push_back({"close", hKey, "", 0, {}});
  return Result("close");
}

namespace {

struct StoreRun {
  RunStatus status;
  std::string output;
};

// Resets the shared state first, so that runs in a loop don't see each other's calls, then
// captures what the store prints.
StoreRun RunStore(DWORD mode, const char* failing) {
  g_calls.clear();
  g_failing = failing;
  testing::internal::CaptureStdout();
  RunStatus status = StoreTurboMode(mode);
  // Pushes out buffered text while standard output still goes to the capture.
  fflush(stdout);
  return {status, testing::internal::GetCapturedStdout()};
}

std::vector<std::string> CallNames() {
  std::vector<std::string> names;
  for (const Call& c : g_calls) names.push_back(c.name);
  return names;
}

TEST(StoreTurboMode, MakesTheFourCallsInOrderWithTheirArguments) {
  struct Case {
    DWORD mode;
    // Lowest byte first, as a little-endian machine holds a DWORD. Modes 0 and 1 leave the upper
    // three bytes zero, so only 0x04030201 can reveal those being swapped.
    std::vector<BYTE> bytes;
  } cases[] = {
      {kModeTurbo, {1, 0, 0, 0}},
      {kModeFast, {0, 0, 0, 0}},
      {0x04030201u, {1, 2, 3, 4}},  // shows the byte order of every byte
  };
  for (const Case& c : cases) {
    StoreRun run = RunStore(c.mode, "");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output, "") << "a stored value shows nothing";
    // Must be an ASSERT: the lines below index g_calls up to 3, which a shorter list would not
    // have.
    ASSERT_EQ(CallNames(), (std::vector<std::string>{"open", "set", "flush", "close"}));
    EXPECT_EQ(g_calls[0].key, HKEY_LOCAL_MACHINE);
    EXPECT_EQ(g_calls[0].text, TURBOMODE_DRIVER_KEY_PATH);
    // The comparison above stops at the first NUL on both sides, while sizeof counts the whole
    // literal, so this catches a NUL inside the path.
    EXPECT_EQ(g_calls[0].text.size(), sizeof TURBOMODE_DRIVER_KEY_PATH - 1);
    EXPECT_EQ(g_calls[0].number, static_cast<DWORD>(KEY_SET_VALUE));
    EXPECT_EQ(g_calls[1].key, kFakeKey);
    EXPECT_EQ(g_calls[1].text, TURBOMODE_MODE_VALUE);
    EXPECT_EQ(g_calls[1].number, static_cast<DWORD>(REG_DWORD));
    EXPECT_EQ(g_calls[1].data, c.bytes) << "mode " << c.mode;
    EXPECT_EQ(g_calls[2].key, kFakeKey);
    EXPECT_EQ(g_calls[3].key, kFakeKey);
  }
}

TEST(StoreTurboMode, FirstFailingStepEndsTheRunWithItsMessageAndStatus) {
  struct Case {
    const char* failing;
    // Written as plain numbers, so renumbering RunStatus fails the test.
    int status;  // the exit status operators see
    const char* message;
    // Ends with the failing call itself: a failed flush gives three names and no "close".
    std::vector<std::string> calls;
  } cases[] = {
      {"open", 1, TURBOMODE_OPEN_KEY_FAILED, {"open"}},
      {"set", 2, TURBOMODE_SET_VALUE_FAILED, {"open", "set"}},
      {"flush", 4, TURBOMODE_FLUSH_KEY_FAILED, {"open", "set", "flush"}},
      {"close", 5, TURBOMODE_CLOSE_KEY_FAILED, {"open", "set", "flush", "close"}},
  };
  for (const Case& c : cases) {
    StoreRun run = RunStore(kModeTurbo, c.failing);
    EXPECT_EQ(run.status, c.status) << c.failing;
    EXPECT_EQ(run.output, c.message) << c.failing;
    EXPECT_EQ(CallNames(), c.calls) << "no call after the failing " << c.failing;
  }
}

}  // namespace
