#include "strict_json/strict_json.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include <tdx-evidence/text.h>

namespace tdx {
namespace {

using Json = nlohmann::json;

// A value is one 64-bit word: its kind in the low 4 bits, then
//   a text (string, key, a number kept as its text): its offset into the
//     document's texts (30 bits) and its length (30 bits);
//   a whole number below 2^60: the number (60 bits);
//   an array or object: the node after all it holds (30 bits) and the count
//     of its elements or members (30 bits).
// An object's members are a key node each, followed by the value.
enum class NodeKind : std::uint8_t {
  kNull,
  kFalse,
  kTrue,
  kSmallNumber,
  kNumberText,
  kString,
  kArray,
  kObject,
  kKey,
};

constexpr unsigned kKindBits = 4;
constexpr unsigned kFieldBits = 30;
constexpr std::uint64_t kFieldMask = (std::uint64_t{1} << kFieldBits) - 1;
constexpr std::uint64_t kSmallNumberLimit = std::uint64_t{1} << (64 - kKindBits);

constexpr NodeKind kindOf(std::uint64_t word) { return static_cast<NodeKind>(word & 0xFU); }
constexpr std::uint64_t firstField(std::uint64_t word) { return (word >> kKindBits) & kFieldMask; }
constexpr std::uint64_t secondField(std::uint64_t word) { return (word >> (kKindBits + kFieldBits)) & kFieldMask; }
constexpr std::uint64_t makeWord(NodeKind kind, std::uint64_t first, std::uint64_t second) {
  return static_cast<std::uint64_t>(kind) | (first << kKindBits) | (second << (kKindBits + kFieldBits));
}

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

// The parser's refusals other than syntax errors, without its prefix.
Error otherRefusal(const nlohmann::detail::exception& e) {
  std::string what = e.what();
  if (const std::size_t end = what.find("] "); end != std::string::npos) what.erase(0, end + 2);
  return Error("not JSON: " + quote(what));
}

}  // namespace

// The reading state and the SAX handler below are named outside the
// anonymous namespace: jsonBuilder, which the document befriends, holds them.
// How far the parser has read, and the stop check it asks on the way. The
// parser reads through cursorIterator; once the check has failed, the
// input ends there for the parser.
struct readCursor {
  Bytes bytes;
  const JsonStopCheck& stop;
  std::size_t position = 0;
  std::size_t nextCheck = kJsonBytesPerStopCheck;
  std::optional<Error> stopped;
};

class cursorIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = std::uint8_t;
  using difference_type = std::ptrdiff_t;
  using pointer = const std::uint8_t*;
  using reference = std::uint8_t;

  cursorIterator(readCursor& cursor, bool atEnd) : cursor_(&cursor), atEnd_(atEnd) {}

  std::uint8_t operator*() const { return cursor_->bytes[cursor_->position]; }
  cursorIterator& operator++() {
    if (++cursor_->position >= cursor_->nextCheck) {
      cursor_->nextCheck += kJsonBytesPerStopCheck;
      if (cursor_->stop && !cursor_->stopped) {
        if (Status s = cursor_->stop(); !s.ok()) cursor_->stopped = s.error();
      }
    }
    return *this;
  }
  bool operator==(const cursorIterator& other) const { return done() == other.done(); }

 private:
  [[nodiscard]] bool done() const {
    return atEnd_ || cursor_->position >= cursor_->bytes.size() || cursor_->stopped.has_value();
  }

  readCursor* cursor_;
  bool atEnd_;
};

// The SAX handler that builds the document's tree.
class jsonBuilder {
 public:
  jsonBuilder(jsonDocument& document, readCursor& cursor) : doc_(document), cursor_(cursor) {}

  bool null() { return value(makeWord(NodeKind::kNull, 0, 0)); }
  bool boolean(bool b) { return value(makeWord(b ? NodeKind::kTrue : NodeKind::kFalse, 0, 0)); }
  bool number_unsigned(std::uint64_t n) {  // NOLINT(readability-identifier-naming): the parser's name
    if (n < kSmallNumberLimit) return value(static_cast<std::uint64_t>(NodeKind::kSmallNumber) | (n << kKindBits));
    return numberText(n);
  }
  bool number_integer(std::int64_t n) {  // NOLINT(readability-identifier-naming)
    // Only "-0" comes as the integer 0: "0" is unsigned.
    if (n == 0) return text(NodeKind::kNumberText, "-0");
    return numberText(n);
  }
  bool number_float(double /*value*/, const std::string& text) {  // NOLINT(readability-identifier-naming)
    return this->text(NodeKind::kNumberText, text);
  }
  bool string(const std::string& s) { return text(NodeKind::kString, s); }
  static bool binary(Json::binary_t& /*unused*/) { return false; }  // JSON has none
  bool key(const std::string& k) {
    ++open_.back().Count;
    return node(NodeKind::kKey, k);
  }
  bool start_object(std::size_t /*unused*/) { return open(true); }         // NOLINT(readability-identifier-naming)
  bool start_array(std::size_t /*unused*/) { return open(false); }         // NOLINT(readability-identifier-naming)
  bool end_object() { return close(true); }                                // NOLINT(readability-identifier-naming)
  bool end_array() { return close(false); }                                // NOLINT(readability-identifier-naming)
  bool parse_error(std::size_t /*position*/, const std::string& /*last*/,  // NOLINT(readability-identifier-naming)
                   const nlohmann::detail::exception& e) {
    if (cursor_.stopped) return false;
    if (const auto* syntax = dynamic_cast<const Json::parse_error*>(&e)) {
      failure_ = syntaxError(cursor_.bytes, *syntax);
    } else {
      failure_ = otherRefusal(e);
    }
    return false;
  }

