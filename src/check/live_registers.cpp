/*
 * Reads the TDX guest driver's register files and holds them against a quote's MRTD and RTMRs.
 * registersPresent says whether the directory exists. readRegisters fills a registerReading with a
 * value or a reason per register, and is taken once before and once after the quote.
 * checkRegisters takes both readings and the quote body, sorts each register into agree, differ,
 * changed, shown or unread, and emits at most one "registers" finding per group. The index order
 * of kLiveRegisters (MRTD, then RTMR0 to RTMR3) must match the mapping in quotedRegister.
 */
#include "check/live_registers.h"

#include <algorithm>
#include <cerrno>
#include <vector>

#include <tdx-evidence/byte_reader.h>
#include <tdx-evidence/text.h>

namespace tdx::check {
namespace {

// Pairs the name shown in findings with the file's name inside kMeasurementsDirectory.
struct liveRegister {
  const char* Name;
  const char* File;
};

// The driver names the file of a hashed register NAME:HASH; MRTD and the
// RTMRs are SHA-384 registers.
constexpr std::array<liveRegister, kLiveRegisterCount> kLiveRegisters = {{
    {"MRTD", "mrtd:sha384"},
    {"RTMR0", "rtmr0:sha384"},
    {"RTMR1", "rtmr1:sha384"},
    {"RTMR2", "rtmr2:sha384"},
    {"RTMR3", "rtmr3:sha384"},
}};

// For example, RTMR3's path is the directory, a slash, then "rtmr3:sha384".
std::string filePath(const liveRegister& reg) { return std::string(kMeasurementsDirectory) + "/" + reg.File; }

// The most read of a register file: a page, so that a file whose size the
// kernel gives as its page's is still read and judged by what it holds.
constexpr std::uint64_t kRegisterFileLimit = 4096;

Result<replay::RegisterValue> readRegister(Kernel& kernel, const std::string& path) {
  Result<std::vector<std::uint8_t>> bytes = kernel.readFile(path, kRegisterFileLimit);
  if (!bytes.ok()) return std::move(bytes).error();
  ByteReader reader(*bytes);
  const Read<Bytes> field = reader.bytes(replay::kRegisterSize);
  // A short file fails the bytes read and a long one leaves bytes over, so only exactly
  // kRegisterSize bytes pass; a 49-byte file, such as one with a trailing newline, is rejected.
  if (!field || reader.remaining() != 0) {
    return Error("read " + path + ": " + std::to_string(bytes->size()) + " bytes, not the " +
                 std::to_string(replay::kRegisterSize) + " of a SHA-384 register");
  }
  replay::RegisterValue value{};
  std::copy(field->begin(), field->end(), value.begin());
  return value;
}

const quote_decoder::Measurement& quotedRegister(const quote_decoder::tdQuoteBody& body, std::size_t i) {
  // Index 0 is MRTD and index i is RTMRs[i - 1], so i = 3 gives RTMR2; this mirrors the order of
  // kLiveRegisters.
  return i == 0 ? body.MRTD : body.RTMRs[i - 1];
}

// Separators go only between parts, so {"a", "b"} with ", " gives "a, b" and an empty list gives
// "".
std::string joined(const std::vector<std::string>& parts, const char* separator) {
  std::string out;
  for (const std::string& part : parts) {
    if (!out.empty()) out += separator;
    out += part;
  }
  return out;
}

}  // namespace

bool registersPresent(Kernel& kernel) {
  const Result<bool> isDirectory = kernel.isDirectory(kMeasurementsDirectory);
  if (isDirectory.ok()) return *isDirectory;
  // Any other errno, such as EACCES, counts the directory as there, so the file reads report the
  // actual failure.
  const int errnum = isDirectory.error().sysErrno();
  return errnum != ENOENT && errnum != ENOTDIR;
}

registerReading readRegisters(Kernel& kernel) {
  registerReading reading;
  for (std::size_t i = 0; i < kLiveRegisterCount; ++i) {
    Result<replay::RegisterValue> value = readRegister(kernel, filePath(kLiveRegisters[i]));
    if (value.ok()) {
      reading.Values[i] = *value;
    } else {
      reading.Problems[i] = value.error().message();
    }
  }
  return reading;
}

void checkRegisters(const registerReadings& readings, const quote_decoder::tdQuoteBody* quoted, Findings& findings) {
  const std::string directory = kMeasurementsDirectory;
  if (!readings.Present) {
    findings.warn("registers", "no measurement registers in " + directory +
                                   " (Linux 6.16 and later have them); the quote is not compared with them");
    return;
  }
  // Each register read both times is, unless it changed between the reads
  // (an extension while the quote was made, which leaves open which value
  // the quote holds), equal to the quote's or not; without a quote it is
  // only shown.
  std::vector<std::string> agree;
  std::vector<std::string> differ;
  std::vector<std::string> changed;
  std::vector<std::string> shown;
  std::vector<std::string> unread;
  for (std::size_t i = 0; i < kLiveRegisterCount; ++i) {
    const std::string name = kLiveRegisters[i].Name;
    const std::optional<replay::RegisterValue>& before = readings.Before.Values[i];
    const std::optional<replay::RegisterValue>& after = readings.After.Values[i];
    // A register is compared only when both reads gave a value; if both failed, only the first
    // read's reason is reported.
    if (!before || !after) {
      unread.push_back(before ? readings.After.Problems[i] : readings.Before.Problems[i]);
      continue;
    }
    // Computed once here so that the changed and differ texts can both end with the quote's value.
    const std::string quotedText = quoted ? ", the quote's is " + toLowerHex(quotedRegister(*quoted, i)) : "";
    std::string text = name;
    // A change between the reads is checked before any comparison, so an extended register is
    // never judged against the quote.
    if (*before != *after) {
      text += " read " + toLowerHex(*before);
      text += " before the quote and " + toLowerHex(*after) + " after";
      changed.push_back(text + quotedText);
    } else if (quoted == nullptr) {
      shown.push_back(text + " " + toLowerHex(*before));
    } else if (*before == quotedRegister(*quoted, i)) {
      agree.push_back(text);
    } else {
      text += " reads " + toLowerHex(*before);
      differ.push_back(text + quotedText);
    }
  }
  // Findings are emitted in a fixed order: the ok for equal registers, the ok for shown values,
  // the fail, then the two warns.
  if (!agree.empty()) findings.ok("registers", joined(agree, ", ") + " in " + directory + " equal the quote's");
  if (!shown.empty()) {
    findings.ok("registers", "read from " + directory + ": " + joined(shown, ", ") +
                                 "; no quote that binds the nonce to compare them with");
  }
  if (!differ.empty()) {
    findings.fail("registers", "the measurement registers disagree with the quote: " + joined(differ, "; "));
  }
  if (!changed.empty()) {
    findings.warn("registers", "the measurement registers changed while the quote was made: " + joined(changed, "; "));
  }
  if (!unread.empty()) findings.warn("registers", "unreadable measurement registers: " + joined(unread, "; "));
}

}  // namespace tdx::check
