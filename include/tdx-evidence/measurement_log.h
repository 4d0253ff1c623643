// The parser of TCG crypto-agile event logs, as firmware writes them into
// the ACPI CCEL table (and into a TPM's event log).
//
// A log is either crypto-agile, its first event (in the SHA-1 layout of the
// TCG PC Client Platform Firmware Profile) carrying the Spec ID event that
// declares the hash algorithms and digest sizes of every later event, or a
// SHA-1 log, every event of which has the 32-byte SHA-1 layout.
//
// The parser copies nothing: an event's data and digests are views into the
// log bytes, which must outlive them. visitMeasurementLog() streams the
// events to a callback; parseMeasurementLog() collects them.
#ifndef TDX_EVIDENCE_MEASUREMENT_LOG_H_
#define TDX_EVIDENCE_MEASUREMENT_LOG_H_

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

namespace tdx::measurement_log {

// TCG algorithm identifiers of the hash banks the parser knows.
inline constexpr std::uint16_t kAlgSha1 = 0x0004;
inline constexpr std::uint16_t kAlgSha256 = 0x000B;
inline constexpr std::uint16_t kAlgSha384 = 0x000C;

// The index value that marks the start of the padding after the last event.
inline constexpr std::uint32_t kPaddingIndex = 0xFFFFFFFF;

// The two forms of log.
enum class LogFormat : std::uint8_t {
  kCryptoAgile,  // a Spec ID event, then events with one digest per bank
  kSha1,         // SHA-1 layout events only, no Spec ID event
};

// The digest sizes that a Spec ID event declares, by algorithm identifier;
// defined with the parser.
class AlgorithmTable;

// One digest of an event: its algorithm and a view of its bytes.
struct Digest {
  std::uint16_t AlgorithmID;
  Bytes Value;
};

// The digests of one event, in the order the event carries them: a view
// that decodes them from the log bytes as it is walked, without copying.
class DigestList {
 public:
  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Digest;
    using difference_type = std::ptrdiff_t;
    using pointer = const Digest*;
    using reference = const Digest&;

    iterator() = default;
    reference operator*() const { return current_; }
    pointer operator->() const { return &current_; }
    iterator& operator++() {
      --left_;
      load();
      return *this;
    }
    iterator operator++(int) {  // NOLINT(cert-dcl21-cpp): a forward iterator's postfix form returns a copy
      iterator before = *this;
      ++*this;
      return before;
    }
    bool operator==(const iterator& other) const { return left_ == other.left_; }

   private:
    friend class DigestList;
    iterator(ByteReader reader, std::uint32_t left, const AlgorithmTable* table)
        : reader_(reader), left_(left), table_(table) {
      load();
    }
    // Decodes the next digest. The parser has checked every one of them,
    // so the reads cannot fail; should one, the walk ends there.
    void load();

    ByteReader reader_;
    std::uint32_t left_ = 0;
    const AlgorithmTable* table_ = nullptr;
    Digest current_{};
  };

  DigestList() = default;
  // The `count` digests of a crypto-agile event, laid out in `region` as
  // algorithm identifier and digest bytes each, sized by `table`.
  DigestList(Bytes region, std::uint32_t count, const AlgorithmTable& table)
      : region_(region), count_(count), table_(&table) {}
  // The one SHA-1 digest of a SHA-1 layout event.
  static DigestList sha1(Bytes value) { return DigestList(value); }

  [[nodiscard]] std::uint32_t size() const { return count_; }
  [[nodiscard]] bool empty() const { return count_ == 0; }
  [[nodiscard]] iterator begin() const { return {ByteReader(region_), count_, table_}; }
  [[nodiscard]] iterator end() const { return {}; }  // NOLINT(readability-convert-member-functions-to-static)

  // The first digest of `algorithmId`, or nothing when the event has none.
  [[nodiscard]] std::optional<Bytes> first(std::uint16_t algorithmId) const;

 private:
  explicit DigestList(Bytes sha1Value) : region_(sha1Value), count_(1) {}

  Bytes region_;
  std::uint32_t count_ = 0;
  const AlgorithmTable* table_ = nullptr;  // null for a SHA-1 layout event
};

