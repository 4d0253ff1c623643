/*
 * Tests readRTMR0Events from end to end: each log is written to a file in a temporary directory,
 * read with the real kernel, and its records are compared as "TYPE DIGEST" lines. Built logs check
 * which events are kept, which digest is shown, how types outside the table are named, SHA-1 logs
 * and trailing padding. Other tests check the wrapped read and parse errors, the checked-in sample
 * CCEL, and real logs against their YAML dumps.
 */
#include "cli/rtmr0_events.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tdx-evidence/text.h>
#include "testing/event_log_builder.h"
#include "testing/temp_dir.h"
#include "tool_support/kernel.h"
#include "tool_support/tool_text.h"

namespace tdx::cli {
namespace {

using testing::AgileEvent;
using testing::ByteString;
using testing::EventLogBuilder;
using testing::madeUpDigest;
using testing::SpecIdEvent;

// "TYPE DIGEST" per record.
std::vector<std::string> describe(const EventList& records) {
  std::vector<std::string> out;
  out.reserve(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    // A record with no SHA-384 digest has an empty Digest, so its line ends in a space, as in
    // "EV_SEPARATOR ".
    out.push_back(std::string(records[i].Type) + " " + std::string(records[i].Digest));
  }
  return out;
}

Result<EventList> readLog(const ByteString& log) {
  const testing::TempDir dir;
  const std::string path = dir.file("CCEL");
  testing::writeFile(path, log);
  // Going through readRTMR0Events, not selectRTMR0Events, means the file read and the error
  // contexts are exercised too.
  return readRTMR0Events(realKernel(), path);
}

AgileEvent event(std::uint32_t index, std::uint32_t type, std::vector<testing::DigestValue> digests) {
  return {.Index = index, .Type = type, .Digests = std::move(digests)};
}

// The cases compare against hex(sha384(n)) computed again, so the same seed must give the same 48
// bytes each time.
testing::DigestValue sha384(std::uint64_t seed) { return {testing::kAlgSha384, madeUpDigest(seed, 48)}; }

std::string hex(const testing::DigestValue& d) { return toLowerHex(d.Value); }

struct Case {
  std::string name;
  ByteString log;
  std::vector<std::string> records;  // describe()
};

TEST(ReadRTMR0Events, SelectsIndexOneWithItsFirstSha384Digest) {
  // Declares SHA-256 and SHA-384 banks, so an event can carry a SHA-256 digest ahead of its
  // SHA-384 ones.
  const SpecIdEvent banks{.Algorithms = {{testing::kAlgSha256, 32}, {testing::kAlgSha384, 48}}};
  const testing::DigestValue sha256{testing::kAlgSha256, madeUpDigest(9, 32)};
  // Four zero bytes serve as the event data of the SHA-1 log's separator events.
  const ByteString separator = {0, 0, 0, 0};

  // Events of index 0 and 2 are dropped, and two identical index 1 events give two records. A
  // SHA-384 bank declared with size 3 shows 3 bytes, as "abcdef". Type 0x800000E1, which has no
  // table name, shows as EventType(0x800000e1).
  const std::vector<Case> cases = {
      {"no events", EventLogBuilder().specId().bytes(), {}},
      {"padding only", EventLogBuilder().specId().padding(8).bytes(), {}},
      {"indices 0, 1, 2, 1, 1; equal events each give a record",
       EventLogBuilder()
           .specId()
           .event(event(0, 0x80000008, {sha384(1)}))
           .event(event(1, 0x8000000B, {sha384(2)}))
           .event(event(2, 0x80000007, {sha384(3)}))
           .event(event(1, 4, {sha384(4)}))
           .event(event(1, 4, {sha384(4)}))
           .padding(100)
           .bytes(),
       {"EV_EFI_HANDOFF_TABLES2 " + hex(sha384(2)), "EV_SEPARATOR " + hex(sha384(4)),
        "EV_SEPARATOR " + hex(sha384(4))}},
      {"the first SHA-384 digest, after others",
       EventLogBuilder().specId(banks).event(event(1, 4, {sha256, sha384(5), sha384(6)})).bytes(),
       {"EV_SEPARATOR " + hex(sha384(5))}},
      {"no SHA-384 digest", EventLogBuilder().specId(banks).event(event(1, 4, {sha256})).bytes(), {"EV_SEPARATOR "}},
      {"no digests", EventLogBuilder().specId().event(event(1, 4, {})).bytes(), {"EV_SEPARATOR "}},
      {"SHA-384 of the declared size, not 48 bytes",
       EventLogBuilder()
           .specId({.Algorithms = {{testing::kAlgSha384, 3}}})
           .event(event(1, 4, {{testing::kAlgSha384, {0xab, 0xcd, 0xef}}}))
           .bytes(),
       {"EV_SEPARATOR abcdef"}},
      {"a type outside the table",
       EventLogBuilder().specId().event(event(1, 0x800000E1, {sha384(7)})).bytes(),
       {"EventType(0x800000e1) " + hex(sha384(7))}},
      {"a SHA-1 log: no SHA-384 digests",
       EventLogBuilder()
           .sha1Event({.Index = 1, .Type = 8, .Digest = madeUpDigest(8, 20)})
           .sha1Event({.Index = 2, .Type = 4, .Data = separator})
           .sha1Event({.Index = 1, .Type = 4, .Data = separator})
           .bytes(),
       {"EV_S_CRTM_VERSION ", "EV_SEPARATOR "}},
      {"zero-filled after the events",
       EventLogBuilder().specId().event(event(1, 4, {sha384(1)})).padding(64, 0).bytes(),
       {"EV_SEPARATOR " + hex(sha384(1))}},
  };
  // Each case must parse, and must give exactly its records in log order.
  for (const Case& c : cases) {
    const Result<EventList> records = readLog(c.log);
    ASSERT_TRUE(records.ok()) << c.name << ": " << records.error().message();
    EXPECT_EQ(describe(*records), c.records) << c.name;
  }
}

TEST(ReadRTMR0Events, WrapsReadAndParseFailures) {
  const testing::TempDir dir;
  // The quotes in the name check that the context wraps the path with quote(), while the system
  // part of the message shows it raw.
  const std::string missing = dir.file("no \"such\" log");
  const Result<EventList> r = readRTMR0Events(realKernel(), missing);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "read CCEL event log " + quote(missing) + ": open " + missing + ": no such file or directory");

