/*
 * Tests the runtime event log by checking its output against bytes built independently of the
 * writer. Each record is checked against a TCG agile event assembled by EventLogBuilder, with a
 * SHA-384 digest taken from the openssl command, and the header against the builder's Spec ID
 * event. A sample log of three events plus an unextended mark is parsed, replayed and judged
 * against register values. Further cases check that each malformed log or bad event text is
 * refused with its exact message, and that tagged event data is decoded.
 */
#include <tdx-evidence/runtime_log.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tdx-evidence/text.h>
#include "testing/event_log_builder.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace tdx::runtime_log {
namespace {

using testing::AgileEvent;
using testing::ByteString;
using testing::EventLogBuilder;

// SHA-384 of `data` as `openssl dgst -sha384` computes it, apart from the
// library's own call of libcrypto.
std::string opensslSha384(const ByteString& data) {
  const testing::TempDir dir;
  // The data goes through a file so that openssl hashes exactly these bytes, with no shell quoting
  // involved.
  testing::writeFile(dir.file("data"), data);
  const testing::ProcessResult r =
      testing::runProcess("/usr/bin/openssl", {"openssl", "dgst", "-sha384", "-r", dir.file("data")});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // With -r openssl prints the hex digest, a space, then the file name, so the text before the
  // first space is the digest alone.
  return r.out.substr(0, r.out.find(' '));
}

// A tagged event's data, field by field (TCG_PCClientTaggedEvent).
ByteString taggedData(std::uint32_t id, std::string_view text) {
  EventLogBuilder b;
  // The data is laid out as the 32-bit ID, then the 32-bit text length, then the text bytes, with
  // no terminator; "xyz" therefore gives 11 bytes.
  b.u32(id).u32(static_cast<std::uint32_t>(text.size())).raw(asBytes(text));
  return b.bytes();
}

ByteString fromHex(const std::string& hex) {
  ByteString out;
  // The hex is read in pairs of characters, so a trailing odd character is dropped.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// The record of `text` built apart from the writer: the builder's event
// with the digest that openssl computed.
AgileEvent expectedEvent(std::string_view text) {
  const ByteString data = taggedData(0x4141454C, text);
  // Index 4 and type 6 are the values the refusal messages below name as RTMR3 and EV_EVENT_TAG.
  return AgileEvent{4, 6, {{testing::kAlgSha384, fromHex(opensslSha384(data))}}, data};
}

TEST(RuntimeLog, RecordAndHeaderBytesAreTheTcgLayoutWithOpensslsDigest) {
  const std::string text = "container pull sha256:0123 with spaces";
  EXPECT_EQ(eventRecord(text), testing::encodeAgileEvent(expectedEvent(text)));
  // "AAEL" as the tagged event ID, little-endian.
  const std::vector<std::uint8_t> record = eventRecord(text);
  // The data begins 66 bytes into the record: 4 for the index, 4 for the type, 4 for the count, 2
  // for the algorithm, 48 for the digest and 4 for the size. The ID 0x4141454C is stored as the
  // bytes 4C 45 41 41.
  EXPECT_EQ(std::string(record.begin() + 66, record.begin() + 70), "LEAA");
  EXPECT_EQ(logHeader(), EventLogBuilder().specId().bytes());
}

TEST(RuntimeLog, EventTextIsDomainOperationContent) {
  EXPECT_EQ(*eventText("agent", "load", "key 1 2"), "agent load key 1 2");
  const std::vector<std::pair<std::vector<std::string>, std::string>> refused = {
      {{"", "o", "c"}, "the domain is empty"},
      {{"d", "", "c"}, "the operation is empty"},
      {{"d", "o", ""}, "the content is empty"},
      {{"a b", "o", "c"}, "the domain \"a b\" holds a space"},
      {{"d", "o p", "c"}, "the operation \"o p\" holds a space"},
  };
  for (const auto& [args, message] : refused) {
    const Result<std::string> r = eventText(args[0], args[1], args[2]);
    ASSERT_FALSE(r.ok()) << message;
    // Every case must fail, and with exactly its message rather than just any error.
    EXPECT_EQ(r.error().message(), message);
  }
}

// A log of two events, the second marked unextended, and a third event.
ByteString sampleLog() {
  ByteString log = logHeader();
  for (const char* text : {"a b one", "a b two"}) {
    const std::vector<std::uint8_t> r = eventRecord(text);
    log.insert(log.end(), r.begin(), r.end());
  }
  // The mark names record 1 by its index and by the SHA-384 of that record's data. parseLog checks
  // both against the record.
  const std::vector<std::uint8_t> mark = unextendedMark(1, replay::sha384(taggedData(0x4141454C, "a b two")));
  log.insert(log.end(), mark.begin(), mark.end());
  const std::vector<std::uint8_t> third = eventRecord("a b three");
  log.insert(log.end(), third.begin(), third.end());
  return log;
}

TEST(RuntimeLog, ParsesAndReplaysLeavingOutMarkedRecords) {
  const Result<std::vector<Record>> records = parseLog(sampleLog());
  ASSERT_TRUE(records.ok()) << records.error().message();
  // There are four records: the two events, the mark, and the third event.
  ASSERT_EQ(records->size(), 4U);
  EXPECT_EQ((*records)[0].Text, "a b one");
  EXPECT_FALSE((*records)[0].Unextended);
  EXPECT_TRUE((*records)[1].Unextended);
  EXPECT_EQ((*records)[2].Type, kEvNoAction);
  EXPECT_EQ((*records)[2].Names, 1U);
  // Replayed by hand from zero: records 0 and 3 only.
  replay::Register reg;
  ASSERT_TRUE(reg.extend((*records)[0].Digest).ok());
  ASSERT_TRUE(reg.extend((*records)[3].Digest).ok());
  // Replay skips the marked record 1 and the EV_NO_ACTION mark, so only the digests of records 0
  // and 3 are extended.
  EXPECT_EQ(replayRecords(*records), reg.value());
  // An empty log parses without error, and a log holding only the header yields no records.
  EXPECT_TRUE(parseLog({}).ok());
  EXPECT_TRUE(parseLog(logHeader())->empty());
}

TEST(RuntimeLog, RefusesWhatIsNoRuntimeLog) {
  const ByteString event = eventRecord("a b one");
  const auto logOf = [](const std::vector<AgileEvent>& events) {
    EventLogBuilder b;
    b.specId();
    for (const AgileEvent& e : events) b.event(e);
    return b.bytes();
  };
  AgileEvent good = expectedEvent("a b one");
  const auto changed = [&](const std::function<void(AgileEvent&)>& change) {
    AgileEvent e = good;
    change(e);
    return e;
  };
  const ByteString markData = [&] {
    const std::vector<std::uint8_t> m = unextendedMark(0, replay::sha384(good.Data));
    return ByteString(m.begin() + 66, m.end());  // after index, type, count, algorithm, digest, size
  }();
  // Type 3 (EV_NO_ACTION) with an all-zero 48-byte digest is the form parseLog accepts for a mark.
  const AgileEvent mark{4, 3, {{testing::kAlgSha384, ByteString(48)}}, markData};
  const std::vector<std::pair<ByteString, std::string>> cases = {
      {logOf({changed([](AgileEvent& e) { e.Index = 3; })}), "event 0 has index 3, not 4 (RTMR3)"},
      {logOf({changed([](AgileEvent& e) { e.Type = 0x80000007; })}),
       "record 0: type EV_EFI_ACTION is neither EV_EVENT_TAG nor EV_NO_ACTION"},
      {logOf({changed([](AgileEvent& e) { e.Data.back() ^= 1; })}), "record 0: its digest is not SHA-384 of its data"},
      {logOf({changed([](AgileEvent& e) {
         e.Data = taggedData(0x41414541, "a b one");
         // The digest is recomputed for the new data, so the only check left to fail is the tagged
         // event ID.
         e.Digests[0].Value = fromHex(toLowerHex(replay::sha384(e.Data)));
       })}),
       "record 0: its data is no AAEL tagged event"},
      {logOf({mark}), "record 0: the mark names record 0, which does not come before it"},
      {logOf({good, mark, mark}), "record 2: the mark names record 0, which an earlier mark names"},
      {logOf({good, changed([&](AgileEvent& e) {
                e = mark;
                // Changing this byte makes the mark name record 1, which is the mark itself, as
                // the expected message shows.
                e.Data[16] = 1;
              })}),
       "record 1: the mark names record 1, which does not come before it"},
      {logOf({good, changed([&](AgileEvent& e) {
                e = mark;
                // The mark still names record 0, but its data no longer matches that record's
                // digest.
                e.Data.back() ^= 1;
              })}),
       "record 1: the mark names record 0, whose digest is another"},
      {logOf({good, changed([&](AgileEvent& e) {
                e = mark;
                e.Digests[0].Value[0] = 1;
              })}),
       "record 1: an EV_NO_ACTION record has a digest that is not zero"},
      {ByteString(event.begin(), event.end()), "parse: the log does not start with a Spec ID event"},
      {[&] {
         ByteString log = logHeader();
         // Dropping one byte leaves 14 of the 15 data bytes: the 8-byte tagged header plus the 7
         // bytes of "a b one".
         log.insert(log.end(), event.begin(), event.end() - 1);
         return log;
       }(),
       "parse: event data size (15 bytes) is greater than remaining measurement log (14 bytes)"},
  };
  for (const auto& [log, message] : cases) {
    const Result<std::vector<Record>> r = parseLog(log);
    ASSERT_FALSE(r.ok()) << message;
    EXPECT_EQ(r.error().message(), message);
  }
}

TEST(RuntimeLog, JudgesTheRegisterAgainstTheReplay) {
  std::vector<Record> records = *parseLog(sampleLog());
  const replay::RegisterValue full = replayRecords(records);
  EXPECT_EQ(judge(records, full), Agreement::kAgrees);
  const replay::RegisterValue withoutLast = replayRecords(std::span<const Record>(records).first(3));
  // The register replays only the first three records, so exactly the last event is missing from
  // it.
  EXPECT_EQ(judge(records, withoutLast), Agreement::kLastUnextended);
  EXPECT_EQ(judge(records, replay::RegisterValue{}), Agreement::kDisagrees);
  EXPECT_EQ(matchingPrefix(records, full), 4U);
  // The zero register equals the replay of no records.
  EXPECT_EQ(matchingPrefix(records, withoutLast), 3U);  // records 1 and 2 add nothing
  EXPECT_EQ(matchingPrefix(records, replay::RegisterValue{}), 0U);
  replay::RegisterValue other{};
  other.fill(0xa3);
  // No prefix of the replay yields a register filled with 0xa3, so no count is returned.
  EXPECT_EQ(matchingPrefix(records, other), std::nullopt);
  // A last record that is a mark is no unextended event.
  records.pop_back();
  // With the mark now last, a register missing its effect cannot be read as an unextended last
  // event.
  EXPECT_EQ(judge(records, replay::RegisterValue{}), Agreement::kDisagrees);
}

TEST(RuntimeLog, DecodesTaggedEvents) {
  const ByteString data = taggedData(7, "xyz");
  const std::optional<TaggedEvent> t = decodeTaggedEvent(data);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Id, 7U);
  EXPECT_EQ(std::string(t->Data.begin(), t->Data.end()), "xyz");
  // Without its last byte, the data is shorter than the size it declares.
  EXPECT_FALSE(decodeTaggedEvent(ByteString(data.begin(), data.end() - 1)));
  // Four bytes hold the ID but no length field.
  EXPECT_FALSE(decodeTaggedEvent(ByteString(4)));
}

}  // namespace
}  // namespace tdx::runtime_log
