// The strict JSON reader on the shapes that cost a reader the most memory
// for their size: its time, and the most heap it holds at once against the
// document's size (the counter "peak/input", which must stay under 8).
#include <benchmark/benchmark.h>

#include <string>

#include <tdx-evidence/text.h>
#include "strict_json/strict_json.h"
#include "testing/allocation_counter.h"
#include "testing/json_shapes.h"

namespace {

void BM_StrictJson(benchmark::State& state, const tdx::testing::jsonShape& shape) {
  const std::string text = tdx::testing::jsonOfShape(shape, static_cast<std::size_t>(state.range(0)));
  std::size_t peak = 0;
  for ([[maybe_unused]] auto _ : state) {
    tdx::testing::resetHeapPeak();
    const std::size_t before = tdx::testing::liveHeapBytes();
    {
      const tdx::Result<tdx::jsonDocument> doc = tdx::parseStrictJson(tdx::asBytes(text));
      if (!doc.ok()) {
        state.SkipWithError(doc.error().message().c_str());
        return;
      }
      benchmark::DoNotOptimize(doc->root().size());
    }
    peak = std::max(peak, tdx::testing::heapPeakBytes() - before);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
  state.counters["input_MiB"] = static_cast<double>(text.size()) / (1 << 20);
  state.counters["peak/input"] = static_cast<double>(peak) / static_cast<double>(text.size());
}

// One benchmark a shape, at 1 MiB and at 16 MiB (the collateral's limit).
const bool kRegistered = [] {
  for (const tdx::testing::jsonShape& shape : tdx::testing::worstJsonShapes()) {
    benchmark::RegisterBenchmark(("BM_StrictJson/" + std::string(shape.Name)).c_str(), BM_StrictJson, shape)
        ->Arg(1 << 20)
        ->Arg(16 << 20)
        ->Unit(benchmark::kMillisecond);
  }
  return true;
}();

}  // namespace
