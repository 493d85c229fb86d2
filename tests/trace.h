// Runs turbomode under strace and reads the trace back: which system calls
// a run made, in order, so that tests can inject faults at chosen ones.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "run_turbomode.h"

struct TracedCall {
  std::string name;    // "openat"
  std::string line;    // the whole line as strace wrote it
  int occurrence = 0;  // 1 for the first call of this name, as strace's when= counts
  long result = 0;     // the return value (-1 on failure)
  bool injected = false;
};

inline std::vector<TracedCall> ReadTrace(const fs::path& file) {
  std::vector<TracedCall> calls;
  std::map<std::string, int> seen;
  std::istringstream lines(ReadFile(file));
  for (std::string line; std::getline(lines, line);) {
    size_t paren = line.find('(');
    if (paren == std::string::npos || line.starts_with("---") || line.starts_with("+++")) continue;
    TracedCall call;
    call.name = line.substr(0, paren);
    call.line = line;
    call.occurrence = ++seen[call.name];
    size_t equals = line.rfind(" = ");
    if (equals != std::string::npos) call.result = strtol(line.c_str() + equals + 3, nullptr, 0);
    call.injected = line.find("(INJECTED)") != std::string::npos;
    calls.push_back(call);
  }
  return calls;
}

#ifndef TURBOMODE_STRACE
#error "TURBOMODE_STRACE must name strace, or be empty where there is none"
#endif

// Whether strace was found when the tests were configured.
inline bool HaveStrace() { return TURBOMODE_STRACE[0] != '\0'; }

// The strace command that runs turbomode, traced to file, with injection
// (e.g. "fsync:error=EIO:when=1") if not empty.
inline std::vector<std::string> StraceWrapper(const fs::path& file, const std::string& injection) {
  std::vector<std::string> wrapper = {TURBOMODE_STRACE, "-qq", "-o", file.string()};
  if (!injection.empty()) wrapper.insert(wrapper.end(), {"-e", "inject=" + injection});
  return wrapper;
}

// Index of the first call at or after from that satisfies matches, or -1.
inline int FindCall(const std::vector<TracedCall>& calls, const std::function<bool(const TracedCall&)>& matches,
                    int from = 0) {
  for (int i = from; i < static_cast<int>(calls.size()); ++i) {
    if (matches(calls[i])) return i;
  }
  return -1;
}

inline std::function<bool(const TracedCall&)> Named(const std::string& name, const std::string& text = "") {
  return [=](const TracedCall& c) { return c.name == name && c.line.find(text) != std::string::npos; };
}
