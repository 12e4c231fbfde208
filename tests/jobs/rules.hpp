#pragma once
// The rules table of a parameter parser: each raw record with the message it is refused with
// (empty: accepted) and whether the refusal may be tried again; rules are checked in order,
// the first failing one giving the message.
#include <gtest/gtest.h>

#include <span>
#include <string>

#include "jobs/stream.hpp"

namespace brisvane::jobtest {

// s with the first `from` replaced by `to`.
inline std::string with(std::string s, const std::string& from, const std::string& to) {
  auto at = s.find(from);
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

struct RuleCase {
  std::string raw;
  std::string msg;  // empty: accepted
  bool retry = false;
};

// parse(raw) gives a Result; every case is checked, a failure naming the record's start.
template <class Parse>
void expectRules(std::span<const RuleCase> cases, Parse parse) {
  for (const auto& c : cases) {
    auto r = parse(c.raw);
    if (c.msg.empty()) {
      EXPECT_TRUE(r) << c.raw.substr(0, 120) << " -> " << r.error().msg;
      continue;
    }
    ASSERT_FALSE(r) << c.raw.substr(0, 120);
    EXPECT_EQ(r.error().msg, c.msg);
    EXPECT_EQ(jobs::Retryable(r.error()), c.retry) << c.msg;
  }
}

}  // namespace brisvane::jobtest
