// Builds TCG event logs (crypto-agile and SHA-1) for tests, the sample CCEL
// and the fuzzer's seeds. Every field can be set, and the counts and sizes
// that the layout derives from the contents can be overridden, so that a
// test can build one valid log and break it in one place.
#ifndef TDX_EVIDENCE_TESTING_EVENT_LOG_BUILDER_H_
#define TDX_EVIDENCE_TESTING_EVENT_LOG_BUILDER_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tdx::testing {

// TCG algorithm identifiers.
inline constexpr std::uint16_t kAlgSha1 = 0x0004;
inline constexpr std::uint16_t kAlgSha256 = 0x000B;
inline constexpr std::uint16_t kAlgSha384 = 0x000C;
inline constexpr std::uint16_t kAlgSha512 = 0x000D;

// Event types used by the fixtures.
inline constexpr std::uint32_t kEvNoAction = 0x00000003;
inline constexpr std::uint32_t kEvSeparator = 0x00000004;
inline constexpr std::uint32_t kEvIpl = 0x0000000D;
inline constexpr std::uint32_t kEvEfiVariableDriverConfig = 0x80000001;
inline constexpr std::uint32_t kEvEfiVariableBoot = 0x80000002;
inline constexpr std::uint32_t kEvEfiBootServicesApplication = 0x80000003;
inline constexpr std::uint32_t kEvEfiAction = 0x80000007;
inline constexpr std::uint32_t kEvEfiPlatformFirmwareBlob2 = 0x8000000A;
inline constexpr std::uint32_t kEvEfiHandoffTables2 = 0x8000000B;
inline constexpr std::uint32_t kEvEfiVariableAuthority = 0x800000E0;

using ByteString = std::vector<std::uint8_t>;

// One entry of the Spec ID event's algorithm list.
struct AlgorithmEntry {
  std::uint16_t Id;
  std::uint16_t DigestSize;
};

// The data of a Spec ID event, field by field.
struct SpecIdEvent {
  std::string Signature = std::string("Spec ID Event03\0", 16);  // written as it is, any length
  std::uint32_t PlatformClass = 0;
  std::uint8_t VersionMinor = 0;
  std::uint8_t VersionMajor = 2;
  std::uint8_t Errata = 0;
  std::uint8_t UintnSize = 2;
  std::vector<AlgorithmEntry> Algorithms = {{kAlgSha384, 48}};
  std::optional<std::uint32_t> AlgorithmCount{};  // written in place of Algorithms.size()
  std::optional<std::uint8_t> VendorInfoSize{};   // written in place of VendorInfo.size()
  ByteString VendorInfo{};
  bool OmitVendorInfoSize = false;  // end the data after the algorithm entries
};

struct DigestValue {
  std::uint16_t AlgorithmId;
  ByteString Value;
};

// An event in the crypto-agile layout.
struct AgileEvent {
  std::uint32_t Index = 1;
  std::uint32_t Type = kEvEfiAction;
  std::vector<DigestValue> Digests{};
  ByteString Data{};
  std::optional<std::uint32_t> DigestCount{};  // written in place of Digests.size()
  std::optional<std::uint32_t> DataSize{};     // written in place of Data.size()
};

// An event in the SHA-1 layout.
struct Sha1Event {
  std::uint32_t Index = 0;
  std::uint32_t Type = kEvNoAction;
  ByteString Digest = ByteString(20);  // written as it is; 20 bytes for a well-formed event
  ByteString Data{};
  std::optional<std::uint32_t> DataSize{};  // written in place of Data.size()
};

// The data of a Spec ID event.
ByteString encodeSpecIdEvent(const SpecIdEvent& event);
ByteString encodeAgileEvent(const AgileEvent& event);
ByteString encodeSha1Event(const Sha1Event& event);

// A made-up digest of `size` bytes that looks like a hash value, the same
// for the same `seed`. Not a hash of anything.
ByteString madeUpDigest(std::uint64_t seed, std::size_t size);

// Appends the pieces of a log, in order.
class EventLogBuilder {
 public:
  // A first event (index 0, EV_NO_ACTION, zero SHA-1 digest) carrying `event`.
  EventLogBuilder& specId(const SpecIdEvent& event = {});
  EventLogBuilder& event(const AgileEvent& event);
  EventLogBuilder& sha1Event(const Sha1Event& event);
  // `count` bytes of `fill`: 0xFF is the padding that firmware leaves after
  // the last event.
  EventLogBuilder& padding(std::size_t count, std::uint8_t fill = 0xFF);
  EventLogBuilder& raw(std::span<const std::uint8_t> bytes);
  EventLogBuilder& u32(std::uint32_t value);

  [[nodiscard]] std::size_t size() const { return bytes_.size(); }
  [[nodiscard]] const ByteString& bytes() const { return bytes_; }

 private:
  ByteString bytes_;
};

// The events of the sample CCEL of a trust domain, as TDX firmware logs
// them: a Spec ID event declaring SHA-384 alone, then firmware events on
// indices 1 to 3 with made-up digests. No padding.
EventLogBuilder sampleCcelEvents();

// The size of the CCEL area of the sample.
inline constexpr std::size_t kSampleCcelSize = 65536;

// samples/ccel.bin: sampleCcelEvents() padded with 0xFF to kSampleCcelSize.
ByteString sampleCcel();

// One event as a YAML dump of a log beside it describes it (the dumps in
// the shared test data): index, type name and digests in order.
struct DumpedEvent {
  std::uint32_t Index = 0;
  std::string Type;
  std::vector<std::pair<std::uint16_t, std::string>> Digests;  // algorithm, lowercase hex
  bool SpecId = false;                                         // the Spec ID event
};

// The events of the dump at `path`, read line by line from the lines that
// carry these fields; empty when the file cannot be read.
std::vector<DumpedEvent> readEventLogDump(const std::string& path);

}  // namespace tdx::testing

#endif  // TDX_EVIDENCE_TESTING_EVENT_LOG_BUILDER_H_
