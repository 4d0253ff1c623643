#include "cli/json_output.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include <tdx-evidence/text.h>
#include "tool_support/output_file.h"
#include "tool_support/tool_text.h"

namespace tdx::cli {
namespace {

constexpr mode_t kOutputMode = 0644;

// The quote around a key or a value: a character, appended as one (a text
// of one character costs a copy call, 8 times a record).
constexpr char kQuote = '"';

// Appends `text` with its quotes, backslashes and control characters
// escaped: the rare path of appendString(), kept out of its way.
[[gnu::cold, gnu::noinline]] void appendEscaped(JsonText& out, std::string_view text) {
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
}

// Appends `text` as a JSON string. The values this tool forms never hold a
// quote, a backslash or a control character, so they stand as they are;
// anything else would still be escaped correctly.
void appendString(JsonText& out, std::string_view text) {
  const auto plain = [](char c) { return c != '"' && c != '\\' && static_cast<unsigned char>(c) >= 0x20; };
  out.push_back(kQuote);
  if (std::all_of(text.begin(), text.end(), plain)) {
    out.append(text);
  } else {
    appendEscaped(out, text);
  }
  out.push_back(kQuote);
}

// The pieces of the documents, as the writer appends them; the sizes it
// reserves are sums of theirs.
constexpr std::string_view kDocumentOpen = "{\n";
constexpr std::string_view kDocumentClose = "}\n";
constexpr std::string_view kLineEnd = "\n";

// A member line: indent, key, separator, value, end.
constexpr std::string_view kTopIndent = "  ";
constexpr std::string_view kRecordIndent = "      ";
constexpr std::string_view kNameSeparator = ": ";
constexpr std::string_view kNextMember = ",\n";  // the end of a line that another member follows

// The event list, and the records in it.
constexpr std::string_view kEmptyList = "[]";
constexpr std::string_view kListOpen = "[";
constexpr std::string_view kListClose = "]";
constexpr std::string_view kRecordOpen = "    {\n";
constexpr std::string_view kNextRecordClose = "    },\n";
constexpr std::string_view kLastRecordClose = "    }\n";

// The size of what appendKey() appends.
constexpr std::size_t keySize(std::string_view indent, std::string_view key) {
  return indent.size() + sizeof(kQuote) + key.size() + sizeof(kQuote) + kNameSeparator.size();
}

// The size of a member line without its value, for a value that needs no
// escapes.
constexpr std::size_t memberLineSize(std::string_view indent, std::string_view key, bool last) {
  return keySize(indent, key) + 2 * sizeof(kQuote) + (last ? kLineEnd : kNextMember).size();
}

// Appends the start of a member line: indent, key and ": ".
void appendKey(JsonText& out, std::string_view indent, std::string_view key) {
  out += indent;
  appendString(out, key);
  out += kNameSeparator;
}

// Appends one member line: indent, key, ": ", value, an optional comma and
// the line feed.
void appendMember(JsonText& out, std::string_view indent, std::string_view key, std::string_view value, bool last) {
  appendKey(out, indent, key);
  appendString(out, value);
  out += last ? kLineEnd : kNextMember;
}

// The attest document's lines around the quote member and the records, and
// one record's lines without its texts.
constexpr std::string_view kQuoteBase64Key = "quoteBase64";
constexpr std::string_view kTypeKey = "type";
constexpr std::string_view kDigestKey = "digest";
constexpr std::string_view kEventLogKey = "eventLog";
constexpr std::size_t kAttestFixedSize =
    kDocumentOpen.size() + memberLineSize(kTopIndent, kQuoteBase64Key, false) + keySize(kTopIndent, kEventLogKey) +
    std::max(kEmptyList.size(), kListOpen.size() + kLineEnd.size() + kTopIndent.size() + kListClose.size()) +
    kLineEnd.size() + kDocumentClose.size();
constexpr std::size_t kRecordSize = kRecordOpen.size() + memberLineSize(kRecordIndent, kTypeKey, false) +
                                    memberLineSize(kRecordIndent, kDigestKey, true) + kNextRecordClose.size();

// The members of the parse-quote document, in their order.
struct QuoteMember {
  std::string_view key;
  std::string parsedQuotePayload::*field;
};
constexpr std::array<QuoteMember, 7> kQuoteMembers{{
    {"reportData", &parsedQuotePayload::ReportData},
    {"tdattributes", &parsedQuotePayload::TDAttributes},
    {"mrtd", &parsedQuotePayload::MRTD},
    {"rtmr0", &parsedQuotePayload::RTMR0},
    {"rtmr1", &parsedQuotePayload::RTMR1},
    {"rtmr2", &parsedQuotePayload::RTMR2},
    {"rtmr3", &parsedQuotePayload::RTMR3},
}};

// Serialises `payload` in memory, then replaces the output file with it.
template <typename Payload>
Status writeDocument(Kernel& kernel, const std::string& outputPath, const Payload& payload) {
  Result<JsonText> text = catchOutOfMemory([&] { return Result<JsonText>(marshalJSON(payload)); });
  if (!text.ok()) return Error::wrap("marshal JSON", std::move(text).error());
  const Status s = writeOutputFile(kernel, outputPath, asBytes(*text), kOutputMode);
  if (!s.ok()) return Error::wrap("write output file " + quote(outputPath), s.error());
  return okStatus();
}

}  // namespace

JsonText marshalJSON(const outputPayload& payload) {
  // The document's size, never under it for texts that need no escapes
  // (all this tool forms) and at most 3 bytes over (an empty list, the last
  // record's close), so that a document of a large log never grows by
  // copying.
  JsonText out;
  out.reserve(kAttestFixedSize + payload.QuoteBase64.size() + payload.EventLog.size() * kRecordSize +
              payload.EventLog.textSize());
  out += kDocumentOpen;
  appendMember(out, kTopIndent, kQuoteBase64Key, payload.QuoteBase64, false);
  appendKey(out, kTopIndent, kEventLogKey);
  if (payload.EventLog.empty()) {
    out += kEmptyList;
  } else {
    out += kListOpen;
    out += kLineEnd;
    for (std::size_t i = 0; i < payload.EventLog.size(); ++i) {
      const eventRecord e = payload.EventLog[i];
      out += kRecordOpen;
      appendMember(out, kRecordIndent, kTypeKey, e.Type, false);
      appendMember(out, kRecordIndent, kDigestKey, e.Digest, true);
      out += i + 1 < payload.EventLog.size() ? kNextRecordClose : kLastRecordClose;
    }
    out += kTopIndent;
    out += kListClose;
  }
  out += kLineEnd;
  out += kDocumentClose;
  return out;
}

JsonText marshalJSON(const parsedQuotePayload& payload) {
  std::size_t size = kDocumentOpen.size() + kDocumentClose.size();
  for (std::size_t i = 0; i < kQuoteMembers.size(); ++i) {
    size += memberLineSize(kTopIndent, kQuoteMembers[i].key, i + 1 == kQuoteMembers.size()) +
            (payload.*kQuoteMembers[i].field).size();
  }
  JsonText out;
  out.reserve(size);
  out += kDocumentOpen;
  for (std::size_t i = 0; i < kQuoteMembers.size(); ++i) {
    appendMember(out, kTopIndent, kQuoteMembers[i].key, payload.*kQuoteMembers[i].field, i + 1 == kQuoteMembers.size());
  }
  out += kDocumentClose;
  return out;
}

Status writeJSON(Kernel& kernel, const std::string& outputPath, const outputPayload& payload) {
  return writeDocument(kernel, outputPath, payload);
}

Status writeJSON(Kernel& kernel, const std::string& outputPath, const parsedQuotePayload& payload) {
  return writeDocument(kernel, outputPath, payload);
}

}  // namespace tdx::cli
