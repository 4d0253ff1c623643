/*
 * Writes and reads an RTMR3 runtime log in the TCG crypto-agile layout. `logHeader` writes the
 * Spec ID event, `eventText` and `eventRecord` build `EV_EVENT_TAG` records that carry the SHA-384
 * of their tagged data, and `unextendedMark` writes an `EV_NO_ACTION` record that names an earlier
 * record. `parseLog` checks the header and that every event uses index 4. `recordsOf` then decodes
 * the records, and each mark sets `Unextended` on the record it names. `replayRecords`, `judge`
 * and `matchingPrefix` compare a replay of the records that extend with a register value.
 */
#include <tdx-evidence/runtime_log.h>

#include <algorithm>
#include <string>
#include <utility>

#include <tdx-evidence/text.h>
#include "tool_support/byte_writer.h"

namespace tdx::runtime_log {
namespace {

// The Spec ID event (TCG_EfiSpecIDEvent) of a log file, in the SHA-1 layout
// of TCG_PCClientPCREvent: index 0, EV_NO_ACTION, a zero SHA-1 digest.
constexpr std::size_t kSha1DigestSize = 20;
// The explicit length keeps the trailing NUL, so the signature is 16 bytes.
constexpr std::string_view kSpecIdSignature{"Spec ID Event03\0", 16};
constexpr std::uint32_t kPlatformClassClient = 0;
constexpr std::uint8_t kSpecVersionMinor = 0;
constexpr std::uint8_t kSpecVersionMajor = 2;
constexpr std::uint8_t kSpecErrata = 0;
constexpr std::uint8_t kUintnSize64 = 2;  // UINTN is 64 bits

// A mark's data: signature (16), position (4), digest (48).
constexpr std::size_t kMarkDataSize = kUnextendedSignature.size() + 4 + replay::kRegisterSize;

void writeText(ByteWriter& w, std::string_view text) { w.bytes(asBytes(text)); }

// A TCG_PCR_EVENT2 of index 4 with one SHA-384 digest.
std::vector<std::uint8_t> rtmr3Event(std::uint32_t type, const replay::RegisterValue& digest, Bytes data) {
  std::vector<std::uint8_t> out;
  ByteWriter w(out);
  w.u32(kRtmr3Index);
  w.u32(type);
  w.u32(1);  // digest count
  w.u16(measurement_log::kAlgSha384);
  w.bytes(digest);
  w.u32(static_cast<std::uint32_t>(data.size()));
  w.bytes(data);
  return out;
}

bool holdsSpace(std::string_view text) { return text.find(' ') != std::string_view::npos; }

std::string recordError(std::size_t position) { return "record " + std::to_string(position); }

// Copies at most 48 bytes and leaves the rest zero, so a 20-byte digest would end in 28 zero
// bytes.
replay::RegisterValue valueOf(Bytes digest) {
  replay::RegisterValue value{};
  std::copy_n(digest.begin(), std::min(digest.size(), value.size()), value.begin());
  return value;
}

// A record decoded from an EV_EVENT_TAG event.
Result<Record> taggedRecord(const measurement_log::LogEvent& event) {
  const std::optional<Bytes> digest = event.Digests.first(measurement_log::kAlgSha384);
  if (!digest || digest->size() != replay::kRegisterSize) return Error("no SHA-384 digest");
  // The stored digest must equal the SHA-384 of the event data, as `eventRecord` writes it.
  const replay::RegisterValue computed = replay::sha384(event.Data);
  if (!std::equal(digest->begin(), digest->end(), computed.begin(), computed.end())) {
    return Error("its digest is not SHA-384 of its data");
  }
  // The record text is the payload after the 8-byte id and size header.
  const std::optional<TaggedEvent> tagged = decodeTaggedEvent(event.Data);
  if (!tagged || tagged->Id != kAaelEventId) return Error("its data is no AAEL tagged event");
  Record record;
  record.Digest = computed;
  record.Text.assign(tagged->Data.begin(), tagged->Data.end());
  return record;
}

// A mark, checked against the records before it.
Result<Record> markRecord(const measurement_log::LogEvent& event, std::vector<Record>& earlier) {
  const std::optional<Bytes> digest = event.Digests.first(measurement_log::kAlgSha384);
  if (!digest || digest->size() != replay::kRegisterSize) return Error("no SHA-384 digest");
  // A mark's digest must be all zero, as `unextendedMark` writes it.
  if (std::any_of(digest->begin(), digest->end(), [](std::uint8_t b) { return b != 0; })) {
    return Error("an EV_NO_ACTION record has a digest that is not zero");
  }
  ByteReader r(event.Data);
  const Read<Bytes> signature = r.bytes(kUnextendedSignature.size());
  // The data must be exactly 68 bytes: the 16-byte signature, the 4-byte position and the 48-byte
  // digest.
  if (event.Data.size() != kMarkDataSize || !signature ||
      !std::equal(signature->begin(), signature->end(), asBytes(kUnextendedSignature).begin())) {
    return Error("its data is no unextended mark");
  }
  const Read<std::uint32_t> position = r.u32();
  const Read<Bytes> named = r.bytes(replay::kRegisterSize);
  if (!position || !named) return Error("its data is no unextended mark");
  const std::string which = "the mark names record " + std::to_string(*position);
  // A mark may name only a record before it; a mark that is record 2 may name record 0 or 1.
  if (*position >= earlier.size()) return Error(which + ", which does not come before it");
  Record& target = earlier[*position];
  if (target.Type != kEvEventTag) return Error(which + ", which is a mark");
  if (target.Unextended) return Error(which + ", which an earlier mark names");
  if (valueOf(*named) != target.Digest) return Error(which + ", whose digest is another");
  // This sets the flag on the earlier record through the reference, which is why `earlier` is not
  // const. Because the check above refuses a second mark, each record is marked at most once.
  target.Unextended = true;
  Record record;
  record.Type = kEvNoAction;
  record.Names = *position;
  return record;
}

}  // namespace

// The size field must equal exactly the bytes left, so both short data and trailing bytes give
// `nullopt`.
std::optional<TaggedEvent> decodeTaggedEvent(Bytes data) {
  ByteReader r(data);
  const Read<std::uint32_t> id = r.u32();
  const Read<std::uint32_t> size = r.u32();
  if (!id || !size || *size != r.remaining()) return std::nullopt;
  return TaggedEvent{*id, r.rest()};
}

// The Spec ID data is built first so that its length can precede it. It declares a single
// algorithm, SHA-384 with 48-byte digests, inside the SHA-1 event layout with a zero 20-byte
// digest.
std::vector<std::uint8_t> logHeader() {
  std::vector<std::uint8_t> data;
  ByteWriter d(data);
  writeText(d, kSpecIdSignature);
  d.u32(kPlatformClassClient);
  d.u8(kSpecVersionMinor);
  d.u8(kSpecVersionMajor);
  d.u8(kSpecErrata);
  d.u8(kUintnSize64);
  d.u32(1);  // algorithm count
  d.u16(measurement_log::kAlgSha384);
  d.u16(static_cast<std::uint16_t>(replay::kRegisterSize));
  d.u8(0);  // no vendor information

  std::vector<std::uint8_t> out;
  ByteWriter w(out);
  w.u32(0);  // index
  w.u32(kEvNoAction);
  w.zeros(kSha1DigestSize);
  w.u32(static_cast<std::uint32_t>(data.size()));
  w.bytes(data);
  return out;
}

Result<std::string> eventText(std::string_view domain, std::string_view operation, std::string_view content) {
  if (domain.empty()) return Error("the domain is empty");
  if (operation.empty()) return Error("the operation is empty");
  if (content.empty()) return Error("the content is empty");
  // Neither the domain nor the operation may hold a space, so the first two spaces end them and
  // only the content may contain spaces. "a b c d" has the domain "a", the operation "b" and the
  // content "c d".
  if (holdsSpace(domain)) return Error("the domain " + quote(domain) + " holds a space");
  if (holdsSpace(operation)) return Error("the operation " + quote(operation) + " holds a space");
  std::string text(domain);
  text += ' ';
  text += operation;
  text += ' ';
  text += content;
  return text;
}

std::vector<std::uint8_t> eventRecord(std::string_view text) {
  std::vector<std::uint8_t> data;
  ByteWriter d(data);
  d.u32(kAaelEventId);
  d.u32(static_cast<std::uint32_t>(text.size()));
  writeText(d, text);
  // The digest covers the whole tagged data, including its 8-byte header, which is the input
  // `taggedRecord` checks.
  return rtmr3Event(kEvEventTag, replay::sha384(data), data);
}

std::vector<std::uint8_t> unextendedMark(std::uint32_t position, const replay::RegisterValue& digest) {
  std::vector<std::uint8_t> data;
  ByteWriter d(data);
  writeText(d, kUnextendedSignature);
  d.u32(position);
  d.bytes(digest);
  return rtmr3Event(kEvNoAction, replay::RegisterValue{}, data);
}

Result<std::vector<Record>> recordsOf(std::span<const measurement_log::LogEvent> events) {
  std::vector<Record> records;
  for (const measurement_log::LogEvent& event : events) {
    // Events of other indexes are skipped, so `position` counts only RTMR3 records. An error
    // reading "record 3" therefore refers to the fourth such record, not the fourth event.
    if (event.Index != kRtmr3Index) continue;
    const std::size_t position = records.size();
    Result<Record> record = [&]() -> Result<Record> {
      if (event.Type == kEvEventTag) return taggedRecord(event);
      // Marks receive the records decoded so far, because they check and update those records.
      if (event.Type == kEvNoAction) return markRecord(event, records);
      return Error("type " + measurement_log::eventTypeTCGString(event.Type) +
                   " is neither EV_EVENT_TAG nor EV_NO_ACTION");
    }();
    if (!record.ok()) return Error::wrap(recordError(position), std::move(record).error());
    records.push_back(std::move(record).value());
  }
  return records;
}

Result<std::vector<Record>> parseLog(Bytes log) {
  // An empty log is read as no records and is not an error.
  if (log.empty()) return std::vector<Record>{};
  Result<measurement_log::MeasurementLog> parsed = measurement_log::parseMeasurementLog(log);
  // A missing or non-crypto-agile header is reported before any other parse error, so such logs
  // always get this message.
  if (measurement_log::declaredAlgorithms(log).empty() ||
      (parsed.ok() && parsed->Format != measurement_log::LogFormat::kCryptoAgile)) {
    return Error("parse: the log does not start with a Spec ID event");
  }
  if (!parsed.ok()) return Error::wrap("parse", std::move(parsed).error());
  if (parsed->digestSize(measurement_log::kAlgSha384) != replay::kRegisterSize) {
    return Error("parse: the log declares no 48-byte SHA-384 digests");
  }
  // Every event must use index 4; here, unlike in `recordsOf`, other indexes are refused.
  for (std::size_t i = 0; i < parsed->Events.size(); ++i) {
    const std::uint32_t index = parsed->Events[i].Index;
    if (index != kRtmr3Index) {
      return Error("event " + std::to_string(i) + " has index " + std::to_string(index) + ", not 4 (RTMR3)");
    }
  }
  return recordsOf(parsed->Events);
}

namespace {

// Whether the record takes part in the replay.
bool extends(const Record& record) { return record.Type == kEvEventTag && !record.Unextended; }

}  // namespace

replay::RegisterValue replayRecords(std::span<const Record> records) {
  replay::Register reg;
  for (const Record& record : records) {
    // A 48-byte digest: the extension cannot fail.
    if (extends(record)) static_cast<void>(reg.extend(record.Digest));
  }
  return reg.value();
}

Agreement judge(std::span<const Record> records, const replay::RegisterValue& value) {
  if (replayRecords(records) == value) return Agreement::kAgrees;
  // If the value matches only the replay without the last record, and that record extends, the
  // register lags by one record. For records A and B with a value equal to extending zero by A,
  // the result is `kLastUnextended`.
  if (!records.empty() && extends(records.back()) && replayRecords(records.first(records.size() - 1)) == value) {
    return Agreement::kLastUnextended;
  }
  return Agreement::kDisagrees;
}

// Returns the largest count n for which the replay of the first n records equals the value, or
// `nullopt` if none does. A record that does not extend leaves the register unchanged, so a
// trailing mark raises n.
std::optional<std::size_t> matchingPrefix(std::span<const Record> records, const replay::RegisterValue& value) {
  replay::Register reg;
  std::optional<std::size_t> longest;
  if (reg.value() == value) longest = 0;
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (extends(records[i])) static_cast<void>(reg.extend(records[i].Digest));
    if (reg.value() == value) longest = i + 1;
  }
  return longest;
}

}  // namespace tdx::runtime_log
