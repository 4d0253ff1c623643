#include <tdx-evidence/measurement_log.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <functional>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include <tdx-evidence/text.h>

namespace tdx::measurement_log {

// The digest sizes that a Spec ID event declares, by algorithm identifier.
// Where an identifier is declared more than once, its last entry gives the
// size of its digests, and no digest of it may be cut short of the largest.
// Logs declare a handful of algorithms, which the table holds in place;
// only a log that declares more distinct ones costs a lookup array.
class AlgorithmTable {
 public:
  // The size of `algorithmId`'s digests, or 0 when it is not declared (or
  // its last entry declares size 0).
  [[nodiscard]] std::uint16_t digestSize(std::uint16_t algorithmId) const { return find(algorithmId).last; }

  // The largest size that any entry declares for `algorithmId`, or 0.
  [[nodiscard]] std::uint16_t largestDigestSize(std::uint16_t algorithmId) const { return find(algorithmId).largest; }

  // Declares `size` for `algorithmId`, replacing an earlier declaration.
  void declare(std::uint16_t algorithmId, std::uint16_t size) {
    Sizes* found = all_ ? &(*all_)[algorithmId] : nullptr;
    for (std::size_t i = 0; found == nullptr && i < count_; ++i) {
      if (few_[i].id == algorithmId) found = &few_[i].declared;
    }
    if (found == nullptr && count_ < few_.size()) {
      few_[count_] = {algorithmId, {}};
      found = &few_[count_++].declared;
    }
    if (found == nullptr) {
      all_ = std::make_unique<std::array<Sizes, 0x10000>>();
      for (const Entry& e : few_) (*all_)[e.id] = e.declared;
      found = &(*all_)[algorithmId];
    }
    found->last = size;
    found->largest = std::max(found->largest, size);
  }

 private:
  struct Sizes {
    std::uint16_t last = 0;
    std::uint16_t largest = 0;
  };
  struct Entry {
    std::uint16_t id;
    Sizes declared;
  };

  [[nodiscard]] Sizes find(std::uint16_t algorithmId) const {
    if (all_) return (*all_)[algorithmId];
    for (std::size_t i = 0; i < count_; ++i) {
      if (few_[i].id == algorithmId) return few_[i].declared;
    }
    return {};
  }

