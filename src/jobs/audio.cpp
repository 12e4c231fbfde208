/*
 * Makes one sound from a text description with a single ComfyUI run. Preparing a job checks its
 * parameters and returns a closure holding copies of what the run needs. That closure picks a
 * checkpoint among the lent ones, builds an eight-node graph, waits for the MP3 and uploads it
 * with the checkpoint and seed as metadata. Bad parameters give errors that must not be retried,
 * while a missing model or a tiny result gives one that may be.
 */
#include "jobs/audio.hpp"

#include <array>

#include "detect/detect.hpp"
#include "jobs/comfyjob.hpp"
#include "jobs/text.hpp"
#include "support/strings.hpp"

namespace brisvane::jobs {

using support::format;

namespace {

// Upper bound in seconds: 30 for a sound effect, 120 for the other sorts. ParseAudio has already
// refused unknown sorts when it calls this.
double longest(std::string_view sort) { return sort == "sfx" ? 30 : 120; }

}  // namespace

Result<protocol::AudioParams> ParseAudio(std::string_view raw) {
  auto dec = decodePrompted<protocol::AudioParams>(raw, "paramètres de son illisibles");
  if (!dec) return dec;
  protocol::AudioParams p = std::move(*dec);
  // The limit counts code points rather than bytes, so accented text gets the same 600 characters
  // as plain ASCII.
  if (p.prompt.empty() || codePoints(p.prompt) > 600)
    return std::unexpected(JobError("description du son absente ou trop longue", false));
  p.negative = std::string(trimSpace(p.negative));
  if (codePoints(p.negative) > 600) return std::unexpected(JobError("« sans » trop long", false));
  if (p.sort != "sfx" && p.sort != "loop" && p.sort != "music")
    return std::unexpected(JobError(format("sorte de son inconnue : %s", p.sort.c_str()), false));
  // Written as a negated range so that a NaN duration, for which both comparisons are false, is
  // refused too.
  if (!(p.seconds >= 1 && p.seconds <= longest(p.sort)))
    return std::unexpected(JobError(format("durée hors des bornes : %.1f s", p.seconds), false));
  return p;
}

// The outer loop runs over name parts, so preference beats list order: for "music",
// {"a_small_sfx", "b_medium"} gives "b_medium", though the other comes first. Names are compared
// in lower case, but the original spelling is returned because ComfyUI must find the file by it.
// With no match the first checkpoint is used.
std::string AudioModel(const std::vector<std::string>& checkpoints, std::string_view sort) {
  static constexpr std::array<std::string_view, 3> kMusic{"medium", "small_music", "small_sfx"};
  static constexpr std::array<std::string_view, 3> kOther{"small_sfx", "medium", "small_music"};
  for (std::string_view part : sort == "music" ? kMusic : kOther)
    for (const auto& c : checkpoints)
      if (support::lower(c).find(part) != std::string::npos) return c;
  return checkpoints.empty() ? std::string() : checkpoints.front();
}

comfy::Graph AudioGraph(const std::string& checkpoint, const std::string& encoder, std::int64_t seed,
                        std::string prompt, const std::string& negative, std::string_view sort, double seconds) {
  // The hint is added to a loop's prompt unless the text already contains "loop" in any case;
  // prompt is taken by value so it can be extended here.
  if (sort == "loop" && support::lower(prompt).find("loop") == std::string::npos)
    prompt += ", continuous seamless ambience";
  using L = GraphBuilder;
  GraphBuilder g;
  g.node("1", "CheckpointLoaderSimple", {{"ckpt_name", checkpoint}});
  g.node("2", "CLIPLoader", {{"clip_name", encoder}, {"type", "stable_audio"}, {"device", "default"}});
  g.node("3", "CLIPTextEncode", {{"clip", L::link("2", 0)}, {"text", prompt}});
  g.node("4", "CLIPTextEncode", {{"clip", L::link("2", 0)}, {"text", negative}});
  g.node("5", "EmptyLatentAudio", {{"seconds", seconds}, {"batch_size", 1}});
  g.node("6", "KSampler",
         {{"model", L::link("1", 0)},
          {"positive", L::link("3", 0)},
          {"negative", L::link("4", 0)},
          {"latent_image", L::link("5", 0)},
          {"seed", seed},
          {"steps", 8},
          {"cfg", 1.0},
          {"sampler_name", "lcm"},
          {"scheduler", "simple"},
          {"denoise", 1.0}});
  // The decoder comes from the checkpoint itself (output 2 of node "1"), whereas the text encoder
  // is a separate file loaded by node "2".
  g.node("7", "VAEDecodeAudio", {{"samples", L::link("6", 0)}, {"vae", L::link("1", 2)}});
  g.node("8", "SaveAudioMP3", {{"audio", L::link("7", 0)}, {"filename_prefix", "brisvane/son"}, {"quality", "V0"}});
  return g.take();
}

Result<Sound> RunAudio(const support::Token& tok, const std::string& comfyURL, const std::vector<std::string>& lent,
                       const std::string& encoder, const protocol::AudioParams& p, const Progress& progress) {
  Sound out;
  out.checkpoint = AudioModel(lent, p.sort);
  if (out.checkpoint.empty() || encoder.empty())
    return std::unexpected(JobError("aucun modèle de son prêté", true));
  // A missing or negative seed means a random one, from 0 to 2^40 − 1. The seed used is kept in
  // the result so that the upload can record it.
  out.seed = p.seed && *p.seed >= 0 ? *p.seed : randomSeed((std::int64_t{1} << 40) - 1);
  auto client = comfy::Client::New(comfyURL);
  if (progress) progress(10, "sound");
  auto res = client->RunOutputs(
      tok, AudioGraph(out.checkpoint, encoder, out.seed, p.prompt, p.negative, p.sort, p.seconds), {"8"},
      passProgress(progress, "sound", [](long long value, long long max) {
        // Maps the sampler's steps onto 10 to 90 percent: step 4 of 8 gives 4 × 80 / 8 + 10 = 50.
        // The divisor is kept at 1 or more.
        const long long m = max < 2 ? 1 : max;
        return static_cast<int>(value * 80 / m + 10);
      }));
  if (!res) return std::unexpected(comfyFail(tok, res.error()));
  out.mp3 = std::move(res->at("8"));
  // A finished run can still return a file too short to hold any sound; the error is retryable.
  if (out.mp3.size() < kMinSoundBytes) return std::unexpected(JobError("son vide rendu par ComfyUI", true));
  if (progress) progress(95, "upload");
  return out;
}

namespace {

Result<Prepared> prepareAudio(const Intake& in) {
  auto p = ParseAudio(in.job.params);
  if (!p) return std::unexpected(p.error());
  Prepared out;
  // RunAudio chooses again from the same list and sort, so the name announced here is the one the
  // run uses.
  out.model = AudioModel(in.lentModels, p->sort);
  // Everything is captured by value, because the closure receives nothing but the RunContext when
  // it is called.
  out.run = [params = *p, lent = in.lentModels,
             encoder = detect::AudioEncoder(in.report.comfyui)](RunContext& rc) -> Result<std::string> {
    auto sound = RunAudio(rc.tok, rc.cfg.comfy_url, lent, encoder, params, forwardOnly(rc.progress));
    if (!sound) return std::unexpected(sound.error());
    return uploadOne(
        rc, Upload{"audio/mpeg", sound->mp3, "", "", {{"model", sound->checkpoint}, {"seed", std::to_string(sound->seed)}}});
  };
  return out;
}

std::vector<std::string> audioTexts(const protocol::AudioParams& p) { return {p.prompt, p.negative, p.name}; }

}  // namespace

const Kind kAudioKind{.id = kinds::kAudio, .order = 6, .limit = fixedLimit<290>, .prepare = prepareAudio,
                      .texts = paramTexts<protocol::AudioParams, audioTexts>};

}  // namespace brisvane::jobs
