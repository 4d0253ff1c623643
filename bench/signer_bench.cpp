// What signing costs the emulator per quote: the host's quote with the
// signer (the QE report and the quote signed, ECDSA P-256, each time) beside
// the same quote unsigned, and what making the signer costs.
#include <benchmark/benchmark.h>

#include <memory>

#include "kernel_model/quote_host.h"
#include "testing/test_pki.h"

namespace {

tdx::emulator::ReportDataBlock reportData() {
  tdx::emulator::ReportDataBlock data{};
  data.fill(0x4e);
  return data;
}

// The loop over the state calls its non-const begin(), which cppcheck misses.
// cppcheck-suppress constParameter
void hostQuotes(benchmark::State& state, const tdx::emulator::SampleHostOptions& options) {
  tdx::emulator::SampleQuoteHost host(options);
  const tdx::emulator::ReportDataBlock data = reportData();
  for ([[maybe_unused]] auto _ : state) benchmark::DoNotOptimize(host.quote(data));
}

void BM_UnsignedQuote(benchmark::State& state) { hostQuotes(state, {}); }
BENCHMARK(BM_UnsignedQuote);

void BM_SignedQuote(benchmark::State& state) {
  tdx::Result<tdx::emulator::QuoteSigner> signer =
      tdx::emulator::QuoteSigner::make(tdx::testing::platformPki(), tdx::testing::platformTcb());
  if (!signer.ok()) {
    state.SkipWithError(signer.error().message().c_str());
    return;
  }
  tdx::emulator::SampleHostOptions options;
  options.signer = std::make_shared<const tdx::emulator::QuoteSigner>(std::move(signer).value());
  options.quoteVersion = static_cast<std::uint16_t>(state.range(0));
  hostQuotes(state, options);
}
BENCHMARK(BM_SignedQuote)->Arg(4)->Arg(5);

// The signer's making, once per emulator run: the attestation key made, the
// PCK leaf's key read and checked against its certificate.
// The loop over the state calls its non-const begin(), which cppcheck misses.
// cppcheck-suppress constParameterCallback
void BM_MakeSigner(benchmark::State& state) {
  const tdx::emulator::EmulatedPki pki = tdx::testing::platformPki();
  const tdx::emulator::PlatformTcb tcb = tdx::testing::platformTcb();
  for ([[maybe_unused]] auto _ : state) benchmark::DoNotOptimize(tdx::emulator::QuoteSigner::make(pki, tcb).ok());
}
BENCHMARK(BM_MakeSigner);

}  // namespace
