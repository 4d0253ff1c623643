/*
 * Stores EventList in two arrays: entries_ holds each record's offset and two lengths, and text_
 * holds the type and digest characters back to back. Every append goes through appendEntry, which
 * adds the entry and grows text_; the caller then copies or hex-writes into the space it returns.
 * operator[] rebuilds the two views from an entry.
 */
#include "cli/event_list.h"

#include <algorithm>
#include <numeric>

#include <tdx-evidence/text.h>

namespace tdx::cli {

EventList::EventList(std::initializer_list<eventRecord> records) {
  // Summing the texts first lets one reserve cover the whole list, so the pushes below allocate
  // nothing more.
  const std::size_t characters =
      std::accumulate(records.begin(), records.end(), std::size_t{0},
                      [](std::size_t sum, const eventRecord& r) { return sum + r.Type.size() + r.Digest.size(); });
  reserve(records.size(), characters);
  for (const eventRecord& r : records) push_back(r);
}

void EventList::reserve(std::size_t records, std::size_t textSize) {
  entries_.reserve(entries_.size() + records);
  text_.reserve(text_.size() + textSize);
}

char* EventList::appendEntry(std::size_t typeSize, std::size_t digestSize) {
  const std::size_t offset = text_.size();
  // The sizes are stored in 32 bits; push_back requires each text to be under 4 GiB.
  entries_.push_back({offset, static_cast<std::uint32_t>(typeSize), static_cast<std::uint32_t>(digestSize)});
  text_.resize(offset + typeSize + digestSize);
  // The pointer stays valid only until text_ next grows, so the caller fills it before any other
  // append.
  return text_.data() + offset;
}

void EventList::push_back(const eventRecord& record) {
  char* out = appendEntry(record.Type.size(), record.Digest.size());
  out = std::copy(record.Type.begin(), record.Type.end(), out);
  std::copy(record.Digest.begin(), record.Digest.end(), out);
}

void EventList::appendHexDigest(std::string_view type, Bytes digest) {
  // Hex doubles the length: a 48-byte SHA-384 digest takes 96 characters.
  char* out = appendEntry(type.size(), 2 * digest.size());
  writeLowerHex(std::copy(type.begin(), type.end(), out), digest);
}

eventRecord EventList::operator[](std::size_t i) const {
  const Entry& e = entries_[i];
  const std::string_view text(text_.data() + e.Offset, e.TypeSize + e.DigestSize);
  // With TypeSize 12 and DigestSize 4 over "EV_SEPARATORabcd", the views are "EV_SEPARATOR" and
  // "abcd".
  return {text.substr(0, e.TypeSize), text.substr(e.TypeSize)};
}

}  // namespace tdx::cli
