/*
 * Tests the TCG measurement log parser on crypto-agile and SHA-1 logs, covering accepted layouts,
 * padding, the exact message for each fault, stop checks, event type names and real logs. Each log
 * is built byte by byte with EventLogBuilder, from a Spec ID event, events and a raw tail. It is
 * then parsed with parseMeasurementLog or walked with visitMeasurementLog. Each parsed event is
 * rendered as text by describe() and compared with expected strings in table-driven loops. kSample
 * and the offset constants derived from its layout let reject cases cut the sample inside a chosen
 * field.
 */
#include <tdx-evidence/measurement_log.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tdx-evidence/text.h>
#include "testing/event_log_builder.h"
#include "testing/temp_dir.h"

namespace tdx::measurement_log {
namespace {

using testing::AgileEvent;
using testing::ByteString;
using testing::EventLogBuilder;
using testing::madeUpDigest;
using testing::SpecIdEvent;

// Renders an algorithm identifier in lowercase hex without leading zeros, matching the parser's
// "unknown algorithm ID" messages. For example, 0x000C gives "c" and 0x1234 gives "1234".
std::string hexId(std::uint16_t id) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  // The do-while runs at least once, so an identifier of 0 still yields "0" rather than an empty
  // string.
  do {
    // Digits come out lowest nibble first, so each one is inserted at the front. For 0x1234 the
    // string grows as 4, 34, 234, 1234.
    s.insert(s.begin(), kDigits[id & 0xF]);
    id = static_cast<std::uint16_t>(id >> 4);
  } while (id != 0);
  return s;
}

// "INDEX TYPE ALG:DIGEST..."
std::string describe(const LogEvent& e) {
  // The index is printed in decimal and the type through the library's name table. Digests follow
  // in the order the event holds them, so an event without digests renders as just "1
  // EV_SEPARATOR".
  std::string s = std::to_string(e.Index) + " " + eventTypeTCGString(e.Type);
  for (const Digest& d : e.Digests) s += " " + hexId(d.AlgorithmID) + ":" + toLowerHex(d.Value);
  return s;
}

// describe() and the event data.
std::vector<std::string> describeWithData(const MeasurementLog& log) {
  std::vector<std::string> out;
  // " data=" is appended even for empty data, which is why expected strings for such events end in
  // "data=".
  for (const LogEvent& e : log.Events) out.push_back(describe(e) + " data=" + toLowerHex(e.Data));
  return out;
}

// 48 bytes is the SHA-384 digest size. Distinct seeds give distinct digests, so a wrong digest or
// a swapped order shows up in the comparison.
std::string sha384(std::uint64_t seed) { return toLowerHex(madeUpDigest(seed, 48)); }

// The valid sample that the cases break: the default Spec ID event
// (SHA-384 only) and one RTMR0 event.
AgileEvent sampleEvent(const std::function<void(AgileEvent&)>& change = {}) {
  // The three data bytes matter: kEventSize below counts them as kData + 3, and the data-size
  // reject cases expect "3 bytes".
  AgileEvent e{.Index = 1,
               .Type = testing::kEvEfiAction,
               .Digests = {{testing::kAlgSha384, madeUpDigest(1, 48)}},
               .Data = {1, 2, 3}};
  // The change runs after the defaults are set, so a case alters only the field it tests and keeps
  // the rest of the valid sample.
  if (change) change(e);
  return e;
}

// A default SpecIdEvent declares only SHA-384 at 48 bytes, which the offset arithmetic below
// assumes (33 bytes of data for one algorithm).
SpecIdEvent sampleSpecId(const std::function<void(SpecIdEvent&)>& change = {}) {
  SpecIdEvent s;
  if (change) change(s);
  return s;
}

// The tail is written raw after the last event without any framing, so it can hold padding, zero
// fill, garbage or a hand-built partial event.
ByteString agileLog(const SpecIdEvent& spec, const std::vector<AgileEvent>& events, const ByteString& tail = {}) {
  EventLogBuilder log;
  log.specId(spec);
  for (const AgileEvent& e : events) log.event(e);
  log.raw(tail);
  return log.bytes();
}

// This has static storage, so ViewsPointIntoTheLog can compare pointers in the parsed result with
// addresses inside these very bytes.
const ByteString kSample = agileLog(sampleSpecId(), {sampleEvent()});
// The size of the sample's first event: the 32-byte header and the 33 bytes
// of Spec ID event data with one algorithm.
constexpr std::size_t kFirst = 32 + 33;
// Offsets in the sample's event: digest count, algorithm id, digest, data
// size, data.
constexpr std::size_t kCount = kFirst + 8;
// The digest count is a 4-byte field, and index plus type (8 bytes) precede it. With kFirst = 65
// this gives kCount = 73 and kAlgorithm = 77.
constexpr std::size_t kAlgorithm = kCount + 4;
// The algorithm identifier is 2 bytes, so the digest starts at 79.
constexpr std::size_t kDigestBytes = kAlgorithm + 2;
// The 48 bytes are the SHA-384 digest, which puts the 4-byte data size at 127.
constexpr std::size_t kDataSize = kDigestBytes + 48;
// The data begins at 131. With three data bytes the event ends at 134, so kEventSize is 134 - 65 =
// 69.
constexpr std::size_t kData = kDataSize + 4;
// The size of the sample's event, which is also the distance between the
// fields of a first and a second such event.
constexpr std::size_t kEventSize = kData + 3 - kFirst;

// Keeps only the first `size` bytes. The reject cases pass offsets inside the sample, such as 10
// or kCount, to end the log in a chosen field.
ByteString cut(const ByteString& bytes, std::size_t size) {
  const Bytes all(bytes);
  const Bytes head = all.first(size);
  return {head.begin(), head.end()};
}

// One accepted log, with the format it must be detected as and the expected describeWithData()
// line for each parsed event, in order.
struct ParseCase {
  std::string name;
  ByteString log;
  LogFormat format;
  std::vector<std::string> events;  // describeWithData()
};

// Each case must parse. The Spec ID event itself never appears in the expected events, as the
// "spec id only" case with its empty list shows.
TEST(ParseMeasurementLog, AcceptsBothFormsAndPadding) {
  // "c" is hexId of kAlgSha384, and 010203 is the sample's data.
  const std::string event1 = "1 EV_EFI_ACTION c:" + sha384(1) + " data=010203";
  // The type 0x800000E1 is outside the name table, so it renders as EventType(0x800000e1). SHA-384
  // appears twice to show that every digest is kept in log order, duplicates included.
  const AgileEvent allBanks{.Index = 2,
                            .Type = 0x800000E1,
                            .Digests = {{testing::kAlgSha1, madeUpDigest(2, 20)},
                                        {testing::kAlgSha256, madeUpDigest(3, 32)},
                                        {testing::kAlgSha384, madeUpDigest(4, 48)},
                                        {testing::kAlgSha512, madeUpDigest(5, 64)},
                                        {testing::kAlgSha384, madeUpDigest(6, 48)}}};
  // Four banks are declared, including 0x000D at 64 bytes, so that each of allBanks' five digests
  // has a declared size to be read with.
  const SpecIdEvent fourBanks = sampleSpecId([](SpecIdEvent& s) {
    s.Algorithms = {{testing::kAlgSha1, 20}, {testing::kAlgSha256, 32}, {testing::kAlgSha384, 48}, {0x000D, 64}};
  });
  // The expected string lists the banks exactly as the event orders them: 4 (SHA-1), b (SHA-256),
  // c, d, c. It ends in "data=" because allBanks has no data.
  const std::string allBanksWant = "2 EventType(0x800000e1) 4:" + toLowerHex(madeUpDigest(2, 20)) +
                                   " b:" + toLowerHex(madeUpDigest(3, 32)) + " c:" + sha384(4) +
                                   " d:" + toLowerHex(madeUpDigest(5, 64)) + " c:" + sha384(6) + " data=";
  // The type is 8 rather than EV_NO_ACTION, so a log that starts with this event is read in the
  // SHA-1 format. Its single 20-byte digest renders under identifier 4.
  const testing::Sha1Event sha1First{.Index = 0, .Type = 8, .Digest = madeUpDigest(7, 20), .Data = {0xAA}};
  // A separator with four zero data bytes renders as data=00000000.
  const testing::Sha1Event sha1Second{.Index = 1, .Type = 4, .Digest = madeUpDigest(8, 20), .Data = {0, 0, 0, 0}};
  const std::string sha1Want = "0 EV_S_CRTM_VERSION 4:" + toLowerHex(madeUpDigest(7, 20)) + " data=aa";
  const std::string sha1SecondWant = "1 EV_SEPARATOR 4:" + toLowerHex(madeUpDigest(8, 20)) + " data=00000000";
  // A first event of type EV_NO_ACTION whose data is one byte short of a
  // Spec ID event's fixed part.
  const testing::Sha1Event shortNoAction{.Index = 0, .Type = 3, .Data = ByteString(27, 0x53)};

  // Padding rules shown by these cases: a 0xFFFFFFFF word where an index would be ends the events,
  // and anything after it is not read. Zero bytes that run to the end are also not an event. A
  // zero run followed by more bytes is parsed as events: 16 zero bytes are index 0, type 0, digest
  // count 0 and data size 0, which is one empty EV_PREBOOT_CERT event. In a SHA-1 log the zero run
  // is an event with a zero digest, and the 0xFF bytes are read as an event too, not as a marker.
  const std::vector<ParseCase> cases = {
      {"spec id only", agileLog(sampleSpecId(), {}), LogFormat::kCryptoAgile, {}},
      {"spec id then padding", agileLog(sampleSpecId(), {}, ByteString(8, 0xFF)), LogFormat::kCryptoAgile, {}},
      {"one event", kSample, LogFormat::kCryptoAgile, {event1}},
      {"padding after the events",
       agileLog(sampleSpecId(), {sampleEvent()}, ByteString(100, 0xFF)),
       LogFormat::kCryptoAgile,
       {event1}},
      {"events after the padding marker are not read",
       agileLog(sampleSpecId(), {sampleEvent()}, EventLogBuilder().u32(0xFFFFFFFF).u32(7).event(sampleEvent()).bytes()),
       LogFormat::kCryptoAgile,
       {event1}},
      {"garbage after the padding marker",
       agileLog(sampleSpecId(), {}, {0xFF, 0xFF, 0xFF, 0xFF, 1, 2, 3, 4, 5}),
       LogFormat::kCryptoAgile,
       {}},
      {"every bank, in the event's order, the same one twice",
       agileLog(fourBanks, {allBanks}),
       LogFormat::kCryptoAgile,
       {allBanksWant}},
      {"no digests",
       agileLog(sampleSpecId(), {{.Index = 1, .Type = 4}}),
       LogFormat::kCryptoAgile,
       {"1 EV_SEPARATOR data="}},
      {"the last size declared for an algorithm applies",
       agileLog(sampleSpecId([](SpecIdEvent& s) {
                  // SHA-384 is declared first at 20 bytes and later at 48. The sample's 48-byte
                  // digest parses, so the last declared size is the one used.
                  s.Algorithms = {{testing::kAlgSha384, 20}, {testing::kAlgSha256, 32}, {testing::kAlgSha384, 48}};
                }),
                {sampleEvent()}),
       LogFormat::kCryptoAgile,
       {event1}},
      // Ten identifiers, more than the table holds in place, and one of
      // them declared again once the table has grown.
      {"more algorithms than the table holds in place",
       agileLog(sampleSpecId([](SpecIdEvent& s) {
                  // Replaces the default SHA-384 entry, so the ten made-up identifiers come first
                  // and the list reaches twelve entries.
                  s.Algorithms.clear();
                  for (std::uint16_t id = 0x20; id < 0x2A; ++id) s.Algorithms.push_back({id, 2});
                  s.Algorithms.push_back({testing::kAlgSha384, 48});
                  // 0x21 was first declared at 2 bytes. The event's three-byte 040506 digest for
                  // it parses, so a redeclaration made after the table has grown still replaces
                  // the earlier size.
                  s.Algorithms.push_back({0x21, 3});
                }),
                {sampleEvent([](AgileEvent& e) {
                  // The digests are given in an order different from the declarations (0x29 before
                  // 0x21), and they render in the event's order.
                  e.Digests = {{0x29, {1, 2}}, {0x21, {4, 5, 6}}, {testing::kAlgSha384, madeUpDigest(1, 48)}};
                })}),
       LogFormat::kCryptoAgile,
       {"1 EV_EFI_ACTION 29:0102 21:040506 c:" + sha384(1) + " data=010203"}},
      {"a smaller last size applies where the larger one still fits",
       agileLog(sampleSpecId([](SpecIdEvent& s) {
                  // The last size, 20, is smaller than the earlier 48. The 48-byte 0xFF tail keeps
                  // 48 bytes available after the digest, and the reject case "an earlier, larger
                  // size of the algorithm beyond the log" is this same log without that tail.
                  s.Algorithms = {{testing::kAlgSha384, 48}, {testing::kAlgSha384, 20}};
                }),
                {sampleEvent([](AgileEvent& e) {
                  // Only 20 bytes are written for the digest, and exactly those 20 render, so the
                  // digest read uses the last size, not the larger one.
                  e.Digests = {{testing::kAlgSha384, madeUpDigest(1, 20)}};
                })},
                ByteString(48, 0xFF)),
       LogFormat::kCryptoAgile,
       {"1 EV_EFI_ACTION c:" + toLowerHex(madeUpDigest(1, 20)) + " data=010203"}},
      {"SHA-256 alone",
       agileLog(sampleSpecId([](SpecIdEvent& s) {
                  // SHA-256 alone is enough to pass the check that a log uses SHA-1, SHA-256 or
                  // SHA-384.
                  s.Algorithms = {{testing::kAlgSha256, 32}};
                }),
                {sampleEvent([](AgileEvent& e) {
                  e.Digests = {{testing::kAlgSha256, madeUpDigest(9, 32)}};
                })}),
       LogFormat::kCryptoAgile,
       {"1 EV_EFI_ACTION b:" + toLowerHex(madeUpDigest(9, 32)) + " data=010203"}},
      {"a known bank declared with size 0 besides another",
       agileLog(sampleSpecId([](SpecIdEvent& s) {
                  // SHA-1 is declared with size 0 and 0x0012 at 3 bytes. This is accepted without
                  // AnyAlgorithm, while a log that declares only 0x0012 is refused in
                  // OptionsAcceptAnyAlgorithmAndStop, so a known bank passes the bank check even
                  // with size 0.
                  s.Algorithms = {{testing::kAlgSha1, 0}, {0x0012, 3}};
                }),
                {sampleEvent([](AgileEvent& e) {
                  e.Digests = {{0x0012, {7, 8, 9}}};
                })}),
       LogFormat::kCryptoAgile,
       {"1 EV_EFI_ACTION 12:070809 data=010203"}},
      {"vendor information",
       agileLog(sampleSpecId([](SpecIdEvent& s) {
                  // Vendor information of two bytes, with its size byte set to match by the
                  // builder, is skipped and yields no events.
                  s.VendorInfo = {0xde, 0xad};
                }),
                {}),
       LogFormat::kCryptoAgile,
       {}},
      {"the largest vendor information",
       agileLog(sampleSpecId([](SpecIdEvent& s) { s.VendorInfo = ByteString(255, 7); }), {}),
       LogFormat::kCryptoAgile,
       {}},
      {"the rest zero-filled",
       agileLog(sampleSpecId(), {sampleEvent()}, ByteString(4096, 0)),
       LogFormat::kCryptoAgile,
       {event1}},
      {"one zero byte left",
       agileLog(sampleSpecId(), {sampleEvent()}, ByteString(1, 0)),
       LogFormat::kCryptoAgile,
       {event1}},
      {"seven zero bytes left",
       agileLog(sampleSpecId(), {sampleEvent()}, ByteString(7, 0)),
       LogFormat::kCryptoAgile,
       {event1}},
      {"zero-filled right after the spec id event",
       agileLog(sampleSpecId(), {}, ByteString(20, 0)),
       LogFormat::kCryptoAgile,
       {}},
      // Zeros that something else follows are an event (index 0, type 0,
      // no digests, no data).
      {"zeros before an event",
       agileLog(sampleSpecId(), {}, EventLogBuilder().padding(16, 0).event(sampleEvent()).bytes()),
       LogFormat::kCryptoAgile,
       {"0 EV_PREBOOT_CERT data=", event1}},
      {"an event whose data ends in zeros",
       agileLog(sampleSpecId(), {sampleEvent([](AgileEvent& e) { e.Data = ByteString(40, 0); })}),
       LogFormat::kCryptoAgile,
       {"1 EV_EFI_ACTION c:" + sha384(1) + " data=" + std::string(80, '0')}},
      {"sha-1 log",
       EventLogBuilder().sha1Event(sha1First).sha1Event(sha1Second).bytes(),
       LogFormat::kSha1,
       {sha1Want, sha1SecondWant}},
      {"sha-1 log of one event", EventLogBuilder().sha1Event(sha1First).bytes(), LogFormat::kSha1, {sha1Want}},
      {"sha-1 log: zeros are an event, 0xFF no marker",
       EventLogBuilder().sha1Event(sha1First).padding(32, 0).padding(28, 0xFF).u32(0).bytes(),
       LogFormat::kSha1,
       {sha1Want, "0 EV_PREBOOT_CERT 4:" + std::string(40, '0') + " data=",
        "4294967295 EventType(0xffffffff) 4:" + std::string(40, 'f') + " data="}},
      {"EV_NO_ACTION with 27 bytes of data starts a sha-1 log",
       EventLogBuilder().sha1Event(shortNoAction).sha1Event(sha1First).bytes(),
       LogFormat::kSha1,
       {"0 EV_NO_ACTION 4:" + std::string(40, '0') + " data=" + toLowerHex(ByteString(27, 0x53)), sha1Want}},
      {"a spec id event of another type starts a sha-1 log",
       EventLogBuilder().sha1Event({.Index = 0, .Type = 5, .Data = testing::encodeSpecIdEvent({})}).bytes(),
       LogFormat::kSha1,
       {"0 EV_ACTION 4:" + std::string(40, '0') + " data=" + toLowerHex(testing::encodeSpecIdEvent({}))}},
  };
  // ASSERT stops at the first case that fails to parse and prints that case's name and the
  // parser's message.
  for (const ParseCase& c : cases) {
    const Result<MeasurementLog> log = parseMeasurementLog(c.log);
    ASSERT_TRUE(log.ok()) << c.name << ": " << log.error().message();
    EXPECT_EQ(log->Format, c.format) << c.name;
    EXPECT_EQ(describeWithData(*log), c.events) << c.name;
  }
}

struct RejectCase {
  std::string name;
  ByteString log;
  std::string message;
};

// Each case must fail with exactly this message, so the order in which the parser checks things is
// part of what is tested. "EOF" means no byte of the field was present; "unexpected EOF" means
// only part of it was.
TEST(ParseMeasurementLog, RejectsWithTheFirstFault) {
  // The Spec ID event is changed and a valid event follows, so the only fault lies in the Spec ID
  // event.
  const auto withSpec = [](const std::function<void(SpecIdEvent&)>& change) {
    return agileLog(sampleSpecId(change), {sampleEvent()});
  };
  // The second of two events is changed, so messages lack the "parse first event:" prefix. Offsets
  // into it are the sample's offsets plus kEventSize. With a digest count of 0xFFFFFFFF, the
  // parser reads past the one digest into the data-size field 03 00 00 00, takes its first two
  // bytes as algorithm 3, and reports "unknown algorithm ID 3".
  const auto withEvent = [](const std::function<void(AgileEvent&)>& change) {
    return agileLog(sampleSpecId(), {sampleEvent(), sampleEvent(change)});
  };
  const std::string specId = "failed to parse spec ID event: ";
  const std::string noBank = "measurement log didn't use sha1, sha256, or sha384 digests";

  // Worked cut: 40 bytes hold the 32-byte header of the first event, which declares 33 bytes of
  // data, so 40 - 32 = 8 bytes remain. That yields the "33 bytes ... 8 bytes" message.
  const std::vector<RejectCase> cases = {
      // The first event.
      {"empty", {}, "parse first event: header deserialization error: EOF"},
      {"10 bytes", cut(kSample, 10), "parse first event: header deserialization error: unexpected EOF"},
      {"31 bytes", cut(kSample, 31), "parse first event: header deserialization error: unexpected EOF"},
      {"first event's data cut", cut(kSample, 40),
       "parse first event: event data size (33 bytes) is greater than remaining measurement log (8 bytes)"},
      {"first event's data size huge", EventLogBuilder().sha1Event({.DataSize = 0xFFFFFFFF}).bytes(),
       "parse first event: event data size (4294967295 bytes) is greater than remaining measurement log (0 bytes)"},
      // The Spec ID event, in the order of its checks.
      {"signature", withSpec([](SpecIdEvent& s) { s.Signature[14] = '2'; }),
       specId + "invalid spec id signature: 53706563204944204576656e74303200"},
      {"signature without its zero byte", withSpec([](SpecIdEvent& s) { s.Signature[15] = ' '; }),
       specId + "invalid spec id signature: 53706563204944204576656e74303320"},
      {"signature before version", withSpec([](SpecIdEvent& s) {
         // The signature and the major version are both wrong, and only the signature is named, so
         // the signature is checked first.
         s.Signature[0] = 's';
         s.VersionMajor = 1;
       }),
       specId + "invalid spec id signature: 73706563204944204576656e74303300"},
      {"major version", withSpec([](SpecIdEvent& s) { s.VersionMajor = 1; }),
       specId + "invalid spec major version, got 01, wanted 02"},
      {"major version before minor", withSpec([](SpecIdEvent& s) {
         // Both versions are wrong and the major version is reported. The major version is shown
         // as two hex digits ("ab").
         s.VersionMajor = 0xAB;
         s.VersionMinor = 1;
       }),
       specId + "invalid spec major version, got ab, wanted 02"},
      {"minor version", withSpec([](SpecIdEvent& s) { s.VersionMinor = 1; }),
       specId + "invalid spec minor version, got 01, wanted 00"},
      {"algorithm entry missing", withSpec([](SpecIdEvent& s) {
         // Two algorithms are declared but one entry is written and the size byte is omitted, so
         // the second entry starts at the end of the data and reads "EOF".
         s.AlgorithmCount = 2;
         s.OmitVendorInfoSize = true;
       }),
       specId + "reading algorithm: EOF"},
      {"algorithm entry cut", withSpec([](SpecIdEvent& s) { s.AlgorithmCount = 2; }),
       specId + "reading algorithm: unexpected EOF"},
      {"algorithm count huge", withSpec([](SpecIdEvent& s) {
         // The huge count is not refused up front. The real entry is followed by the size byte and
         // three vendor bytes, which are read as a second 4-byte entry, and the third entry finds
         // nothing left.
         s.AlgorithmCount = 0xFFFFFFFF;
         s.VendorInfo = {1, 2, 3};
       }),
       specId + "reading algorithm: EOF"},
      {"vendor information size missing", withSpec([](SpecIdEvent& s) { s.OmitVendorInfoSize = true; }),
       specId + "reading vender info size: EOF"},
      {"no algorithms and no vendor information size", withSpec([](SpecIdEvent& s) {
         // With no algorithms and no size byte, the data ends right after the algorithm count.
         s.Algorithms = {};
         s.OmitVendorInfoSize = true;
       }),
       specId + "reading vender info size: EOF"},
      {"vendor information longer than its size", withSpec([](SpecIdEvent& s) {
         // The size byte must match the bytes that remain in the event data exactly, in both
         // directions, as this case and the next show.
         s.VendorInfoSize = 0;
         s.VendorInfo = {1, 2, 3};
       }),
       specId + "reading vendor info, expected 0 remaining bytes, got 3"},
      {"vendor information shorter than its size", withSpec([](SpecIdEvent& s) {
         s.VendorInfoSize = 5;
         s.VendorInfo = {1, 2, 3, 4};
       }),
       specId + "reading vendor info, expected 5 remaining bytes, got 4"},
      {"vendor information before banks", withSpec([](SpecIdEvent& s) {
         // SHA-512 alone would also fail the bank check, but the vendor information fault is
         // reported, so the Spec ID event is fully parsed before its banks are judged.
         s.Algorithms = {{0x000D, 64}};
         s.VendorInfoSize = 1;
       }),
       specId + "reading vendor info, expected 1 remaining bytes, got 0"},
      {"SHA-512 alone", withSpec([](SpecIdEvent& s) {
         // A declared SHA-512 bank alone is refused, since only SHA-1, SHA-256 or SHA-384 pass the
         // bank check.
         s.Algorithms = {{0x000D, 64}};
       }),
       noBank},
      {"no algorithms", withSpec([](SpecIdEvent& s) { s.Algorithms = {}; }), noBank},
      {"a bank's identifier in the high byte", withSpec([](SpecIdEvent& s) {
         // 0x0C00 holds the SHA-384 number in the other byte, and it is not taken as SHA-384.
         s.Algorithms = {{0x0C00, 48}};
       }),
       noBank},
      // Later events: cut in each field.
      {"one byte after the last event", agileLog(sampleSpecId(), {sampleEvent()}, ByteString(1, 0xFF)),
       "unexpected EOF"},
      {"seven bytes after the last event", agileLog(sampleSpecId(), {sampleEvent()}, ByteString(7, 0xFF)),
       "unexpected EOF"},
      {"a zero byte and then others", agileLog(sampleSpecId(), {sampleEvent()}, {0, 0, 1}), "unexpected EOF"},
      {"index and type cut", cut(kSample, kFirst + 5), "unexpected EOF"},
      {"digest count missing", cut(kSample, kCount), "EOF"},
      {"digest count cut", cut(kSample, kCount + 2), "unexpected EOF"},
      {"algorithm identifier missing", cut(kSample, kAlgorithm), "EOF"},
      {"algorithm identifier cut", cut(kSample, kAlgorithm + 1), "unexpected EOF"},
      {"digest missing", cut(kSample, kDigestBytes), "reading digest: unexpected EOF"},
      {"digest cut", cut(kSample, kDataSize - 1), "reading digest: unexpected EOF"},
      {"data size missing", cut(kSample, kDataSize), "EOF"},
      {"data size cut", cut(kSample, kDataSize + 3), "unexpected EOF"},
      {"data missing", cut(kSample, kData),
       "event data size (3 bytes) is greater than remaining measurement log (0 bytes)"},
      {"data cut", cut(kSample, kData + 2),
       "event data size (3 bytes) is greater than remaining measurement log (2 bytes)"},
      // Later events: counts and sizes.
      {"digest count beyond the digests", withEvent([](AgileEvent& e) { e.DigestCount = 0xFFFFFFFF; }),
       "unknown algorithm ID 3"},
      {"digest count beyond the log",
       cut(withEvent([](AgileEvent& e) { e.DigestCount = 0xFFFFFFFF; }), kDataSize + kEventSize), "EOF"},
      {"algorithm not declared", withEvent([](AgileEvent& e) {
         // 0x000D is not in the default Spec ID event, so the digest is refused by its identifier,
         // which the message shows as hexId would ("d").
         e.Digests = {{0x000D, madeUpDigest(1, 64)}};
       }),
       "unknown algorithm ID d"},
      {"algorithm not declared, at the end",
       cut(withEvent([](AgileEvent& e) {
             // The log is cut right after the second event's algorithm identifier, so the unknown
             // identifier is reported before any digest bytes are needed.
             e.Digests = {{0x1234, {}}};
           }),
           kAlgorithm + 2 + kEventSize),
       "unknown algorithm ID 1234"},
      {"algorithm declared with size 0",
       agileLog(sampleSpecId([](SpecIdEvent& s) {
                  // An identifier whose declared size is 0 counts as undeclared for digests, even
                  // though 0x000B is declared.
                  s.Algorithms = {{testing::kAlgSha384, 48}, {0x000B, 0}};
                }),
                {sampleEvent([](AgileEvent& e) {
                  e.Digests = {{0x000B, {}}};
                })}),
       "unknown algorithm ID b"},
      {"a bank whose last size is 0",
       agileLog(sampleSpecId([](SpecIdEvent& s) {
                  // The last size of 0 makes SHA-384 unreadable, yet the message is about the
                  // digest, not the bank check, so the declared bank still passes that check.
                  s.Algorithms = {{testing::kAlgSha384, 48}, {testing::kAlgSha384, 0}};
                }),
                {sampleEvent()}),
       "unknown algorithm ID c"},
      {"an earlier, larger size of the algorithm beyond the log",
       agileLog(sampleSpecId([](SpecIdEvent& s) {
                  // Without a tail, only the 20-byte digest and the data follow. Parsing fails in
                  // the digest, so an event is refused unless the bytes for the earlier 48-byte
                  // size are present, even though only 20 are taken.
                  s.Algorithms = {{testing::kAlgSha384, 48}, {testing::kAlgSha384, 20}};
                }),
                {sampleEvent([](AgileEvent& e) {
                  // The same event as the 20-byte case above, so only the absent tail differs.
                  e.Digests = {{testing::kAlgSha384, madeUpDigest(1, 20)}};
                })}),
       "reading digest: unexpected EOF"},
      {"data size huge", withEvent([](AgileEvent& e) { e.DataSize = 0xFFFFFFFF; }),
       "event data size (4294967295 bytes) is greater than remaining measurement log (3 bytes)"},
      {"data size one too many", withEvent([](AgileEvent& e) { e.DataSize = 4; }),
       "event data size (4 bytes) is greater than remaining measurement log (3 bytes)"},
      // Later events of a SHA-1 log.
      {"sha-1 log: a later event cut",
       EventLogBuilder().sha1Event({.Type = 8}).raw(cut(testing::encodeSha1Event({}), 10)).bytes(),
       "header deserialization error: unexpected EOF"},
      {"sha-1 log: one 0xFF byte after the last event", EventLogBuilder().sha1Event({.Type = 8}).padding(1).bytes(),
       "header deserialization error: unexpected EOF"},
      {"sha-1 log: a later event's data cut",
       EventLogBuilder().sha1Event({.Type = 8}).sha1Event({.DataSize = 9}).padding(8).bytes(),
       "event data size (9 bytes) is greater than remaining measurement log (8 bytes)"},
  };
  // ASSERT_FALSE stops the loop if a malformed log is accepted, naming the case.
  for (const RejectCase& c : cases) {
    const Result<MeasurementLog> log = parseMeasurementLog(c.log);
    ASSERT_FALSE(log.ok()) << c.name;
    EXPECT_EQ(log.error().message(), c.message) << c.name;
  }
}

// The three 0xFF bytes are too few for the 4-byte padding marker, so the parse fails after both
// events. The callback has already seen both of them, because events are visited as they are read.
TEST(VisitMeasurementLog, VisitsTheEventsBeforeAFault) {
  const ByteString log =
      agileLog(sampleSpecId(), {sampleEvent(), sampleEvent([](AgileEvent& e) { e.Index = 2; })}, ByteString(3, 0xFF));
  std::vector<std::string> seen;
  // The visitor gets each event before the next one is parsed, and the Spec ID event is not passed
  // to it.
  const Result<LogFormat> r = visitMeasurementLog(log, [&](const LogEvent& e) { seen.push_back(describe(e)); });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "unexpected EOF");
  EXPECT_EQ(seen, (std::vector<std::string>{"1 EV_EFI_ACTION c:" + sha384(1), "2 EV_EFI_ACTION c:" + sha384(1)}));
}