  std::array<Entry, 8> few_{};
  std::size_t count_ = 0;
  std::unique_ptr<std::array<Sizes, 0x10000>> all_;  // once more than few_ are declared
};

namespace {

// The SHA-1 layout of the TCG PC Client Platform Firmware Profile
// (TCG_PCClientPCREvent): index (4), type (4), SHA-1 digest (20), event
// data size (4), event data.
constexpr std::size_t kSha1DigestSize = 20;
constexpr std::size_t kSha1EventHeaderSize = 4 + 4 + kSha1DigestSize + 4;

// The Spec ID event data (TCG_EfiSpecIDEvent): signature (16), platform
// class (4), version minor (1), major (1), errata (1), UINTN size (1),
// algorithm count (4), then the algorithm entries and the vendor
// information.
constexpr std::size_t kSpecIdSignatureSize = 16;
constexpr std::size_t kSpecIdHeaderSize = kSpecIdSignatureSize + 4 + 1 + 1 + 1 + 1 + 4;
constexpr std::string_view kSpecIdSignature{"Spec ID Event03\0", kSpecIdSignatureSize};
constexpr std::uint8_t kSpecVersionMajor = 2;
constexpr std::uint8_t kSpecVersionMinor = 0;
// An algorithm entry (TCG_EfiSpecIdEventAlgorithmSize): identifier (2),
// digest size (2).
constexpr std::size_t kAlgorithmEntrySize = 4;

// The start of a crypto-agile event (TCG_PCR_EVENT2): index (4), type (4).
constexpr std::size_t kEventHeadSize = 8;

constexpr std::uint32_t kEvNoAction = 0x00000003;

Error dataSizeError(std::uint32_t size, std::size_t remaining) {
  return Error("event data size (" + std::to_string(size) + " bytes) is greater than remaining measurement log (" +
               std::to_string(remaining) + " bytes)");
}

// Reads the event data size and the event data that follows it.
Result<Bytes> readEventData(ByteReader& r) {
  const Read<std::uint32_t> size = r.u32();
  if (!size) return size.error();
  const Read<Bytes> data = r.bytes(*size);
  if (!data) return dataSizeError(*size, r.remaining());
  return *data;
}

// Reads one event in the SHA-1 layout.
Result<LogEvent> readSha1Event(ByteReader& r) {
  const Read<ByteReader> header = r.sub(kSha1EventHeaderSize);
  if (!header) return Error::wrap("header deserialization error", header.error());
  FieldReader h(*header);
  const std::uint32_t index = h.u32();
  const std::uint32_t type = h.u32();
  const Bytes sha1 = h.bytes(kSha1DigestSize);
  const std::uint32_t size = h.u32();
  assert(h.ok());
  const Read<Bytes> data = r.bytes(size);
  if (!data) return dataSizeError(size, r.remaining());
  return LogEvent{index, type, *data, DigestList::sha1(sha1)};
}

// Reads the Spec ID event data into `table`, checking it in the order the
// messages are listed. `namesBank` tells whether an entry's identifier names
// a bank the parser knows, whatever size it declares; `entries`, when not
// null, gets the entries in their order.
Status readSpecIdEvent(Bytes data, AlgorithmTable& table, bool& namesBank,
                       std::vector<AlgorithmEntry>* entries = nullptr) {
  ByteReader d(data);
  const Read<ByteReader> header = d.sub(kSpecIdHeaderSize);
  if (!header) return header.error();
  FieldReader h(*header);
  const Bytes signature = h.bytes(kSpecIdSignatureSize);
  h.skip(4);  // platform class
  const std::uint8_t minor = h.u8();
  const std::uint8_t major = h.u8();
  h.skip(2);  // errata, UINTN size
  const std::uint32_t count = h.u32();
  assert(h.ok());

  if (!std::equal(signature.begin(), signature.end(), kSpecIdSignature.begin(), kSpecIdSignature.end(),
                  [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); })) {
    return Error("invalid spec id signature: " + toLowerHex(signature));
  }
  if (major != kSpecVersionMajor) {
    return Error("invalid spec major version, got " + hexNumber(major, 2) + ", wanted " +
                 hexNumber(kSpecVersionMajor, 2));
  }
  if (minor != kSpecVersionMinor) {
    return Error("invalid spec minor version, got " + hexNumber(minor, 2) + ", wanted " +
                 hexNumber(kSpecVersionMinor, 2));
  }
  // The loop ends at the first entry the data cuts off, so a count of up
  // to 2^32 costs no more than the bytes present.
  for (std::uint32_t i = 0; i < count; ++i) {
    const Read<ByteReader> entry = d.sub(kAlgorithmEntrySize);
    if (!entry) return Error::wrap("reading algorithm", entry.error());
    FieldReader e(*entry);
    const std::uint16_t id = e.u16();
    const std::uint16_t size = e.u16();
    assert(e.ok());
    table.declare(id, size);
    if (entries != nullptr) entries->push_back({id, size});
    namesBank = namesBank || id == kAlgSha1 || id == kAlgSha256 || id == kAlgSha384;
  }
  const Read<std::uint8_t> vendorSize = d.u8();
  if (!vendorSize) return Error::wrap("reading vender info size", vendorSize.error());
  if (d.remaining() != *vendorSize) {
    return Error("reading vendor info, expected " + std::to_string(*vendorSize) + " remaining bytes, got " +
                 std::to_string(d.remaining()));
  }
  return okStatus();
}

// Whether `first`, the log's first event, is a Spec ID event.
bool isSpecIdEvent(const LogEvent& first) {
  return first.Type == kEvNoAction && first.Data.size() >= kSpecIdHeaderSize;
}

// The offset at which the run of zero bytes that ends `log` starts (the
// size of `log` when its last byte is not zero). Found once per log, so
// telling a zero-filled rest from an event costs one comparison per event.
std::size_t zeroTailStart(Bytes log) {
  std::size_t end = log.size();
  while (end > 0 && log[end - 1] == 0) --end;
  return end;
}

// Reads one crypto-agile event after its index and type.
Status readAgileEventBody(ByteReader& r, const AlgorithmTable& table, LogEvent& event) {
  const Read<std::uint32_t> count = r.u32();
  if (!count) return count.error();
  const ByteReader digestsStart = r;
  // Each digest takes at least three bytes or fails, so the loop is bounded
  // by the bytes present whatever the count.
  for (std::uint32_t i = 0; i < *count; ++i) {
    const Read<std::uint16_t> id = r.u16();
    if (!id) return id.error();
    if (table.largestDigestSize(*id) > r.remaining()) {
      return Error::wrap("reading digest", readError(ReadStatus::kUnexpectedEof));
    }
    const std::uint16_t size = table.digestSize(*id);
    if (size == 0) return Error("unknown algorithm ID " + hexNumber(*id));
    r.skip(size);
  }
  FieldReader digests(digestsStart);
  event.Digests = DigestList(digests.bytes(r.offset() - digestsStart.offset()), *count, table);
  assert(digests.ok());
  Result<Bytes> data = readEventData(r);
  if (!data) return std::move(data).error();
  event.Data = *data;
  return okStatus();
}

// Counts the events visited and asks the stop check after every
// kEventsPerStopCheck of them: a countdown, so that a log without a check
// costs one decrement per event.
class StopCounter {
 public:
  explicit StopCounter(const StopCheck& stop) : stop_(stop) {}

