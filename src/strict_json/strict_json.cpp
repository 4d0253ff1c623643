#include "strict_json/strict_json.h"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <tdx-evidence/text.h>

namespace tdx {
namespace {

using Json = nlohmann::json;

// Where byte `offset` of `bytes` stands: "line L, column C" (both from 1,
// the column counting bytes).
std::string placeOf(Bytes bytes, std::size_t offset) {
  offset = std::min(offset, bytes.size());
  const auto before = bytes.first(offset);
  const std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  const auto lastNewline = std::find(before.rbegin(), before.rend(), '\n');
  const std::size_t column = static_cast<std::size_t>(lastNewline - before.rbegin()) + 1;
  return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

// What the parser names after "; expected " in a syntax error: the kinds
// of token, fixed texts that never hold a byte of the input.
constexpr std::string_view kTokenKinds[] = {
    "true literal", "false literal", "null literal", "string literal", "number literal",         "'['", "'{'", "']'",
    "'}'",          "':'",           "','",          "end of input",   "'[', '{', or a literal",
};

// A parse error of the JSON parser in the project's words: what is wrong
// and where, without the parser's own prefix ("[json.exception.parse_error.101]
// parse error at line 1, column 2: "). The text it last read, which comes
// from the input, is quoted; only the token kind it expected may follow it.
Error syntaxError(Bytes bytes, const Json::parse_error& e) {
  std::string what = e.what();
  if (const std::size_t colon = what.find(": "); colon != std::string::npos) what.erase(0, colon + 2);
  constexpr std::string_view kLastRead = "; last read: '";
  if (const std::size_t at = what.find(kLastRead); at != std::string::npos) {
    std::string_view read = std::string_view(what).substr(at + kLastRead.size());
    std::string expected;
    for (const std::string_view kind : kTokenKinds) {
      const std::string suffix = "; expected " + std::string(kind);
      if (read.ends_with("'" + suffix)) {
        expected = suffix;
        read.remove_suffix(suffix.size());
        break;
      }
    }
    if (read.ends_with("'")) read.remove_suffix(1);
    const std::string shown = "; last read: " + quote(read) + expected;
    what.replace(at, std::string::npos, shown);
  }
  // The parser counts the byte it stopped at from 1.
  return Error("not JSON at " + placeOf(bytes, e.byte == 0 ? 0 : e.byte - 1) + ": " + what);
}

Result<Json> parse(Bytes bytes) {
  std::vector<std::set<std::string>> keys;
  std::optional<std::string> duplicate;
  const Json::parser_callback_t noteKeys = [&](int /*depth*/, Json::parse_event_t event, Json& parsed) {
    if (event == Json::parse_event_t::object_start) keys.emplace_back();
    if (event == Json::parse_event_t::object_end && !keys.empty()) keys.pop_back();
    if (event == Json::parse_event_t::key && !keys.empty() && !keys.back().insert(parsed.get<std::string>()).second &&
        !duplicate) {
      duplicate = parsed.get<std::string>();
    }
    return true;
  };
  Json json;
  try {
    json = Json::parse(bytes.begin(), bytes.end(), noteKeys);
  } catch (const Json::parse_error& e) {
    return syntaxError(bytes, e);
  } catch (const Json::exception& e) {
    std::string what = e.what();
    if (const std::size_t end = what.find("] "); end != std::string::npos) what.erase(0, end + 2);
    return Error("not JSON: " + quote(what));
  }
  if (duplicate) return Error("an object has the key " + quote(*duplicate) + " twice");
  return json;
}

}  // namespace

Result<Json> parseStrictJson(Bytes bytes) {
  return catchOutOfMemory([&] { return parse(bytes); });
}

}  // namespace tdx