  // Why the parse ended early, or the first key that an object had twice.
  Status outcome() {
    if (cursor_.stopped) return *cursor_.stopped;
    if (failure_) return *failure_;
    if (duplicate_) return Error("an object has the key " + quote(*duplicate_) + " twice");
    return okStatus();
  }

 private:
  struct openContainer {
    std::size_t Node = 0;
    std::size_t Count = 0;
    bool Object = false;
  };

  std::size_t append(std::uint64_t word) {
    if (doc_.nodes_ % jsonDocument::kBlockSize == 0) {
      doc_.blocks_.push_back(std::make_unique_for_overwrite<std::uint64_t[]>(jsonDocument::kBlockSize));
    }
    doc_.word(doc_.nodes_) = word;
    return doc_.nodes_++;
  }

  bool value(std::uint64_t word) {
    // The document is an object: anything else as the first value ends the
    // read before more is read.
    if (open_.empty()) {
      failure_ = Error("not a JSON object");
      return false;
    }
    if (!open_.back().Object) ++open_.back().Count;
    append(word);
    return true;
  }

  bool node(NodeKind kind, std::string_view s) {
    const std::uint64_t offset = doc_.texts_.size();
    doc_.texts_.append(s);
    const std::uint64_t word = makeWord(kind, offset, s.size());
    if (kind == NodeKind::kKey) {
      append(word);
      return true;
    }
    return value(word);
  }
  bool text(NodeKind kind, std::string_view s) { return node(kind, s); }

  template <typename Number>
  bool numberText(Number n) {
    std::array<char, 24> digits{};
    const std::to_chars_result r = std::to_chars(digits.data(), digits.data() + digits.size(), n);
    return text(NodeKind::kNumberText,
                std::string_view(digits.data(), static_cast<std::size_t>(r.ptr - digits.data())));
  }

  bool open(bool object) {
    if (open_.size() == kMaxJsonDepth) {
      // The parser has just read the bracket.
      failure_ = Error("nested deeper than " + std::to_string(kMaxJsonDepth) + " levels at " +
                       placeOf(cursor_.bytes, cursor_.position == 0 ? 0 : cursor_.position - 1));
      return false;
    }
    if (open_.empty()) {
      if (!object || doc_.nodes_ != 0) {
        failure_ = Error("not a JSON object");
        return false;
      }
      append(0);
    } else if (!value(0)) {
      return false;
    }
    open_.push_back({doc_.nodes_ - 1, 0, object});
    return true;
  }

  bool close(bool object) {
    const openContainer c = open_.back();
    open_.pop_back();
    doc_.word(c.Node) = makeWord(object ? NodeKind::kObject : NodeKind::kArray, doc_.nodes_, c.Count);
    if (object) noteDuplicate(c.Node);
    return true;
  }

  // Notes the first key (in document order) that repeats an earlier key of
  // its object, over all objects read so far.
  void noteDuplicate(std::size_t object) {
    std::vector<std::uint32_t> keys;
    const std::uint64_t end = firstField(doc_.word(object));
    keys.reserve(secondField(doc_.word(object)));
    for (std::size_t n = object + 1; n < end;) {
      keys.push_back(static_cast<std::uint32_t>(n));
      const std::uint64_t v = doc_.word(n + 1);
      n = (kindOf(v) == NodeKind::kArray || kindOf(v) == NodeKind::kObject) ? firstField(v) : n + 2;
    }
    const auto keyText = [this](std::uint32_t n) {
      const std::uint64_t w = doc_.word(n);
      return std::string_view(doc_.texts_).substr(firstField(w), secondField(w));
    };
    std::sort(keys.begin(), keys.end(), [&](std::uint32_t a, std::uint32_t b) {
      const std::string_view ka = keyText(a);
      const std::string_view kb = keyText(b);
      return ka != kb ? ka < kb : a < b;
    });
    for (std::size_t i = 1; i < keys.size(); ++i) {
      if (keyText(keys[i]) == keyText(keys[i - 1]) && keys[i] < duplicateAt_) {
        duplicateAt_ = keys[i];
        duplicate_ = std::string(keyText(keys[i]));
      }
    }
  }

