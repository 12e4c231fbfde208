#pragma once
// Text and vision jobs on the local Ollama server: parameter checks and the streamed chat.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "jobs/stream.hpp"
#include "protocol/protocol.hpp"
#include "support/cancel.hpp"

namespace brisvane::jobs {

Result<protocol::TextParams> ParseText(std::string_view raw, const std::vector<std::string>& lentModels, bool vision,
                                       int ctxMax, int tokensMax, int secondsMax);
Result<> checkImage(std::string_view b64);
// The answer text; sink receives every piece as it arrives.
Result<std::string> RunText(const support::Token& tok, const std::string& ollamaURL, const Progress& progress,
                            const std::function<void(std::string_view)>& sink, const protocol::TextParams& p);

// One line of Ollama's streamed chat answer; nothing when it does not read (skipped).
struct ChatLine {
  std::string error;
  std::string content;
  bool done = false;
};
std::optional<ChatLine> readChatLine(std::string_view line);

// Number of Unicode code points (an invalid byte counts as one).
std::size_t codePoints(std::string_view s);
// Removes white space (Unicode) around s.
std::string_view trimSpace(std::string_view s);

}  // namespace brisvane::jobs
