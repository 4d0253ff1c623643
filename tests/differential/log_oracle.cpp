/*
 * Re-derives the event-log parser's verdict independently: whether the log is accepted, the name
 * of the check that decided, the error message expected of the parser, the parsed events, and the
 * offsets of the number fields read, which the mutator tweaks. The first event is read in the
 * SHA-1 layout. Only when its type is 3 with at least 28 bytes of data is it checked as a Spec ID
 * event, with the crypto-agile events sized by the declared digest table; otherwise the whole log
 * is read as SHA-1 events. Every bounds test subtracts only sizes already known to fit, so none
 * can wrap around.
 */
#include "log_oracle.h"

#include <cstddef>

namespace tdx::differential {
namespace {

// "EOF" when none of a field's bytes is left, "unexpected EOF" when some are.
std::string cutOff(std::size_t left) { return left == 0 ? "EOF" : "unexpected EOF"; }

std::string dataTooLong(std::uint64_t size, std::size_t left) {
  return "event data size (" + std::to_string(size) + " bytes) is greater than remaining measurement log (" +
         std::to_string(left) + " bytes)";
}

// True also for an empty rest, but it is only called with bytes left.
bool zeroFrom(const std::vector<std::uint8_t>& log, std::size_t offset) {
  for (std::size_t i = offset; i < log.size(); ++i) {
    if (log[i] != 0) return false;
  }
  return true;
}

}  // namespace

logVerdict oracleParseLog(const std::vector<std::uint8_t>& log) {
  const std::size_t size = log.size();
  logVerdict v;
  // A rejected verdict carries no events, but keeps Numbers, so the mutator still gets the fields
  // read before the failure.
  auto fail = [&v](std::string outcome, std::string message) {
    v.Outcome = std::move(outcome);
    v.Message = std::move(message);
    v.Events.clear();
    return v;
  };
  auto accept = [&v](std::string outcome) {
    v.Accepted = true;
    v.Outcome = std::move(outcome);
    return v;
  };

  // First event, SHA-1 layout: index (4), type (4), SHA-1 digest (20),
  // data size (4), data.
  if (size < 32) {
    // Size 0 gives "EOF"; 1 to 31 bytes give "unexpected EOF".
    return fail("first event header", "parse first event: header deserialization error: " + cutOff(size));
  }
  v.Numbers.push_back({4, 4});
  v.Numbers.push_back({28, 4});
  const std::uint64_t firstType = readLE(log, 4, 4);
  const std::uint64_t firstSize = readLE(log, 28, 4);
  // No underflow, since size is at least 32 here.
  if (firstSize > size - 32) {
    return fail("first event data", "parse first event: " + dataTooLong(firstSize, size - 32));
  }

  std::size_t pos = 32 + firstSize;
  // firstSize ≥ 28 keeps the signature, versions and algorithm count, at offsets 0 to 27 of the
  // data, in bounds. The index field is never checked.
  if (firstType != 3 || firstSize < 28) {
    // A SHA-1 log: every event in the layout of the first, with its SHA-1
    // digest as the one digest.
    pos = 0;
    while (pos < size) {
      if (size - pos < 32) return fail("sha-1 event header", "header deserialization error: unexpected EOF");
      v.Numbers.push_back({pos + 4, 4});
      v.Numbers.push_back({pos + 28, 4});
      const std::uint64_t dataSize = readLE(log, pos + 28, 4);
      if (dataSize > size - pos - 32) return fail("sha-1 event data", dataTooLong(dataSize, size - pos - 32));
      oracleEvent e;
      e.Index = static_cast<std::uint32_t>(readLE(log, pos, 4));
      e.Type = static_cast<std::uint32_t>(readLE(log, pos + 4, 4));
      // 0x0004 is the TPM SHA-1 algorithm identifier.
      e.Digests.emplace_back(0x0004, slice(log, pos + 8, 20));
      e.Data = slice(log, pos + 32, dataSize);
      v.Events.push_back(std::move(e));
      pos += 32 + dataSize;
    }
    return accept("sha-1 log");
  }

  // Spec ID event data: signature (16), platform class (4), version minor
  // (1), major (1), errata (1), UINTN size (1), algorithm count (4), the
  // algorithm entries (identifier 2, digest size 2), vendor information
  // size (1), vendor information.
  const std::size_t spec = 32;
  const std::size_t specEnd = 32 + firstSize;
  // Fifteen characters and the terminating zero, and all 16 bytes are compared.
  static constexpr char kSignature[16] = "Spec ID Event03";  // and its zero byte
  bool signatureOk = true;
  for (std::size_t i = 0; i < 16; ++i) {
    signatureOk = signatureOk && log[spec + i] == static_cast<std::uint8_t>(kSignature[i]);
  }
  if (!signatureOk) {
    std::string found;
    for (std::size_t i = 0; i < 16; ++i) found += hexByte(log[spec + i]);
    return fail("spec id signature", "failed to parse spec ID event: invalid spec id signature: " + found);
  }
  const std::uint8_t minor = log[spec + 20];
  const std::uint8_t major = log[spec + 21];
  // Major is checked before minor, so a log wrong in both reports the major version.
  if (major != 2) {
    return fail("spec id major",
                "failed to parse spec ID event: invalid spec major version, got " + hexByte(major) + ", wanted 02");
  }
  if (minor != 0) {
    return fail("spec id minor",
                "failed to parse spec ID event: invalid spec minor version, got " + hexByte(minor) + ", wanted 00");
  }
  v.Numbers.push_back({spec + 24, 4});
  const std::uint64_t algorithms = readLE(log, spec + 24, 4);
  std::vector<std::pair<std::uint16_t, std::uint16_t>> declared;
  std::size_t p = spec + 28;
  // Each entry takes 4 bytes or fails, so even a count of 0xFFFFFFFF stops after at most
  // firstSize/4 rounds.
  for (std::uint64_t i = 0; i < algorithms; ++i) {
    if (specEnd - p < 4) {
      return fail("spec id algorithm", "failed to parse spec ID event: reading algorithm: " + cutOff(specEnd - p));
    }
    v.Numbers.push_back({p + 2, 2});
    declared.emplace_back(static_cast<std::uint16_t>(readLE(log, p, 2)),
                          static_cast<std::uint16_t>(readLE(log, p + 2, 2)));
    p += 4;
  }
  // Ending right after the algorithm table gives the "EOF" message.
  if (p == specEnd) return fail("spec id vendor size", "failed to parse spec ID event: reading vender info size: EOF");
  v.Numbers.push_back({p, 1});
  const std::uint8_t vendorSize = log[p];
  ++p;
  // The vendor information must fill the rest exactly, e.g. size 0 followed by 2 more bytes fails
  // with "expected 0 remaining bytes, got 2".
  if (specEnd - p != vendorSize) {
    return fail("spec id vendor info", "failed to parse spec ID event: reading vendor info, expected " +
                                           std::to_string(vendorSize) + " remaining bytes, got " +
                                           std::to_string(specEnd - p));
  }
  bool namesBank = false;
  // At least one declared identifier must be SHA-1 (0x4), SHA-256 (0xB) or SHA-384 (0xC); this is
  // checked only after the vendor information.
  for (const auto& [id, digestSize] : declared) namesBank = namesBank || id == 0x0004 || id == 0x000B || id == 0x000C;
  if (!namesBank) return fail("no known bank", "measurement log didn't use sha1, sha256, or sha384 digests");

  // Crypto-agile events: index (4), type (4), digest count (4), the
  // digests (identifier 2, then the declared number of bytes), data size
  // (4), data.
  v.CryptoAgile = true;
  while (pos < size) {
    // Checked before every event, so trailing zeros of any length end the log, even a run long
    // enough to hold a whole event.
    if (zeroFrom(log, pos)) return accept("zero-filled rest");
    if (size - pos < 8) return fail("event index and type", "unexpected EOF");
    // The marker is looked for only once 8 bytes are known to remain, e.g. seven 0xFF bytes fail
    // as "event index and type".
    if (readLE(log, pos, 4) == 0xFFFFFFFF) return accept("padding marker");
    oracleEvent e;
    e.Index = static_cast<std::uint32_t>(readLE(log, pos, 4));
    e.Type = static_cast<std::uint32_t>(readLE(log, pos + 4, 4));
    v.Numbers.push_back({pos + 4, 4});
    pos += 8;

    if (size - pos < 4) return fail("digest count", cutOff(size - pos));
    v.Numbers.push_back({pos, 4});
    const std::uint64_t count = readLE(log, pos, 4);
    pos += 4;
    for (std::uint64_t i = 0; i < count; ++i) {
      if (size - pos < 2) return fail("digest algorithm", cutOff(size - pos));
      v.Numbers.push_back({pos, 2});
      const std::uint64_t id = readLE(log, pos, 2);
      pos += 2;
      // The last entry for the identifier gives the size; no entry's size
      // may exceed what is left.
      std::uint16_t digestSize = 0;
      bool cutShort = false;
      for (const auto& [declaredId, declaredSize] : declared) {
        if (declaredId != id) continue;
        digestSize = declaredSize;
        // Every entry for the identifier is tested, not just the last, e.g. SHA-384 declared as
        // 48, then 16, fails when fewer than 48 bytes are left.
        cutShort = cutShort || declaredSize > size - pos;
      }
      // A size that does not fit is reported before an unknown algorithm.
      if (cutShort) return fail("digest bytes", "reading digest: unexpected EOF");
      if (digestSize == 0) return fail("unknown algorithm", "unknown algorithm ID " + hexNumber(id));
      e.Digests.emplace_back(static_cast<std::uint16_t>(id), slice(log, pos, digestSize));
      pos += digestSize;
    }

    if (size - pos < 4) return fail("event data size", cutOff(size - pos));
    v.Numbers.push_back({pos, 4});
    const std::uint64_t dataSize = readLE(log, pos, 4);
    pos += 4;
    // dataSize can reach 0xFFFFFFFF, which is why it is compared against the bytes left rather
    // than added to pos.
    if (dataSize > size - pos) return fail("event data", dataTooLong(dataSize, size - pos));
    e.Data = slice(log, pos, dataSize);
    pos += dataSize;
    v.Events.push_back(std::move(e));
  }
  // Reached only when the last event ends exactly at the end of the input.
  return accept("end of log");
}

}  // namespace tdx::differential
