#pragma once
// Fakes of the programs and servers the worker talks to: nvidia-smi, ComfyUI and Ollama.
// All run on 127.0.0.1 with ephemeral ports; tests change their answers while they run.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/json.hpp"
#include "testsupport/http_server.hpp"
#include "testsupport/tempdir.hpp"

namespace brisvane::testsupport {

namespace comfynodes {
struct Exec;
}  // namespace comfynodes

// A fake nvidia-smi script first on PATH. Its output files can be changed at any time.
class FakeNvidiaSmi {
 public:
  FakeNvidiaSmi();
  ~FakeNvidiaSmi();
  void setGPUs(const std::string& csv);       // answer of the GPU query
  void setProcesses(const std::string& csv);  // answer of the compute-apps query
  void setExit(int code);                     // exit status of both queries
  void setSleep(int seconds);                 // delay before answering
  std::filesystem::path dir() const { return dir_; }
  // Lines of arguments the script was called with.
  std::vector<std::string> calls() const;

 private:
  void write(const std::string& name, const std::string& text) const;
  std::filesystem::path dir_;
  std::optional<ScopedEnv> path_;
};

// The model files of the 3D node packs the ComfyUI fake lists, named so that detection
// finds exactly these.
struct ObjectModels {
  std::vector<std::string> hunyuan = {"hunyuan3d-dit-v2-1.safetensors"};  // empty: none
  std::string sv3d = "sv3d_u.safetensors";                                 // empty: no SV3D checkpoint
  bool trellis2 = true, pixal3d = true, duzerize = true, duzerizeSparse = true, duzerizeDistill = true;
};

// ComfyUI: /system_stats and /object_info/<class> for detection; uploads, graphs (scripted
// answers, or validated and executed with comfy_nodes.hpp), history, files, queue and
// interrupt, and progress over its WebSocket for jobs.
class FakeComfy {
 public:
  FakeComfy();
  std::string url() const { return server.url(); }

  void setStatsStatus(int status);             // non-200 answers to /system_stats
  void setStatsBody(const std::string& body);  // raw answer
  void addNode(const std::string& cls);        // present, no loader inputs
  // A loader whose combo input lists choices, in the newer ("COMBO" + options) or older form.
  void addLoader(const std::string& cls, const std::string& input, const std::vector<std::string>& choices,
                 bool comboForm = true);
  void setRawNode(const std::string& cls, const std::string& rawAnswer);  // whole /object_info answer
  void removeNode(const std::string& cls);
  // Every class the worker probes for, loaders with no choices.
  void addAllProbedNodes();

  // What a submitted graph does: runs for runFor, reports progress steps over the
  // WebSocket meanwhile, then appears in the history with this status and outputs.
  struct Outcome {
    // Validate the graph against the known node classes (comfy_nodes.hpp) and execute it:
    // a refusal is a 400 answer, an execution error appears in the history, and the files
    // it saves are served by /view. A scripted refusal or error status is answered as
    // scripted instead.
    bool execute = false;
    bool dropOutputs = false;      // executed, but the history shows no output
    bool corruptOutputs = false;   // executed, but the saved files are not readable
    int promptStatus = 200;        // answer status of POST /prompt
    std::string promptAnswer;      // raw answer when set (refusals)
    std::string status = "success";
    support::Json messages = support::Json::array();
    support::Json outputs = support::Json::object();  // node id -> output
    // Steps reported over the WebSocket; an executed graph whose samplers make 3D or
    // multi-view latents reports each sampler's own steps instead (1 … steps, max steps).
    int progressSteps = 3;
    std::chrono::milliseconds runFor{200};
    // Time the graph waits in the queue (GET /queue's queue_pending) before it runs
    // (queue_running) for runFor. Progress is reported from its submission.
    std::chrono::milliseconds queuedFor{0};
  };
  void setOutcome(Outcome o);
  // What each submitted graph does, by its number (from 0) and body; replaces setOutcome.
  void setScript(std::function<Outcome(int, const support::Json&)> script);
  // An executing fake: every graph is validated and run (Outcome::execute).
  void executeGraphs();
  // Loaders and nodes of the texture, cut-out, sound and retexture graphs, with these choices
  // (no ControlNet list: any name is taken).
  void addGenerationNodes(const std::vector<std::string>& checkpoints, const std::vector<std::string>& clips,
                          const std::vector<std::string>& bgModels, const std::vector<std::string>& controlNets = {});
  using ObjectModels = testsupport::ObjectModels;
  // The classes of the Hunyuan3D, TRELLIS 2 / Pixal3D, SV3D and DuzerIze graphs with these
  // loader choices, announced on /object_info (background removal too, with BiRefNet, unless
  // addGenerationNodes already listed its models). A missing engine or option also leaves out
  // its own node classes.
  void addObjectNodes(const ObjectModels& m = {});
  // Frames SV3D's decode gives (21 unless set).
  void setSV3DFrames(int n);
  // Hunyuan3D makes a poorly fitting shape (a squashed box) for this seed.
  void spoilSeed(std::int64_t seed);
  // Uploaded input files by the name graphs load them with.
  std::map<std::string, std::string> inputs() const;
  // Saved output files by file name.
  std::map<std::string, std::string> files() const;
  void putFile(const std::string& filename, std::string bytes);
  // Sends a raw text message to every connected progress socket.
  void broadcast(const std::string& message);
  std::vector<support::Json> prompts() const;  // bodies of POST /prompt
  std::vector<std::string> deleted() const;     // prompt ids removed from the queue
  // POST /interrupt requests, and the prompt ids they stopped (a request naming a prompt
  // stops it only while it runs; one naming none stops every running graph). A stopped
  // graph ends at once with the status "error".
  int interrupts() const;
  std::vector<std::string> interrupted() const;
  // Bodies of POST /free (unload the models, free the memory), and its answer's status.
  std::vector<std::string> frees() const;
  void setFreeStatus(int status);
  int sockets() const;
  ~FakeComfy();

