#include "check/log_view.h"

#include <algorithm>
#include <map>
#include <utility>
#include <vector>

#include <tdx-evidence/replay.h>
#include <tdx-evidence/runtime_log.h>
#include <tdx-evidence/text.h>
#include "tool_support/tool_text.h"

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
  while (data.size() >= width && std::all_of(data.end() - static_cast<std::ptrdiff_t>(width), data.end(),
                                             [](std::uint8_t b) { return b == 0; })) {
    data = data.first(data.size() - width);
  }
  return data;
}

std::optional<std::string> asciiText(Bytes data) {
  const Bytes text = withoutTrailingNuls(data, 1);
  if (text.empty() || !std::all_of(text.begin(), text.end(), isPrintableAscii)) return std::nullopt;
  return std::string(text.begin(), text.end());
}

// UTF-16LE text of ASCII characters only, as boot loaders log EV_IPL; the
// NULs that end it may be of any count, so the last character's high byte
// may be among them.
std::optional<std::string> utf16AsciiText(Bytes data) {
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

// The text of a run-time event (an AAEL tagged event) when it is UTF-8.
std::optional<std::string> taggedText(Bytes data) {
  const std::optional<runtime_log::TaggedEvent> tagged = runtime_log::decodeTaggedEvent(data);
  if (!tagged || tagged->Id != runtime_log::kAaelEventId) return std::nullopt;
  std::string text(tagged->Data.begin(), tagged->Data.end());
  for (std::string_view rest = text; !rest.empty();) {
    const DecodedRune r = decodeRune(rest);
    if (!r.valid) return std::nullopt;
    rest.remove_prefix(r.width);
  }
  return text;
}

}  // namespace

std::string registerName(std::uint32_t index) {
  if (index == kMrtdIndex) return "MRTD";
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
    case kEvSeparator: return event.Data.empty() ? std::nullopt : std::optional(toLowerHex(event.Data));
    case kEvIpl:
      if (std::optional<std::string> text = asciiText(event.Data)) return text;
      return utf16AsciiText(event.Data);
    case kEvEfiAction:
    case kEvPostCode: return asciiText(event.Data);
    case runtime_log::kEvEventTag: return taggedText(event.Data);
    default: return std::nullopt;
  }
}

