#pragma once
// The worker's whole conversation with the local ComfyUI server: input uploads, graph
// submission, progress over the server's WebSocket, history polling, downloads of the
// produced files, and withdrawal of a graph when its job is cancelled.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/cancel.hpp"
#include "support/error.hpp"
#include "support/json.hpp"

namespace brisvane::net {
class Client;
}

namespace brisvane::comfy {

using support::Json;
using support::Result;
using support::Token;

struct Node {
  std::string cls;                  // class_type
  Json inputs = Json::object();     // name -> string, number, boolean or link
};
// Node id ("1", "2", ...) to node.
using Graph = std::map<std::string, Node>;

// A link to output `index` of node `id`: ["id", index].
Json Link(const std::string& id, int index);
Json toJson(const Graph& g);

// An error of this layer: "ComfyUI : " followed by msg (code "comfy").
support::Error Error(const std::string& msg);

// One produced file as the server describes it.
struct FileRef {
  std::string filename, subfolder, type;
};

// Output key -> file bytes.
using Results = std::map<std::string, std::string>;
// progress(value, max), called on the watcher's task; 0 <= value <= max and max > 0.
using Progress = std::function<void(long long, long long)>;

// What one run may download: the files it asks for, at most `files` of them and `bytes` in
// all (each one also at most kMaxFileBytes). Past either, the run fails.
struct DownloadLimits {
  std::size_t files = 32;
  std::size_t bytes = std::size_t{256} << 20;
};
inline constexpr std::size_t kMaxFileBytes = std::size_t{64} << 20;

class Client {
 public:
  static std::unique_ptr<Client> New(const std::string& url);
  ~Client();

  const std::string URL;

  // Uploads an input image; gives the name graphs load it by ("subfolder/name" or "name").
  Result<std::string> UploadTo(const Token& tok, const std::string& subfolder, const std::string& name,
                               const std::string& data);
  // Runs a graph; outputs are node ids (their first file) or "*" + node id (every image,
  // stored under "id#0", "id#1", ...).
  Result<Results> RunOutputs(const Token& tok, const Graph& graph, const std::vector<std::string>& outputs,
                             const Progress& progress);
  // Every image of one node, in the server's order.
  Result<std::vector<std::string>> RunAll(const Token& tok, const Graph& graph, const std::string& node,
                                          const Progress& progress);

  const std::string& id() const { return id_; }
  std::string prompt() const;

  DownloadLimits limits;

 private:
  explicit Client(std::string url);
  void setPrompt(const std::string& id);
  void watch(const Token& tok, const Progress& progress, std::function<void()> ready);
  // finished: the result; not finished: nullopt. `done` turns true once the server has
  // said the graph finished (its files are being fetched).
  Result<std::optional<Results>> result(const Token& tok, const std::string& promptID,
                                        const std::vector<std::string>& outputs, bool& done);
  Result<std::string> view(const Token& tok, const FileRef& f, std::size_t limit);
  // Withdraws a graph the job no longer wants: out of the queue while it waits, interrupted
  // while it is the one running, left alone once it has finished.
  void cancel(const std::string& promptID);
  Result<> call(const Token& tok, const std::string& method, const std::string& path, const Json* body,
                Json* target);

  std::unique_ptr<net::Client> http_;
  std::string id_;
  mutable std::mutex mu_;
  std::string current_;
};

// The first file described in a node's output (depth-first); empty filename when none.
std::optional<FileRef> firstFile(const Json& output);
std::vector<FileRef> allFiles(const Json& output);

// The reading of each server answer, apart from the requests. None throws.
// POST /upload/image: the name graphs load the image by ("subfolder/name" or "name").
Result<std::string> readUploaded(const Json& answer);
// POST /prompt: the prompt id, or the refusal "graphe refusé" with the server's reasons.
Result<std::string> readPromptAnswer(const Json& answer);
// One WebSocket text message: a progress report (max > 0, value brought into 0…max), or
// nothing.
struct ProgressEvent {
  long long value = 0, max = 0;
  std::string prompt_id;  // empty when the server did not say
};
std::optional<ProgressEvent> readProgress(std::string_view message);
// GET /history/<id>: nothing while the graph has not finished; the files to fetch once
// it has, by result key (node id, or "id#0", "id#1", ... for "*" + node id); the
// graph's failure as an error.
using Fetches = std::vector<std::pair<std::string, FileRef>>;
Result<std::optional<Fetches>> readHistory(const Json& history, const std::string& promptID,
                                           const std::vector<std::string>& outputs);
// GET /queue: where a prompt stands. Entries are [number, prompt id, ...] or objects with a
// "prompt_id"; an answer that is not an object is unreadable (nullopt).
enum class QueueState { Running, Pending, Absent };
std::optional<QueueState> readQueue(const Json& answer, const std::string& promptID);

}  // namespace brisvane::comfy
