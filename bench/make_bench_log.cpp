// Writes a generated CCEL-style event log of about SIZE bytes for the
// whole-process benchmark: a Spec ID event declaring SHA-384, then events of
// about 140 bytes (every other one on RTMR0), then 0xFF padding.
//
//   bench_make_log SIZE_IN_BYTES OUTPUT
#include <cstdio>
#include <cstdlib>
#include <string>

#include "testing/event_log_builder.h"
#include "testing/temp_dir.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    static_cast<void>(std::fputs("usage: bench_make_log SIZE_IN_BYTES OUTPUT\n", stderr));
    return 2;
  }
  const std::size_t size = std::strtoull(argv[1], nullptr, 10);
  tdx::testing::EventLogBuilder b;
  b.specId();
  for (std::uint32_t i = 0; b.size() + 200 < size; ++i) {
    b.event({.Index = 1 + (i % 2),
             .Type = tdx::testing::kEvEfiBootServicesApplication,
             .Digests = {{tdx::testing::kAlgSha384, tdx::testing::madeUpDigest(i, 48)}},
             .Data = std::vector<std::uint8_t>(40, static_cast<std::uint8_t>(i))});
  }
  b.padding(size > b.size() ? size - b.size() : 0);
  tdx::testing::writeFile(argv[2], b.bytes());
  return 0;
}
