/*
 * Finds nvidia-smi, runs it and turns its CSV answer into GPU and process records. GPUs() and
 * GPUProcesses() follow the same path: query() locates and starts the program, readCSV() splits
 * the text into rows, and records() builds one record per row that is long enough. The column
 * order in each query string must match the indexes its parser reads. UserApps() is a separate
 * step that reduces a process list to the programs worth showing.
 */
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <set>

#include "detect/detect.hpp"
#include "support/files.hpp"
#include "support/process.hpp"
#include "support/strings.hpp"

namespace brisvane::detect {

using support::fail;
using support::format;
using support::lower;

namespace {
// The casts matter: std::isspace is undefined for negative char values, which UTF-8 bytes can be.
std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// A decimal integer with an optional sign and nothing else.
std::optional<long long> readInt(std::string_view s) {
  if (s.empty()) return std::nullopt;
  size_t i = 0;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    i = 1;
  }
  // A lone sign is not a number.
  if (i == s.size()) return std::nullopt;
  long long v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    if (v > (std::numeric_limits<int>::max() / 10)) return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  // Strict parsing lets callers tell "0" from "[N/A]": the first gives 0, the second nullopt.
  return neg ? -v : v;
}

Result<std::string> query(const Token& tok, const char* what) {
  auto path = nvidiaSMI();
  if (!path) return std::unexpected(path.error());
  // The noheader and nounits options leave bare values, which readInt() needs: "1024 MiB" would be
  // refused.
  return support::runProgram(tok, *path, {what, "--format=csv,noheader,nounits"});
}
}  // namespace

// Unreadable text becomes 0, so it suits fields where unknown and zero need no distinction; the
// others use readInt() directly.
int atoi(std::string_view text) {
  auto v = readInt(trim(text));
  return v ? static_cast<int>(*v) : 0;
}

// "C:\Windows" gives "C:\Windows\System32\nvidia-smi.exe" first. "C:Windows" is refused because it
// depends on the drive's current folder. The NVSMI path is added in every case, so the result is
// never empty.
std::vector<std::string> nvidiaSMIWindowsCandidates(std::optional<std::string_view> systemRoot) {
  std::vector<std::string> out;
  if (systemRoot) {
    std::string root(*systemRoot);
    // Absolute: a drive letter and a separator (C:\Windows), or a UNC or device path (\\...).
    const bool absolute = (root.size() >= 3 && std::isalpha(static_cast<unsigned char>(root[0])) && root[1] == ':' &&
                           (root[2] == '\\' || root[2] == '/')) ||
                          root.starts_with("\\\\");
    if (absolute) {
      // Avoids a doubled separator for a root such as "C:\".
      if (root.back() != '\\' && root.back() != '/') root += '\\';
      out.push_back(root + "System32\\nvidia-smi.exe");
    }
  }
  out.emplace_back("C:\\Program Files\\NVIDIA Corporation\\NVSMI\\nvidia-smi.exe");
  return out;
}

Result<std::string> locateNvidiaSMI(std::optional<std::string> onPath, const std::vector<std::string>& candidates,
                                    const std::function<bool(const std::string&)>& isFile) {
  // The search path's answer is returned without asking isFile; the candidates are tested in
  // order.
  if (onPath) return *onPath;
  for (const auto& c : candidates)
    if (isFile(c)) return c;
  return fail("nvidia-smi introuvable");
}

Result<std::string> nvidiaSMI() {
  std::optional<std::string> onPath;
  if (auto p = support::findInPath("nvidia-smi")) onPath = support::pathText(*p);
  return locateNvidiaSMI(onPath, nvidiaSMIFolders(), [](const std::string& c) {
    // With an error code, a path that cannot be examined counts as not a file instead of throwing.
    std::error_code ec;
    return std::filesystem::is_regular_file(support::utf8Path(c), ec);
  });
}

