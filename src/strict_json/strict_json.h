// The one reader of JSON documents that come from outside: the companion's
// attest documents and the verification's collateral. It refuses what
// parsers disagree on and words every refusal in this project's terms.
//
// A document is read into a compact tree of its own (nlohmann-json's SAX
// parser feeding it): a value takes 8 bytes and its text is kept once, so
// that reading a document never takes more than a few times its size,
// whatever its shape.
#ifndef TDX_EVIDENCE_STRICT_JSON_STRICT_JSON_H_
#define TDX_EVIDENCE_STRICT_JSON_STRICT_JSON_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tdx-evidence/byte_reader.h>
#include <tdx-evidence/error.h>

namespace tdx {

// The deepest nesting of arrays and objects a document may have (the
// document's own object counts as the first level).
inline constexpr std::size_t kMaxJsonDepth = 64;

// The largest document the reader takes: its tree addresses texts and
// values with 30 bits.
inline constexpr std::size_t kMaxJsonSize = (std::size_t{1} << 30) - 1;

// How much of the document the parser reads between two asks of its stop
// check.
inline constexpr std::size_t kJsonBytesPerStopCheck = std::size_t{1} << 20;

class jsonDocument;
class jsonMember;

// A value of a parsed document: a view that stays valid as long as its
// jsonDocument lives (and is not moved from).
class jsonValue {
 public:
  enum class Kind : std::uint8_t { kNull, kFalse, kTrue, kNumber, kString, kArray, kObject };

  [[nodiscard]] Kind kind() const;
  [[nodiscard]] bool isObject() const { return kind() == Kind::kObject; }
  [[nodiscard]] bool isArray() const { return kind() == Kind::kArray; }
  [[nodiscard]] bool isString() const { return kind() == Kind::kString; }
  [[nodiscard]] bool isNumber() const { return kind() == Kind::kNumber; }

  // The text of a string (its escapes decoded); empty for any other value.
  [[nodiscard]] std::string_view text() const;
  // The value of a number written as a whole number without a sign,
  // exponent or fraction that fits in 64 bits; nothing for any other value.
  [[nodiscard]] std::optional<std::uint64_t> unsignedNumber() const;

  // The number of elements of an array or members of an object; 0 for any
  // other value.
  [[nodiscard]] std::size_t size() const;
  // The member `key` of an object; nothing where it has none or the value
  // is no object.
  [[nodiscard]] std::optional<jsonValue> find(std::string_view key) const;

  // The elements of an array (an object's values, for any other value
  // none), front to back.
  class elementIterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = jsonValue;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = jsonValue;

    elementIterator() = default;
    jsonValue operator*() const { return {document_, node_}; }
    elementIterator& operator++();
    // NOLINTNEXTLINE(cert-dcl21-cpp): an iterator hands back its old value as a plain one
    elementIterator operator++(int) {
      elementIterator before = *this;
      ++*this;
      return before;
    }
    bool operator==(const elementIterator& other) const { return node_ == other.node_; }

   private:
    friend class jsonValue;
    elementIterator(const jsonDocument* document, std::size_t node) : document_(document), node_(node) {}
    const jsonDocument* document_ = nullptr;
    std::size_t node_ = 0;
  };
  struct elementRange {
    elementIterator First;
    elementIterator Last;
    [[nodiscard]] elementIterator begin() const { return First; }
    [[nodiscard]] elementIterator end() const { return Last; }
  };
  [[nodiscard]] elementRange elements() const;

  // The members of an object in document order (for any other value none).
  [[nodiscard]] std::vector<jsonMember> members() const;

 private:
  friend class jsonDocument;
  jsonValue(const jsonDocument* document, std::size_t node) : document_(document), node_(node) {}
  [[nodiscard]] std::uint64_t word() const;
  // The node after this value and all it holds.
  [[nodiscard]] std::size_t next() const;

  const jsonDocument* document_ = nullptr;
  std::size_t node_ = 0;
};

// A member of an object: its key and its value.
class jsonMember {
 public:
  jsonMember(std::string_view key, jsonValue value) : key_(key), value_(value) {}
  [[nodiscard]] std::string_view key() const { return key_; }
  [[nodiscard]] jsonValue value() const { return value_; }

 private:
  std::string_view key_;
  jsonValue value_;
};

// A parsed document: its values in document order, 8 bytes each, in
// blocks of a fixed size (so that growing never copies them), and the text
// of its strings, keys and numbers once.
class jsonDocument {
 public:
  // The document's object.
  [[nodiscard]] jsonValue root() const { return {this, 0}; }

 private:
  friend class jsonValue;
  friend class jsonBuilder;
  static constexpr std::size_t kBlockShift = 10;
  static constexpr std::size_t kBlockSize = std::size_t{1} << kBlockShift;

  [[nodiscard]] std::uint64_t word(std::size_t node) const {
    return blocks_[node >> kBlockShift][node & (kBlockSize - 1)];
  }
  [[nodiscard]] std::uint64_t& word(std::size_t node) { return blocks_[node >> kBlockShift][node & (kBlockSize - 1)]; }

  std::vector<std::unique_ptr<std::uint64_t[]>> blocks_;
  std::size_t nodes_ = 0;
  std::string texts_;
};

// Asked while the document is read; an error ends the read with it.
using JsonStopCheck = std::function<Status()>;

// Parses the JSON document `bytes`, which must be an object, refusing one
// in which an object has a key twice: parsers differ in which of the two
// they keep, so that another reader of the same bytes might judge other
// values than the ones read here. `stop`, where given, is asked after
// every kJsonBytesPerStopCheck bytes read. Fails with
//   "not a JSON object" when the first value is anything else, before any
//     more is read;
//   "not JSON at line L, column C: WHAT" for a syntax error: where the
//     parser stopped (both from 1, the column counting bytes) and what it
//     found, the text it last read quoted (quote()) rather than as it stands;
//   "not JSON: \"WHAT\"" for the parser's other refusals (a number too
//     large to hold), WHAT quoted;
//   "nested deeper than 64 levels at line L, column C", the place of the
//     first array or object beyond kMaxJsonDepth;
//   "an object has the key \"KEY\" twice", KEY quoted (the first such key);
//   "larger than the limit of 1 GiB" for more than kMaxJsonSize bytes;
//   the error of `stop`;
//   "cannot allocate memory" (ENOMEM) when memory runs out.
// No message carries the parser's own prefixes or a byte of the input
// unquoted.
Result<jsonDocument> parseStrictJson(Bytes bytes, const JsonStopCheck& stop = {});

}  // namespace tdx

#endif  // TDX_EVIDENCE_STRICT_JSON_STRICT_JSON_H_