namespace {

// How much of the listing is kept before it is handed to the printer.
constexpr std::size_t kPrintChunk = std::size_t{64} << 10;

// The replay of one register as the first pass makes it: its event count
// and its value, or why it cannot be had.
struct registerReplay {
  std::size_t Events = 0;
  std::optional<replay::BankRegister> Value;
  std::optional<std::string> NotReplayed;
};

// The bank a log's registers are replayed in: SHA-384, which TDX extends
// its RTMRs with, unless the log declares none of the banks the tool knows
// (SHA-1, SHA-256, SHA-384); then the first one it declares (the SM3 of a
// Hygon CSV log).
std::uint16_t replayBank(Bytes bytes) {
  const std::vector<ml::AlgorithmEntry> declared = ml::declaredAlgorithms(bytes);
  const bool knownBank =
      declared.empty() || std::any_of(declared.begin(), declared.end(), [](const auto& a) {
        return a.AlgorithmID == ml::kAlgSha1 || a.AlgorithmID == ml::kAlgSha256 || a.AlgorithmID == ml::kAlgSha384;
      });
  return knownBank ? ml::kAlgSha384 : declared.front().AlgorithmID;
}

std::string describeEvent(std::size_t position, const ml::LogEvent& event) {
  return "event " + std::to_string(position) + " (" + ml::eventTypeTCGString(event.Type) + ") of index " +
         std::to_string(event.Index);
}

// Extends the replay of the event's register with its first digest of
// `bank`, or notes why it cannot be.
void replayEvent(registerReplay& reg, std::uint16_t bank, std::size_t position, const ml::LogEvent& event) {
  ++reg.Events;
  if (event.Index == kMrtdIndex || reg.NotReplayed) return;
  if (!reg.Value) {
    Result<replay::BankRegister> made = replay::BankRegister::of(bank);
    if (!made.ok()) {
      reg.NotReplayed = made.error().message();
      return;
    }
    reg.Value = std::move(made).value();
  }
  const std::optional<Bytes> digest = event.Digests.first(bank);
  if (!digest) {
    reg.NotReplayed = describeEvent(position, event) + " carries no " + replay::bankName(bank) + " digest";
  } else if (Status s = reg.Value->extend(*digest); !s.ok()) {
    reg.NotReplayed = Error::wrap(describeEvent(position, event), s.error()).message();
  }
}

// `json` dumped as the document shows it at `depth` levels of two blanks.
std::string dumpedAt(const nlohmann::ordered_json& json, std::size_t depth) {
  const std::string text = json.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  const std::string indent(2 * depth, ' ');
  std::string out = indent;
  for (const char c : text) {
    out.push_back(c);
    if (c == '\n') out += indent;
  }
  return out;
}

// `text` as a JSON string, as the JSON library writes it: printable ASCII
// with its quotes and backslashes escaped as it stands, anything else
// through the library.
std::string jsonString(std::string_view text) {
  const bool plain =
      std::all_of(text.begin(), text.end(), [](char c) { return isPrintableAscii(static_cast<std::uint8_t>(c)); });
  if (!plain)
    return nlohmann::ordered_json(text).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// The --json document's text, handed to its sink in pieces.
class JsonPieces {
 public:
  explicit JsonPieces(const JsonSink* sink) : sink_(sink) {}
  [[nodiscard]] bool wanted() const { return sink_ != nullptr; }
  std::string& text() { return text_; }
  Status maybeFlush() { return text_.size() >= kPrintChunk ? flush() : okStatus(); }
  Status flush() {
    if (sink_ == nullptr || text_.empty()) return okStatus();
    Status s = (*sink_)(text_);
    text_.clear();
    return s;
  }

 private:
  const JsonSink* sink_;
  std::string text_;
};

// The members of a JSON array at depth 2 (the document's "events" and
// "registers"), made one at a time.
class JsonArrayText {
 public:
  explicit JsonArrayText(JsonPieces& out) : out_(out) {}
  // Starts the next member and returns the text to append it to.
  std::string& next() {
    std::string& text = out_.text();
    text += empty_ ? "[\n" : ",\n";
    empty_ = false;
    return text;
  }
  void add(const nlohmann::ordered_json& item) {
    if (out_.wanted()) next() += dumpedAt(item, 2);
  }
  void close() {
    if (out_.wanted()) out_.text() += empty_ ? "[]" : "\n  ]";
  }

 private:
  JsonPieces& out_;
  bool empty_ = true;
};

// An event as the document's member at depth 2, as dumpedAt() would write
// it, made without the JSON library.
void appendEvent(std::string& out, const ml::LogEvent& event, const std::string& type,
                 const std::optional<std::string>& shown) {
  out += "    {\n      \"index\": " + std::to_string(event.Index) +
         ",\n      \"register\": " + jsonString(registerName(event.Index)) + ",\n      \"type\": " + jsonString(type) +
         ",\n      \"typeValue\": " + std::to_string(event.Type) + ",\n      \"digests\": ";
  bool first = true;
  for (const ml::Digest& digest : event.Digests) {
    out += first ? "[\n" : ",\n";
    first = false;
    out += "        {\n          \"algorithm\": " + jsonString(algorithmName(digest.AlgorithmID)) +
           ",\n          \"digest\": \"";
    out += toLowerHex(digest.Value);
    out += "\"\n        }";
  }
  out += first ? "[]" : "\n      ]";
  out += ",\n      \"dataSize\": " + std::to_string(event.Data.size());
  if (shown) {
    out += std::string(",\n      \"") + (event.Type == kEvSeparator ? "value" : "text") + "\": " + jsonString(*shown);
  }
  out += "\n    }";
}

// The listing's text, handed to the printer in pieces.
class ChunkedPrint {
 public:
  explicit ChunkedPrint(const std::function<void(std::string_view)>& print) : print_(print) {}
  ChunkedPrint(const ChunkedPrint&) = delete;
  ChunkedPrint& operator=(const ChunkedPrint&) = delete;
  ~ChunkedPrint() { flush(); }
  std::string& text() { return text_; }
  void maybeFlush() {
    if (text_.size() >= kPrintChunk) flush();
  }
  void flush() {
    if (!text_.empty()) print_(text_);
    text_.clear();
  }

 private:
  const std::function<void(std::string_view)>& print_;
  std::string text_;
};

}  // namespace

Status listLog(Bytes bytes, const std::function<void(std::string_view)>& print, const JsonSink* json,
               const ml::StopCheck& stop) {
  // The first pass checks the whole log, so that a faulty log prints
  // nothing, and replays the registers; the second lists the events. Both
  // stream the log: the memory is the log's, a chunk of the listing and
  // one of the document.
  const ml::ParseOptions options{.AnyAlgorithm = true, .Stop = stop};
  const std::uint16_t bank = replayBank(bytes);
  std::map<std::uint32_t, registerReplay> registers;
  std::size_t position = 0;
  const Result<ml::LogFormat> checked = ml::visitMeasurementLog(
      bytes, [&](const ml::LogEvent& event) { replayEvent(registers[event.Index], bank, position++, event); }, options);
  if (!checked) return checked.error();

  JsonPieces document(json);
  if (json != nullptr) document.text() = "{\n  \"events\": ";
  JsonArrayText events(document);
  ChunkedPrint out(print);
  std::size_t i = 0;
  std::optional<Error> stopped;
  const Result<ml::LogFormat> listed = ml::visitMeasurementLog(
      bytes,
      [&](const ml::LogEvent& event) {
        if (stopped) return;
        if (i % ml::kEventsPerStopCheck == 0 && stop) {
          if (Status s = stop(); !s.ok()) {
            stopped = s.error();
            return;
          }
        }
        std::string& text = out.text();
        const std::string type = ml::eventTypeTCGString(event.Type);
        text += "event " + std::to_string(i++) + ": " + registerName(event.Index) + " " + type + " (0x" +
                hexNumber(event.Type, 8) + "), " + std::to_string(event.Data.size()) + " bytes of data\n";
        for (const ml::Digest& digest : event.Digests) {
          text.append("  ").append(algorithmName(digest.AlgorithmID)).append(" ").append(toLowerHex(digest.Value));
          text.append("\n");
        }
        const std::optional<std::string> shown = eventText(event);
        if (shown) text += (event.Type == kEvSeparator ? "  value " : "  text ") + quote(*shown) + "\n";
        if (document.wanted()) {
          appendEvent(events.next(), event, type, shown);
          if (Status s = document.maybeFlush(); !s.ok()) stopped = s.error();
        }
        out.maybeFlush();
      },
      options);
  if (!listed) return listed.error();
  if (stopped) return std::move(*stopped);
  events.close();

  if (json != nullptr) document.text() += ",\n  \"registers\": ";
  JsonArrayText registerItems(document);
  for (const auto& [index, reg] : registers) {
    std::string line =
        registerName(index) + ": " + std::to_string(reg.Events) + (reg.Events == 1 ? " event" : " events");
    nlohmann::ordered_json item;
    item["index"] = index;
    item["register"] = registerName(index);
    item["events"] = reg.Events;
    if (index == kMrtdIndex) {
      const std::string why = "MRTD is measured as the trust domain is built, not extended with events";
      line += ", not replayed: " + why;
      item["notReplayed"] = why;
    } else if (!reg.NotReplayed) {
      const std::string value = toLowerHex(reg.Value->value());
      line += bank == ml::kAlgSha384 ? ", replayed " + value : ", replayed in " + replay::bankName(bank) + " " + value;
      item["replayed"] = value;
      if (bank != ml::kAlgSha384) item["replayedIn"] = algorithmName(bank);
    } else {
      line += ", not replayed: " + *reg.NotReplayed;
      item["notReplayed"] = *reg.NotReplayed;
    }
    out.text() += line + "\n";
    registerItems.add(item);
  }
  registerItems.close();
  if (json != nullptr) document.text() += "\n}\n";
  return document.flush();
}

Result<logView> describeLog(Bytes bytes) {
  logView view;
  std::string document;
  const JsonSink collect = [&document](std::string_view piece) {
    document += piece;
    return okStatus();
  };
  if (Status s = listLog(bytes, [&view](std::string_view text) { view.Text += text; }, &collect, {}); !s.ok()) {
    return s.error();
  }
  view.Json = nlohmann::ordered_json::parse(document);
  return view;
}

}  // namespace tdx::check
