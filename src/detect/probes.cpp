/*
 * Asks a ComfyUI and an Ollama server over HTTP what they offer and joins the answers with the GPU
 * data in one report. Run works on the three sources at once and derives the capabilities when all
 * are done. Each server probe starts with a status request and goes no further if that fails; the
 * JSON then passes through readers that take missing or mistyped fields as empty or zero. The
 * figures kept per model outlive a pass and are shared under a mutex.
 */
#include <cmath>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "detect/detect.hpp"
#include "net/http.hpp"
#include "support/json.hpp"
#include "support/log.hpp"

namespace brisvane::detect {

using support::fail;
using support::format;
using support::Json;

// The second field steers ProbeComfy: empty records only that the node exists, a name also records
// that input's choices, and "*" takes the first required input whose choices can be read. The
// array's size is fixed, so an added entry needs the 64 raised.
const std::array<ProbeEntry, 64> kProbeTable{{
    {"CheckpointLoaderSimple", "ckpt_name"},
    {"ImageOnlyCheckpointLoader", "ckpt_name"},
    {"LoadBackgroundRemovalModel", "*"},
    {"ControlNetLoader", "control_net_name"},
    {"UNETLoader", "unet_name"},
    {"VAELoader", "vae_name"},
    {"CLIPVisionLoader", "clip_name"},
    {"LoadMoGeModel", "model_name"},
    {"CLIPLoader", "clip_name"},
    {"LoraLoaderModelOnly", "lora_name"},
    {"ConditioningLoader", "conditioning_name"},
    {"KSampler", ""},
    {"CLIPTextEncode", ""},
    {"VAEDecode", ""},
    {"VAEEncode", ""},
    {"SaveImage", ""},
    {"LoadImage", ""},
    {"CLIPVisionEncode", ""},
    {"EmptyLatentHunyuan3Dv2", ""},
    {"Hunyuan3Dv2Conditioning", ""},
    {"VAEDecodeHunyuan3D", ""},
    {"VoxelToMesh", ""},
    {"SaveGLB", ""},
    {"RemoveBackground", ""},
    {"ControlNetApplyAdvanced", ""},
    {"SetUnionControlNetType", ""},
    {"SV3D_Conditioning", ""},
    {"VideoLinearCFGGuidance", ""},
    {"LoadImageMask", ""},
    {"ImageCropToMask", ""},
    {"CFGOverride", ""},
    {"RescaleCFG", ""},
    {"ModelSamplingSD3", ""},
    {"EmptyTrellis2LatentStructure", ""},
    {"Trellis2Conditioning", ""},
    {"VaeDecodeStructureTrellis2", ""},
    {"Trellis2ShapeStage", ""},
    {"Trellis2UpsampleStage", ""},
    {"VaeDecodeShapeTrellis", ""},
    {"Trellis2TextureStage", ""},
    {"VaeDecodeTextureTrellis", ""},
    {"RemeshMesh", ""},
    {"DecimateMesh", ""},
    {"MeshSmoothNormals", ""},
    {"UnwrapMesh", ""},
    {"BakeTextureFromVoxel", ""},
    {"ApplyTextureToMesh", ""},
    {"Pixal3DConditioning", ""},
    {"MoGeInference", ""},
    {"MoGeGeometryToFOV", ""},
    {"EmptyLatentAudio", ""},
    {"VAEDecodeAudio", ""},
    {"SaveAudioMP3", ""},
    {"DuzerIzeConditioning", ""},
    {"BlockSparseAttention", ""},
    {"EmptyFlux2LatentImage", ""},
    {"Load3DAdvanced", ""},
    {"Get3DComponents", ""},
    {"CreateCameraInfo", ""},
    {"CreateCameraOrbit", ""},
    {"RenderMesh", ""},
    {"BakeTextureFromViews", ""},
    {"SplitImageChannels", ""},
    {"MaskToImage", ""},
}};

namespace {

net::Client& client() { return net::KeptClient(std::chrono::seconds(5)); }

// Only status 200 counts as success, with or without out. On failure *out keeps its former value.
Result<> finish(const Result<net::Response>& r, Json* out) {
  if (!r) return std::unexpected(r.error());
  if (r->status != 200) return fail(format("HTTP %ld", r->status), "http");
  if (!out) return {};  // the answer's body does not matter (ComfyUI's /free sends none)
  auto j = support::parseJson(r->body);
  if (!j) return std::unexpected(j.error());
  if (out) *out = std::move(*j);
  return {};
}

// The kv-cache figure per "name|size".
std::mutex gKVMu;
// Hold gKVMu for as long as the map or an iterator into it is in use.
std::map<std::string, std::int64_t>& kvCache() {
  static std::map<std::string, std::int64_t> m;
  return m;
}

// Gives "" alike for a non-object, a missing key and a value that is not a string, so callers can
// pass any JSON unchecked.
std::string str(const Json& j, std::string_view key) {
  std::string s;
  if (j.is_object()) {
    auto it = j.find(key);
    if (it != j.end() && it->is_string()) s = it->get<std::string>();
  }
  return s;
}

// A JSON number cut toward zero to a 64-bit integer; nothing when it is not a number or
// lies beyond the 64-bit range.
std::optional<std::int64_t> wholeNumber(const Json& j) {
  // Unsigned comes first because is_number_integer is also true for unsigned values, and reading
  // one above 2^63 - 1 as signed would turn it negative.
  if (j.is_number_unsigned()) {
    auto u = j.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (j.is_number_integer()) return j.get<std::int64_t>();
  if (!j.is_number_float()) return std::nullopt;
  // 2.9 becomes 2 and -2.9 becomes -2. The range test below is written as a negation so that NaN,
  // which fails both comparisons, is refused too; casting it would be undefined.
  double d = std::trunc(j.get<double>());
  // 2^63 is exact as a double; every double below it in size converts.
  if (!(d > -9223372036854775808.0 && d < 9223372036854775808.0)) return std::nullopt;
  return static_cast<std::int64_t>(d);
}

}  // namespace

Result<> getJSON(const Token& tok, const std::string& url, Json* out) {
  net::Request req;
  req.url = url;
  req.maxBody = 32u << 20;
  return finish(client().Do(tok, req), out);
}

Result<> postJSON(const Token& tok, const std::string& url, const Json& body, Json* out) {
  auto req = net::jsonPost(url, body);
  req.maxBody = 32u << 20;
  return finish(client().Do(tok, req), out);
}

// Reads two shapes of input: [["a", "b"], ...], where the choices come first, and ["COMBO",
// {"options": ["a", "b"]}]. An empty vector means a list without entries; nullopt means that no
// list could be read.
std::optional<std::vector<std::string>> comboChoices(const Json& node, std::string_view input) {
  if (!node.is_object()) return std::nullopt;
  auto in = node.find("input");
  if (in == node.end() || !in->is_object()) return std::nullopt;
  auto req = in->find("required");
  if (req == in->end() || !req->is_object()) return std::nullopt;
  // Every required input must be a list for the description to read.
  for (auto it = req->begin(); it != req->end(); ++it)
    if (!it.value().is_array() && !it.value().is_null()) return std::nullopt;
  for (auto it = req->begin(); it != req->end(); ++it) {
    if (input != "*" && it.key() != input) continue;
    const Json& list = it.value();
    if (!list.is_array() || list.empty()) continue;
    const Json& first = list[0];
    if (first.is_array()) {
      // One element that is not a string rules out the whole list, and the search moves on to the
      // next input; with a named input that ends in nullopt.
      bool allStrings = true;
      for (const auto& e : first)
        if (!e.is_string()) allStrings = false;
      if (allStrings) {
        std::vector<std::string> out;
        for (const auto& e : first) out.push_back(e.get<std::string>());
        return out;
      }
    } else if (first.is_string() && first.get<std::string>() == "COMBO" && list.size() > 1 && list[1].is_object()) {
      // Here, unlike in the first shape, elements that are not strings are skipped and the rest
      // kept. Missing options end the search at once, even for "*".
      auto opts = list[1].find("options");
      if (opts == list[1].end() || !opts->is_array()) return std::nullopt;
      std::vector<std::string> out;
      for (const auto& e : *opts)
        if (e.is_string()) out.push_back(e.get<std::string>());
      return out;
    }
  }
  return std::nullopt;
}

// Appends to c.devices without clearing it, so c should be fresh. A device without a name still
// adds an empty entry, which keeps the count equal to the server's.
void readComfyStats(const Json& stats, Comfy& c) {
  if (!stats.is_object()) return;
  if (auto s = stats.find("system"); s != stats.end()) c.version = str(*s, "comfyui_version");
  if (auto d = stats.find("devices"); d != stats.end() && d->is_array())
    for (const auto& dev : *d) c.devices.push_back(str(dev, "name"));
}

namespace {

// The probed server's answer at path; a failure is written into the probe's record.
template <class Probe>
bool answered(const Token& tok, Probe& probe, const std::string& path, Json& out) {
  if (auto r = getJSON(tok, probe.url + path, &out); !r) {
    probe.error = r.error().msg;
    return false;
  }
  return true;
}

// The probe's first call, at the server's address (trailing slashes removed): the server is
// reached (ok) when it answers.
template <class Probe>
bool reached(const Token& tok, Probe& probe, const std::string& url, const std::string& path, Json& out) {
  // Must be set before answered(), which builds the request's address from probe.url.
  probe.url = trimSlashes(url);
  probe.ok = answered(tok, probe, path, out);
  return probe.ok;
}

}  // namespace

Comfy ProbeComfy(const Token& tok, const std::string& url) {
  Comfy c;
  Json stats;
  if (!reached(tok, c, url, "/system_stats", stats)) return c;
  readComfyStats(stats, c);
  for (const auto& e : kProbeTable) {
    // The table costs one request per entry, one after another; a cancelled token ends the loop
    // and the nodes found so far are kept.
    if (tok.cancelled()) break;
    std::string node(e.node);
    Json info;
    // A failed request skips just this node and leaves c.error alone, so a node absent from
    // c.nodes may be unknown to the server or may simply not have been answered for.
    if (!getJSON(tok, c.url + "/object_info/" + node, &info)) continue;
    if (!info.is_object()) continue;
    auto m = info.find(node);
    if (m == info.end()) continue;
    c.nodes[node] = true;
    if (e.input.empty()) continue;
    // Keys look like "VAELoader.vae_name"; a wildcard entry keeps its star, as in
    // "LoadBackgroundRemovalModel.*".
    if (auto ch = comboChoices(*m, e.input)) c.choices[node + "." + std::string(e.input)] = std::move(*ch);
  }
  return c;
}

// Bytes of key and value cache per token of context: 4 * blocks * key/value heads * key length,
// where 4 is two tensors of 2 bytes per element. With 32 blocks, 32 heads, 8 key/value heads, an
// embedding length of 4096 and no key length, the key length is 4096 / 32 = 128 and the result 4 *
// 32 * 8 * 128 = 131072. 0 means unknown.
std::int64_t kvFromShow(const Json& show) {
  if (!show.is_object()) return 0;
  auto infoIt = show.find("model_info");
  if (infoIt == show.end() || !infoIt->is_object()) return 0;
  const Json& info = *infoIt;
  std::string arch = str(info, "general.architecture");
  // A number beyond the 64-bit range makes the whole description unusable.
  bool usable = true;
  // Fields are prefixed with the architecture: for "llama", block_count is read from
  // "llama.block_count". A missing field gives 0 and leaves usable set, so the fallbacks below can
  // step in.
  auto num = [&](const char* field) -> std::int64_t {
    auto it = info.find(arch + "." + field);
    if (it == info.end() || !it->is_number()) return 0;
    auto n = wholeNumber(*it);
    if (!n) usable = false;
    return n.value_or(0);
  };
  std::int64_t blocks = num("block_count"), heads = num("attention.head_count"),
               kvHeads = num("attention.head_count_kv"), keyLen = num("attention.key_length");
  // A model that gives no separate key/value head count is taken to have one per attention head.
  std::int64_t h = kvHeads != 0 ? kvHeads : heads;
  if (keyLen == 0 && heads > 0) keyLen = num("embedding_length") / heads;
  // Key and value tensors of 2 bytes per element; a product that overflows is unusable too.
  std::int64_t v = 4;
  for (std::int64_t f : {blocks, h, keyLen})
    if (__builtin_mul_overflow(v, f, &v)) return 0;
  return usable ? v : 0;
}

std::int64_t kvPerToken(const Token& tok, const std::string& url, const std::string& name, std::int64_t size) {
  // The size is part of the key so that a model replaced under the same name by one of another
  // size is asked about again.
  std::string key = format("%s|%lld", name.c_str(), static_cast<long long>(size));
  {
    // The lock is released before the request, so a slow server does not hold up other lookups.
    // Two threads may then ask about the same model; the later one just overwrites the entry.
    std::lock_guard lk(gKVMu);
    auto it = kvCache().find(key);
    if (it != kvCache().end()) return it->second;
  }
  Json body = Json::object();
  body["model"] = name;
  Json show;
  // A failed request is not cached and is tried again at the next probe, whereas a 0 from an
  // answer that was read is kept.
  if (!postJSON(tok, trimSlashes(url) + "/api/show", body, &show)) return 0;
  std::int64_t v = kvFromShow(show);
  std::lock_guard lk(gKVMu);
  kvCache()[key] = v;
  return v;
}

// Each element of "models" yields one entry, even when it is malformed: its name is then empty and
// its size 0.
std::vector<OllamaModel> readOllamaTags(const Json& tags) {
  std::vector<OllamaModel> out;
  if (!tags.is_object()) return out;
  auto models = tags.find("models");
  if (models == tags.end() || !models->is_array()) return out;
  for (const auto& m : *models) {
    OllamaModel om;
    om.name = str(m, "name");
    if (m.is_object()) {
      if (auto s = m.find("size"); s != m.end()) om.size = wholeNumber(*s).value_or(0);
      if (auto d = m.find("details"); d != m.end()) {
        om.parameters = str(*d, "parameter_size");
        om.quantization = str(*d, "quantization_level");
      }
      if (auto c = m.find("capabilities"); c != m.end() && c->is_array())
        for (const auto& e : *c)
          if (e.is_string()) om.capabilities.push_back(e.get<std::string>());
    }
    out.push_back(std::move(om));
  }
  return out;
}

std::set<std::string> readOllamaLoaded(const Json& ps) {
  std::set<std::string> loaded;
  if (!ps.is_object()) return loaded;
  if (auto m = ps.find("models"); m != ps.end() && m->is_array())
    for (const auto& e : *m) loaded.insert(str(e, "name"));
  return loaded;
}

Ollama ProbeOllama(const Token& tok, const std::string& url) {
  Ollama o;
  Json ver;
  if (!reached(tok, o, url, "/api/version", ver)) return o;
  o.version = str(ver, "version");
  Json tags;
  // ok is already true here, so a failure leaves a reached server with its version, an error and
  // no models.
  if (!answered(tok, o, "/api/tags", tags)) return o;
  std::set<std::string> loaded;
  Json ps;
  // A failure here is not recorded: the models are still listed, all with loaded false.
  if (getJSON(tok, o.url + "/api/ps", &ps)) loaded = readOllamaLoaded(ps);
  for (auto& om : readOllamaTags(tags)) {
    // Costs one more request for each model not yet cached, within the same time limit as the rest
    // of the pass.
    om.kv_per_token = kvPerToken(tok, o.url, om.name, om.size);
    om.loaded = loaded.count(om.name) > 0;
    o.models.push_back(std::move(om));
  }
  return o;
}

Report Run(const Token& tok, const std::string& comfyURL, const std::string& ollamaURL) {
  // One deadline of 10 s for the whole pass, shared by the three sources rather than granted to
  // each.
  Token pass = tok.withTimeout(std::chrono::seconds(10));
  Report r;
  r.at = std::chrono::system_clock::now();
  // The threads write to r without a lock because each fills members of its own: this one gpus,
  // gpu_error and processes, the next comfyui, and the calling thread ollama.
  std::thread gpu([&] {
    support::guarded("détection GPU", [&] {
      auto g = GPUs(pass);
      if (!g) {
        r.gpu_error = g.error().msg;
        return;
      }
      r.gpus = std::move(*g);
      // A failure to list processes leaves the list empty without setting gpu_error, as the GPUs
      // themselves were read.
      if (auto p = GPUProcesses(pass)) r.processes = std::move(*p);
    });
  });
  std::thread comfy([&] { support::guarded("détection ComfyUI", [&] { r.comfyui = ProbeComfy(pass, comfyURL); }); });
  r.ollama = ProbeOllama(pass, ollamaURL);
  // Both joins must come before Capabilities reads comfyui, and before r and pass, which the
  // threads hold by reference, go out of scope.
  comfy.join();
  gpu.join();
  r.capabilities = Capabilities(r.comfyui, r.ollama);
  pass.cancel();
  return r;
}

}  // namespace brisvane::detect
