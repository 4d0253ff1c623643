/*
 * Produces TCG event-log bytes for tests. It has encoders for the Spec ID event, crypto-agile
 * events and SHA-1 format events, and an EventLogBuilder that appends them along with padding or
 * bare words. It also builds a sample CCEL of a TD boot and reads event-log dump files. Every
 * multi-byte integer goes through putLE, so the output is little-endian throughout. Optional count
 * and size fields let a test write values that disagree with the data that follows.
 */
#include "testing/event_log_builder.h"

#include <array>
#include <fstream>
#include <map>

#include "tool_support/byte_writer.h"

namespace tdx::testing {
namespace {

// Appends bytes as they are; the string_view form appends characters with no terminator or length.
void put(ByteString& out, std::span<const std::uint8_t> bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

void put(ByteString& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

// Chooses the writer by size alone, so integers of 2, 4 or 8 bytes are written little-endian and
// any other size fails to compile.
template <typename T>
void putLE(ByteString& out, T value) {
  ByteWriter w(out);
  if constexpr (sizeof(T) == 2) {
    w.u16(value);
  } else if constexpr (sizeof(T) == 4) {
    w.u32(value);
  } else {
    static_assert(sizeof(T) == 8);
    w.u64(value);
  }
}

// An EFI_GUID as it is laid out in memory: the first three fields
// little-endian, the last eight bytes as written.
struct Guid {
  std::uint32_t a;
  std::uint16_t b;
  std::uint16_t c;
  std::array<std::uint8_t, 8> d;
};

// Sixteen bytes: 4 + 2 + 2 from the integer fields, then d unchanged.
void put(ByteString& out, const Guid& g) {
  putLE(out, g.a);
  putLE(out, g.b);
  putLE(out, g.c);
  put(out, g.d);
}

constexpr Guid kEfiGlobalVariable{0x8be4df61, 0x93ca, 0x11d2, {0xaa, 0x0d, 0x00, 0xe0, 0x98, 0x03, 0x2b, 0x8c}};
constexpr Guid kImageSecurityDatabase{0xd719b2cb, 0x3d3a, 0x4596, {0xa3, 0xbc, 0xda, 0xd0, 0x0e, 0x67, 0x65, 0x6f}};
constexpr Guid kHobList{0x7739f24c, 0x93d7, 0x11d4, {0x9a, 0x3a, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d}};
constexpr Guid kMadeUpOwner{0x77fa9abd, 0x0359, 0x4d32, {0xbd, 0x60, 0x28, 0xf4, 0xe7, 0x8f, 0x78, 0x4b}};

// Writes one little-endian 16-bit unit per char, with no terminator; callers add one where the
// structure needs it.
void putUtf16(ByteString& out, std::string_view ascii) {
  for (const char c : ascii) putLE(out, static_cast<std::uint16_t>(c));
}

// UEFI_VARIABLE_DATA: the variable's GUID, name and data.
ByteString variableData(const Guid& guid, std::string_view name, std::span<const std::uint8_t> value) {
  ByteString out;
  put(out, guid);
  // Both lengths are 64-bit: the name's in UTF-16 characters, the data's in bytes. "PK" has name
  // length 2 and takes 4 bytes.
  putLE(out, static_cast<std::uint64_t>(name.size()));
  putLE(out, static_cast<std::uint64_t>(value.size()));
  putUtf16(out, name);
  put(out, value);
  return out;
}

// UEFI_PLATFORM_FIRMWARE_BLOB2.
ByteString firmwareBlob2(std::string_view description, std::uint64_t base, std::uint64_t length) {
  ByteString out;
  // The description's length is a single byte, and the description follows without a terminator.
  out.push_back(static_cast<std::uint8_t>(description.size()));
  put(out, description);
  putLE(out, base);
  putLE(out, length);
  return out;
}

// UEFI_HANDOFF_TABLE_POINTERS2 with one table.
ByteString handoffTables2(std::string_view description, const Guid& table, std::uint64_t address) {
  ByteString out;
  out.push_back(static_cast<std::uint8_t>(description.size()));
  put(out, description);
  // The table count, fixed at 1, before the single GUID and address.
  putLE(out, std::uint64_t{1});
  put(out, table);
  putLE(out, address);
  return out;
}

// A UEFI device path of one file-path node and the end node.
ByteString filePath(std::string_view path) {
  // The file-path node's type and subtype, followed by its 16-bit length.
  ByteString out = {0x04, 0x04};  // media device path, file path
  // The length covers the 4-byte header and the path in UTF-16 with its terminator.
  // \EFI\BOOT\BOOTX64.EFI has 21 characters, giving 4 + 2 * 22 = 48.
  putLE(out, static_cast<std::uint16_t>(4 + 2 * (path.size() + 1)));
  putUtf16(out, path);
  putLE(out, std::uint16_t{0});
  // The four-byte end-of-entire-path node.
  put(out, std::array<std::uint8_t, 4>{0x7f, 0xff, 0x04, 0x00});
  return out;
}

// UEFI_IMAGE_LOAD_EVENT.
ByteString imageLoad(std::uint64_t location, std::uint64_t length, std::string_view path) {
  const ByteString devicePath = filePath(path);
  ByteString out;
  putLE(out, location);
  putLE(out, length);
  // The link-time address, written as 0, before the device path's length and the path itself.
  putLE(out, std::uint64_t{0});
  putLE(out, static_cast<std::uint64_t>(devicePath.size()));
  put(out, devicePath);
  return out;
}

// EFI_LOAD_OPTION: active, with a description and a device path.
ByteString loadOption(std::string_view description, std::string_view path) {
  const ByteString devicePath = filePath(path);
  ByteString out;
  // Attributes 1 marks the option active; the device path list's length in bytes follows.
  putLE(out, std::uint32_t{1});
  putLE(out, static_cast<std::uint16_t>(devicePath.size()));
  putUtf16(out, description);
  // Terminates the description, which the structure stores null-terminated.
  putLE(out, std::uint16_t{0});
  put(out, devicePath);
  return out;
}

ByteString text(std::string_view s) { return {s.begin(), s.end()}; }

}  // namespace

ByteString encodeSpecIdEvent(const SpecIdEvent& event) {
  ByteString out;
  put(out, event.Signature);
  putLE(out, event.PlatformClass);
  out.push_back(event.VersionMinor);
  out.push_back(event.VersionMajor);
  out.push_back(event.Errata);
  out.push_back(event.UintnSize);
  // A set AlgorithmCount is written instead of the list's size, so a test can make the count
  // disagree with the entries.
  putLE(out, event.AlgorithmCount.value_or(static_cast<std::uint32_t>(event.Algorithms.size())));
  for (const AlgorithmEntry& a : event.Algorithms) {
    putLE(out, a.Id);
    putLE(out, a.DigestSize);
  }
  // Ends the event before the vendor-info size byte, giving a Spec ID event cut short.
  if (event.OmitVendorInfoSize) return out;
  out.push_back(event.VendorInfoSize.value_or(static_cast<std::uint8_t>(event.VendorInfo.size())));
  put(out, event.VendorInfo);
  return out;
}

ByteString encodeAgileEvent(const AgileEvent& event) {
  ByteString out;
  putLE(out, event.Index);
  putLE(out, event.Type);
  // Each digest is written as its algorithm id and raw value with no size, so a reader must know
  // the size from the algorithm.
  putLE(out, event.DigestCount.value_or(static_cast<std::uint32_t>(event.Digests.size())));
  for (const DigestValue& d : event.Digests) {
    putLE(out, d.AlgorithmId);
    put(out, d.Value);
  }
  putLE(out, event.DataSize.value_or(static_cast<std::uint32_t>(event.Data.size())));
  put(out, event.Data);
  return out;
}

ByteString encodeSha1Event(const Sha1Event& event) {
  ByteString out;
  putLE(out, event.Index);
  putLE(out, event.Type);
  put(out, event.Digest);
  putLE(out, event.DataSize.value_or(static_cast<std::uint32_t>(event.Data.size())));
  put(out, event.Data);
  return out;
}

// Fills size bytes from successive 64-bit words, each written least significant byte first; a
// 48-byte digest takes six words, a 64-byte one eight. The output depends only on seed and size,
// so repeated builds give the same bytes.
ByteString madeUpDigest(std::uint64_t seed, std::size_t size) {
  // Word i is the SplitMix64 finaliser of (seed, i): a bijection, so that
  // distinct seeds give unrelated digests.
  ByteString out;
  out.reserve(size);
  for (std::uint64_t word = 0; out.size() < size; ++word) {
    std::uint64_t z = (seed << 32 | word) + 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    for (std::size_t i = 0; i < 8 && out.size() < size; ++i) out.push_back(static_cast<std::uint8_t>(z >> (8 * i)));
  }
  return out;
}

EventLogBuilder& EventLogBuilder::specId(const SpecIdEvent& event) {
  // Wraps the Spec ID structure as a SHA-1 format event at index 0 of type EV_NO_ACTION, the form
  // of a log's first event.
  return sha1Event({.Index = 0, .Type = kEvNoAction, .Data = encodeSpecIdEvent(event)});
}

EventLogBuilder& EventLogBuilder::event(const AgileEvent& event) { return raw(encodeAgileEvent(event)); }

EventLogBuilder& EventLogBuilder::sha1Event(const Sha1Event& event) { return raw(encodeSha1Event(event)); }

EventLogBuilder& EventLogBuilder::padding(std::size_t count, std::uint8_t fill) {
  bytes_.insert(bytes_.end(), count, fill);
  return *this;
}

EventLogBuilder& EventLogBuilder::raw(std::span<const std::uint8_t> bytes) {
  put(bytes_, bytes);
  return *this;
}

// Appends a bare little-endian word outside any event.
EventLogBuilder& EventLogBuilder::u32(std::uint32_t value) {
  putLE(bytes_, value);
  return *this;
}

// Starts with the Spec ID event, then adds 17 SHA-384 events whose digests come from seeds 1 to
// 17, one per event, in the order added. Indexes 1, 2 and 3 carry the RTMR0, RTMR1 and RTMR2
// events. The db authority event, at index 1, sits among the RTMR1 events because the log follows
// the order of the add calls rather than the register.
EventLogBuilder sampleCcelEvents() {
  EventLogBuilder log;
  log.specId();
  std::uint64_t seed = 0;
  const auto add = [&](std::uint32_t index, std::uint32_t type, const ByteString& data) {
    log.event({.Index = index, .Type = type, .Digests = {{kAlgSha384, madeUpDigest(++seed, 48)}}, .Data = data});
  };
  const ByteString none;
  // Four zero bytes, the separator data.
  const ByteString separator(4);
  const ByteString secureBootOff = {0x00};
  const ByteString bootOrder = {0x01, 0x00, 0x00, 0x00};
  ByteString dbCertificate;  // one EFI_SIGNATURE_DATA: owner and a made-up certificate
  put(dbCertificate, kMadeUpOwner);
  // Seed 1000 lies outside the per-event seeds 1 to 17, so the certificate bytes match no event
  // digest.
  put(dbCertificate, madeUpDigest(1000, 64));

  // RTMR0: the TD HOB, the configuration firmware volume, the Secure Boot
  // variables and the boot variables, each group closed by a separator.
  add(1, kEvEfiHandoffTables2, handoffTables2("TdHob", kHobList, 0x809000));
  add(1, kEvEfiPlatformFirmwareBlob2, firmwareBlob2("CFV", 0xFFC00000, 0x40000));
  add(1, kEvEfiVariableDriverConfig, variableData(kEfiGlobalVariable, "SecureBoot", secureBootOff));
  add(1, kEvEfiVariableDriverConfig, variableData(kEfiGlobalVariable, "PK", none));
  add(1, kEvEfiVariableDriverConfig, variableData(kEfiGlobalVariable, "KEK", none));
  add(1, kEvEfiVariableDriverConfig, variableData(kImageSecurityDatabase, "db", none));
  add(1, kEvEfiVariableDriverConfig, variableData(kImageSecurityDatabase, "dbx", none));
  add(1, kEvSeparator, separator);
  add(1, kEvEfiVariableBoot, variableData(kEfiGlobalVariable, "BootOrder", bootOrder));
  add(1, kEvEfiVariableBoot,
      variableData(kEfiGlobalVariable, "Boot0001", loadOption("UEFI Misc Device", R"(\EFI\BOOT\BOOTX64.EFI)")));
  // RTMR1: the boot manager starting the OS loader.
  add(2, kEvEfiAction, text("Calling EFI Application from Boot Option"));
  add(2, kEvSeparator, separator);
  add(2, kEvEfiBootServicesApplication, imageLoad(0x7E5A4018, 0xE4E00, R"(\EFI\BOOT\BOOTX64.EFI)"));
  add(1, kEvEfiVariableAuthority, variableData(kImageSecurityDatabase, "db", dbCertificate));
  // RTMR2: the OS loader's measurements.
  add(3, kEvIpl, text("grub_cmd: linux /boot/vmlinuz-6.8.0-tdx root=/dev/vda1 ro console=hvc0"));
  add(2, kEvEfiAction, text("Exit Boot Services Invocation"));
  add(2, kEvEfiAction, text("Exit Boot Services Returned with Success"));
  return log;
}

ByteString sampleCcel() {
  EventLogBuilder log = sampleCcelEvents();
  // Pads with the builder's default fill up to kSampleCcelSize; the subtraction is unsigned, so
  // the events must already fit in that size.
  log.padding(kSampleCcelSize - log.size());
  return log.bytes();
}

// Collects events from a dump file: each "  PCRIndex: " line starts an event, and later EventType,
// SpecID and digest lines fill in the latest one. Lines before the first event are skipped.
// Reading stops at "pcrs:" or at end of file, and a file that cannot be opened gives no events.
std::vector<DumpedEvent> readEventLogDump(const std::string& path) {
  // The dumps name algorithms in lower case.
  const std::map<std::string, std::uint16_t, std::less<>> algorithms = {
      {"sha1", kAlgSha1}, {"sha256", kAlgSha256}, {"sha384", kAlgSha384}, {"sha512", kAlgSha512}};
  // Returns the rest of line after key, with one pair of surrounding double quotes removed, or
  // nullopt when line does not start with key.
  const auto after = [](std::string_view line, std::string_view key) -> std::optional<std::string> {
    if (!line.starts_with(key)) return std::nullopt;
    std::string_view value = line.substr(key.size());
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    return std::string(value);
  };
  std::vector<DumpedEvent> events;
  std::ifstream in(path);
  std::uint16_t algorithm = 0;
  for (std::string line; std::getline(in, line) && line != "pcrs:";) {
    // Each event has one PCRIndex line, at two blanks, and its digests are
    // list items at two blanks with their values at four.
    if (const auto v = after(line, "  PCRIndex: ")) {
      // std::stoul throws if the index is not a number.
      events.emplace_back().Index = static_cast<std::uint32_t>(std::stoul(*v));
    } else if (events.empty()) {
      continue;
    } else if (const auto type = after(line, "  EventType: ")) {
      events.back().Type = *type;
    } else if (line.starts_with("  SpecID:")) {
      events.back().SpecId = true;
    } else if (const auto name = after(line, "  - AlgorithmId: ")) {
      // The algorithm carries over to the Digest lines that follow it; an unlisted name makes at
      // throw std::out_of_range.
      algorithm = algorithms.at(*name);
    } else if (const auto hex = after(line, "    Digest: ")) {
      events.back().Digests.emplace_back(algorithm, *hex);
    }
  }
  return events;
}

}  // namespace tdx::testing
