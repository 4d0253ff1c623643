// The event-log parser against the independent oracle: on every input both
// accept or both reject; an accepted log has the same form and the same
// events (index, type, data, digests in order), a rejected one the same
// message.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tdx-evidence/measurement_log.h>
#include <tdx-evidence/text.h>
#include "differential.h"
#include "log_oracle.h"
#include "testing/event_log_builder.h"

namespace tdx::differential {
namespace {

namespace ml = measurement_log;

// Renders one event on a line, with digest identifiers via hexNumber and byte values in lowercase
// hex. Both sides are rendered alike, so a mismatch reads side by side.
std::string describe(std::uint32_t index, std::uint32_t type, const std::vector<std::uint8_t>& data,
                     const std::vector<std::pair<std::uint16_t, std::vector<std::uint8_t>>>& digests) {
  std::string s = "index " + std::to_string(index) + " type " + std::to_string(type) + " data " +
                  std::to_string(data.size()) + " bytes " + toLowerHex(data) + " digests";
  for (const auto& [id, value] : digests) s += " " + hexNumber(id) + ":" + toLowerHex(value);
  return s;
}

// Copies the parser's event into owned vectors shaped like the oracle's, so a single == compares
// index, type, data and the digests in order. Returns an empty string when they match.
std::string eventDifference(const ml::LogEvent& e, const oracleEvent& o) {
  const std::vector<std::uint8_t> data(e.Data.begin(), e.Data.end());
  std::vector<std::pair<std::uint16_t, std::vector<std::uint8_t>>> digests;
  for (const ml::Digest& d : e.Digests)
    digests.emplace_back(d.AlgorithmID, std::vector(d.Value.begin(), d.Value.end()));
  if (e.Digests.size() != digests.size()) {
    return "parser's digest count " + std::to_string(e.Digests.size()) + " but " + std::to_string(digests.size()) +
           " digests";
  }
  if (e.Index == o.Index && e.Type == o.Type && data == o.Data && digests == o.Digests) return "";
  return "parser " + describe(e.Index, e.Type, data, digests) + "; oracle " +
         describe(o.Index, o.Type, o.Data, o.Digests);
}

// The comparison's Outcome is always the oracle's, so the tally counts which oracle path each
// input took. Checks run in order: accept or reject, then the message, then the form, then the
// events, each returning at the first difference.
comparison compareLog(const std::vector<std::uint8_t>& input) {
  const logVerdict oracle = oracleParseLog(input);
  const Result<ml::MeasurementLog> parsed = ml::parseMeasurementLog(Bytes(input));
  comparison c{oracle.Outcome, ""};
  // An accepted input is shown by its outcome name, a rejected one by its quoted message.
  const std::string oracleSays = "oracle: " + (oracle.Accepted ? oracle.Outcome : "\"" + oracle.Message + "\"");
  if (parsed.ok() != oracle.Accepted) {
    c.Disagreement = "parser: " + (parsed.ok() ? std::string("accepted") : "\"" + parsed.error().message() + "\"") +
                     "; " + oracleSays;
    return c;
  }
  if (!parsed.ok()) {
    if (parsed.error().message() != oracle.Message) {
      c.Disagreement = "parser: \"" + parsed.error().message() + "\"; " + oracleSays;
    }
    return c;
  }
  if ((parsed->Format == ml::LogFormat::kCryptoAgile) != oracle.CryptoAgile) {
    c.Disagreement = std::string("parser's form ") +
                     (parsed->Format == ml::LogFormat::kCryptoAgile ? "crypto-agile" : "sha-1") + "; " + oracleSays;
    return c;
  }
  const std::vector<ml::LogEvent>& events = parsed->Events;
  // Walks to the longer of the two lists and stops at the first difference. A count mismatch is
  // reported only after all the shared events matched.
  for (std::size_t i = 0; i < std::max(events.size(), oracle.Events.size()) && c.Disagreement.empty(); ++i) {
    if (i >= events.size() || i >= oracle.Events.size()) {
      c.Disagreement =
          "parser has " + std::to_string(events.size()) + " events, oracle " + std::to_string(oracle.Events.size());
    } else if (const std::string d = eventDifference(events[i], oracle.Events[i]); !d.empty()) {
      c.Disagreement = "event " + std::to_string(i) + ": " + d;
    }
  }
  return c;
}

// The mutator tweaks the number fields the oracle recorded while reading the seed; for a rejected
// seed, only those read before the failure.
std::vector<fieldPlace> logNumbers(const std::vector<std::uint8_t>& seed) { return oracleParseLog(seed).Numbers; }

// Logs built for the corners that random mutation seldom reaches: more
// algorithms than a log usually declares, redeclared and zero-sized ones,
// huge counts, and short tails of zeros or 0xFF.
std::vector<seedFile> craftedLogs() {
  using testing::AgileEvent;
  using testing::EventLogBuilder;
  using testing::madeUpDigest;
  using testing::SpecIdEvent;
  // A small valid event with one SHA-384 digest, reused as the first event of most crafted logs.
  const AgileEvent sha384Event{.Index = 1, .Digests = {{testing::kAlgSha384, madeUpDigest(1, 48)}}, .Data = {1, 2}};
  // Builds the Spec ID event and the events, then appends `tail` as raw bytes with no framing.
  auto log = [](const SpecIdEvent& spec, const std::vector<AgileEvent>& events, const testing::ByteString& tail = {}) {
    EventLogBuilder b;
    b.specId(spec);
    for (const AgileEvent& e : events) b.event(e);
    b.raw(tail);
    return b.bytes();
  };

  SpecIdEvent many;
  many.Algorithms.clear();
  // Identifiers 0x20 to 0x29 with sizes 1 to 10, e.g. 0x29 gets 10, matching manyEvent's 10-byte
  // digest.
  for (std::uint16_t id = 0x20; id < 0x2A; ++id) many.Algorithms.push_back({id, static_cast<std::uint16_t>(id - 0x1F)});
  many.Algorithms.push_back({testing::kAlgSha384, 48});
  // 0x21 is first declared with size 2, then 7; manyEvent's 7-byte digest follows the rule that
  // the last entry gives the size.
  many.Algorithms.push_back({0x21, 7});  // redeclared after the table has grown
  const AgileEvent manyEvent{
      .Index = 1,
      .Digests = {{0x29, madeUpDigest(2, 10)}, {0x21, madeUpDigest(3, 7)}, {testing::kAlgSha384, madeUpDigest(4, 48)}},
      .Data = {9}};
  SpecIdEvent redeclared;
  // SHA-384 is declared as 48 bytes, then as 16. The event carries 16, but the 48-byte entry must
  // still fit in what is left.
  redeclared.Algorithms = {{testing::kAlgSha384, 48}, {testing::kAlgSha256, 32}, {testing::kAlgSha384, 16}};
  const AgileEvent redeclaredEvent{.Index = 1, .Digests = {{testing::kAlgSha384, madeUpDigest(5, 16)}}};
  SpecIdEvent zeroSized;
  // A zero-sized SHA-256 leads the oracle to "unknown algorithm" for the event's empty SHA-256
  // digest.
  zeroSized.Algorithms = {{testing::kAlgSha384, 48}, {testing::kAlgSha256, 0}, {0xFFFF, 0xFFFF}};
  const AgileEvent zeroSizedEvent{.Index = 1, .Digests = {{testing::kAlgSha256, {}}}};
  SpecIdEvent hugeCount;
  // The count far exceeds the entries present, so reading algorithms runs out of Spec ID data.
  hugeCount.AlgorithmCount = 0xFFFFFFFF;
  const AgileEvent hugeDigests{
      .Index = 1, .Digests = {{testing::kAlgSha384, madeUpDigest(6, 48)}}, .DigestCount = 0xFFFFFFFF};
  // A 4-gigabyte size over one byte of data, larger than anything left.
  const AgileEvent hugeData{.Index = 1, .Data = {1}, .DataSize = 0xFFFFFFFF};
  EventLogBuilder sha1;  // a first event of type 3 with 27 bytes of data: a SHA-1 log
  // Type 3, but with 27 bytes of data, one under the 28 the Spec ID path needs, so the log is read
  // in SHA-1 form.
  sha1.sha1Event({.Type = testing::kEvNoAction, .Data = testing::ByteString(27, 0)});
  sha1.sha1Event({.Index = 1, .Type = testing::kEvSeparator, .Digest = madeUpDigest(7, 20), .Data = {0, 0, 0, 0}});

  return {
      {"crafted/many-algorithms", log(many, {manyEvent, sha384Event})},
      {"crafted/redeclared", log(redeclared, {redeclaredEvent})},
      {"crafted/zero-sized", log(zeroSized, {sha384Event, zeroSizedEvent})},
      {"crafted/huge-algorithm-count", log(hugeCount, {sha384Event})},
      {"crafted/huge-digest-count", log({}, {sha384Event, hugeDigests})},
      {"crafted/huge-data-size", log({}, {sha384Event, hugeData})},
      {"crafted/three-zeros", log({}, {sha384Event}, {0, 0, 0})},
      {"crafted/seven-ff", log({}, {sha384Event}, testing::ByteString(7, 0xFF))},
      {"crafted/zeros-then-one", log({}, {sha384Event}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1})},
      {"crafted/spec-id-then-zeros", log({}, {}, testing::ByteString(40, 0))},
      {"crafted/sha1-log", sha1.bytes()},
      {"crafted/sha1-log-then-zeros",
       [&] {
         // Copying the builder leaves "crafted/sha1-log" unchanged. In SHA-1 form the 40 zero
         // bytes read as one empty 32-byte event, then 8 bytes too short for a header.
         EventLogBuilder b = sha1;
         b.padding(40, 0);
         return b.bytes();
       }()},
  };
}

// Covers the fuzz corpus and the hand-built corner cases.
TEST(LogDifferential, AgreesOnTheCorpusAndCraftedLogs) {
  report("event-log corpus", compareFiles(corpusFiles("measurement_log"), compareLog));
  report("crafted event logs", compareFiles(craftedLogs(), compareLog));
}

TEST(LogDifferential, AgreesOnRealLogs) {
  const std::vector<seedFile> files = sharedBinFiles("eventlogs");
  report("real event logs", compareFiles(files, compareLog));
  // Real logs parse, but for the one whose Spec ID event's data ends
  // before its vendor information.
  for (const seedFile& f : files) {
    const logVerdict v = oracleParseLog(f.Bytes);
    EXPECT_EQ(v.Accepted, !f.Name.ends_with("/specid-vendordata.bin")) << f.Name << ": " << v.Outcome;
  }
}

TEST(LogDifferential, AgreesOnMutations) {
  std::vector<seedFile> seeds = corpusFiles("measurement_log");
  // Mutations start from the corpus, the crafted logs and the real logs alike.
  for (const std::vector<seedFile>& more : {craftedLogs(), sharedBinFiles("eventlogs")})
    seeds.insert(seeds.end(), more.begin(), more.end());
  const tally t = compareMutations(seeds, logNumbers, compareLog);
  report("event-log mutations", t);
  // The mutations reach every check of the parser and every way a log ends.
  for (const char* outcome :
       {"first event header", "first event data",    "spec id signature",   "spec id major",     "spec id minor",
        "spec id algorithm",  "spec id vendor size", "spec id vendor info", "no known bank",     "event index and type",
        "digest count",       "digest algorithm",    "digest bytes",        "unknown algorithm", "event data size",
        "event data",         "sha-1 event header",  "sha-1 event data",    "end of log",        "sha-1 log",
        "padding marker",     "zero-filled rest"}) {
    // Each listed name is an outcome the oracle can return; every one must be hit at least once.
    EXPECT_GT(t.count(outcome), 0u) << outcome << " not reached; " << t.summary();
  }
}

}  // namespace
}  // namespace tdx::differential
