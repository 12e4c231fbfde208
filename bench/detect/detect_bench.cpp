// One full detection pass against local fakes with every probed node class present.
#include <benchmark/benchmark.h>

#include "detect/detect.hpp"
#include "testsupport/machine.hpp"

using namespace brisvane;

static void BM_DetectionPass(benchmark::State& state) {
  // The fakes are filled once, outside the loop, so the timing covers only the detection passes.
  testsupport::FakeMachine m("0, NVIDIA GeForce RTX 4070, 12282, 700, 45, 551.23\n");
  m.smi.setProcesses("100, C:\\Games\\game.exe, 600\n");
  m.comfy.addLoader("CheckpointLoaderSimple", "ckpt_name", {"sd_xl_base_1.0.safetensors", "stable_audio_open.safetensors"});
  m.ollama.setModels({testsupport::qwen3Model()});
  for (auto _ : state) {
    auto r = detect::Run(support::Token(), m.comfy.url(), m.ollama.url());
    benchmark::DoNotOptimize(r);
    // Marks the run as failed when the node count is not 64, so an incomplete pass is not reported
    // as a fast one.
    if (r.comfyui.nodes.size() != 64) state.SkipWithError("not every node class was seen");
  }
}
BENCHMARK(BM_DetectionPass)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
