// Writes samples/ccel.bin, a sample CCEL event log, and the seed corpus of
// the event-log fuzzer.
//
// The sample is what the CCEL of a trust domain looks like: a Spec ID event
// declaring SHA-384 alone, as TDX firmware does, then the firmware's events
// on measurement-register indices 1 to 3 (RTMR0 to RTMR2) with their usual
// types and event data, and 0xFF padding to the end of a 64 KiB log area.
// The digests are made up (well-spread bytes from a counter), not hashes of
// the event data. The events are testing::sampleCcelEvents().
//
// Run from the top of the checkout, after building the tools:
//
//     build/debug/tools/make_sample_ccel samples/ccel.bin
//     build/debug/tools/make_sample_ccel --corpus fuzz/corpus/measurement_log
//
// The first form writes the sample to the given path; the second writes the
// seeds, one small log per file, into the given directory (which must
// exist), replacing files of the same names.
#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sample_tool.h"
#include "testing/event_log_builder.h"

namespace {

using tdx::testing::AgileEvent;
using tdx::testing::ByteString;
using tdx::testing::EventLogBuilder;
using tdx::testing::madeUpDigest;
using tdx::testing::SpecIdEvent;

bool write(const std::string& path, const ByteString& bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) {
    std::perror(path.c_str());
    return false;
  }
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  if (std::fclose(f) != 0 || !ok) {
    std::perror(path.c_str());
    return false;
  }
  return true;
}

// Small logs that between them reach every form and every branch of the
// parser: the sample with short padding, several banks, the SHA-1 form,
// vendor information, zero padding and events after the padding marker.
std::vector<std::pair<std::string, ByteString>> seeds() {
  using namespace tdx::testing;
  std::vector<std::pair<std::string, ByteString>> out;

  out.emplace_back("sample", sampleCcelEvents().padding(16).bytes());
  out.emplace_back("specid-only", EventLogBuilder().specId().bytes());

  const SpecIdEvent banks{.Algorithms = {{kAlgSha1, 20}, {kAlgSha256, 32}, {kAlgSha384, 48}, {kAlgSha512, 64}}};
  const AgileEvent all{.Index = 1,
                       .Type = kEvEfiVariableDriverConfig,
                       .Digests = {{kAlgSha1, madeUpDigest(1, 20)},
                                   {kAlgSha256, madeUpDigest(2, 32)},
                                   {kAlgSha384, madeUpDigest(3, 48)},
                                   {kAlgSha512, madeUpDigest(4, 64)}},
                       .Data = {1, 2, 3}};
  const AgileEvent none{.Index = 1, .Type = kEvSeparator, .Data = {0, 0, 0, 0}};
  const AgileEvent twice{.Index = 2,
                         .Type = 0x800000E1,
                         .Digests = {{kAlgSha384, madeUpDigest(5, 48)}, {kAlgSha384, madeUpDigest(6, 48)}}};
  out.emplace_back("banks", EventLogBuilder().specId(banks).event(all).event(none).event(twice).padding(8).bytes());

  out.emplace_back("sha1-log", EventLogBuilder()
                                   .sha1Event({.Index = 0, .Type = 8, .Digest = madeUpDigest(7, 20), .Data = {1, 2}})
                                   .sha1Event({.Index = 1, .Type = kEvSeparator, .Digest = madeUpDigest(8, 20)})
                                   .bytes());

  const SpecIdEvent vendor{.Algorithms = {{kAlgSha256, 32}}, .VendorInfo = {0xde, 0xad, 0xbe, 0xef}};
  const AgileEvent sha256{.Index = 1, .Type = kEvIpl, .Digests = {{kAlgSha256, madeUpDigest(9, 32)}}};
  out.emplace_back("vendor-info", EventLogBuilder().specId(vendor).event(sha256).bytes());

  const AgileEvent one{.Index = 1, .Type = kEvEfiAction, .Digests = {{kAlgSha384, madeUpDigest(10, 48)}}};
  out.emplace_back("zero-padding", EventLogBuilder().specId().event(one).padding(40, 0).bytes());
  out.emplace_back("after-marker", EventLogBuilder().specId().event(one).padding(8).event(one).bytes());
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  return tdx::tools::runSampleTool(
      "make_sample_ccel", argc, argv,
      [](const std::string& output) { return write(output, tdx::testing::sampleCcel()); },
      [](const std::string& directory) {
        return std::ranges::all_of(seeds(), [&](const auto& seed) {
          std::string path = directory;
          path += '/';
          path += seed.first;
          return write(path, seed.second);
        });
      });
}
