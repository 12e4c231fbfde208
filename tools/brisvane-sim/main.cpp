// brisvane-sim: a local stand-in for the Brisvane site, its hub, Ollama and ComfyUI, so the
// worker can be tried on a machine without a GPU. It starts the fakes, writes a worker.json
// pointing at them, starts the worker, pairs it (the site approves at once), waits until it
// is online and sends it demo jobs (text by default; textures, cut-outs, sounds, a 3D object
// and a repainted object with --demo), printing what comes back and writing the files the worker uploads into
// a folder.
#include <signal.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "imgx/imgx.hpp"
#include "mesh/geom.hpp"
#include "mesh/glb.hpp"
#include "protocol/protocol.hpp"
#include "support/bridge_address.hpp"
#include "support/files.hpp"
#include "support/json.hpp"
#include "testsupport/bridge.hpp"
#include "testsupport/hub.hpp"
#include "testsupport/machine.hpp"
#include "testsupport/process.hpp"
#include "testsupport/site.hpp"

using namespace brisvane;
using namespace std::chrono_literals;
using support::Json;

namespace {

// The value is main's exit code for a bad command line, so callers write `return usage();`. A run
// that fails later exits with 1 instead.
int usage() {
  std::fprintf(stderr,
               "usage: brisvane-sim --worker PATH [--dir DATA_DIR] [--jobs N] [--demo KINDS] [--out DIR] [--exit] [--quit] [--pair-yourself]\n"
               "  --worker  the brisvane-worker program to start\n"
               "  --dir     the worker's data folder (default: a new temporary folder)\n"
               "  --jobs    number of demo text jobs to send (default 1)\n"
               "  --demo    kinds of demo jobs to send, comma-separated, from text, textures,\n"
               "            bg_removal, audio, objects3d and retexture (default: text)\n"
               "  --out     folder for the files the worker uploads (default: results/ in the data folder)\n"
               "  --pair-yourself  do not pair the worker: pair it from the terminal with\n"
               "            `brisvane-worker link` (the simulated site approves the code at once)\n"
               "  --exit    stop everything after the demo jobs instead of waiting for Ctrl-C\n"
               "  --quit    stop the worker with the window's Quit (through its bridge) instead of\n"
               "            SIGTERM: the stop request a Windows worker under Wine understands\n");
  return 2;
}

// Flushes after each line: stdout is buffered in blocks when it goes to a pipe or a file, and
// progress would otherwise show up late.
void say(const std::string& s) {
  std::printf("[sim] %s\n", s.c_str());
  std::fflush(stdout);
}

// Polls every 50 ms on the steady clock, so a change of the system time cannot stretch or cut the
// wait. f runs many times and may keep state between calls, as the job loop in main does.
template <class F>
bool waitUntil(F f, std::chrono::seconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (f()) return true;
    std::this_thread::sleep_for(50ms);
  }
  // One last try after the deadline, for a condition that came true during the final sleep.
  return f();
}