// Reads CSV in one pass, where i is the next unread byte and line serves the error messages.
// Quoted fields may hold commas and line breaks, and rows may differ in length. For example, the
// text 0, "A, B", 12 gives the three fields 0, then A, B as one, then 12. One malformed quote
// fails the whole text rather than a single row.
Result<std::vector<std::vector<std::string>>> readCSV(std::string_view text) {
  text = trim(text);
  std::vector<std::vector<std::string>> rows;
  size_t i = 0, line = 1;
  const size_t n = text.size();
  while (i < n) {
    // Blank lines are skipped.
    if (text[i] == '\n') {
      ++i;
      ++line;
      continue;
    }
    if (text[i] == '\r' && i + 1 < n && text[i + 1] == '\n') {
      i += 2;
      ++line;
      continue;
    }
    std::vector<std::string> row;
    // One turn per field: a comma continues the row, while a line end or the end of the text
    // closes it. A trailing comma therefore adds an empty last field.
    for (;;) {
      // Leading blanks of a field are dropped.
      while (i < n && (text[i] == ' ' || text[i] == '\t')) ++i;
      std::string field;
      if (i < n && text[i] == '"') {
        ++i;
        // An unclosed quote runs to the end of the text, so the error names the line where it
        // opened.
        const size_t startLine = line;
        for (;;) {
          if (i >= n) return fail(format("parse error on line %zu: extraneous or missing \" in quoted-field", startLine));
          char c = text[i];
          if (c == '"') {
            // A doubled quote inside a quoted field stands for one quote character.
            if (i + 1 < n && text[i + 1] == '"') {
              field.push_back('"');
              i += 2;
              continue;
            }
            ++i;
            break;
          }
          if (c == '\n') ++line;
          // Drops the CR so that the next turn stores the LF alone: a CRLF inside quotes is kept
          // as LF.
          if (c == '\r' && i + 1 < n && text[i + 1] == '\n') {
            ++i;
            continue;
          }
          field.push_back(c);
          ++i;
        }
        if (i < n && text[i] != ',' && text[i] != '\n' && !(text[i] == '\r' && i + 1 < n && text[i + 1] == '\n'))
          return fail(format("parse error on line %zu: extraneous or missing \" in quoted-field", line));
      } else {
        while (i < n && text[i] != ',' && text[i] != '\n' && !(text[i] == '\r' && i + 1 < n && text[i + 1] == '\n')) {
          if (text[i] == '"') return fail(format("parse error on line %zu: bare \" in non-quoted-field", line));
          field.push_back(text[i]);
          ++i;
        }
      }
      // Trims quoted fields as well, so blanks just inside the quotes are lost.
      row.emplace_back(trim(field));
      if (i < n && text[i] == ',') {
        ++i;
        continue;
      }
      break;
    }
    rows.push_back(std::move(row));
    if (i < n) {
      // The field loop stops at LF or CRLF here, so a CR means two bytes to skip.
      i += text[i] == '\r' ? 2 : 1;
      ++line;
    }
  }
  return rows;
}

namespace {

// The records of the rows that have at least `fields` fields.
template <class Record, class Make>
Result<std::vector<Record>> records(std::string_view text, std::size_t fields, Make make) {
  // A parse error is passed on whole, whereas rows that are too short are silently left out.
  auto rows = readCSV(text);
  if (!rows) return std::unexpected(rows.error());
  std::vector<Record> out;
  for (const auto& r : *rows)
    if (r.size() >= fields) out.push_back(make(r));
  return out;
}

}  // namespace

Result<std::vector<GPU>> parseGPUs(std::string_view text) {
  return records<GPU>(text, 6, [](const std::vector<std::string>& r) {
    GPU g;
    g.index = atoi(r[0]);
    g.name = r[1];
    g.memory_total_mb = atoi(r[2]);
    // Kept as an optional so that used_known can separate a real 0 from an unreadable value, which
    // is also stored as 0.
    auto used = readInt(trim(r[3]));
    g.memory_used_mb = used ? static_cast<int>(*used) : 0;
    g.used_known = used.has_value();
    g.utilization_pct = atoi(r[4]);
    g.driver = r[5];
    // The temperature is the last field; older answers and "[N/A]" leave it unknown.
    if (r.size() > 6)
      if (auto t = readInt(trim(r[6])); t && *t > -100 && *t < 200) g.temperature_c = static_cast<int>(*t);
    return g;
  });
}

Result<std::vector<GPUProcess>> parseGPUProcesses(std::string_view text) {
  return records<GPUProcess>(text, 3, [](const std::vector<std::string>& r) {
    GPUProcess p;
    p.pid = atoi(r[0]);
    p.name = r[1];
    auto used = readInt(trim(r[2]));
    // -1 marks unknown memory use, since 0 could be a real reading.
    p.used_memory_mb = used ? static_cast<int>(*used) : -1;
    return p;
  });
}

Result<std::vector<GPU>> GPUs(const Token& tok) {
  auto out = query(tok, "--query-gpu=index,name,memory.total,memory.used,utilization.gpu,driver_version,temperature.gpu");
  if (!out) return std::unexpected(out.error());
  return parseGPUs(*out);
}

Result<std::vector<GPUProcess>> GPUProcesses(const Token& tok) {
  auto out = query(tok, "--query-compute-apps=pid,process_name,used_memory");
  if (!out) return std::unexpected(out.error());
  return parseGPUProcesses(*out);
}

// Drops processes whose full path contains a system fragment, shortens the rest to their file name
// and keeps the first of each name. "C:\Apps\Tool.exe" and "D:\tool.exe" give one entry,
// "Tool.exe", with the first one's pid and memory; the amounts are not added up.
std::vector<GPUProcess> UserApps(const std::vector<GPUProcess>& procs) {
  // Written in lower case because they are searched for in the lowered path.
  static constexpr std::string_view kSystem[] = {"\\windows\\", "\\windowsapps\\", "\\systemapps\\", "edgewebview",
                                                 "\\common files\\"};
  std::vector<GPUProcess> out;
  std::set<std::string> seen;
  for (const auto& p : procs) {
    // The test uses the whole path, before the folder part is cut off below.
    std::string low = lower(p.name);
    bool system = false;
    for (auto s : kSystem)
      if (low.find(s) != std::string::npos) system = true;
    if (system) continue;
    auto cut = p.name.find_last_of("\\/");
    std::string display = cut == std::string::npos ? p.name : p.name.substr(cut + 1);
    if (!seen.insert(lower(display)).second) continue;
    out.push_back(GPUProcess{p.pid, display, p.used_memory_mb});
  }
  return out;
}

}  // namespace brisvane::detect
