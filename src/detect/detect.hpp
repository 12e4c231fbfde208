#pragma once
// Local detection: NVIDIA GPUs and the programs using them, the local ComfyUI and Ollama
// servers, and the capability table derived from them.
#include <array>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "detect/report.hpp"
#include "support/cancel.hpp"
#include "support/error.hpp"
#include "support/json_fwd.hpp"
#include "support/strings.hpp"

namespace brisvane::detect {

using support::Result;
using support::Token;

// --- GPUs (nvidia-smi) ---
Result<std::string> nvidiaSMI();
// Where nvidia-smi is looked for when it is not on the search path, in order. On Windows:
// %SystemRoot%\System32\nvidia-smi.exe, then the driver's own NVSMI folder; nothing on
// other systems.
std::vector<std::string> nvidiaSMIFolders();
// The Windows candidates for a SystemRoot value. An unset, empty or relative SystemRoot gives
// no System32 candidate: a relative path would run whatever file of that name the current
// folder holds.
std::vector<std::string> nvidiaSMIWindowsCandidates(std::optional<std::string_view> systemRoot);
// The first hit of: the search path's answer, then the first candidate that is a file;
// "nvidia-smi introuvable" otherwise.
Result<std::string> locateNvidiaSMI(std::optional<std::string> onPath, const std::vector<std::string>& candidates,
                                    const std::function<bool(const std::string&)>& isFile);
Result<std::vector<GPU>> GPUs(const Token& tok);
Result<std::vector<GPUProcess>> GPUProcesses(const Token& tok);
Result<std::vector<std::vector<std::string>>> readCSV(std::string_view text);
Result<std::vector<GPU>> parseGPUs(std::string_view text);
Result<std::vector<GPUProcess>> parseGPUProcesses(std::string_view text);
int atoi(std::string_view text);
std::vector<GPUProcess> UserApps(const std::vector<GPUProcess>& procs);

// --- ComfyUI and Ollama probes ---
struct ProbeEntry {
  std::string_view node;
  std::string_view input;  // empty: presence only; "*": any required input
};
// The 64 node classes looked for on ComfyUI.
extern const std::array<ProbeEntry, 64> kProbeTable;

Comfy ProbeComfy(const Token& tok, const std::string& url);
Ollama ProbeOllama(const Token& tok, const std::string& url);
std::int64_t kvPerToken(const Token& tok, const std::string& url, const std::string& name, std::int64_t size);
std::optional<std::vector<std::string>> comboChoices(const support::Json& node, std::string_view input);

// The reading of each server answer, apart from the requests.
// /system_stats: the version and the devices' names.
void readComfyStats(const support::Json& stats, Comfy& c);
// /api/tags: the installed models, without kv_per_token and loaded.
std::vector<OllamaModel> readOllamaTags(const support::Json& tags);
// /api/ps: the names of the loaded models.
std::set<std::string> readOllamaLoaded(const support::Json& ps);
// /api/show: bytes of key/value cache per token of context; 0 when the description is
// missing, or holds numbers beyond the 64-bit range or whose product overflows.
std::int64_t kvFromShow(const support::Json& show);

// GET url, or POST body as JSON; status 200 decodes into *out, other statuses give "HTTP %d".
// Requests are limited to 5 seconds each.
Result<> getJSON(const Token& tok, const std::string& url, support::Json* out);
Result<> postJSON(const Token& tok, const std::string& url, const support::Json& body, support::Json* out);

// --- Giving the video memory back ---
// Asks ComfyUI to unload its models and free its memory (POST /free).
Result<> FreeComfy(const Token& tok, const std::string& url);
// Unloads the models among `lent` that Ollama has loaded (GET /api/ps, then keep_alive 0 for
// each); gives the names unloaded. The owner's other models stay loaded.
Result<std::vector<std::string>> UnloadOllama(const Token& tok, const std::string& url,
                                              const std::vector<std::string>& lent);

// One detection pass under a 10-second limit. Never fails.
Report Run(const Token& tok, const std::string& comfyURL, const std::string& ollamaURL);

// --- Capability table ---
struct Engine3D {
  std::string id;  // "trellis2" or "pixal3d"
  std::string unet, shapeVAE, texVAE, vision, moge, bg;
  bool operator==(const Engine3D&) const = default;
};

struct DuzerIze {
  std::string unet, albedo, mr, distill, vae, empty;
  bool sparse = false;
  std::string bg;
  bool operator==(const DuzerIze&) const = default;
};

std::vector<Capability> Capabilities(const Comfy& comfy, const Ollama& ollama);
bool isSDXL(std::string_view name);
std::vector<std::string> filter(const std::vector<std::string>& names, const std::function<bool(const std::string&)>& test);
std::vector<std::string> AudioModels(const Comfy& comfy);
std::vector<Engine3D> Engines3D(const Comfy& comfy);
std::string SV3DModel(const Comfy& comfy);
std::string AudioEncoder(const Comfy& comfy);
std::optional<DuzerIze> DuzerIzeModels(const Comfy& comfy);

// Help pages.
inline constexpr std::array<std::string_view, 11> kHelpTopics{
    "comfyui", "update-comfyui", "ollama", "ollama-model", "sdxl", "objects3d",
    "birefnet", "controlnet", "stable-audio", "t5gemma", "sv3d"};
std::string HelpURL(const std::string& siteURL, const std::string& lang, const std::string& topic);
// The help topic of a missing label ("update-comfyui" for node classes and anything unknown).
std::string HelpTopic(std::string_view missingLabel);

using support::trimSlashes;

}  // namespace brisvane::detect
