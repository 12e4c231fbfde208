/*
 * Builds sample model data and a set of fakes that together stand for one worker's machine.
 * FakeMachine fills its fakes when constructed, and workerConfig() then puts the addresses of its
 * Ollama and ComfyUI into a configuration.
 */
#include "testsupport/machine.hpp"

namespace brisvane::testsupport {

support::Json qwen3Info() {
  support::Json info = support::Json::object();
  info["general.architecture"] = "qwen3";
  info["qwen3.block_count"] = 36;
  info["qwen3.attention.head_count"] = 32;
  // With 32 heads over 8 key/value heads, four heads share each one.
  info["qwen3.attention.head_count_kv"] = 8;
  info["qwen3.attention.key_length"] = 128;
  return info;
}

FakeOllama::Model qwen3Model(std::vector<std::string> capabilities) {
  return {"qwen3:4b", 2'497'293'918, "4.0B", "Q4_K_M", std::move(capabilities), qwen3Info()};
}

FakeOllama::Model gemma3Model() {
  return {"gemma3:4b", 3'338'801'804, "4.3B", "Q4_K_M", {"completion", "vision"}, qwen3Info()};
}

FakeOllama::Chat streamedChat(const std::vector<std::string>& pieces, std::chrono::milliseconds delay) {
  FakeOllama::Chat chat;
  for (const auto& p : pieces) chat.lines.push_back({FakeOllama::pieceLine(p), delay});
  // The closing line adds no delay: three pieces at 50 ms end after about 150 ms. No pieces gives
  // this line alone.
  chat.lines.push_back({FakeOllama::doneLine(), std::chrono::milliseconds(0)});
  return chat;
}

FakeMachine::FakeMachine(const std::string& gpu) {
  smi.setGPUs(gpu);
  smi.setProcesses("4242, /usr/bin/blender, 512\n");
  ollama.setModels({qwen3Model({"completion", "tools"}), gemma3Model()});
  comfy.addAllProbedNodes();
}

support::Json FakeMachine::workerConfig(const std::string& siteURL, const std::string& hubURL) const {
  support::Json cfg = support::Json::object();
  cfg["server_url"] = siteURL;
  cfg["hub_url"] = hubURL;
  cfg["ollama_url"] = ollama.url();
  cfg["comfy_url"] = comfy.url();
  cfg["exposed"] = support::Json{{"text", true}};
  // Must stay the name that qwen3Model() gives, as the constructor loads that model.
  cfg["ollama_models"] = support::Json::array({"qwen3:4b"});
  return cfg;
}

}  // namespace brisvane::testsupport