// A log whose one bank is SM3 (0x0012) is refused by default and read
// with AnyAlgorithm; the stop check is asked after every
// kEventsPerStopCheck events, and its error ends the parse.
TEST(ParseMeasurementLog, OptionsAcceptAnyAlgorithmAndStop) {
  // 0x0012 is none of the three required banks.
  constexpr std::uint16_t kAlgSm3 = 0x0012;
  const ByteString sm3 = agileLog(sampleSpecId([](SpecIdEvent& s) {
                                    s.Algorithms = {{kAlgSm3, 32}};
                                  }),
                                  {sampleEvent([](AgileEvent& e) {
                                    e.Digests = {{kAlgSm3, madeUpDigest(2, 32)}};
                                  })});
  const Result<MeasurementLog> refused = parseMeasurementLog(sm3);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "measurement log didn't use sha1, sha256, or sha384 digests");
  // AnyAlgorithm skips only the bank check; the digest is still read with its declared size of 32.
  const Result<MeasurementLog> read = parseMeasurementLog(sm3, ParseOptions{.AnyAlgorithm = true, .Stop = {}});
  ASSERT_TRUE(read.ok()) << read.error().message();
  EXPECT_EQ(describeWithData(*read),
            (std::vector<std::string>{"1 EV_EFI_ACTION 12:" + toLowerHex(madeUpDigest(2, 32)) + " data=010203"}));

  // Enough events for the stop check to be asked at least twice.
  const std::vector<AgileEvent> many(2 * kEventsPerStopCheck, sampleEvent());
  std::size_t asked = 0;
  // Returns okStatus the first time and an error the second time, and that error is passed through
  // unchanged as the parse result.
  const auto stopAtSecond = [&asked]() -> Status {
    return ++asked == 2 ? Status(Error("interrupted by SIGINT")) : okStatus();
  };
  std::size_t visited = 0;
  const Result<LogFormat> stopped = visitMeasurementLog(
      agileLog(sampleSpecId(), many), [&visited](const LogEvent&) { ++visited; },
      ParseOptions{.AnyAlgorithm = false, .Stop = stopAtSecond});
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().message(), "interrupted by SIGINT");
  // One event short of all 2·kEventsPerStopCheck, so the second check ends the parse before the
  // last event reaches the callback.
  EXPECT_EQ(visited, 2 * kEventsPerStopCheck - 1);
}

