/*
 * Turns a raw measurement log into a readable listing and a matching JSON document. describeLog
 * parses the log once, then for each event appends a text line, one line per digest and, when
 * eventText can decode the data, a text or value line, while building the same facts as an
 * ordered_json item. It counts events per register index in a std::map, so the register summary
 * that follows comes out in ascending index order, each register with its replayed value or the
 * reason it was not replayed. eventText decodes only a few TCG event types, trying ASCII before
 * UTF-16LE for EV_IPL.
 */
#include "log_view.h"

#include <algorithm>
#include <map>
#include <utility>
#include <vector>

#include <tdx-evidence/replay.h>
#include <tdx-evidence/text.h>
#include "support/tool_text.h"

namespace tdx::check {
namespace {

namespace ml = measurement_log;

// Event types whose data is text (TCG PC Client Platform Firmware Profile).
constexpr std::uint32_t kEvPostCode = 0x00000001;
constexpr std::uint32_t kEvSeparator = 0x00000004;
constexpr std::uint32_t kEvIpl = 0x0000000D;
constexpr std::uint32_t kEvEfiAction = 0x80000007;
constexpr std::uint32_t kMrtdIndex = 0;

bool isPrintableAscii(std::uint8_t c) { return c >= 0x20 && c < 0x7F; }

// The bytes without the NULs that end them.
Bytes withoutTrailingNuls(Bytes data, std::size_t width) {
  // Strips whole groups of `width` NULs from the end; with width 1, "ab\0\0" becomes "ab", and
  // data made only of NULs becomes empty.
  while (data.size() >= width && std::all_of(data.end() - static_cast<std::ptrdiff_t>(width), data.end(),
                                             [](std::uint8_t b) { return b == 0; })) {
    data = data.first(data.size() - width);
  }
  return data;
}

std::optional<std::string> asciiText(Bytes data) {
  const Bytes text = withoutTrailingNuls(data, 1);
  // Empty or all-NUL data gives no text, and so does any byte outside 0x20 to 0x7E, such as a tab
  // or a line feed.
  if (text.empty() || !std::all_of(text.begin(), text.end(), isPrintableAscii)) return std::nullopt;
  return std::string(text.begin(), text.end());
}

// UTF-16LE text of ASCII characters only, as boot loaders log EV_IPL; the
// NULs that end it may be of any count, so the last character's high byte
// may be among them.
std::optional<std::string> utf16AsciiText(Bytes data) {
  // Stripping single NULs can remove the final high byte: "A\0B\0\0\0" becomes "A\0B", an odd
  // length whose last read of `high` fails, which the check below accepts.
  const Bytes text = withoutTrailingNuls(data, 1);
  if (text.size() < 2) return std::nullopt;
  std::string out;
  ByteReader reader(text);
  while (!reader.empty()) {
    const std::uint8_t low = *reader.u8();
    const Read<std::uint8_t> high = reader.u8();
    if ((high && *high != 0) || !isPrintableAscii(low)) return std::nullopt;
    out.push_back(static_cast<char>(low));
  }
  return out;
}

}  // namespace

std::string registerName(std::uint32_t index) {
  if (index == kMrtdIndex) return "MRTD";
  // Indexes 1 to 4 name RTMR0 to RTMR3, so 2 gives "RTMR1"; anything larger is shown by its
  // number.
  if (index <= 4) return "RTMR" + std::to_string(index - 1);
  return "index " + std::to_string(index);
}

std::string algorithmName(std::uint16_t algorithmId) {
  switch (algorithmId) {
    case ml::kAlgSha1: return "sha1";
    case ml::kAlgSha256: return "sha256";
    case ml::kAlgSha384: return "sha384";
    case 0x000D: return "sha512";
    case 0x0012: return "sm3_256";
    default: return "0x" + hexNumber(algorithmId, 4);
  }
}

std::optional<std::string> eventText(const ml::LogEvent& event) {
  switch (event.Type) {
    // Separator data is shown as hex, not as text, and an empty separator gives nothing.
    case kEvSeparator: return event.Data.empty() ? std::nullopt : std::optional(toLowerHex(event.Data));
    case kEvIpl:
      if (std::optional<std::string> text = asciiText(event.Data)) return text;
      return utf16AsciiText(event.Data);
    case kEvEfiAction:
    case kEvPostCode: return asciiText(event.Data);
    default: return std::nullopt;
  }
}

Result<logView> describeLog(Bytes bytes) {
  Result<ml::MeasurementLog> parsed = ml::parseMeasurementLog(bytes);
  // A parse failure is passed on as it is, with no partial view.
  if (!parsed.ok()) return std::move(parsed).error();
  const ml::MeasurementLog& log = *parsed;

  logView view;
  nlohmann::ordered_json events = nlohmann::ordered_json::array();
  std::map<std::uint32_t, std::size_t> perRegister;
  for (std::size_t i = 0; i < log.Events.size(); ++i) {
    const ml::LogEvent& event = log.Events[i];
    ++perRegister[event.Index];
    const std::string type = ml::eventTypeTCGString(event.Type);
    view.Text += "event " + std::to_string(i) + ": " + registerName(event.Index) + " " + type + " (0x" +
                 hexNumber(event.Type, 8) + "), " + std::to_string(event.Data.size()) + " bytes of data\n";
    nlohmann::ordered_json item;
    item["index"] = event.Index;
    item["register"] = registerName(event.Index);
    item["type"] = type;
    item["typeValue"] = event.Type;
    nlohmann::ordered_json digests = nlohmann::ordered_json::array();
    for (const ml::Digest& digest : event.Digests) {
      const std::string name = algorithmName(digest.AlgorithmID);
      view.Text += "  " + name + " " + toLowerHex(digest.Value) + "\n";
      digests.push_back({{"algorithm", name}, {"digest", toLowerHex(digest.Value)}});
    }
    item["digests"] = std::move(digests);
    item["dataSize"] = event.Data.size();
    if (const std::optional<std::string> text = eventText(event)) {
      // Separator data goes under "value" and the other types under "text", in both the listing
      // and the JSON.
      view.Text += (event.Type == kEvSeparator ? "  value " : "  text ") + quote(*text) + "\n";
      item[event.Type == kEvSeparator ? "value" : "text"] = *text;
    }
    events.push_back(std::move(item));
  }

  nlohmann::ordered_json registers = nlohmann::ordered_json::array();
  for (const auto& [index, count] : perRegister) {
    nlohmann::ordered_json item;
    item["index"] = index;
    item["register"] = registerName(index);
    item["events"] = count;
    std::string line = registerName(index) + ": " + std::to_string(count) + (count == 1 ? " event" : " events");
    if (index == kMrtdIndex) {
      const std::string why = "MRTD is measured as the trust domain is built, not extended with events";
      line += ", not replayed: " + why;
      item["notReplayed"] = why;
    } else if (Result<replay::RegisterValue> value = replay::replayLogRegister(log, index); value.ok()) {
      line += ", replayed " + toLowerHex(*value);
      item["replayed"] = toLowerHex(*value);
    } else {
      line += ", not replayed: " + value.error().message();
      item["notReplayed"] = value.error().message();
    }
    view.Text += line + "\n";
    registers.push_back(std::move(item));
  }
  view.Json["events"] = std::move(events);
  view.Json["registers"] = std::move(registers);
  return view;
}

}  // namespace tdx::check
