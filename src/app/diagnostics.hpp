#pragma once
// The diagnostics report: one text that an owner can hand to support, with what the worker
// knows of itself (version, system, detection, settings, lending, hub, history) and the end
// of its log, and no secret: the site's token, the bridge's secret, pairing codes, the
// account's name and e-mail addresses, the allowed accounts, the refused words and prompts
// are left out or masked.
#include <string>
#include <vector>

#include "agent/agent.hpp"
#include "support/time.hpp"

namespace brisvane::app {

// What stands for a masked value in the report.
inline constexpr const char* kMasked = "[masqué]";
// History entries the report shows (the running jobs come on top of them).
inline constexpr std::size_t kDiagnosticsHistory = 20;

struct DiagnosticsInput {
  std::string version;
  std::string buildKind;
  std::string os;
  std::string host;
  support::Time now{};
  agent::View view;
  std::vector<std::string> log;      // oldest first
  std::vector<std::string> secrets;  // exact values masked wherever they appear
};

std::string DiagnosticsReport(const DiagnosticsInput& in);

// text with every secret, every e-mail address and every run of 32 or more hexadecimal
// digits (the shape of the bridge's secret and of tokens) replaced by kMasked.
std::string maskSecrets(std::string text, const std::vector<std::string>& secrets);

}  // namespace brisvane::app