// The parsed event's data and digests are views into the input bytes, so the input must outlive
// the result.
TEST(ParseMeasurementLog, ViewsPointIntoTheLog) {
  Result<MeasurementLog> log = parseMeasurementLog(kSample);
  ASSERT_TRUE(log.ok()) << log.error().message();
  ASSERT_EQ(log->Events.size(), 1u);
  const LogEvent& e = log->Events[0];
  // The pointer equals the sample's data offset, so the data was not copied.
  EXPECT_EQ(e.Data.data(), kSample.data() + kData);
  ASSERT_EQ(e.Digests.size(), 1u);
  EXPECT_EQ(e.Digests.begin()->AlgorithmID, kAlgSha384);
  EXPECT_EQ(e.Digests.begin()->Value.data(), kSample.data() + kDigestBytes);
  EXPECT_EQ(e.Digests.begin()->Value.size(), 48u);
  // first() finds the first digest with the given identifier and returns an empty optional when
  // there is none.
  ASSERT_TRUE(e.Digests.first(kAlgSha384).has_value());
  EXPECT_EQ(e.Digests.first(kAlgSha384)->data(), kSample.data() + kDigestBytes);
  EXPECT_FALSE(e.Digests.first(kAlgSha256).has_value());
  // digestSize gives the declared size, and 0 for an identifier that the Spec ID event does not
  // declare.
  EXPECT_EQ(log->digestSize(kAlgSha384), 48);
  EXPECT_EQ(log->digestSize(kAlgSha1), 0);

  // The collected events stay valid when the result moves.
  MeasurementLog moved = std::move(log).value();
  // After the move, the event's views still point into kSample, so rendering it reads the same
  // bytes.
  EXPECT_EQ(describe(moved.Events[0]), "1 EV_EFI_ACTION c:" + sha384(1));
}

