#pragma once
// Sound jobs ("audio"): a sound effect, an ambient loop or a piece of music from a text
// description, made by a Stable Audio checkpoint on the local ComfyUI and returned as MP3.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "comfy/client.hpp"
#include "jobs/kind.hpp"
#include "jobs/stream.hpp"
#include "protocol/protocol.hpp"
#include "support/cancel.hpp"

namespace brisvane::jobs {

// Shortest accepted sound file from ComfyUI.
inline constexpr std::size_t kMinSoundBytes = 1000;

// Checks the parameters in the order of their messages; prompt and negative come back trimmed.
Result<protocol::AudioParams> ParseAudio(std::string_view raw);
// The checkpoint for a sort of sound, by preferred name parts; empty when the list is.
std::string AudioModel(const std::vector<std::string>& checkpoints, std::string_view sort);
comfy::Graph AudioGraph(const std::string& checkpoint, const std::string& encoder, std::int64_t seed,
                        std::string prompt, const std::string& negative, std::string_view sort, double seconds);

struct Sound {
  std::string mp3;
  std::string checkpoint;
  std::int64_t seed = 0;
};
Result<Sound> RunAudio(const support::Token& tok, const std::string& comfyURL, const std::vector<std::string>& lent,
                       const std::string& encoder, const protocol::AudioParams& p, const Progress& progress);

extern const Kind kAudioKind;

}  // namespace brisvane::jobs
