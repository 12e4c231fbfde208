#include "support/json.hpp"

namespace brisvane::support {

namespace jsondetail {
void typeError(std::string_view key, const char* want, const Json& got) {
  throw JsonTypeError(format("json: cannot unmarshal %s into field %.*s of type %s", got.type_name(),
                             static_cast<int>(key.size()), key.data(), want));
}
void unknownText(std::string_view key, const Json& got) {
  std::string text = dumpJson(got);
  if (text.size() > 64) text = text.substr(0, 64) + "...";
  throw JsonTypeError(format("json: unknown value %s for field %.*s", text.c_str(), static_cast<int>(key.size()),
                             key.data()));
}

void get(const Json& j, std::string_view key, Time& out) {
  if (!j.is_string()) typeError(key, "string", j);
  const auto& s = j.get_ref<const std::string&>();
  if (s.empty()) return;
  auto t = parseTime(s);
  if (!t) throw JsonTypeError(format("bad time in %.*s", static_cast<int>(key.size()), key.data()));
  out = *t;
}

void get(const Json& j, std::string_view key, std::optional<Time>& out) {
  Time t{};
  if (j.is_string() && j.get_ref<const std::string&>().empty()) {
    out.reset();
    return;
  }
  get(j, key, t);
  out = t;
}
}  // namespace jsondetail

const Json* member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

std::string text(const Json& obj, std::string_view key, std::string fallback) {
  const Json* m = member(obj, key);
  return m && m->is_string() ? m->get<std::string>() : fallback;
}

std::optional<std::int64_t> integer(const Json& obj, std::string_view key) {
  const Json* m = member(obj, key);
  if (!m) return std::nullopt;
  if (m->is_number_unsigned()) {
    auto u = m->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (m->is_number_integer()) return m->get<std::int64_t>();
  if (m->is_number_float()) {
    double d = m->get<double>();
    // Integral values within range only: anything else would be undefined to convert.
    if (d >= -9.2e18 && d <= 9.2e18 && d == static_cast<double>(static_cast<std::int64_t>(d)))
      return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

std::optional<double> number(const Json& obj, std::string_view key) {
  const Json* m = member(obj, key);
  if (!m || !m->is_number()) return std::nullopt;
  return m->get<double>();
}
void readRaw(const Json& obj, std::string_view key, std::string& out) {
  if (!obj.is_object()) return;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return;
  out = dumpJson(*it);
}

namespace fieldsdetail {
void putRaw(Json& j, std::string_view key, const std::string& text, Omit omit) {
  if (omit == Omit::Always || (omit == Omit::Empty && text.empty())) return;
  Json value;
  if (!text.empty())
    if (auto parsed = parseJson(text)) value = std::move(*parsed);
  j[std::string(key)] = std::move(value);
}
}  // namespace fieldsdetail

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

namespace {
// Deepest nesting of arrays and objects in text, stopping once it passes limit. Brackets
// inside strings do not count; the text need not be valid JSON.
int nestingDepth(std::string_view text, int limit) {
  int depth = 0;
  int deepest = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
      continue;
    }
    switch (c) {
      case '"': inString = true; break;
      case '[':
      case '{':
        if (++depth > deepest) {
          deepest = depth;
          if (deepest > limit) return deepest;
        }
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default: break;
    }
  }
  return deepest;
}
}  // namespace

Result<Json> parseJson(std::string_view text) {
  // The reader and the copies of a document recurse once per level: a document nested
  // deeper than any the worker exchanges is refused before it can exhaust the stack.
  if (nestingDepth(text, kJsonMaxDepth) > kJsonMaxDepth)
    return fail(format("nesting deeper than %d levels", kJsonMaxDepth), "json");
  try {
    Json j = Json::parse(text.begin(), text.end(), nullptr, false);
    if (!j.is_discarded()) return j;
    // Parse again with exceptions to get the position and reason.
    [[maybe_unused]] auto again = Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    // parse_error, but also out_of_range for a number too large for a double.
    std::string what = e.what();
    auto p = what.find("] ");
    return fail(p == std::string::npos ? what : what.substr(p + 2), "json");
  } catch (const std::exception& e) {
    return fail(e.what(), "json");
  }
  return fail("invalid JSON", "json");
}

}  // namespace brisvane::support