  Status next() {
    if (--left_ != 0) return okStatus();
    left_ = kEventsPerStopCheck;
    return stop_ ? stop_() : okStatus();
  }

 private:
  const StopCheck& stop_;
  std::size_t left_ = kEventsPerStopCheck;
};

// Reads the crypto-agile events that follow the Spec ID event, up to the
// end, the padding marker or an all-zero rest.
// `end` is set to the offset just past the last event read.
Status visitAgileEvents(ByteReader& r, const AlgorithmTable& table, const EventVisitor& visit, StopCounter& counter,
                        std::size_t& end) {
  const std::size_t zeroTail = zeroTailStart(r.rest()) + r.offset();
  LogEvent event{};
  end = r.offset();
  while (!r.empty()) {
    if (Status s = counter.next(); !s.ok()) return s;
    if (r.offset() >= zeroTail) return okStatus();
    const Read<ByteReader> head = r.sub(kEventHeadSize);
    if (!head) return head.error();
    FieldReader h(*head);
    event.Index = h.u32();
    event.Type = h.u32();
    assert(h.ok());
    if (event.Index == kPaddingIndex) return okStatus();
    if (Status s = readAgileEventBody(r, table, event); !s.ok()) return s;
    end = r.offset();
    visit(event);
  }
  return okStatus();
}

// The parse, with the algorithm table kept in `table`, which the events'
// digest lists refer to; an empty table on entry.
// `end` is set to the offset just past the last event.
Result<LogFormat> parseLog(Bytes log, AlgorithmTable& table, const EventVisitor& visit, const ParseOptions& options,
                           std::size_t& end) {
  StopCounter counter(options.Stop);
  ByteReader r(log);
  Result<LogEvent> first = readSha1Event(r);
  if (!first) return Error::wrap("parse first event", std::move(first).error());

  if (isSpecIdEvent(*first)) {
    bool namesBank = false;
    if (Status s = readSpecIdEvent(first->Data, table, namesBank); !s.ok()) {
      return Error::wrap("failed to parse spec ID event", s.error());
    }
    if (!namesBank && !options.AnyAlgorithm) {
      return Error("measurement log didn't use sha1, sha256, or sha384 digests");
    }
    if (Status s = visitAgileEvents(r, table, visit, counter, end); !s.ok()) return s.error();
    return LogFormat::kCryptoAgile;
  }

  visit(*first);
  while (!r.empty()) {
    if (Status s = counter.next(); !s.ok()) return s.error();
    Result<LogEvent> event = readSha1Event(r);
    if (!event) return std::move(event).error();
    visit(*event);
  }
  end = r.offset();
  return LogFormat::kSha1;
}

}  // namespace

void DigestList::iterator::load() {
  if (left_ == 0) return;
  if (table_ == nullptr) {
    current_ = {kAlgSha1, reader_.rest()};
    return;
  }
  const Read<std::uint16_t> id = reader_.u16();
  const Read<Bytes> value = id ? reader_.bytes(table_->digestSize(*id)) : Read<Bytes>(id.status());
  if (!value) {
    left_ = 0;
    return;
  }
  current_ = {*id, *value};
}

// A walk of its own rather than the iterator's: it runs once or twice per
// event of a large log, and skips the digests before the one it wants
// without making views of them.
std::optional<Bytes> DigestList::first(std::uint16_t algorithmId) const {
  if (table_ == nullptr) {
    if (count_ == 0 || algorithmId != kAlgSha1) return std::nullopt;
    return region_;
  }
  ByteReader r(region_);
  for (std::uint32_t i = 0; i < count_; ++i) {
    const Read<std::uint16_t> id = r.u16();
    if (!id) break;
    const std::uint16_t size = table_->digestSize(*id);
    if (*id == algorithmId) {
      const Read<Bytes> value = r.bytes(size);
      if (!value) break;
      return *value;
    }
    if (r.skip(size) != ReadStatus::kOk) break;
  }
  return std::nullopt;
}

MeasurementLog::MeasurementLog() = default;
MeasurementLog::MeasurementLog(MeasurementLog&& other) noexcept = default;
MeasurementLog& MeasurementLog::operator=(MeasurementLog&& other) noexcept = default;
MeasurementLog::~MeasurementLog() = default;

