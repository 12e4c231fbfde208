#include "support/json.hpp"

namespace brisvane::support {

namespace jsondetail {
void typeError(std::string_view key, const char* want, const Json& got) {
  throw JsonTypeError(format("json: cannot unmarshal %s into field %.*s of type %s", got.type_name(),
                             static_cast<int>(key.size()), key.data(), want));
}
}  // namespace jsondetail

std::string dumpJson(const Json& j, bool indent, bool htmlSafe) {
  std::string s = j.dump(indent ? 2 : -1, ' ', false, Json::error_handler_t::replace);
  if (!htmlSafe) return s;
  // '<', '>' and '&' only occur inside strings in JSON text, so a plain pass is exact.
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

Result<Json> parseJson(std::string_view text) {
  Json j = Json::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded()) {
    // Parse again with exceptions to get the position and reason.
    try {
      [[maybe_unused]] auto again = Json::parse(text.begin(), text.end());
    } catch (const Json::parse_error& e) {
      std::string what = e.what();
      auto p = what.find("] ");
      return fail(p == std::string::npos ? what : what.substr(p + 2), "json");
    }
    return fail("invalid JSON", "json");
  }
  return j;
}

}  // namespace brisvane::support