  jsonDocument& doc_;
  readCursor& cursor_;
  std::vector<openContainer> open_;
  std::optional<Error> failure_;
  std::optional<std::string> duplicate_;
  std::size_t duplicateAt_ = std::numeric_limits<std::size_t>::max();
};

jsonValue::Kind jsonValue::kind() const {
  switch (kindOf(word())) {
    case NodeKind::kNull: return Kind::kNull;
    case NodeKind::kFalse: return Kind::kFalse;
    case NodeKind::kTrue: return Kind::kTrue;
    case NodeKind::kSmallNumber:
    case NodeKind::kNumberText: return Kind::kNumber;
    case NodeKind::kString:
    case NodeKind::kKey: return Kind::kString;
    case NodeKind::kArray: return Kind::kArray;
    case NodeKind::kObject: return Kind::kObject;
  }
  return Kind::kNull;
}

std::uint64_t jsonValue::word() const { return document_->word(node_); }

std::size_t jsonValue::next() const {
  const std::uint64_t w = word();
  const NodeKind k = kindOf(w);
  return (k == NodeKind::kArray || k == NodeKind::kObject) ? firstField(w) : node_ + 1;
}

std::string_view jsonValue::text() const {
  const std::uint64_t w = word();
  if (kindOf(w) != NodeKind::kString) return {};
  return std::string_view(document_->texts_).substr(firstField(w), secondField(w));
}

std::optional<std::uint64_t> jsonValue::unsignedNumber() const {
  const std::uint64_t w = word();
  if (kindOf(w) == NodeKind::kSmallNumber) return w >> kKindBits;
  if (kindOf(w) != NodeKind::kNumberText) return std::nullopt;
  const std::string_view digits = std::string_view(document_->texts_).substr(firstField(w), secondField(w));
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t n = 0;
  const std::from_chars_result r = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (r.ec != std::errc() || r.ptr != digits.data() + digits.size()) return std::nullopt;
  return n;
}

std::size_t jsonValue::size() const {
  const std::uint64_t w = word();
  const NodeKind k = kindOf(w);
  return (k == NodeKind::kArray || k == NodeKind::kObject) ? secondField(w) : 0;
}

std::optional<jsonValue> jsonValue::find(std::string_view key) const {
  if (!isObject()) return std::nullopt;
  const std::size_t end = next();
  for (std::size_t n = node_ + 1; n < end;) {
    const jsonValue name(document_, n);
    const jsonValue value(document_, n + 1);
    const std::uint64_t w = name.word();
    if (std::string_view(document_->texts_).substr(firstField(w), secondField(w)) == key) return value;
    n = value.next();
  }
  return std::nullopt;
}

jsonValue::elementIterator& jsonValue::elementIterator::operator++() {
  node_ = jsonValue(document_, node_).next();
  return *this;
}

jsonValue::elementRange jsonValue::elements() const {
  if (!isArray()) return {{document_, node_}, {document_, node_}};
  return {{document_, node_ + 1}, {document_, next()}};
}

std::vector<jsonMember> jsonValue::members() const {
  std::vector<jsonMember> out;
  if (!isObject()) return out;
  out.reserve(size());
  const std::size_t end = next();
  for (std::size_t n = node_ + 1; n < end;) {
    const std::uint64_t w = document_->word(n);
    const jsonValue value(document_, n + 1);
    out.emplace_back(std::string_view(document_->texts_).substr(firstField(w), secondField(w)), value);
    n = value.next();
  }
  return out;
}

namespace {

Result<jsonDocument> parse(Bytes bytes, const JsonStopCheck& stop) {
  if (bytes.size() > kMaxJsonSize) return Error("larger than the limit of 1 GiB");
  jsonDocument document;
  readCursor cursor{.bytes = bytes, .stop = stop, .position = 0, .nextCheck = kJsonBytesPerStopCheck, .stopped = {}};
  jsonBuilder builder(document, cursor);
  static_cast<void>(Json::sax_parse(cursorIterator(cursor, false), cursorIterator(cursor, true), &builder));
  if (Status s = builder.outcome(); !s.ok()) return s.error();
  return document;
}

}  // namespace

Result<jsonDocument> parseStrictJson(Bytes bytes, const JsonStopCheck& stop) {
  return catchOutOfMemory([&] { return parse(bytes, stop); });
}

}  // namespace tdx