  HttpServer server;

 private:
  std::optional<std::vector<std::string>> choicesOf(const std::string& cls, const std::string& input) const;
  // The server's routes.
  HttpReply upload(const HttpRequest& r);
  HttpReply prompt(const HttpRequest& r);
  HttpReply history(const HttpRequest& r);
  HttpReply view(const HttpRequest& r);
  HttpReply deleteQueued(const HttpRequest& r);
  HttpReply queue(const HttpRequest& r);
  HttpReply interrupt(const HttpRequest& r);
  std::vector<int> run(const support::Result<support::Json>& body, Outcome& outcome, comfynodes::Exec& exec);
  void sendProgress(const std::string& pid, const std::string& client, const Outcome& outcome,
                    std::vector<int> samplerSteps);
  std::mutex execMu_;  // one graph executes at a time (saved file numbers stay unique)
  mutable std::mutex mu_;
  Outcome outcome_;
  std::map<std::string, std::string> files_;
  std::map<std::string, std::string> inputs_;
  std::function<Outcome(int, const support::Json&)> script_;
  int submitted_ = 0;
  int saved_ = 0;
  std::vector<support::Json> prompts_;
  std::map<std::string, std::pair<std::chrono::steady_clock::time_point, Outcome>> history_;
  // Graphs whose progress is still being sent: like ComfyUI, the history shows a graph only
  // after its progress, however late the sending thread runs.
  std::set<std::string> sending_;
  std::vector<std::string> deleted_;
  std::map<std::string, std::chrono::steady_clock::time_point> starts_;  // prompt id -> end of its wait
  int interrupts_ = 0;
  std::vector<std::string> interrupted_;
  std::vector<std::string> freeBodies_;
  int freeStatus_ = 200;
  std::map<std::string, std::shared_ptr<net::WebSocket>> sockets_;  // client id -> socket
  std::map<std::string, int> opening_;  // client id -> sockets accepted but not yet in sockets_
  std::condition_variable socketsCv_;
  std::vector<std::thread> senders_;
  std::condition_variable stopCv_;
  bool stopping_ = false;
  int nextPrompt_ = 1;
  std::set<std::int64_t> spoiled_;
  int sv3dFrames_ = 21;
  int statsStatus_ = 200;
  std::string statsBody_;
  std::map<std::string, std::string> objectInfo_;  // class -> answer body
};

// Ollama: /api/version, /api/tags, /api/ps, /api/show, /api/chat, and /api/generate's unloading.
class FakeOllama {
 public:
  struct Model {
    std::string name;
    std::int64_t size = 0;
    std::string parameters, quantization;
    std::vector<std::string> capabilities;
    support::Json modelInfo;  // answer's model_info; null: /api/show fails with 404
  };
  // What /api/chat answers: streamed lines (each after its delay), or an error status.
  struct Chat {
    int status = 200;
    std::string errorBody;
    std::vector<std::pair<std::string, std::chrono::milliseconds>> lines;
  };
  static std::string pieceLine(const std::string& content);
  static std::string doneLine();
  static std::string errorLine(const std::string& error);

  FakeOllama();
  // The server stops first: a request still being answered never sees the state below gone.
  ~FakeOllama() { server.stop(); }
  std::string url() const { return server.url(); }
  void setChat(Chat chat);
  std::vector<std::string> chatBodies() const;
  void setVersion(const std::string& v, int status = 200);
  void setTagsStatus(int status);
  void setModels(std::vector<Model> models);
  void setLoaded(std::set<std::string> names);
  std::set<std::string> loaded() const;
  // The models unloaded by /api/generate with keep_alive 0, in order.
  std::vector<std::string> unloaded() const;

  HttpServer server;

 private:
  mutable std::mutex mu_;
  std::string version_ = "0.12.0";
  int versionStatus_ = 200, tagsStatus_ = 200;
  std::vector<Model> models_;
  std::set<std::string> loaded_;
  std::vector<std::string> unloaded_;
  Chat chat_;
  std::vector<std::string> chatBodies_;
};

}  // namespace brisvane::testsupport
