// `tdx-evidence-check log`: every event of a TCG event log and the value
// each register must end up with.
#ifndef TDX_EVIDENCE_CHECK_LOG_VIEW_H_
#define TDX_EVIDENCE_CHECK_LOG_VIEW_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include <tdx-evidence/byte_reader.h>
#include <tdx-evidence/error.h>
#include <tdx-evidence/measurement_log.h>

namespace tdx::check {

// The register a CCEL index designates: "MRTD" for 0, "RTMR0" to "RTMR3"
// for 1 to 4, "index N" for any other.
std::string registerName(std::uint32_t index);

// The name of a TCG algorithm identifier: "sha1", "sha256", "sha384",
// "sha512", "sm3_256", else "0x%04x".
std::string algorithmName(std::uint16_t algorithmId);

// The event's data as text, for the types whose data is text or a small
// value: the string of EV_IPL (ASCII or UTF-16LE), EV_EFI_ACTION and
// EV_POST_CODE when it is printable ASCII (trailing NULs dropped), the
// text of an EV_EVENT_TAG that is a run-time event (an AAEL tagged event,
// "DOMAIN OPERATION CONTENT") when it is UTF-8, and the hex of an
// EV_SEPARATOR's value. Nothing for other types or other data.
std::optional<std::string> eventText(const measurement_log::LogEvent& event);

struct logView {
  std::string Text;             // what the subcommand prints
  nlohmann::ordered_json Json;  // its --json document
};

// Where listLog writes its --json document: each piece as it is made, in
// order; an error ends the listing with it.
using JsonSink = std::function<Status(std::string_view piece)>;

// Parses `bytes` (a CCEL or any TCG crypto-agile or SHA-1 log, whatever
// its banks) and lists each event, then each register's value replayed
// from its SHA-384 digests (or, for a log that declares none of SHA-1,
// SHA-256 and SHA-384, from those of its first bank, such as SM3), or why
// it cannot be. The listing goes to `print` and, when `json` is given, the
// --json document (ending in a line feed) to `json`, both in pieces as they
// are made. The whole log is checked first, so a faulty one prints and
// writes nothing; the memory taken beyond the log is a piece of the listing
// and one of the document. Fails with the parser's message, the error of
// `json`, or the error of `stop`, asked every
// measurement_log::kEventsPerStopCheck events of each pass (the listing
// printed so far stays printed).
Status listLog(Bytes bytes, const std::function<void(std::string_view)>& print, const JsonSink* json,
               const measurement_log::StopCheck& stop);

// listLog() with the listing collected as Text and the document as Json.
Result<logView> describeLog(Bytes bytes);

}  // namespace tdx::check

#endif  // TDX_EVIDENCE_CHECK_LOG_VIEW_H_