// Each row maps an event type to its name, and types outside the table fall back to EventType(0x…)
// with eight lowercase hex digits.
TEST(EventTypeTCGString, NamesTheTableAndFallsBack) {
  const std::vector<std::pair<std::uint32_t, std::string>> cases = {
      {0x00000000, "EV_PREBOOT_CERT"},
      {0x00000001, "EV_POST_CODE"},
      {0x00000002, "EV_UNUSED"},
      {0x00000003, "EV_NO_ACTION"},
      {0x00000004, "EV_SEPARATOR"},
      {0x00000005, "EV_ACTION"},
      {0x00000006, "EV_EVENT_TAG"},
      {0x00000007, "EV_S_CRTM_CONTENTS"},
      {0x00000008, "EV_S_CRTM_VERSION"},
      {0x00000009, "EV_CPU_MICROCODE"},
      {0x0000000A, "EV_PLATFORM_CONFIG_FLAGS"},
      {0x0000000B, "EV_TABLE_OF_DEVICES"},
      {0x0000000C, "EV_COMPACT_HASH"},
      {0x0000000D, "EV_IPL"},
      {0x0000000E, "EV_IPL_PARTITION_DATA"},
      {0x0000000F, "EV_NONHOST_CODE"},
      {0x00000010, "EV_NONHOST_CONFIG"},
      {0x00000011, "EV_NONHOST_INFO"},
      {0x00000012, "EV_OMIT_BOOT_DEVICE_EVENTS"},
      {0x80000000, "EV_EFI_EVENT_BASE"},
      {0x80000001, "EV_EFI_VARIABLE_DRIVER_CONFIG"},
      {0x80000002, "EV_EFI_VARIABLE_BOOT"},
      {0x80000003, "EV_EFI_BOOT_SERVICES_APPLICATION"},
      {0x80000004, "EV_EFI_BOOT_SERVICES_DRIVER"},
      {0x80000005, "EV_EFI_RUNTIME_SERVICES_DRIVER"},
      {0x80000006, "EV_EFI_GPT_EVENT"},
      {0x80000007, "EV_EFI_ACTION"},
      {0x80000008, "EV_EFI_PLATFORM_FIRMWARE_BLOB"},
      {0x80000009, "EV_EFI_HANDOFF_TABLES"},
      {0x8000000A, "EV_EFI_PLATFORM_FIRMWARE_BLOB2"},
      {0x8000000B, "EV_EFI_HANDOFF_TABLES2"},
      {0x8000000C, "EV_EFI_VARIABLE_BOOT2"},
      {0x80000010, "EV_EFI_HCRTM_EVENT"},
      {0x800000E0, "EV_EFI_VARIABLE_AUTHORITY"},
      // Outside the table, next to its rows.
      {0x00000013, "EventType(0x00000013)"},
      {0x8000000D, "EventType(0x8000000d)"},
      {0x8000000F, "EventType(0x8000000f)"},
      {0x80000011, "EventType(0x80000011)"},
      {0x800000DF, "EventType(0x800000df)"},
      {0x800000E1, "EventType(0x800000e1)"},
      {0x00000100, "EventType(0x00000100)"},
      {0x7FFFFFFF, "EventType(0x7fffffff)"},
      {0xFFFFFFFF, "EventType(0xffffffff)"},
  };
  // On failure, the type is printed in decimal.
  for (const auto& [type, name] : cases) EXPECT_EQ(eventTypeTCGString(type), name) << type;
}

