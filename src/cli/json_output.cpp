#include "cli/json_output.h"

#include <algorithm>
#include <string_view>

#include "support/text.h"

namespace tdx::cli {
namespace {

constexpr mode_t kOutputMode = 0644;

// Appends `text` as a JSON string. The values this tool forms never hold a
// quote, a backslash or a control character, so they stand as they are;
// anything else would still be escaped correctly.
void appendString(JsonText& out, std::string_view text) {
  const auto plain = [](char c) { return c != '"' && c != '\\' && static_cast<unsigned char>(c) >= 0x20; };
  out.push_back('"');
  if (std::all_of(text.begin(), text.end(), plain)) {
    out.append(text);
    out.push_back('"');
    return;
  }
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (u < 0x20) {
      out += "\\u";
      out += hexNumber(u, 4);
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
}

// Appends one member line: indent, key, ": ", value, an optional comma and
// the line feed.
void appendMember(JsonText& out, std::string_view indent, std::string_view key, std::string_view value, bool last) {
  out += indent;
  appendString(out, key);
  out += ": ";
  appendString(out, value);
  out += last ? "\n" : ",\n";
}

// Serialises `payload` in memory, then replaces the output file with it.
template <typename Payload>
Status writeDocument(Kernel& kernel, const std::string& outputPath, const Payload& payload) {
  Result<JsonText> text = catchOutOfMemory([&] { return Result<JsonText>(marshalJSON(payload)); });
  if (!text.ok()) return Error::wrap("marshal JSON", std::move(text).error());
  const Status s = kernel.replaceFile(outputPath, asBytes(*text), kOutputMode);
  if (!s.ok()) return Error::wrap("write output file " + quote(outputPath), s.error());
  return okStatus();
}

}  // namespace

JsonText marshalJSON(const outputPayload& payload) {
  // The document's size to within 3 bytes over, never under, for texts
  // that need no escapes (all this tool forms): the fixed lines, the
  // record's lines and the texts. A document of a large log then never
  // grows by copying.
  constexpr std::size_t kFixed = 45;      // the lines around the quote and the records
  constexpr std::size_t kPerRecord = 50;  // a record's lines without its texts
  JsonText out;
  out.reserve(kFixed + payload.QuoteBase64.size() + payload.EventLog.size() * kPerRecord + payload.EventLog.textSize());
  out += "{\n";
  appendMember(out, "  ", "quoteBase64", payload.QuoteBase64, false);
  if (payload.EventLog.empty()) {
    out += "  \"eventLog\": []\n";
  } else {
    out += "  \"eventLog\": [\n";
    for (std::size_t i = 0; i < payload.EventLog.size(); ++i) {
      const eventRecord e = payload.EventLog[i];
      out += "    {\n";
      appendMember(out, "      ", "type", e.Type, false);
      appendMember(out, "      ", "digest", e.Digest, true);
      out += i + 1 < payload.EventLog.size() ? "    },\n" : "    }\n";
    }
    out += "  ]\n";
  }
  out += "}\n";
  return out;
}

JsonText marshalJSON(const parsedQuotePayload& payload) {
  JsonText out;
  out.reserve(700);
  out += "{\n";
  appendMember(out, "  ", "reportData", payload.ReportData, false);
  appendMember(out, "  ", "tdattributes", payload.TDAttributes, false);
  appendMember(out, "  ", "mrtd", payload.MRTD, false);
  appendMember(out, "  ", "rtmr0", payload.RTMR0, false);
  appendMember(out, "  ", "rtmr1", payload.RTMR1, false);
  appendMember(out, "  ", "rtmr2", payload.RTMR2, false);
  appendMember(out, "  ", "rtmr3", payload.RTMR3, true);
  out += "}\n";
  return out;
}

Status writeJSON(Kernel& kernel, const std::string& outputPath, const outputPayload& payload) {
  return writeDocument(kernel, outputPath, payload);
}

Status writeJSON(Kernel& kernel, const std::string& outputPath, const parsedQuotePayload& payload) {
  return writeDocument(kernel, outputPath, payload);
}

}  // namespace tdx::cli
