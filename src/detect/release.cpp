// Giving the video memory back once lending stops.
#include <algorithm>

#include "detect/detect.hpp"
#include "support/json.hpp"

namespace brisvane::detect {

// The reply body is not wanted, hence the null last argument; only the success or failure of the
// request reaches the caller.
Result<> FreeComfy(const Token& tok, const std::string& url) {
  return postJSON(tok, trimSlashes(url) + "/free", support::Json{{"unload_models", true}, {"free_memory", true}},
                  nullptr);
}

// Asks Ollama what is loaded, then unloads the names also in `lent`. The first failed request ends
// the loop with its error, so names already unloaded are not reported then.
Result<std::vector<std::string>> UnloadOllama(const Token& tok, const std::string& url,
                                              const std::vector<std::string>& lent) {
  const std::string base = trimSlashes(url);
  support::Json ps;
  if (auto r = getJSON(tok, base + "/api/ps", &ps); !r) return std::unexpected(r.error());
  std::vector<std::string> unloaded;
  for (const auto& name : readOllamaLoaded(ps)) {
    // With "a" and "c" loaded and "a" and "b" lent, only "a" goes; "c" may be in use outside
    // lending.
    if (std::find(lent.begin(), lent.end(), name) == lent.end()) continue;
    // A generate request without a prompt and with keep_alive 0 makes Ollama drop the model at
    // once.
    if (auto r = postJSON(tok, base + "/api/generate", support::Json{{"model", name}, {"keep_alive", 0}}, nullptr); !r)
      return std::unexpected(r.error());
    unloaded.push_back(name);
  }
  return unloaded;
}

}  // namespace brisvane::detect
