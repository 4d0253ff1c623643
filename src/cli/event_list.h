// The RTMR0 event records of the attest document.
#ifndef TDX_EVIDENCE_CLI_EVENT_LIST_H_
#define TDX_EVIDENCE_CLI_EVENT_LIST_H_

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

#include <tdx-evidence/byte_reader.h>
#include "tool_support/large_block.h"

namespace tdx::cli {

// One event of the event log that was measured into RTMR0. Its texts are
// views into the EventList it came from, valid while that list lives and is
// not appended to.
struct eventRecord {
  std::string_view Type;    // "type": the event type's TCG name
  std::string_view Digest;  // "digest": SHA-384 digest, lowercase hex, or empty
};

// An ordered list of event records that owns their texts. A log of a
// million events makes half a million records; the list keeps them in two
// blocks (one of fixed-size entries, one of text), not a million small
// heap strings, since fresh memory costs more than parsing here.
class EventList {
 public:
  EventList() = default;
  EventList(std::initializer_list<eventRecord> records);

  // Makes room for `records` more records with `textSize` more characters
  // of text in all, so that appending them allocates nothing.
  void reserve(std::size_t records, std::size_t textSize);

  // Appends a record with copies of the two texts, each under 4 GiB.
  void push_back(const eventRecord& record);

  // Appends a record whose digest is the lowercase hexadecimal of `digest`.
  void appendHexDigest(std::string_view type, Bytes digest);

  std::size_t size() const { return entries_.size(); }
  // The characters of all the records' texts.
  std::size_t textSize() const { return text_.size(); }
  bool empty() const { return entries_.empty(); }
  eventRecord operator[](std::size_t i) const;

 private:
  // Where a record's texts are in text_: the type, then the digest. Offsets
  // rather than views, so that the list copies, moves and grows as a value.
  struct Entry {
    std::size_t Offset;
    std::uint32_t TypeSize;
    std::uint32_t DigestSize;
  };

  // Adds the entry of a record with texts of these sizes and returns where
  // its text goes.
  char* appendEntry(std::size_t typeSize, std::size_t digestSize);

  std::vector<Entry, LargeBlockAllocator<Entry>> entries_;
  std::vector<char, LargeBlockAllocator<char>> text_;
};

}  // namespace tdx::cli

#endif  // TDX_EVIDENCE_CLI_EVENT_LIST_H_
