// Microbenchmarks of the tool's work: decoding a quote, parsing an event log
// with the RTMR0 selection, and building and writing each JSON document.
//
//   build/bench/bench/tdx_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include <tdx-evidence/quote_decoder.h>
#include <tdx-evidence/text.h>
#include "cli/json_output.h"
#include "cli/quote_fields.h"
#include "cli/rtmr0_events.h"
#include "emulated_platform/quote_builder.h"
#include "testing/event_log_builder.h"
#include "testing/temp_dir.h"
#include "tool_support/kernel.h"

namespace {

using tdx::testing::AgileEvent;

// iterations x per-iteration amount, as Google Benchmark's counters take it.
std::int64_t times(const benchmark::State& state, std::size_t perIteration) {
  // Both factors are converted to int64 before multiplying, so the product is already in the
  // signed type that SetBytesProcessed and SetItemsProcessed take.
  return static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(perIteration);
}
using tdx::testing::EventLogBuilder;

// A quote of realistic size: QE authentication data and a PCK certificate
// chain of three PEM certificates make it about 5 KB.
std::vector<std::uint8_t> realisticQuote() {
  return tdx::emulator::buildQuote([](tdx::emulator::QuoteBuilder& q) {
    q.qeAuthData.assign(32, 0xa5);
    q.pckCertChain.assign(3800, 'M');
  });
}

// A crypto-agile log of `events` events, every other one on RTMR0, each with
// a SHA-384 digest and 40 bytes of data: about 140 bytes an event, the
// shape of firmware logs.
std::vector<std::uint8_t> generatedLog(std::size_t events) {
  // specId() comes first and declares the digest algorithms, so every event after it can carry its
  // SHA-384 digest.
  EventLogBuilder b;
  b.specId();
  for (std::size_t i = 0; i < events; ++i) {
    // Index alternates 1, 2, 1, 2 (i=0 gives 1, i=1 gives 2). The digest from madeUpDigest(i, 48)
    // and the data byte taken from i make neighbouring events differ.
    b.event(AgileEvent{.Index = static_cast<std::uint32_t>(1 + (i % 2)),
                       .Type = tdx::testing::kEvEfiBootServicesApplication,
                       .Digests = {{tdx::testing::kAlgSha384, tdx::testing::madeUpDigest(i, 48)}},
                       .Data = std::vector<std::uint8_t>(40, static_cast<std::uint8_t>(i))});
  }
  // 64 bytes of padding follow the last event, so the parser's handling of a log's tail is inside
  // the timed work.
  b.padding(64);
  return b.bytes();
}

void BM_DecodeQuote(benchmark::State& state) {
  // The quote is built once, outside the loop, so only decoding is timed.
  const std::vector<std::uint8_t> quote = realisticQuote();
  for ([[maybe_unused]] auto _ : state) {
    auto decoded = tdx::quote_decoder::decodeQuote(quote);
    // DoNotOptimize keeps the compiler from dropping a result that is never read.
    benchmark::DoNotOptimize(decoded);
  }
  // Google Benchmark turns this total into bytes per second. For example, 1000 iterations of a 5
  // KB quote give 5 MB.
  state.SetBytesProcessed(times(state, quote.size()));
}
BENCHMARK(BM_DecodeQuote);

void BM_ParseQuote(benchmark::State& state) {
  const std::vector<std::uint8_t> quote = realisticQuote();
  for ([[maybe_unused]] auto _ : state) {
    // This is the same input as BM_DecodeQuote, but taken through the CLI's parseQuote.
    // BM_WriteParseQuoteJSON and BM_MarshalParseQuote write the payload it returns.
    auto payload = tdx::cli::parseQuote(quote);
    benchmark::DoNotOptimize(payload);
  }
  state.SetBytesProcessed(times(state, quote.size()));
}
BENCHMARK(BM_ParseQuote);

void BM_RTMR0Selection(benchmark::State& state) {
  // range(0) is the event count set by each Arg below.
  const auto events = static_cast<std::size_t>(state.range(0));
  const std::vector<std::uint8_t> log = generatedLog(events);
  for ([[maybe_unused]] auto _ : state) {
    auto records = tdx::cli::selectRTMR0Events(log);
    benchmark::DoNotOptimize(records);
  }
  state.SetBytesProcessed(times(state, log.size()));
  state.SetItemsProcessed(times(state, events));
  // kIsRate divides the event total by the elapsed seconds and kInvert turns that into time per
  // event. For example, 1,000,000 events in 0.05 s give 5e-8 s, shown as 50n.
  state.counters["ns_per_event"] = benchmark::Counter(static_cast<double>(times(state, events)),
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
// At about 140 bytes an event, the three sizes are roughly 140 KB, 14 MB and 140 MB of log.
BENCHMARK(BM_RTMR0Selection)->Arg(1000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

tdx::cli::outputPayload attestPayload(std::size_t events) {
  tdx::cli::outputPayload p;
  p.QuoteBase64 = tdx::base64Encode(realisticQuote());
  for (std::size_t i = 0; i < events; ++i) {
    // Each entry pairs the event type's name with 96 lowercase hex digits, two for each of the 48
    // digest bytes.
    p.EventLog.push_back({"EV_EFI_BOOT_SERVICES_APPLICATION", tdx::toLowerHex(tdx::testing::madeUpDigest(i, 48))});
  }
  return p;
}

void BM_MarshalAttest(benchmark::State& state) {
  const tdx::cli::outputPayload p = attestPayload(static_cast<std::size_t>(state.range(0)));
  // Every pass marshals the same payload, so the size from the last pass stands for all of them.
  std::size_t bytes = 0;
  for ([[maybe_unused]] auto _ : state) {
    tdx::cli::JsonText text = tdx::cli::marshalJSON(p);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(times(state, bytes));
  // Items are the payload's event entries, so Arg(0) reports an item rate of zero.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_MarshalAttest)->Arg(0)->Arg(100)->Arg(100000);

void BM_WriteAttestJSON(benchmark::State& state) {
  const tdx::cli::outputPayload p = attestPayload(static_cast<std::size_t>(state.range(0)));
  // The directory lives for the whole benchmark, and each pass replaces the same out.json.
  const tdx::testing::TempDir dir;
  const std::string path = dir.file("out.json");
  for ([[maybe_unused]] auto _ : state) {
    const tdx::Status s = tdx::cli::writeJSON(tdx::realKernel(), path, p);
    // A failed write marks the run as skipped and carries the status's message.
    if (!s.ok()) state.SkipWithError(s.error().message().c_str());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_WriteAttestJSON)->Arg(100);

void BM_WriteParseQuoteJSON(benchmark::State& state) {
  // The quote is parsed once, before the loop, so only writing the document is timed.
  const tdx::Result<tdx::cli::parsedQuotePayload> p = tdx::cli::parseQuote(realisticQuote());
  const tdx::testing::TempDir dir;
  const std::string path = dir.file("out.json");
  for ([[maybe_unused]] auto _ : state) {
    const tdx::Status s = tdx::cli::writeJSON(tdx::realKernel(), path, *p);
    if (!s.ok()) state.SkipWithError(s.error().message().c_str());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_WriteParseQuoteJSON);

// The loop over the state calls its non-const begin(), which cppcheck misses.
// cppcheck-suppress constParameterCallback
void BM_MarshalParseQuote(benchmark::State& state) {
  const tdx::Result<tdx::cli::parsedQuotePayload> p = tdx::cli::parseQuote(realisticQuote());
  for ([[maybe_unused]] auto _ : state) {
    // No byte or item counter is set here, so only the time per marshal is reported.
    tdx::cli::JsonText text = tdx::cli::marshalJSON(*p);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_MarshalParseQuote);

}  // namespace

// BENCHMARK_MAIN supplies main, which reads flags such as --benchmark_filter and runs every
// registered benchmark.
BENCHMARK_MAIN();