// One event of the log. Data and the digests are views into the log bytes.
struct LogEvent {
  std::uint32_t Index;  // measurement-register index (the TCG PCR index)
  std::uint32_t Type;   // event type
  Bytes Data;           // event data
  DigestList Digests;   // in the order the event carries them
};

// Called once per event, in log order. The event, with its digest list,
// is valid during the call; its Data and digest bytes as long as the log.
using EventVisitor = std::function<void(const LogEvent&)>;

// Asked while a long log is parsed; an error it returns ends the parse with
// that error as its fault. The tools pass one that reports a signal.
using StopCheck = std::function<Status()>;

// How often the parse asks its StopCheck: after every this many events.
inline constexpr std::size_t kEventsPerStopCheck = 4096;

struct ParseOptions {
  // Accept a Spec ID event that declares none of SHA-1, SHA-256 and SHA-384
  // (a log whose one bank is SM3, say), which the parse refuses by default.
  bool AnyAlgorithm = false;
  // Asked after every kEventsPerStopCheck events; when empty, never.
  StopCheck Stop;
};

// Parses `log` and hands every event to `visit` in log order, the Spec ID
// event excepted. Parsing ends at the end of the bytes, at an event whose
// index is kPaddingIndex, or where everything from the start of an event to
// the end is zero (firmware that leaves the unused log area zero-filled);
// the padding is not examined. Returns the log's form, or the first fault
// found; the events before a fault have already been visited. No limit
// applies beyond the bytes present, and nothing is allocated per event.
Result<LogFormat> visitMeasurementLog(Bytes log, const EventVisitor& visit);
// The same, as `options` say.
Result<LogFormat> visitMeasurementLog(Bytes log, const EventVisitor& visit, const ParseOptions& options);

// A parsed log: its events in log order (the Spec ID event is not among
// them). Move-only, because the events' digest lists refer to the table it
// owns; its views refer to the log bytes, which must outlive it.
class MeasurementLog {
 public:
  MeasurementLog();
  MeasurementLog(MeasurementLog&& other) noexcept;
  MeasurementLog& operator=(MeasurementLog&& other) noexcept;
  ~MeasurementLog();

  LogFormat Format = LogFormat::kSha1;
  std::vector<LogEvent> Events;
  // The offset in the log bytes just past the last event (the Spec ID event
  // of a log without others): where the padding, or the end, starts.
  std::size_t EventsEnd = 0;

  // The size the Spec ID event declares for `algorithmId`'s digests (its
  // last entry for it), or 0 when it declares none; 0 for a SHA-1 log.
  [[nodiscard]] std::uint16_t digestSize(std::uint16_t algorithmId) const;

 private:
  friend Result<MeasurementLog> parseMeasurementLog(Bytes log, const ParseOptions& options);
  std::unique_ptr<AlgorithmTable> algorithms_;  // null for a SHA-1 log
};

// Parses the whole of `log` as visitMeasurementLog() does and collects the
// events, or returns the first fault found.
Result<MeasurementLog> parseMeasurementLog(Bytes log);
// The same, as `options` say.
Result<MeasurementLog> parseMeasurementLog(Bytes log, const ParseOptions& options);

// One entry of a Spec ID event's algorithm list.
struct AlgorithmEntry {
  std::uint16_t AlgorithmID;
  std::uint16_t DigestSize;
};

// The algorithm list that `log`'s Spec ID event declares, in its order;
// empty for a SHA-1 log, and where the first event or its Spec ID event
// does not parse (the parse tells why).
std::vector<AlgorithmEntry> declaredAlgorithms(Bytes log);

// The TCG name of an event type, such as "EV_SEPARATOR", or
// "EventType(0x%08x)" for a value that names none.
std::string eventTypeTCGString(std::uint32_t type);

// The name of eventTypeTCGString() when the value names a type, without
// making a text; the empty view otherwise.
std::string_view eventTypeTCGName(std::uint32_t type);

}  // namespace tdx::measurement_log

#endif  // TDX_EVIDENCE_MEASUREMENT_LOG_H_