std::uint16_t MeasurementLog::digestSize(std::uint16_t algorithmId) const {
  return algorithms_ ? algorithms_->digestSize(algorithmId) : 0;
}

Result<LogFormat> visitMeasurementLog(Bytes log, const EventVisitor& visit) {
  return visitMeasurementLog(log, visit, ParseOptions{});
}

Result<LogFormat> visitMeasurementLog(Bytes log, const EventVisitor& visit, const ParseOptions& options) {
  AlgorithmTable table;
  std::size_t end = 0;
  return parseLog(log, table, visit, options, end);
}

Result<MeasurementLog> parseMeasurementLog(Bytes log) { return parseMeasurementLog(log, ParseOptions{}); }

Result<MeasurementLog> parseMeasurementLog(Bytes log, const ParseOptions& options) {
  MeasurementLog out;
  out.algorithms_ = std::make_unique<AlgorithmTable>();
  Result<LogFormat> format = parseLog(
      log, *out.algorithms_, [&out](const LogEvent& e) { out.Events.push_back(e); }, options, out.EventsEnd);
  if (!format) return std::move(format).error();
  out.Format = *format;
  if (out.Format == LogFormat::kSha1) out.algorithms_.reset();
  return out;
}

std::vector<AlgorithmEntry> declaredAlgorithms(Bytes log) {
  ByteReader r(log);
  Result<LogEvent> first = readSha1Event(r);
  std::vector<AlgorithmEntry> entries;
  if (!first || !isSpecIdEvent(*first)) return entries;
  AlgorithmTable table;
  bool namesBank = false;
  if (!readSpecIdEvent(first->Data, table, namesBank, &entries).ok()) entries.clear();
  return entries;
}

std::string_view eventTypeTCGName(std::uint32_t type) {
  // Event types of the TCG PC Client Platform Firmware Profile.
  switch (type) {
    case 0x00000000: return "EV_PREBOOT_CERT";
    case 0x00000001: return "EV_POST_CODE";
    case 0x00000002: return "EV_UNUSED";
    case 0x00000003: return "EV_NO_ACTION";
    case 0x00000004: return "EV_SEPARATOR";
    case 0x00000005: return "EV_ACTION";
    case 0x00000006: return "EV_EVENT_TAG";
    case 0x00000007: return "EV_S_CRTM_CONTENTS";
    case 0x00000008: return "EV_S_CRTM_VERSION";
    case 0x00000009: return "EV_CPU_MICROCODE";
    case 0x0000000A: return "EV_PLATFORM_CONFIG_FLAGS";
    case 0x0000000B: return "EV_TABLE_OF_DEVICES";
    case 0x0000000C: return "EV_COMPACT_HASH";
    case 0x0000000D: return "EV_IPL";
    case 0x0000000E: return "EV_IPL_PARTITION_DATA";
    case 0x0000000F: return "EV_NONHOST_CODE";
    case 0x00000010: return "EV_NONHOST_CONFIG";
    case 0x00000011: return "EV_NONHOST_INFO";
    case 0x00000012: return "EV_OMIT_BOOT_DEVICE_EVENTS";
    case 0x80000000: return "EV_EFI_EVENT_BASE";
    case 0x80000001: return "EV_EFI_VARIABLE_DRIVER_CONFIG";
    case 0x80000002: return "EV_EFI_VARIABLE_BOOT";
    case 0x80000003: return "EV_EFI_BOOT_SERVICES_APPLICATION";
    case 0x80000004: return "EV_EFI_BOOT_SERVICES_DRIVER";
    case 0x80000005: return "EV_EFI_RUNTIME_SERVICES_DRIVER";
    case 0x80000006: return "EV_EFI_GPT_EVENT";
    case 0x80000007: return "EV_EFI_ACTION";
    case 0x80000008: return "EV_EFI_PLATFORM_FIRMWARE_BLOB";
    case 0x80000009: return "EV_EFI_HANDOFF_TABLES";
    case 0x8000000A: return "EV_EFI_PLATFORM_FIRMWARE_BLOB2";
    case 0x8000000B: return "EV_EFI_HANDOFF_TABLES2";
    case 0x8000000C: return "EV_EFI_VARIABLE_BOOT2";
    case 0x80000010: return "EV_EFI_HCRTM_EVENT";
    case 0x800000E0: return "EV_EFI_VARIABLE_AUTHORITY";
    default: return {};
  }
}

std::string eventTypeTCGString(std::uint32_t type) {
  const std::string_view name = eventTypeTCGName(type);
  return name.empty() ? "EventType(0x" + hexNumber(type, 8) + ")" : std::string(name);
}

}  // namespace tdx::measurement_log