std::vector<std::string> splitList(const std::string& s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= s.size()) {
    auto end = s.find(',', start);
    if (end == std::string::npos) end = s.size();
    // Empty pieces are dropped: "text,,audio," gives text and audio, and an empty string gives an
    // empty list.
    if (end > start) out.push_back(s.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// The parameters of the demo job of each kind; nothing for a kind the sim has no demo of.
std::optional<Json> demoParams(const std::string& kind) {
  // Model names here must also be among those main gives to the fake Ollama or ComfyUI and lists
  // in worker.json.
  if (kind == "text")
    return Json{{"model", "qwen3:4b"}, {"prompt", "Décris une taverne pour une partie de JDR."}};
  if (kind == "textures")
    return Json{{"model", "juggernautXL_v9.safetensors"}, {"prompt", "dalles de pierre moussues"}, {"kind", "floor"},
                {"style", "classic"}, {"size", 512}, {"count", 2}, {"seamless", true}};
  // The input paths of this kind and of those below are the ones main registers with site.putFile;
  // rename them in both places.
  if (kind == "bg_removal") return Json{{"input", "/api/worker/files/demo-chevalier.png"}, {"name", "Chevalier"}};
  if (kind == "audio")
    return Json{{"prompt", "pluie sur un toit de tôle"}, {"kind", "loop"}, {"seconds", 8.0}, {"name", "Averse"}};
  if (kind == "objects3d")
    return Json{{"input", "/api/worker/files/demo-vase.png"}, {"name", "Vase"}, {"faces", 20000},
                {"candidates", 1}};
  if (kind == "retexture")
    return Json{{"input", "/api/worker/files/demo-coffre.glb"}, {"name", "Coffre"},
                {"model", "juggernautXL_v9.safetensors"}, {"prompt", "un coffre en chêne cerclé de fer"},
                {"style", "cartoon"}};
  return std::nullopt;
}

// The input picture of the cut-out demo: a figure on a plain background.
std::string demoPortrait() {
  imgx::Image img(480, 640, {246, 244, 238, 255});
  // Fills a disc by comparing squared distances, so no square root is needed and the edge is hard,
  // without blending.
  auto disc = [&img](int cx, int cy, int r, imgx::RGBA c) {
    for (int y = cy - r; y <= cy + r; ++y)
      for (int x = cx - r; x <= cx + r; ++x)
        if ((x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r) img.set(x, y, c);
  };
  // The body goes first because the discs are painted over it: the face spans y 120 to 260 and
  // hides the top of the body, which starts at 250.
  for (int y = 250; y < 560; ++y)
    for (int x = 170; x < 310; ++x) img.set(x, y, {70, 80, 140, 255});
  disc(240, 190, 70, {220, 180, 150, 255});
  // The grey disc spans y 95 to 205 and covers the upper part of the face, like a helmet.
  disc(240, 150, 55, {120, 120, 130, 255});
  return imgx::EncodePNG(img);
}

// The picture of the 3D object demo: a glazed vase, a round belly and a neck, on white.
std::string demoVase() {
  imgx::Image img(512, 512, {255, 255, 255, 255});
  for (int y = 0; y < 512; ++y)
    for (int x = 0; x < 512; ++x) {
      // The belly is an ellipse centred on (256, 300) with half-axes 130 and 150, so it spans y
      // 150 to 450. The neck runs from y 111 to 199 and overlaps it, which keeps the figure in one
      // piece.
      const double dx = (x - 256) / 130.0, dy = (y - 300) / 150.0;
      const bool belly = dx * dx + dy * dy <= 1;
      const bool neck = std::abs(x - 256) < 50 && y > 110 && y < 200;
      // The glaze shades with the position. Inside the shape the channels stay within a byte: at y
      // = 450, for example, green is 90 + 56 = 146 and blue is 160 - 90 = 70.
      if (belly || neck)
        img.set(x, y, {std::uint8_t(40 + x / 6), std::uint8_t(90 + y / 8), std::uint8_t(160 - y / 5), 255});
    }
  return imgx::EncodePNG(img);
}

// The object of the retexture demo: a chest, a box with a rounded lid, as GLB.
std::string demoChest() {
  mesh::Mesh m;
  auto quad = [&m](mesh::Vec3 a, mesh::Vec3 b, mesh::Vec3 c, mesh::Vec3 d) {
    const auto n = static_cast<mesh::Index>(m.verts.size());
    m.verts.insert(m.verts.end(), {a, b, c, d});
    m.faces.push_back({{n, n + 1, n + 2}});
    m.faces.push_back({{n, n + 2, n + 3}});
  };
  const double w = 0.6, d = 0.4, h = 0.5;
  quad({-w, 0, d}, {w, 0, d}, {w, h, d}, {-w, h, d});      // front
  quad({w, 0, -d}, {-w, 0, -d}, {-w, h, -d}, {w, h, -d});  // back
  quad({-w, 0, -d}, {-w, 0, d}, {-w, h, d}, {-w, h, -d});  // left
  quad({w, 0, d}, {w, 0, -d}, {w, h, -d}, {w, h, d});      // right
  quad({-w, 0, -d}, {w, 0, -d}, {w, 0, d}, {-w, 0, d});    // bottom
  // The lid: half a cylinder along x over the box, closed at both ends.
  const int steps = 24;
  const double pi = std::acos(-1.0);
  for (int i = 0; i < steps; ++i) {
    const double a0 = pi * i / steps, a1 = pi * (i + 1) / steps;
    const mesh::Vec3 p0{0, h + d * std::sin(a0), d * std::cos(a0)}, p1{0, h + d * std::sin(a1), d * std::cos(a1)};
    quad({-w, p0.y, p0.z}, {w, p0.y, p0.z}, {w, p1.y, p1.z}, {-w, p1.y, p1.z});
    const auto n = static_cast<mesh::Index>(m.verts.size());
    m.verts.insert(m.verts.end(), {{w, h, 0}, {w, p1.y, p1.z}, {w, p0.y, p0.z}, {-w, h, 0}, {-w, p0.y, p0.z},
                                   {-w, p1.y, p1.z}});
    m.faces.push_back({{n, n + 1, n + 2}});
    m.faces.push_back({{n + 3, n + 4, n + 5}});
  }
  m.normals = mesh::VertexNormals(m.verts, m.faces);
  m.colors.assign(m.verts.size(), {0.6, 0.45, 0.3});
  m.name = "coffre";
  return mesh::WriteGLB(m);
}

// Matches the whole content type; anything else, including a type with parameters after it, gets
// .bin and is still saved.
std::string extension(const std::string& contentType) {
  if (contentType == "image/jpeg") return ".jpg";
  if (contentType == "image/png") return ".png";
  if (contentType == "audio/mpeg") return ".mp3";
  if (contentType == "model/gltf-binary") return ".glb";
  return ".bin";
}

// Writes every file uploaded for the job, with its thumbnail and metadata.
void saveUploads(const testsupport::FakeSite& site, std::int64_t jobID, const std::string& kind,
                 const std::filesystem::path& out) {
  (void)support::ensureDir(out);
  // Counts the uploads of this job only, so the numbering starts at 1 for each job: the second
  // picture of job 3 becomes job3-textures-2.png, and its thumbnail and metadata share that base
  // name.
  int n = 0;
  for (const auto& up : site.uploads()) {
    if (up.jobID != jobID) continue;
    ++n;
    std::string base = "job" + std::to_string(jobID) + "-" + kind + "-" + std::to_string(n);
    for (const auto& part : up.parts) {
      std::filesystem::path file;
      if (part.name == "file") file = out / (base + extension(part.contentType));
      else if (part.name == "thumb") file = out / (base + "-vignette" + extension(part.contentType));
      else if (part.name == "meta") file = out / (base + "-meta.json");
      else continue;
      // Only a file that was really written is announced; a failed write does not stop the others.
      if (support::writeFileAtomic(file, part.data)) say("  wrote " + file.string() + " (" +
                                                         std::to_string(part.data.size()) + " bytes)");
    }
  }
}

struct Options {
  std::string worker, dir, out, demo = "text";
  int jobs = 1;
  bool exitAfter = false, pairYourself = false, quitByBridge = false;
};

// The options; nothing (after the usage) when they are wrong.
std::optional<Options> parseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--worker" && i + 1 < argc) o.worker = argv[++i];
    else if (a == "--dir" && i + 1 < argc) o.dir = argv[++i];
    else if (a == "--jobs" && i + 1 < argc) o.jobs = std::atoi(argv[++i]);
    else if (a == "--demo" && i + 1 < argc) o.demo = argv[++i];
    else if (a == "--out" && i + 1 < argc) o.out = argv[++i];
    else if (a == "--exit") o.exitAfter = true;
    else if (a == "--pair-yourself") o.pairYourself = true;
    else if (a == "--quit") o.quitByBridge = true;
    else return usage(), std::nullopt;
  }
  if (o.worker.empty()) return usage(), std::nullopt;
  for (const auto& k : splitList(o.demo))
    if (!demoParams(k)) {
      std::fprintf(stderr, "unknown demo kind %s\n", k.c_str());
      return usage(), std::nullopt;
    }
  return o;
}

// The simulated world: the machine (one GPU, an Ollama with two models, a ComfyUI that runs
// the graphs it is sent, making up pictures and sounds from their inputs), the site that
// approves every pairing at once and the hub that welcomes the token it gave.
struct World {
  testsupport::FakeMachine machine{"0, NVIDIA GeForce RTX 4070 (simulée), 12282, 900, 3, 560.94\n"};
  testsupport::FakeSite site;
  testsupport::FakeHub hub;

  World() {
    machine.ollama.setChat(testsupport::streamedChat({"Dans ", "la ", "taverne ", "du ", "Dragon ", "Vert, ", "une ",
                                                      "carte ", "oubliée ", "attend ", "les ", "aventuriers."},
                                                     120ms));
    machine.comfy.addGenerationNodes({"juggernautXL_v9.safetensors", "stable_audio_small_sfx.safetensors"},
                                     {"t5gemma_2b.safetensors"}, {"BiRefNet-general.safetensors"},
                                     {"controlnet-union-sdxl-1.0.safetensors"});
    machine.comfy.addObjectNodes();
    machine.comfy.executeGraphs();
    site.pollAnswers("approved");
    site.approvedToken = "demo-token-" + std::to_string(::getpid());
    site.approvedOwner = "Démo";
    site.interval = 2;
    site.expectToken(site.approvedToken);
    site.putFile("/api/worker/files/demo-chevalier.png", demoPortrait());
    site.putFile("/api/worker/files/demo-coffre.glb", demoChest());
    site.putFile("/api/worker/files/demo-vase.png", demoVase());
    hub.expectToken(site.approvedToken);
    hub.autoWelcome(protocol::Welcome{1, "Démo", "", ""});
  }

  // worker.json: every kind lent.
  Json workerConfig() const {
    Json cfg = machine.workerConfig(site.url(), hub.url());
    cfg["exposed"] = Json{{"text", true}, {"textures", true}, {"bg_removal", true}, {"audio", true},
                          {"retexture", true}, {"objects3d", true}};
    cfg["sdxl_models"] = Json::array({"juggernautXL_v9.safetensors"});
    return cfg;
  }

  // True once the worker has announced that it is ready to lend.
  bool ready() const {
    auto msgs = hub.received("hello");
    auto status = hub.received("status");
    msgs.insert(msgs.end(), status.begin(), status.end());
    for (const auto& m : msgs) {
      auto h = protocol::decode<protocol::Hello>(m.data);
      if (h && h->ready) return true;
    }
    return false;
  }

  // Sends one demo job and prints what comes back until its verdict; the verdict ("done" or
  // "failed"), or "" when none came in time.
  std::string runJob(std::int64_t id, const std::string& kind) {
    protocol::Job j{id, kind, support::dumpJson(*demoParams(kind)), "Démo", true};
    say("sending " + kind + " job " + std::to_string(id) + ": " + j.params);
    hub.send(protocol::Encode("job", j));
    std::size_t shown = 0, steps = 0;
    std::string verdict;
    waitUntil([&] {
      auto partials = hub.received("partial");
      for (; shown < partials.size(); ++shown) {
        auto p = protocol::decode<protocol::Partial>(partials[shown].data);
        if (p && p->id == id) say("partial: " + p->text);
      }
      auto progress = hub.received("progress");
      for (; steps < progress.size(); ++steps) {
        auto p = protocol::decode<protocol::Progress>(progress[steps].data);
        if (p && p->id == id) say("progress: " + std::to_string(p->pct) + " % " + p->step);
      }
      for (const auto& type : {"done", "failed"})
        for (const auto& m : hub.received(type))
          if (auto d = protocol::decode<protocol::Done>(m.data); d && d->id == id) {
            say(std::string(type) + ": " + m.data);
            verdict = type;
            return true;
          }
      return false;
    }, 300s);
    return verdict;
  }
};

// A new data folder under the temporary folder, or the one asked for.
std::optional<std::filesystem::path> dataDir(const std::string& asked) {
  std::filesystem::path dir = asked;
  if (dir.empty()) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "brisvane-sim-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return std::nullopt;
    dir = tmpl;
  }
  (void)support::ensureDir(dir);
  return dir;
}