// The real logs of the test data, against the dumps beside them.
TEST(ParseMeasurementLog, MatchesTheDumpsOfRealLogs) {
  // Each .bin log under eventlogs is paired with a YAML dump at the same path plus ".yaml".
  const std::string dir = testing::sharedTestData();
  int logs = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir + "/eventlogs")) {
    const std::string path = entry.path().string();
    // Skips the dumps and any other files, so logs counts only .bin files.
    if (entry.path().extension() != ".bin") continue;
    ++logs;
    const std::vector<testing::DumpedEvent> dump = testing::readEventLogDump(path + ".yaml");
    ASSERT_FALSE(dump.empty()) << path;
    std::vector<std::string> want;
    for (const testing::DumpedEvent& d : dump) {
      // Dumped Spec ID entries are skipped, because the parser does not return the Spec ID event
      // among Events.
      if (d.SpecId) continue;
      std::string s = std::to_string(d.Index) + " " + d.Type;
      // The dump's digest strings are compared as given, so they must already be lowercase hex to
      // match describe().
      for (const auto& [id, value] : d.Digests) s += " " + hexId(id) + ":" + value;
      want.push_back(s);
    }
    const ByteString bytes = testing::readBytes(path);
    const Result<MeasurementLog> log = parseMeasurementLog(bytes);
    // This one real log is expected to fail with the vendor-information message; it still counts
    // toward the twelve logs.
    if (entry.path().filename() == "specid-vendordata.bin") {
      // Its Spec ID event's data size (37) ends at the vendor information
      // size byte (4); the four bytes of vendor information lie after the
      // event, and the dump shows no other event.
      ASSERT_FALSE(log.ok()) << path;
      EXPECT_EQ(log.error().message(),
                "failed to parse spec ID event: reading vendor info, expected 4 remaining bytes, got 0");
      continue;
    }
    ASSERT_TRUE(log.ok()) << path << ": " << log.error().message();
    // A log is crypto-agile exactly when its dump begins with a Spec ID entry.
    EXPECT_EQ(log->Format, dump.front().SpecId ? LogFormat::kCryptoAgile : LogFormat::kSha1) << path;
    std::vector<std::string> got;
    for (const LogEvent& e : log->Events) got.push_back(describe(e));
    EXPECT_EQ(got, want) << path;
  }
  // The count guards against a missing or empty directory, which would otherwise let the loop pass
  // without checking anything.
  EXPECT_EQ(logs, 12);
}

}  // namespace
}  // namespace tdx::measurement_log

namespace tdx::measurement_log {
namespace {

// Where the events end: the offset at which a later writer may go on.
TEST(ParseMeasurementLog, TellsWhereTheEventsEnd) {
  // The builder's size is the length of the events alone; sampleCcel() holds the same events
  // followed by padding.
  const testing::EventLogBuilder events = testing::sampleCcelEvents();
  const std::vector<std::uint8_t> padded = testing::sampleCcel();
  // EventsEnd excludes the padding and stops at the last event's end.
  EXPECT_EQ(parseMeasurementLog(padded)->EventsEnd, events.size());
  std::vector<std::uint8_t> zeroFilled = events.bytes();
  zeroFilled.resize(zeroFilled.size() + 100, 0);
  // 100 zero bytes at the end are not an event, so EventsEnd stays at the same offset.
  EXPECT_EQ(parseMeasurementLog(zeroFilled)->EventsEnd, events.size());
  const std::vector<std::uint8_t> header = testing::EventLogBuilder().specId().bytes();
  // A log with only a Spec ID event ends right after it.
  EXPECT_EQ(parseMeasurementLog(header)->EventsEnd, header.size());
}

}  // namespace
}  // namespace tdx::measurement_log
