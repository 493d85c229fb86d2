// EXPECT_OUTPUT(got, want): what a run wrote is want, to the byte. A failure
// shows both texts escaped, one above the other, with a mark under the first
// byte where they part. A changed text fails every run of a test the same
// way, so within one test a difference already shown is only counted, and
// the count is printed as the test ends: one short report per test.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace expect_output {

// Each byte as a C string literal spells it.
inline std::vector<std::string> EscapedBytes(std::string_view bytes) {
  std::vector<std::string> out;
  for (unsigned char c : bytes) {
    switch (c) {
      case '\n':
        out.push_back("\\n");
        break;
      case '\r':
        out.push_back("\\r");
        break;
      case '\t':
        out.push_back("\\t");
        break;
      case '\\':
        out.push_back("\\\\");
        break;
      case '"':
        out.push_back("\\\"");
        break;
      default:
        if (c >= 0x20 && c < 0x7f) {
          out.push_back(std::string(1, static_cast<char>(c)));
        } else {
          char hex[5];
          snprintf(hex, sizeof hex, "\\x%02x", c);
          out.push_back(hex);
        }
    }
  }
  return out;
}

inline std::string Joined(const std::vector<std::string>& pieces, size_t from, size_t to) {
  std::string s;
  for (size_t i = from; i < std::min(to, pieces.size()); ++i) s += pieces[i];
  return s;
}

// The differences already shown in the running test, each with the number
// of later runs that differed so again: what was wanted and what came,
// between the start and the end that both share.
inline std::map<std::pair<std::string, std::string>, int>& Shown() {
  static std::map<std::pair<std::string, std::string>, int> shown;
  return shown;
}

class Reporter : public testing::EmptyTestEventListener {
  void OnTestStart(const testing::TestInfo&) override { Shown().clear(); }
  void OnTestEnd(const testing::TestInfo&) override {
    for (const auto& [difference, more] : Shown()) {
      if (more == 0) continue;
      std::string want = Joined(EscapedBytes(difference.first), 0, 80);
      std::string got = Joined(EscapedBytes(difference.second), 0, 80);
      printf("... and %d more runs' output differed the same way (\"%s\" where \"%s\" was wanted)\n", more, got.c_str(),
             want.c_str());
    }
    Shown().clear();
  }
};
inline const bool kReporterAdded = (testing::UnitTest::GetInstance()->listeners().Append(new Reporter), true);

inline testing::AssertionResult OutputIs(const char* got_expression, const char* want_expression,
                                         const std::string& got, const std::string& want) {
  if (got == want) return testing::AssertionSuccess();
  size_t at =
      std::mismatch(want.begin(), want.begin() + std::min(want.size(), got.size()), got.begin()).first - want.begin();
  size_t tail = 0;
  while (tail < want.size() - at && tail < got.size() - at &&
         want[want.size() - 1 - tail] == got[got.size() - 1 - tail])
    ++tail;
  auto [seen, first] =
      Shown().try_emplace({want.substr(at, want.size() - at - tail), got.substr(at, got.size() - at - tail)}, 0);
  if (!first) {
    // This test failed already, with this difference shown.
    ++seen->second;
    return testing::AssertionSuccess();
  }
  std::vector<std::string> w = EscapedBytes(want), g = EscapedBytes(got);
  // Long texts are shown around the difference only.
  size_t from = at > 80 && std::max(w.size(), g.size()) > 160 ? at - 60 : 0, to = std::max<size_t>(at + 60, 160);
  std::string lead = from > 0 ? "..." : "";
  std::string mark(lead.size() + Joined(w, from, at).size(), ' ');
  std::string_view before(want.data(), at);
  size_t line = static_cast<size_t>(std::count(before.begin(), before.end(), '\n')) + 1;
  size_t column = at - (before.rfind('\n') == std::string_view::npos ? 0 : before.rfind('\n') + 1) + 1;
  return testing::AssertionFailure() << got_expression << " is not " << want_expression << ": they part at byte " << at
                                     << " (line " << line << ", column " << column << " of what was wanted)"
                                     << (at == got.size()    ? ", where the output ends"
                                         : at == want.size() ? ", where what was wanted ends"
                                                             : "")
                                     << "\n  wanted: \"" << lead << Joined(w, from, to)
                                     << (to < w.size() ? "\"..." : "\"") << "\n  got:    \"" << lead
                                     << Joined(g, from, to) << (to < g.size() ? "\"..." : "\"") << "\n           "
                                     << mark << "^\n";
}

}  // namespace expect_output

#define EXPECT_OUTPUT(got, want) EXPECT_PRED_FORMAT2(::expect_output::OutputIs, got, want)
