// One full detection pass against local fakes with every probed node class present.
#include <benchmark/benchmark.h>

#include "detect/detect.hpp"
#include "testsupport/fakes.hpp"

using namespace brisvane;

// Both fakes are filled before the timed loop, so an iteration covers only the detection call and
// its check.
static void BM_DetectionPass(benchmark::State& state) {
  testsupport::FakeNvidiaSmi smi;
  smi.setGPUs("0, NVIDIA GeForce RTX 4070, 12282, 700, 45, 551.23\n");
  smi.setProcesses("100, C:\\Games\\game.exe, 600\n");
  testsupport::FakeComfy comfy;
  comfy.addAllProbedNodes();
  comfy.addLoader("CheckpointLoaderSimple", "ckpt_name", {"sd_xl_base_1.0.safetensors", "stable_audio_open.safetensors"});
  testsupport::FakeOllama ollama;
  support::Json info = support::Json::object();
  info["general.architecture"] = "qwen3";
  info["qwen3.block_count"] = 36;
  ollama.setModels({{"qwen3:4b", 2'500'000'000, "4B", "Q4_K_M", {"completion"}, info}});
  for (auto _ : state) {
    auto r = detect::Run(support::Token(), comfy.url(), ollama.url());
    benchmark::DoNotOptimize(r);
    // A pass that sees fewer or more than 64 classes marks the run as failed, so that an
    // incomplete pass is not reported as a fast one.
    if (r.comfyui.nodes.size() != 64) state.SkipWithError("not every node class was seen");
  }
}
// Wall time is the measure here, because waiting on the fakes' replies would not show as CPU time.
BENCHMARK(BM_DetectionPass)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