// Pairs the worker as the window's "link" button does, or leaves it to the person trying
// it; true once the worker has reached the hub.
bool pairAndComeOnline(World& world, testsupport::BridgeClient& bridge, const Options& o,
                       const std::filesystem::path& dir) {
  if (o.pairYourself) {
    say("pair the worker from another terminal:");
    say("  BRISVANE_WORKER_DIR=" + dir.string() + " " + o.worker + " link");
  } else {
    auto res = bridge.call("StartLink");
    if (!res || res->status != 200) {
      say("pairing failed: " + (res ? res->body : res.error().msg));
      return false;
    }
    say("pairing started: " + res->body);
  }
  if (!waitUntil([&] { return !world.hub.received("hello").empty(); }, o.pairYourself ? 600s : 60s)) {
    say("the worker never reached the hub");
    return false;
  }
  say("the worker is linked and online");
  waitUntil([&] { return world.ready(); }, 60s);
  return true;
}

// Sends the demo jobs one after the other; false when one did not finish. allDone tells
// whether every one was done.
bool runDemo(World& world, const Options& o, const std::filesystem::path& dir, bool& allDone) {
  const std::filesystem::path out = o.out.empty() ? dir / "results" : std::filesystem::path(o.out);
  std::vector<std::string> queue;
  for (const auto& k : splitList(o.demo))
    for (int n = 0; n < (k == "text" ? o.jobs : 1); ++n) queue.push_back(k);
  allDone = true;
  std::int64_t id = 0;
  for (const auto& kind : queue) {
    const std::string verdict = world.runJob(++id, kind);
    if (verdict.empty()) {
      say("job " + std::to_string(id) + " did not finish");
      return false;
    }
    if (verdict != "done") allDone = false;
    else if (kind != "text") saveUploads(world.site, id, kind, out);
  }
  if (queue.size() > 1 || (!queue.empty() && queue.front() != "text"))
    say(std::string(allDone ? "every demo job is done" : "some demo jobs failed") +
        (std::filesystem::exists(out) ? "; the results are in " + out.string() : ""));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  auto options = parseOptions(argc, argv);
  if (!options) return 2;
  const Options& o = *options;
  signal(SIGPIPE, SIG_IGN);
  // Ctrl-C is taken by the main thread only (the worker gets its own default handling).
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  auto dir = dataDir(o.dir);
  if (!dir) return 1;

  World world;
  (void)support::writeFileAtomic(*dir / "worker.json", support::dumpJson(world.workerConfig(), true) + "\n");
  say("site " + world.site.url() + ", hub " + world.hub.url() + ", Ollama " + world.machine.ollama.url() +
      ", ComfyUI " + world.machine.comfy.url());
  say("data folder " + dir->string());

  testsupport::ChildProcess proc(o.worker, {"--headless"}, {{"BRISVANE_WORKER_DIR", dir->string()}});
  auto address = testsupport::awaitBridge(*dir, 30s);
  if (!address) {
    proc.kill();
    proc.waitExit(30s);
    say("the worker did not start:\n" + proc.output());
    return 1;
  }
  say("the worker's window bridge is at " + address->base + " (its token is in " +
      support::BridgeAddress::file(*dir).string() + ")");
  testsupport::BridgeClient bridge(*address);
  if (Json r = bridge.result("Snapshot"); r.is_object())
    say("the worker runs on " + support::text(r, "os") + " (" + support::text(r, "host") + "), version " +
        support::text(r, "version"));
  // Stops the worker as the chosen stop request does; true when it ends cleanly.
  auto stopWorker = [&] {
    if (o.quitByBridge) {
      auto res = bridge.call("Quit");
      if (!res || res->status != 200) say("Quit failed: " + (res ? res->body : res.error().msg));
    } else {
      proc.signal(SIGTERM);
    }
    auto code = proc.waitExit(30s);
    return code && *code == 0;
  };

  if (!pairAndComeOnline(world, bridge, o, *dir)) return 1;
  bool allDone = false;
  if (!runDemo(world, o, *dir, allDone)) return 1;
  if (o.exitAfter) {
    bool clean = stopWorker();
    say(clean ? "worker stopped" : "the worker did not stop cleanly:\n" + proc.output());
    return clean && allDone ? 0 : 1;
  }
  say("demo done; the worker keeps running. Ctrl-C stops everything.");
  int sig = 0;
  sigwait(&stops, &sig);
  stopWorker();
  return 0;
}
