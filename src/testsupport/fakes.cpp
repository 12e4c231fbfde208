/*
 * Imitates nvidia-smi, ComfyUI and Ollama for tests, with a script put first on PATH and two HTTP
 * servers whose routes answer from fields the tests change. A graph posted to the ComfyUI fake
 * goes from prompt() through run(), which may execute it, into history_ with the times of its
 * start and end. The history, queue, delete and interrupt routes find its state by comparing those
 * times with the clock, while sendProgress() reports steps from a thread. Handlers and test
 * threads share each server's fields under its mu_, which is not recursive: call a method that
 * locks it only while it is free.
 */
#include "testsupport/fakes.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "detect/detect.hpp"
#include "net/websocket.hpp"
#include "support/files.hpp"
#include "testsupport/comfy_nodes.hpp"
#include "testsupport/locked.hpp"
#include "testsupport/site.hpp"
#include "testsupport/system.hpp"

namespace brisvane::testsupport {

using support::Json;

// --- nvidia-smi ---

FakeNvidiaSmi::FakeNvidiaSmi() {
  // The script must be in place before PATH names its folder. The old PATH stays behind it, so
  // other programs are still found; without one, the usual system folders are used.
  dir_ = makeTempFolder("brisvane-smi-");
  installFakeNvidiaSmi(dir_);
  auto old = support::getEnv("PATH");
  path_.emplace("PATH", support::pathText(dir_) + pathListSeparator() + (old ? *old : "/usr/bin:/bin"));
}

// PATH is restored before the folder goes, so it never names a deleted folder. Removal errors land
// in ec, since a destructor must not throw.
FakeNvidiaSmi::~FakeNvidiaSmi() {
  path_.reset();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

// Writes under a temporary name and then moves the file into place, so a script running at that
// moment does not read a half-written answer. A failed move throws, which stops the test instead
// of letting it run on the old answer.
void FakeNvidiaSmi::write(const std::string& name, const std::string& text) const {
  auto tmp = dir_ / (name + ".tmp");
  { std::ofstream(tmp) << text; }
  if (auto r = support::moveFile(tmp, dir_ / name); !r) throw std::runtime_error("fake nvidia-smi: " + r.error().msg);
}

void FakeNvidiaSmi::setGPUs(const std::string& csv) { write("gpus.csv", csv); }
void FakeNvidiaSmi::setProcesses(const std::string& csv) { write("procs.csv", csv); }
void FakeNvidiaSmi::setExit(int code) { write("exit", std::to_string(code)); }
void FakeNvidiaSmi::setSleep(int seconds) { write("sleep", std::to_string(seconds)); }

// Before the first call there is no file to read, and the list comes back empty.
std::vector<std::string> FakeNvidiaSmi::calls() const {
  std::ifstream f(dir_ / "calls");
  std::vector<std::string> out;
  for (std::string line; std::getline(f, line);) out.push_back(line);
  return out;
}

// --- ComfyUI ---

FakeComfy::FakeComfy() {
  // The default answer describes a healthy server with one CUDA device; setStatsBody() replaces
  // the whole text.
  statsBody_ = R"({"system":{"os":"posix","comfyui_version":"0.3.60","python_version":"3.12"},)"
               R"("devices":[{"name":"cuda:0 NVIDIA GeForce RTX 4070 : cudaMallocAsync","type":"cuda"}]})";
  server.route("GET", "/system_stats", [this](const HttpRequest&) {
    std::lock_guard lk(mu_);
    // The stored body goes out only with status 200; with another status a fixed error object
    // takes its place.
    return HttpReply::json(statsStatus_ == 200 ? statsBody_ : "{\"error\":\"down\"}", statsStatus_);
  });
  // The part of the path after the prefix is the class: /object_info/KSampler looks up "KSampler".
  // The stored text is sent as it is, so a test can also serve malformed JSON through
  // setRawNode().
  server.route("GET", "/object_info/*", [this](const HttpRequest& r) {
    std::string cls = r.path.substr(std::string("/object_info/").size());
    std::lock_guard lk(mu_);
    auto it = objectInfo_.find(cls);
    // ComfyUI answers an unknown class with an empty object.
    return HttpReply::json(it == objectInfo_.end() ? "{}" : it->second);
  });
  server.route("POST", "/upload/image", [this](const HttpRequest& r) { return upload(r); });
  server.route("POST", "/prompt", [this](const HttpRequest& r) { return prompt(r); });
  server.route("GET", "/history/*", [this](const HttpRequest& r) { return history(r); });
  server.route("GET", "/view", [this](const HttpRequest& r) { return view(r); });
  server.route("POST", "/queue", [this](const HttpRequest& r) { return deleteQueued(r); });
  server.route("GET", "/queue", [this](const HttpRequest& r) { return queue(r); });
  server.route("POST", "/interrupt", [this](const HttpRequest& r) { return interrupt(r); });
  // ComfyUI answers /free with an empty body.
  server.route("POST", "/free", [this](const HttpRequest& r) {
    std::lock_guard lk(mu_);
    freeBodies_.push_back(r.body);
    HttpReply rep;
    rep.status = freeStatus_;
    rep.contentType = "text/plain";
    return rep;
  });
  // Takes everything after "clientId=" (9 characters), so "/ws?clientId=abc" gives "abc". A target
  // without it gives the empty id, which such sockets then share.
  auto clientOf = [](const std::string& target) {
    auto p = target.find("clientId=");
    return p == std::string::npos ? std::string() : target.substr(p + 9);
  };
  server.onWebSocket(
      [this, clientOf](std::shared_ptr<net::WebSocket> ws, const std::string& target) {
        const std::string client = clientOf(target);
        {
          // The socket enters sockets_ and leaves opening_ under one lock, so prompt() cannot find
          // the client in neither map. The count is kept per client because one id may have
          // several sockets opening at once.
          std::lock_guard lk(mu_);
          sockets_[client] = ws;
          if (--opening_[client] <= 0) opening_.erase(client);
        }
        // Wakes a prompt() that waits for this client's socket.
        socketsCv_.notify_all();
        // Messages from the client are dropped; the loop only keeps the connection alive until a
        // read fails or the socket is closed.
        while (ws->Read()) {
        }
        std::lock_guard lk(mu_);
        // A client that connected again under the same id has replaced this entry, and the end of
        // the older socket must not remove the newer one.
        if (sockets_[client] == ws) sockets_.erase(client);
      },
      [this, clientOf](const std::string& target) {
        // Counted before the client sees its socket open: a graph it sends next finds it.
        std::lock_guard lk(mu_);
        ++opening_[clientOf(target)];
      });
}


// POST /upload/image: keeps the picture under its subfolder and name.
HttpReply FakeComfy::upload(const HttpRequest& r) {
  // Parts may come in any order. Only an "image" part with a filename counts, and of several the
  // last one wins.
  auto parts = parseMultipart(r.header("content-type"), r.body);
  std::string name, sub, data;
  for (const auto& p : parts) {
    if (p.name == "image" && p.filename) {
      name = *p.filename;
      data = p.data;
    }
    if (p.name == "subfolder") sub = p.data;
  }
  if (name.empty()) return HttpReply::json("no image", 400);
  {
    std::lock_guard lk(mu_);
    // The key is the name a graph loads the picture by: subfolder "job" and name "a.png" give
    // "job/a.png". A second upload under the same key replaces the first.
    inputs_[sub.empty() ? name : sub + "/" + name] = data;
  }
  return HttpReply::json(support::dumpJson(Json{{"name", name}, {"subfolder", sub}, {"type", "input"}}));
}

// POST /prompt: the graph does what its outcome says.
HttpReply FakeComfy::prompt(const HttpRequest& r) {
  auto body = support::parseJson(r.body);
  Outcome outcome;
  comfynodes::Exec exec;
  {
    std::lock_guard lk(mu_);
    // A body that is not JSON is left out of prompts_ but still takes a number, so a script's
    // number need not be an index into prompts().
    if (body) prompts_.push_back(*body);
    int n = submitted_++;
    // The script is called with mu_ held, so it must not call methods of this fake that lock it,
    // such as prompts() or putFile(); that would deadlock.
    outcome = script_ ? script_(n, body ? *body : Json()) : outcome_;
    if (outcome.execute) {
      // Execution works on copies, so uploads and setters called meanwhile affect later graphs
      // only.
      exec.inputs = inputs_;
      exec.spoiled = spoiled_;
      exec.sv3dFrames = sv3dFrames_;
    }
  }
  // The steps of the samplers a graph ran, each counted from 1 (empty: progressSteps).
  std::vector<int> samplerSteps = run(body, outcome, exec);
  std::unique_lock lk(mu_);
  // A refusal, scripted or found by run(), gets no prompt id and never reaches history_. The
  // script's numbers do count it: if graph 0 is refused, graph 1 becomes "prompt-1".
  if (outcome.promptStatus != 200 || !outcome.promptAnswer.empty())
    return HttpReply::json(outcome.promptAnswer, outcome.promptStatus);
  std::string pid = "prompt-" + std::to_string(nextPrompt_++);
  const auto now = std::chrono::steady_clock::now();
  // With queuedFor 100 ms and runFor 200 ms the graph is pending until 100 ms, running until 300
  // ms and finished after that. No timer moves it along; the routes compare these times with the
  // clock.
  starts_[pid] = now + outcome.queuedFor;
  history_[pid] = {now + outcome.queuedFor + outcome.runFor, outcome};
  std::string client = body && body->is_object() ? body->value("client_id", "") : "";
  // A socket accepted a moment ago may still be on its way into sockets_.
  socketsCv_.wait_for(lk, std::chrono::seconds(5), [&] { return !opening_.count(client); });
  sendProgress(pid, client, outcome, std::move(samplerSteps));
  return HttpReply::json(support::dumpJson(Json{{"prompt_id", pid}, {"number", 1}, {"node_errors", Json::object()}}));
}

// GET /history/<id>: a graph appears once it has run and its progress is sent.
HttpReply FakeComfy::history(const HttpRequest& r) {
  std::string pid = r.path.substr(std::string("/history/").size());
  std::lock_guard lk(mu_);
  auto it = history_.find(pid);
  // An unknown, withdrawn or unfinished graph gives an empty object, so a client that polls sees
  // no difference between them. A graph whose last progress message is still on its way also
  // counts as unfinished.
  if (it == history_.end() || std::chrono::steady_clock::now() < it->second.first || sending_.count(pid))
    return HttpReply::json("{}");
  const Outcome& o = it->second.second;
  Json entry = Json::object();
  entry["prompt"] = Json::array();
  entry["outputs"] = o.outputs;
  entry["status"] = Json{{"status_str", o.status}, {"completed", o.status == "success"}, {"messages", o.messages}};
  return HttpReply::json(support::dumpJson(Json{{pid, entry}}));
}

// GET /view: a saved file.
HttpReply FakeComfy::view(const HttpRequest& r) {
  std::string name;
  auto q = r.query;
  auto p = q.find("filename=");
  // Cuts the value out of the query: in "filename=a.png&type=output" the '&' is at 14, and 14 - 0
  // - 9 gives the 5 characters of "a.png". With no '&' the length becomes huge and substr stops at
  // the end of the query.
  if (p != std::string::npos) name = q.substr(p + 9, q.find('&', p) - p - 9);
  std::lock_guard lk(mu_);
  // Files are found by name alone; the subfolder and type in the query play no part.
  auto it = files_.find(name);
  if (it == files_.end()) return HttpReply::json("not found", 404);
  HttpReply rep;
  rep.body = it->second;
  rep.contentType = "application/octet-stream";
  return rep;
}

// POST /queue with "delete": graphs withdrawn from the queue.
HttpReply FakeComfy::deleteQueued(const HttpRequest& r) {
  auto body = support::parseJson(r.body);
  std::lock_guard lk(mu_);
  if (body && body->is_object() && (*body)["delete"].is_array())
    for (const auto& id : (*body)["delete"])
      if (id.is_string()) {
        // Like ComfyUI, only a graph still waiting leaves the queue.
        const std::string pid = id.get<std::string>();
        auto h = history_.find(pid);
        // Ids that are unknown, running or finished are passed over without an error, and the
        // answer is the same for them. Only graphs really withdrawn show up in deleted().
        if (h == history_.end() || std::chrono::steady_clock::now() >= starts_[pid]) continue;
        deleted_.push_back(pid);
        history_.erase(h);
      }
  return HttpReply::json("{}");
}

// GET /queue: the graphs running and waiting.
HttpReply FakeComfy::queue(const HttpRequest&) {
  std::lock_guard lk(mu_);
  const auto now = std::chrono::steady_clock::now();
  Json running = Json::array(), pending = Json::array();
  int number = 0;
  // A finished graph stays in history_ but is skipped here. The numbers run through both lists in
  // the order of the ids as text, so "prompt-10" comes before "prompt-2"; they do not show the
  // order of submission.
  for (const auto& [pid, h] : history_) {
    if (now >= h.first) continue;
    // Like ComfyUI: [number, prompt id, prompt, extra data, outputs to execute].
    Json item = Json::array({number++, pid, Json::object(), Json::object(), Json::array()});
    (now < starts_[pid] ? pending : running).push_back(std::move(item));
  }
  return HttpReply::json(support::dumpJson(Json{{"queue_running", running}, {"queue_pending", pending}}));
}

// POST /interrupt: stops the running graph named, or every one.
HttpReply FakeComfy::interrupt(const HttpRequest& r) {
  auto body = support::parseJson(r.body);
  std::string only;
  // A missing or non-string prompt_id leaves the name empty, which means every running graph.
  if (body && body->is_object() && body->contains("prompt_id") && (*body)["prompt_id"].is_string())
    only = (*body)["prompt_id"].get<std::string>();
  std::lock_guard lk(mu_);
  // Counts requests, even those that find nothing to stop; interrupted_ holds the graphs that were
  // stopped.
  ++interrupts_;
  const auto now = std::chrono::steady_clock::now();
  for (auto& [pid, h] : history_) {
    if (now >= h.first || now < starts_[pid] || (!only.empty() && pid != only)) continue;
    interrupted_.push_back(pid);
    // Moving the end to now takes the graph out of the running list and also keeps a second
    // interrupt from stopping it again.
    h.first = now;
    h.second.status = "error";
    h.second.outputs = Json::object();
    h.second.messages = Json::array({Json::array({"execution_interrupted", Json::object()})});
  }
  return HttpReply::json("{}");
}

// Executes the graph when its outcome says so (a scripted failure, refusal or error status, is
// answered as scripted); the outcome then tells what the run gave. Gives the steps of the
// samplers the graph ran.
std::vector<int> FakeComfy::run(const support::Result<Json>& body, Outcome& outcome, comfynodes::Exec& exec) {
  std::vector<int> samplerSteps;
  if (outcome.execute && outcome.promptStatus == 200 && outcome.promptAnswer.empty() &&
      outcome.status == "success") {
    const Json graph = body && body->is_object() && body->contains("prompt") ? (*body)["prompt"] : Json();
    // Taken before mu_, and held for the whole execution; code that needs both must keep this
    // order. mu_ itself stays free meanwhile, because the callback into choicesOf() locks it and
    // other routes must go on answering.
    std::lock_guard one(execMu_);
    int counter = 0;
    {
      std::lock_guard lk(mu_);
      counter = saved_;
    }
    // Execution numbers its saved files through this local counter, which starts at saved_.
    // Because execMu_ is still held when the result is stored back, the next graph continues from
    // there and no file name is given twice.
    exec.counter = &counter;
    auto ran = comfynodes::execute(graph, exec, [this](const std::string& cls, const std::string& input) {
      return choicesOf(cls, input);
    });
    samplerSteps = exec.samplerSteps;
    std::lock_guard lk(mu_);
    saved_ = std::max(saved_, counter);
    // A refusal means the graph did not pass validation, so it becomes the HTTP answer. An error
    // during the run still gives the client a prompt id and shows up later in the history.
    if (ran.refusal) {
      outcome.promptStatus = 400;
      outcome.promptAnswer = *ran.refusal;
    } else if (ran.error) {
      outcome.status = "error";
      outcome.outputs = Json::object();
      outcome.messages = Json::array(
          {Json::array({"execution_start", Json::object()}),
           Json::array({"execution_error", Json{{"node_type", ran.error->first},
                                                {"exception_message", ran.error->second},
                                                {"exception_type", "RuntimeError"}}})});
    } else {
      outcome.status = "success";
      // Dropping the outputs hides them from the history only; the files are stored all the same
      // and /view serves them.
      outcome.outputs = outcome.dropOutputs ? Json::object() : ran.outputs;
      for (auto& f : ran.files)
        files_[f.filename] = outcome.corruptOutputs ? std::string("not a picture") : std::move(f.bytes);
    }
  }
  return samplerSteps;
}

// Reports the graph's progress to its client's socket, if it has one, from a thread of its
// own. Called under mu_.
void FakeComfy::sendProgress(const std::string& pid, const std::string& client, const Outcome& outcome,
                             std::vector<int> samplerSteps) {
  auto it = sockets_.find(client);
  // Without a socket the graph is not put into sending_, so its history depends on the clock
  // alone.
  if (it == sockets_.end()) return;
  auto ws = it->second;
  std::vector<std::pair<int, int>> steps;  // (value, max)
  // A graph without sampler steps of its own reports progressSteps instead.
  if (samplerSteps.empty()) samplerSteps.push_back(outcome.progressSteps);
  for (int n : samplerSteps)
    for (int i = 1; i <= n; ++i) steps.emplace_back(i, n);
  // Spreads the messages over the run with one gap left at the end. For runFor 200 ms and 3 steps
  // the gap is 200 / 4 = 50 ms, with messages at about 50, 100 and 150 ms. Samplers of 2 and 3
  // steps give five messages, 1/2, 2/2, 1/3, 2/3 and 3/3, about 33 ms apart.
  auto wait = outcome.runFor / static_cast<int>(steps.size() + 1);
  // Entered before the thread starts and while mu_ is held, so history() cannot show the graph
  // before its first message.
  sending_.insert(pid);
  senders_.emplace_back([this, ws, steps, wait, pid] {
    for (auto [value, max] : steps) {
      {
        std::unique_lock lk(mu_);
        // Sleeps for the gap, but wakes at once when the destructor sets stopping_, so a long
        // runFor does not hold up the end of a test.
        if (stopCv_.wait_for(lk, wait, [&] { return stopping_; })) break;
      }
      Json m = Json{{"type", "progress"}, {"data", Json{{"value", value}, {"max", max}, {"prompt_id", pid}}}};
      // The write happens without mu_, so a slow client does not block the routes. A failed write
      // ends the reporting, and the id is still taken out of sending_ below, or the graph would
      // never appear in the history.
      if (!ws->Write(support::dumpJson(m), std::chrono::seconds(5))) break;
    }
    std::lock_guard lk(mu_);
    sending_.erase(pid);
  });
}

// The order matters. Setting stopping_ wakes the sender threads, closing the sockets ends the
// handlers' read loops, and the server stops before the join because a request still being
// answered could add another sender. The threads use this object's fields, so they must have ended
// before those are destroyed.
FakeComfy::~FakeComfy() {
  std::vector<std::shared_ptr<net::WebSocket>> socks;
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    // The sockets are copied and closed outside the lock, since each handler takes mu_ to remove
    // its entry once its read ends.
    for (auto& [id, ws] : sockets_) socks.push_back(ws);
  }
  stopCv_.notify_all();
  for (auto& ws : socks) ws->Close();
  server.stop();
  for (auto& t : senders_) t.join();
}

void FakeComfy::setOutcome(Outcome o) {
  std::lock_guard lk(mu_);
  outcome_ = std::move(o);
}

void FakeComfy::setScript(std::function<Outcome(int, const Json&)> script) {
  std::lock_guard lk(mu_);
  script_ = std::move(script);
}

// The script is cleared first because prompt() prefers it to outcome_, which would otherwise have
// no effect.
void FakeComfy::executeGraphs() {
  Outcome o;
  o.execute = true;
  setScript({});
  setOutcome(o);
}

// First lists every class outside the 3D packs as a plain node, then replaces the loaders by
// entries with choices. The order matters, as addNode() would overwrite a loader's list.
void FakeComfy::addGenerationNodes(const std::vector<std::string>& checkpoints, const std::vector<std::string>& clips,
                                   const std::vector<std::string>& bgModels,
                                   const std::vector<std::string>& controlNets) {
  for (const auto& [cls, nc] : comfynodes::classes())
    if (!comfynodes::objectClasses().count(cls)) addNode(cls);
  addLoader("CheckpointLoaderSimple", "ckpt_name", checkpoints);
  addLoader("CLIPLoader", "clip_name", clips);
  addLoader("LoadBackgroundRemovalModel", "bg_removal_name", bgModels);
  // Without a list the plain entry from above stays. It declares no such input, so choicesOf()
  // gives nothing to check a ControlNet name against.
  if (!controlNets.empty()) addLoader("ControlNetLoader", "control_net_name", controlNets);
}

// Can be called again with other models: what the new set lacks is removed and the loader lists
// are rebuilt. The lock is taken only for short lookups because addNode(), addLoader() and
// removeNode() each take it themselves.
void FakeComfy::addObjectNodes(const ObjectModels& m) {
  const bool engines = m.trellis2 || m.pixal3d;
  // Classes of one engine or option only; everything else is shared.
  const std::map<std::string, bool> only{
      {"Trellis2Conditioning", m.trellis2},     {"Pixal3DConditioning", m.pixal3d},
      {"MoGeInference", m.pixal3d},             {"MoGeGeometryToFOV", m.pixal3d},
      {"DuzerIzeConditioning", m.duzerize},     {"BlockSparseAttention", m.duzerize && m.duzerizeSparse},
  };
  const std::set<std::string> loaders{"ImageOnlyCheckpointLoader", "UNETLoader",         "VAELoader",
                                      "CLIPVisionLoader",          "LoadMoGeModel",      "LoraLoaderModelOnly",
                                      "ConditioningLoader",        "LoadBackgroundRemovalModel"};
  std::set<std::string> wanted(comfynodes::objectClasses().begin(), comfynodes::objectClasses().end());
  for (const char* shared : {"KSampler", "VAEDecode", "SaveImage", "LoadImage", "MaskToImage", "RemoveBackground"})
    wanted.insert(shared);
  for (const auto& cls : wanted) {
    // Loaders need a list of choices and are handled one by one below.
    if (loaders.count(cls)) continue;
    if (auto it = only.find(cls); it != only.end() && !it->second) {
      removeNode(cls);
      continue;
    }
    bool known = false;
    {
      std::lock_guard lk(mu_);
      known = objectInfo_.count(cls) > 0;
    }
    // An entry already there is kept, so a node a test has set up by hand is not overwritten.
    if (!known) addNode(cls);
  }

  // SV3D's checkpoint shares a loader with the Hunyuan3D ones. With neither, the loader is still
  // announced, with an empty list.
  std::vector<std::string> ckpts = m.hunyuan;
  if (!m.sv3d.empty()) ckpts.push_back(m.sv3d);
  addLoader("ImageOnlyCheckpointLoader", "ckpt_name", ckpts);
  std::vector<std::string> unets, vaes, loras;
  if (m.trellis2) unets.push_back("trellis_2_image_to_3d.safetensors");
  if (m.pixal3d) unets.push_back("pixal3d_image_to_3d.safetensors");
  // TRELLIS 2 and Pixal3D share these VAEs and the vision model, so either one is enough to list
  // them.
  if (engines) {
    vaes.push_back("trellis_2_shape_vae.safetensors");
    vaes.push_back("trellis_2_texture_vae.safetensors");
    addLoader("CLIPVisionLoader", "clip_name", {"dino_v3_naf_vitl16.safetensors"});
  } else {
    removeNode("CLIPVisionLoader");
  }
  if (m.pixal3d) addLoader("LoadMoGeModel", "model_name", {"moge_2_vitl_normal.pt"});
  else removeNode("LoadMoGeModel");
  if (m.duzerize) {
    unets.push_back("flux-2-klein-9b.safetensors");
    vaes.push_back("duzerize_vae.safetensors");
    loras.push_back("duzerize_albedo_klein9b.safetensors");
    loras.push_back("duzerize_metallic_roughness_klein9b.safetensors");
    if (m.duzerizeDistill) loras.push_back("flux-2-klein-9b-distill_lora.safetensors");
    addLoader("ConditioningLoader", "conditioning_name", {"flux-2-klein-9b_empty.safetensors"});
  } else {
    removeNode("ConditioningLoader");
  }
  addLoader("UNETLoader", "unet_name", unets);
  addLoader("VAELoader", "vae_name", vaes);
  addLoader("LoraLoaderModelOnly", "lora_name", loras);
  bool bg = false;
  {
    std::lock_guard lk(mu_);
    bg = objectInfo_.count("LoadBackgroundRemovalModel") > 0;
  }
  // Keeps the models addGenerationNodes() may have listed; a later call of that method replaces
  // this default.
  if (!bg) addLoader("LoadBackgroundRemovalModel", "bg_removal_name", {"BiRefNet-general.safetensors"});
}

void FakeComfy::setSV3DFrames(int n) {
  std::lock_guard lk(mu_);
  sv3dFrames_ = n;
}

// Seeds add up over calls, and each graph gets the set as it was at its submission.
void FakeComfy::spoilSeed(std::int64_t seed) {
  std::lock_guard lk(mu_);
  spoiled_.insert(seed);
}

std::map<std::string, std::string> FakeComfy::inputs() const { return copyUnder(mu_, inputs_); }

std::map<std::string, std::string> FakeComfy::files() const { return copyUnder(mu_, files_); }

// Reads the choices back from the same text /object_info serves, so validation and detection see
// the same lists. Nothing is returned when the class, the input or a list is missing or the text
// does not parse; an empty list means that the loader is there but has no models.
std::optional<std::vector<std::string>> FakeComfy::choicesOf(const std::string& cls, const std::string& input) const {
  std::string raw;
  {
    std::lock_guard lk(mu_);
    auto it = objectInfo_.find(cls);
    if (it == objectInfo_.end()) return std::nullopt;
    // Copied so that the parsing happens outside the lock.
    raw = it->second;
  }
  auto j = support::parseJson(raw);
  if (!j || !j->is_object() || !j->contains(cls)) return std::nullopt;
  const Json& node = (*j)[cls];
  if (!node.is_object() || !node.contains("input") || !node["input"].is_object() ||
      !node["input"].contains("required") || !node["input"]["required"].is_object() ||
      !node["input"]["required"].contains(input))
    return std::nullopt;
  const Json& decl = node["input"]["required"][input];
  if (!decl.is_array() || decl.empty()) return std::nullopt;
  const Json* list = nullptr;
  // The older form has the list first, as in [["a", "b"], {}]; the newer one names the type first,
  // as in ["COMBO", {"options": ["a", "b"]}]. Other types, such as "INT", have no list.
  if (decl[0].is_array()) list = &decl[0];
  else if (decl[0] == "COMBO" && decl.size() > 1 && decl[1].is_object() && decl[1].contains("options"))
    list = &decl[1]["options"];
  if (!list || !list->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& c : *list)
    if (c.is_string()) out.push_back(c.get<std::string>());
  return out;
}

void FakeComfy::putFile(const std::string& filename, std::string bytes) {
  std::lock_guard lk(mu_);
  files_[filename] = std::move(bytes);
}

// Sockets are copied first, so a client that is slow to read does not keep mu_ locked for up to 5
// s. A failed write is ignored and the other sockets still get the message.
void FakeComfy::broadcast(const std::string& message) {
  std::vector<std::shared_ptr<net::WebSocket>> socks;
  {
    std::lock_guard lk(mu_);
    for (auto& [id, ws] : sockets_) socks.push_back(ws);
  }
  for (auto& ws : socks) (void)ws->Write(message, std::chrono::seconds(5));
}

std::vector<Json> FakeComfy::prompts() const { return copyUnder(mu_, prompts_); }

std::vector<std::string> FakeComfy::deleted() const { return copyUnder(mu_, deleted_); }

std::vector<std::string> FakeComfy::interrupted() const { return copyUnder(mu_, interrupted_); }

int FakeComfy::interrupts() const { return copyUnder(mu_, interrupts_); }

std::vector<std::string> FakeComfy::frees() const { return copyUnder(mu_, freeBodies_); }

void FakeComfy::setFreeStatus(int status) {
  std::lock_guard lk(mu_);
  freeStatus_ = status;
}

// Counts client ids, so two sockets with the same id count once, and one still opening is not
// counted.
int FakeComfy::sockets() const {
  std::lock_guard lk(mu_);
  return static_cast<int>(sockets_.size());
}

void FakeComfy::setStatsStatus(int status) {
  std::lock_guard lk(mu_);
  statsStatus_ = status;
}

void FakeComfy::setStatsBody(const std::string& body) {
  std::lock_guard lk(mu_);
  statsBody_ = body;
}

namespace {
// Builds an /object_info answer, with the class name as the outer key: {"KSampler": {"input":
// {"required": ..., "optional": {}}, ...}}. choicesOf() relies on this nesting.
Json describe(const std::string& cls, const Json& required) {
  Json node = Json::object();
  node["input"] = Json::object();
  node["input"]["required"] = required;
  node["input"]["optional"] = Json::object();
  node["output"] = Json::array();
  node["name"] = cls;
  Json root = Json::object();
  root[cls] = node;
  return root;
}
}  // namespace

void FakeComfy::addNode(const std::string& cls) {
  Json req = Json::object();
  // The one input is a number, so the node offers no choices and is not taken for a loader.
  req["seed"] = Json::parse(R"(["INT", {"default": 0}])");
  std::lock_guard lk(mu_);
  objectInfo_[cls] = support::dumpJson(describe(cls, req));
}

void FakeComfy::addLoader(const std::string& cls, const std::string& input, const std::vector<std::string>& choices,
                          bool comboForm) {
  Json req = Json::object();
  if (comboForm) {
    Json opts = Json::object();
    opts["options"] = choices;
    req[input] = Json::array({"COMBO", opts});
  } else {
    // The empty object holds the place of the options that follow the list in the older form.
    req[input] = Json::array({Json(choices), Json::object()});
  }
  std::lock_guard lk(mu_);
  objectInfo_[cls] = support::dumpJson(describe(cls, req));
}

void FakeComfy::setRawNode(const std::string& cls, const std::string& raw) {
  std::lock_guard lk(mu_);
  objectInfo_[cls] = raw;
}

void FakeComfy::removeNode(const std::string& cls) {
  std::lock_guard lk(mu_);
  objectInfo_.erase(cls);
}

void FakeComfy::addAllProbedNodes() {
  // A row without an input needs only the class; "*" accepts any input name, so "model" serves.
  // Each row replaces the whole entry of its class, and of several rows for one class the last
  // stays.
  for (const auto& e : detect::kProbeTable) {
    std::string cls(e.node);
    if (e.input.empty()) addNode(cls);
    else addLoader(cls, e.input == "*" ? "model" : std::string(e.input), {});
  }
}

// --- Ollama ---

FakeOllama::FakeOllama() {
  server.route("GET", "/api/version", [this](const HttpRequest&) {
    std::lock_guard lk(mu_);
    Json j = Json::object();
    j["version"] = version_;
    // The version is sent with an error status too, so a test can tell whether the client checks
    // the status.
    return HttpReply::json(support::dumpJson(j), versionStatus_);
  });
  server.route("GET", "/api/tags", [this](const HttpRequest&) {
    std::lock_guard lk(mu_);
    if (tagsStatus_ != 200) return HttpReply::json("{\"error\":\"tags\"}", tagsStatus_);
    Json models = Json::array();
    for (const auto& m : models_) {
      Json e = Json::object();
      e["name"] = m.name;
      e["model"] = m.name;
      e["size"] = m.size;
      e["digest"] = "sha256:0";
      e["details"] = Json::object();
      e["details"]["parameter_size"] = m.parameters;
      e["details"]["quantization_level"] = m.quantization;
      // Left out when empty instead of sent as an empty list, so a test can give an answer without
      // the field.
      if (!m.capabilities.empty()) e["capabilities"] = m.capabilities;
      models.push_back(e);
    }
    Json j = Json::object();
    j["models"] = models;
    return HttpReply::json(support::dumpJson(j));
  });
  server.route("GET", "/api/ps", [this](const HttpRequest&) {
    std::lock_guard lk(mu_);
    Json models = Json::array();
    for (const auto& n : loaded_) {
      Json e = Json::object();
      e["name"] = n;
      models.push_back(e);
    }
    Json j = Json::object();
    j["models"] = models;
    return HttpReply::json(support::dumpJson(j));
  });
  // A request with keep_alive 0 and no prompt unloads the model.
  server.route("POST", "/api/generate", [this](const HttpRequest& r) {
    auto body = support::parseJson(r.body);
    std::lock_guard lk(mu_);
    if (!body || !body->is_object() || !body->contains("model") || !(*body)["model"].is_string())
      return HttpReply::json("{\"error\":\"model is required\"}", 400);
    const std::string name = (*body)["model"].get<std::string>();
    const auto keep = body->find("keep_alive");
    // Only the number 0 unloads; the text "0" does not. The name is recorded even if the model was
    // not loaded, so unloaded() shows the requests, repeats included.
    if (keep != body->end() && *keep == 0) {
      unloaded_.push_back(name);
      loaded_.erase(name);
    }
    Json j = Json::object();
    j["model"] = name;
    j["done"] = true;
    j["done_reason"] = "unload";
    return HttpReply::json(support::dumpJson(j));
  });
  server.route("POST", "/api/chat", [this](const HttpRequest& r) {
    std::lock_guard lk(mu_);
    // Recorded before the status is looked at, so refused chats appear in chatBodies() as well.
    chatBodies_.push_back(r.body);
    if (chat_.status != 200) return HttpReply::json(chat_.errorBody, chat_.status);
    HttpReply rep;
    rep.contentType = "application/x-ndjson";
    rep.streamed = true;
    // The lines are copied into the reply, so a setChat() during a stream changes only later
    // chats.
    rep.chunks = chat_.lines;
    return rep;
  });
  server.route("POST", "/api/show", [this](const HttpRequest& r) {
    auto body = support::parseJson(r.body);
    std::string name;
    if (body && body->is_object() && body->contains("model") && (*body)["model"].is_string())
      name = (*body)["model"].get<std::string>();
    std::lock_guard lk(mu_);
    for (const auto& m : models_) {
      // A model without model_info is treated like an unknown one, and both end in the 404 below.
      if (m.name != name || m.modelInfo.is_null()) continue;
      Json j = Json::object();
      j["model_info"] = m.modelInfo;
      return HttpReply::json(support::dumpJson(j));
    }
    return HttpReply::json("{\"error\":\"model not found\"}", 404);
  });
}

// Gives one line of the chat stream: a JSON object closed by a newline, which is how the client
// tells one message from the next.
std::string FakeOllama::pieceLine(const std::string& content) {
  Json j = Json::object();
  j["model"] = "m";
  j["message"] = Json{{"role", "assistant"}, {"content", content}};
  j["done"] = false;
  return support::dumpJson(j) + "\n";
}

std::string FakeOllama::doneLine() {
  return R"({"model":"m","message":{"role":"assistant","content":""},"done":true,"done_reason":"stop"})"
         "\n";
}

// For a failure in the middle of a stream, where the status 200 has already been sent;
// Chat::errorBody is for chats refused from the start.
std::string FakeOllama::errorLine(const std::string& error) {
  Json j = Json::object();
  j["error"] = error;
  return support::dumpJson(j) + "\n";
}

void FakeOllama::setChat(Chat chat) {
  std::lock_guard lk(mu_);
  chat_ = std::move(chat);
}

std::vector<std::string> FakeOllama::chatBodies() const { return copyUnder(mu_, chatBodies_); }

void FakeOllama::setVersion(const std::string& v, int status) {
  std::lock_guard lk(mu_);
  version_ = v;
  versionStatus_ = status;
}

void FakeOllama::setTagsStatus(int status) {
  std::lock_guard lk(mu_);
  tagsStatus_ = status;
}

void FakeOllama::setModels(std::vector<Model> models) {
  std::lock_guard lk(mu_);
  models_ = std::move(models);
}

std::vector<std::string> FakeOllama::unloaded() const {
  std::lock_guard lk(mu_);
  return unloaded_;
}

std::set<std::string> FakeOllama::loaded() const {
  std::lock_guard lk(mu_);
  return loaded_;
}

void FakeOllama::setLoaded(std::set<std::string> names) {
  std::lock_guard lk(mu_);
  loaded_ = std::move(names);
}

}  // namespace brisvane::testsupport