  // A directory opens but fails when read, so its message says "read", not "open".
  const Result<EventList> directory = readRTMR0Events(realKernel(), dir.path());
  ASSERT_FALSE(directory.ok());
  EXPECT_EQ(directory.error().message(),
            "read CCEL event log " + quote(dir.path()) + ": read " + dir.path() + ": is a directory");

  // Empty input ends at EOF, while ten 0xFF bytes run out partway through the first header and
  // give "unexpected EOF". Algorithm 0x000D is reported by its lowercase hex id, as "d".
  const std::vector<std::pair<ByteString, std::string>> cases = {
      {{}, "parse first event: header deserialization error: EOF"},
      {ByteString(10, 0xFF), "parse first event: header deserialization error: unexpected EOF"},
      // An error after RTMR0 events leaves no records.
      {EventLogBuilder().specId().event(event(1, 4, {sha384(1)})).padding(7).bytes(), "unexpected EOF"},
      {EventLogBuilder().specId().event(event(1, 4, {{0x000D, madeUpDigest(1, 64)}})).bytes(),
       "unknown algorithm ID d"},
  };
  // One path is rewritten for each case.
  const std::string path = dir.file("CCEL");
  for (const auto& [log, message] : cases) {
    testing::writeFile(path, log);
    const Result<EventList> parsed = readRTMR0Events(realKernel(), path);
    ASSERT_FALSE(parsed.ok()) << message;
    EXPECT_EQ(parsed.error().message(), "parse CCEL event log " + quote(path) + ": " + message);
  }
}

// samples/ccel.bin is what the sample generator writes, and yields these
// records.
TEST(ReadRTMR0Events, ReadsTheSampleCcel) {
  const std::string path = std::string(TDX_EVIDENCE_SOURCE_DIR) + "/samples/ccel.bin";
  // The checked-in file must match what sampleCcel builds; a mismatch means the file is stale
  // rather than that the parser is wrong.
  EXPECT_EQ(testing::readBytes(path), testing::sampleCcel()) << "run tools/make_sample_ccel again";
  const Result<EventList> records = readRTMR0Events(realKernel(), path);
  ASSERT_TRUE(records.ok()) << records.error().message();
  const std::vector<std::pair<std::string, std::string>> want = {
      {"EV_EFI_HANDOFF_TABLES2",
       "380182a31a5a2cc46f9559fda691432022705094d83a70b39bafbc6cba2d04a201e021267f9ee162ea7e41ad08713051"},
      {"EV_EFI_PLATFORM_FIRMWARE_BLOB2",
       "32b5cc7bd25ab2e7499c94e5088385c47fa9c228451e39a8a751587fea1419ee55c9785e6dfa433d840ac036c7bb5dc7"},
      {"EV_EFI_VARIABLE_DRIVER_CONFIG",
       "fb316d897988ad4f82f148cbdbab0781ddb2beabd6e0990978851475b4b5ac26dd8d57cf2e6696a6d6e281c886eddf89"},
      {"EV_EFI_VARIABLE_DRIVER_CONFIG",
       "cf5775234ba9a391038f4194cfd6956dd71d5a8d6cffc61c7d5be3a11522db6ae5379bab0a0b91038cc4ad22ee4cce1f"},
      {"EV_EFI_VARIABLE_DRIVER_CONFIG",
       "6a49bc645ce731b69e3919e2f738077111e7050fb7a0031a537af8d4af271ef4b3ab4f6ee45b5b0ad6034cf3555b3c0a"},
      {"EV_EFI_VARIABLE_DRIVER_CONFIG",
       "1c8d16767ed5019602d9ad70fc4e46e7d33445caea5780c5cb4c0b60000b4350ed5aa94b63ee5ba1aadd78529fb611c7"},
      {"EV_EFI_VARIABLE_DRIVER_CONFIG",
       "51598a438046dabc40a3c3253caa3e1a0df0d28cd4d10ea7687c49a4483432fde86e834cd58b7ce330a9022bb23906f9"},
      {"EV_SEPARATOR",
       "225f7c955d18abfeb0fbd0058a1bbe9e4cc096e6412ed4826c8113e592462763b6c94a53c990c1c43f34320ca67152a6"},
      {"EV_EFI_VARIABLE_BOOT",
       "31048e143abc0eb27b9512d3f5f2574a96ccfb7491957d79de0e8ab273f9b339f23dfac444c92c63dd9058978c95389a"},
      {"EV_EFI_VARIABLE_BOOT",
       "35c974edaa268f56cb3edf789e29f823e2e14d153d49b41b3504c9800598f745206cc2b648696887eef9e8049b945b25"},
      {"EV_EFI_VARIABLE_AUTHORITY",
       "ca38fd20a56f85c6f1b80a8b43a6a1d67816970fee9168b9b6b5ab62962ca1da285dc65a5a2dff518417a1dfeeb37b87"},
  };
  // Sizes are asserted first, so the indexing below stays in range.
  ASSERT_EQ(records->size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ((*records)[i].Type, want[i].first) << i;
    EXPECT_EQ((*records)[i].Digest, want[i].second) << i;
  }
}

// The RTMR0 events of the real logs are the index 1 events of their dumps,
// with the dumps' first SHA-384 digests.
TEST(ReadRTMR0Events, MatchesTheDumpsOfRealLogs) {
  const std::string dir = testing::sharedTestData();
  int withDigests = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir + "/eventlogs")) {
    const std::string path = entry.path().string();
    // Each .bin log is read next to its .yaml dump; specid-vendordata.bin is skipped.
    if (entry.path().extension() != ".bin" || entry.path().filename() == "specid-vendordata.bin") continue;
    std::vector<std::string> want;
    for (const testing::DumpedEvent& d : testing::readEventLogDump(path + ".yaml")) {
      // The SpecId event and events of other indices give no RTMR0 record.
      if (d.SpecId || d.Index != 1) continue;
      std::string digest;
      // Takes the dump's first SHA-384 digest only, and leaves it empty when there is none, as
      // readRTMR0Events does.
      for (const auto& [id, value] : d.Digests) {
        if (id == testing::kAlgSha384) {
          digest = value;
          break;
        }
      }
      withDigests += digest.empty() ? 0 : 1;
      want.push_back(d.Type + " " + digest);
    }
    const Result<EventList> records = readRTMR0Events(realKernel(), path);
    ASSERT_TRUE(records.ok()) << path << ": " << records.error().message();
    EXPECT_EQ(describe(*records), want) << path;
  }
  // Needs at least one nonempty expected digest, so the test cannot pass on empty digests alone or
  // on an empty directory.
  EXPECT_GT(withDigests, 0);
}

}  // namespace
}  // namespace tdx::cli
