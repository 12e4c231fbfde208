#pragma once
// The machine a worker runs on in the demos, on the stage and in the tests that start the
// program: nvidia-smi, Ollama and ComfyUI fakes, and the worker.json that points at them.
#include <chrono>
#include <string>
#include <vector>

#include "support/json.hpp"
#include "testsupport/fakes.hpp"

namespace brisvane::testsupport {

// The metadata Ollama gives of a qwen3 model: its architecture and attention shape.
support::Json qwen3Info();
// Ollama's qwen3:4b with these capabilities, and gemma3:4b (which sees pictures).
FakeOllama::Model qwen3Model(std::vector<std::string> capabilities = {"completion"});
FakeOllama::Model gemma3Model();
// A chat answer streamed piece by piece, each after delay, then the closing line.
FakeOllama::Chat streamedChat(const std::vector<std::string>& pieces, std::chrono::milliseconds delay);

// One GPU (gpu: its line of nvidia-smi's table) with a user's program on it, an Ollama with
// qwen3:4b and gemma3:4b, a ComfyUI with every class the worker probes for.
struct FakeMachine {
  explicit FakeMachine(const std::string& gpu);

  // worker.json for a worker on this machine and the given site and hub: their addresses,
  // and text lent with qwen3:4b.
  support::Json workerConfig(const std::string& siteURL, const std::string& hubURL) const;

  FakeNvidiaSmi smi;
  FakeOllama ollama;
  FakeComfy comfy;
};

}  // namespace brisvane::testsupport
