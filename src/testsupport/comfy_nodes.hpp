#pragma once
// The node classes the ComfyUI fake knows, and the deterministic execution of a submitted
// graph. Each class lists its inputs with their types, its output types and an executor;
// validation follows ComfyUI's rules (unknown class, missing input, wrong link type, value
// not among a loader's choices: a 400 answer). Pictures depend on the seed, the size, the
// checkpoint and the prompt, so tests can tell passes apart; files are real PNG and MP3 bytes.
// Later node packs are added with addClass.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "imgx/imgx.hpp"
#include "mesh/glb.hpp"
#include "support/json.hpp"

namespace brisvane::testsupport::comfynodes {

// One value flowing along a link.
struct Value {
  std::string type;              // "IMAGE", "MASK", "LATENT", "MODEL", "CLIP", "VAE", ...
  imgx::Image image;             // IMAGE; LATENT: the sampled or encoded picture (may be empty)
  imgx::WeightMap mask;          // MASK (width × height of `w`, `h`); LATENT: noise mask
  int w = 0, h = 0;              // MASK and LATENT size
  double seconds = 0;            // audio LATENT and AUDIO
  bool audio = false;            // LATENT of sound
  std::string text;              // loaders: the file name; CONDITIONING: the prompt
  std::uint64_t seed = 0;        // AUDIO: what the sampler made it from
  // The 3D node packs.
  std::string kind;                         // LATENT, VOXEL: "hunyuan3d", "trellis", "sv3d", "flux2"
  std::vector<imgx::Image> batch;           // IMAGE batches (SV3D frames, rendered views)
  std::shared_ptr<const mesh::Mesh> mesh;   // MESH, MODEL_3D
  std::string origin;                       // MESH: "hunyuan3d", "trellis" or "load3d"
  double number = 0;                        // FLOAT outputs
  bool spoiled = false;                     // VOXEL: a seed the fake makes a poor shape for
  imgx::RGBA colour;                        // CONDITIONING of DuzerIze: the reference's mean colour
  int views = 0;                            // CAMERA_INFO: views of an orbit
};

struct SavedFile {
  std::string filename, subfolder, bytes;
};

// What one execution can reach: the uploaded inputs, and where saved files go.
struct Exec {
  std::map<std::string, std::string> inputs;  // uploaded name -> bytes
  std::vector<SavedFile> saved;
  int* counter = nullptr;                     // numbering of saved files across runs
  std::set<std::int64_t> spoiled;             // Hunyuan3D seeds that give a poorly fitting shape
  int sv3dFrames = 21;                        // frames an SV3D decode gives
  std::vector<int> samplerSteps;              // steps of each 3D sampler run, in order
};

// The inputs of one node: scalars from the graph, linked values resolved.
struct Args {
  const support::Json* raw = nullptr;
  std::map<std::string, Value> links;
  std::int64_t i(const std::string& name) const;
  // A FLOAT input given as a number or linked to a FLOAT output.
  double f(const std::string& name) const;
  std::string s(const std::string& name) const;
  const Value& v(const std::string& name) const { return links.at(name); }
};

struct NodeClass {
  // Required inputs: name and type ("INT", "FLOAT", "STRING", "BOOLEAN", or a value type).
  std::vector<std::pair<std::string, std::string>> inputs;
  std::vector<std::string> outputs;
  bool output = false;  // an output node (its ui appears in the history)
  // Extra validation of the scalar inputs; a non-empty message refuses the graph.
  std::function<std::string(const support::Json& inputs, const Exec&)> check;
  // Throws std::runtime_error for an execution error; `ui` receives an output node's files.
  std::function<std::vector<Value>(const Args&, Exec&, support::Json& ui)> run;
};

// The classes of the 3D node packs (Hunyuan3D, TRELLIS 2 / Pixal3D, SV3D, DuzerIze), which
// FakeComfy::addObjectNodes announces and addGenerationNodes leaves out.
const std::set<std::string>& objectClasses();

// The known classes; addClass adds or replaces one.
const std::map<std::string, NodeClass>& classes();
void addClass(const std::string& name, NodeClass cls);

// A loader's choices for (class, input), or nothing when the fake lists none.
using Choices = std::function<std::optional<std::vector<std::string>>(const std::string&, const std::string&)>;

struct Outcome {
  std::optional<std::string> refusal;  // 400 body
  support::Json outputs = support::Json::object();
  std::vector<SavedFile> files;
  std::optional<std::pair<std::string, std::string>> error;  // node type, exception message
};
Outcome execute(const support::Json& prompt, Exec& exec, const Choices& choices);

// Deterministic content: a picture from (seed, text), and a sound of MPEG-1 Layer III frames.
imgx::Image picture(int w, int h, std::uint64_t seed, std::string_view text);
// A sampler guided by a ControlNet paints the control picture tinted by this colour: each
// channel is the control picture's red byte times the colour's channel / 255.
imgx::RGBA paintColour(std::uint64_t seed, std::string_view text);
std::string mp3(double seconds, std::uint64_t seed);

// The object of a picture: with a mask (same size, weights above 0.5 set) that mask, else the
// pixels whose colour differs from the border's most common colour or that are transparent.
struct Silhouette {
  int w = 0, h = 0;
  std::vector<std::uint8_t> on;  // w × h, 1 = object
  imgx::Rect box;                // bounding box of the object; empty when there is none
};
Silhouette silhouetteOf(const imgx::Image& img, const imgx::WeightMap* mask = nullptr);
// A closed, puffed shape whose front view (looking at −Z, Y up) is the silhouette: its
// longer side spans 1 unit over about `cells` grid cells, centred on X and Y.
mesh::Mesh puffedShape(const Silhouette& s, int cells);
// A squashed box (a flat, wide pillow): what Hunyuan3D makes for a spoiled seed.
mesh::Mesh squashedBox();
// A GLB of the mesh; a textured mesh keeps its PNG images (texture, metalRough) as PNG.
std::string glbOf(const mesh::Mesh& m);

}  // namespace brisvane::testsupport::comfynodes
