// The run-time measurement log: the events that programs of the trust
// domain extend RTMR3 with after boot, and the replay of RTMR3 from them.
//
// Each record is a TCG crypto-agile event (TCG_PCR_EVENT2 of the TCG PC
// Client Platform Firmware Profile) of the CCEL's index for RTMR3 (4), of
// type EV_EVENT_TAG, with one SHA-384 digest: that of its whole event data,
// a tagged event (TCG_PCClientTaggedEvent: taggedEventID, taggedEventDataSize,
// taggedEventData) of ID 0x4141454C ("AAEL") whose data is the text
// "DOMAIN OPERATION CONTENT". RTMR3 is extended with that digest.
//
// A log file starts with a Spec ID event that declares SHA-384 alone, so
// that it is a crypto-agile event log of its own which any TCG log parser
// reads; the records follow it back to back. Put after a CCEL's events (the
// Spec ID event left out), the records continue the firmware's log: the
// form in which an attestation agent hands a verifier the firmware's and the
// run-time events as one log.
//
// A record that was appended but never extended into the register (the
// writer stopped between the two) is named by a later mark: an EV_NO_ACTION
// event of index 4 with a zero digest whose data is the 16-byte signature
// "AAEL Unextended\0", the record's position (u32, counting the log's
// records from 0) and its SHA-384 digest. Neither the mark nor the record
// it names takes part in the replay.
#ifndef TDX_EVIDENCE_RUNTIME_LOG_H_
#define TDX_EVIDENCE_RUNTIME_LOG_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tdx-evidence/byte_reader.h>
#include <tdx-evidence/error.h>
#include <tdx-evidence/measurement_log.h>
#include <tdx-evidence/replay.h>

namespace tdx::runtime_log {

// The CCEL index of RTMR3, which every record carries.
inline constexpr std::uint32_t kRtmr3Index = replay::ccelIndexOfRtmr(3);

// Event types (TCG PC Client Platform Firmware Profile).
inline constexpr std::uint32_t kEvNoAction = 0x00000003;
inline constexpr std::uint32_t kEvEventTag = 0x00000006;

// The tagged event ID of a run-time event: "AAEL" read as a big-endian
// number, written little-endian as every field of the log.
inline constexpr std::uint32_t kAaelEventId = 0x4141454C;

// The signature that starts a mark's data.
inline constexpr std::string_view kUnextendedSignature{"AAEL Unextended\0", 16};

// A tagged event (TCG_PCClientTaggedEvent) decoded: its ID and a view of
// its data.
struct TaggedEvent {
  std::uint32_t Id;
  Bytes Data;
};

// `data` as a tagged event: nothing unless its data size is exactly what
// follows the two fields.
std::optional<TaggedEvent> decodeTaggedEvent(Bytes data);

// The first event of a log file: a Spec ID event (SHA-1 layout, index 0,
// EV_NO_ACTION) declaring SHA-384 alone, of 48 bytes.
std::vector<std::uint8_t> logHeader();

// The text of a run-time event, "DOMAIN OPERATION CONTENT". Fails with
// "the domain is empty", "the operation is empty", "the content is empty",
// "the domain ... holds a space" or "the operation ... holds a space" (the
// value quoted).
Result<std::string> eventText(std::string_view domain, std::string_view operation, std::string_view content);

// The record of the event of `text`: an EV_EVENT_TAG event of index 4 whose
// digest is SHA-384 of its data, the AAEL tagged event of `text`.
std::vector<std::uint8_t> eventRecord(std::string_view text);

// The mark that names record `position`, of digest `digest`, as never
// extended.
std::vector<std::uint8_t> unextendedMark(std::uint32_t position, const replay::RegisterValue& digest);

// One record of a run-time log, decoded.
struct Record {
  std::uint32_t Type = kEvEventTag;  // kEvEventTag or kEvNoAction
  replay::RegisterValue Digest{};    // its SHA-384 digest (zero for a mark)
  std::string Text;                  // an event's text, as its bytes are
  // For a mark: the position of the record it names.
  std::optional<std::uint32_t> Names;
  // For an event: whether a later mark names it.
  bool Unextended = false;
};

// The records among `events` (events of a measurement log, in log order):
// those of index 4, each checked to be an AAEL event whose digest is SHA-384
// of its data, or a mark naming an earlier event of the same digest that no
// other mark names. Positions count these records from 0. Fails with
// "record N: CAUSE", CAUSE saying what is wrong ("type EV_NAME is neither
// EV_EVENT_TAG nor EV_NO_ACTION", "no SHA-384 digest", "its digest is not
// SHA-384 of its data", "its data is no AAEL tagged event", "the mark names
// record M, which ...").
Result<std::vector<Record>> recordsOf(std::span<const measurement_log::LogEvent> events);

// The records of a log file: parsed with the TCG log parser (a crypto-agile
// log declaring SHA-384; an empty `log` holds no records), then recordsOf
// its events, every one of which must be of index 4. Fails with "parse: the
// log does not start with a Spec ID event", "parse: CAUSE" (the parser's),
// "parse: the log declares no 48-byte SHA-384 digests", "event N has index
// I, not 4 (RTMR3)", or recordsOf's errors.
Result<std::vector<Record>> parseLog(Bytes log);

// RTMR3 replayed from 48 zero bytes with the digests of `records`' events
// in order, those marked unextended and the marks left out.
replay::RegisterValue replayRecords(std::span<const Record> records);

// How a register's value stands to the replay of the records.
enum class Agreement {
  kAgrees,          // the register holds the replay
  kLastUnextended,  // it holds the replay without the last record, an event
                    // not yet marked: the writer stopped between the append
                    // and the extension
  kDisagrees,       // anything else
};

Agreement judge(std::span<const Record> records, const replay::RegisterValue& value);

// The number of records (a count of positions, marks included) whose
// replay `value` holds, the longest such prefix; nothing when no prefix's
// replay, not even the empty one's (48 zero bytes), is `value`. Where it is
// less than the count of records, the record at that position is the first
// from which the replay and the register part ways.
std::optional<std::size_t> matchingPrefix(std::span<const Record> records, const replay::RegisterValue& value);

}  // namespace tdx::runtime_log

#endif  // TDX_EVIDENCE_RUNTIME_LOG_H_
