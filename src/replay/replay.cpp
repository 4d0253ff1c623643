/*
 * Computes SHA-384 and replays measurement registers by hash extension, where each step hashes the
 * old value followed by a new digest. `sha384` and `Register` work only on 48-byte SHA-384 values.
 * `BankRegister` does the same for any algorithm listed in `kBanks` and takes its digest size from
 * OpenSSL. `replayDigests` replays a plain list of digests, and `replayLogRegister` replays the
 * events of a parsed measurement log that carry one index. Both start from a default `Register`
 * and stop at the first digest they refuse.
 */
#include <tdx-evidence/replay.h>

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <tdx-evidence/text.h>

namespace tdx::replay {
namespace {

// What one extension hashes: the old value, then the new digest.
constexpr std::size_t kExtensionInputSize = 2 * kRegisterSize;

// `position` counts every event in the log, not only those of the index, so the text may read
// "event 1 (EV_SEPARATOR) of index 2".
std::string describeEvent(std::size_t position, const measurement_log::LogEvent& event) {
  return "event " + std::to_string(position) + " (" + measurement_log::eventTypeTCGString(event.Type) + ") of index " +
         std::to_string(event.Index);
}

}  // namespace

// The size check makes sure every byte of the fixed 48-byte value was written.
RegisterValue sha384(Bytes data) {
  RegisterValue out{};
  unsigned int size = 0;
  // EVP_Digest fails only where libcrypto cannot allocate its context or
  // has no SHA-384, neither of which a caller can mend.
  if (EVP_Digest(data.data(), data.size(), out.data(), &size, EVP_sha384(), nullptr) != 1 || size != out.size()) {
    std::abort();
  }
  return out;
}

namespace {

// The TCG algorithm identifiers of the banks OpenSSL computes (TCG
// Algorithm Registry), with their names.
struct Bank {
  std::uint16_t id;
  const char* name;
  const EVP_MD* (*md)();
};

constexpr std::array<Bank, 5> kBanks{{
    {0x0004, "SHA-1", EVP_sha1},
    {0x000B, "SHA-256", EVP_sha256},
    {0x000C, "SHA-384", EVP_sha384},
    {0x000D, "SHA-512", EVP_sha512},
    {0x0012, "SM3", EVP_sm3},
}};

// A linear search over the five listed banks; any other id gives `nullptr`.
const Bank* findBank(std::uint16_t algorithmId) {
  const auto* bank =
      std::find_if(kBanks.begin(), kBanks.end(), [algorithmId](const Bank& b) { return b.id == algorithmId; });
  return bank == kBanks.end() ? nullptr : bank;
}

}  // namespace

std::string bankName(std::uint16_t algorithmId) {
  const Bank* bank = findBank(algorithmId);
  // An unknown id falls back to its hex form from `hexNumber` with width 4, so the error text can
  // still name it.
  return bank != nullptr ? bank->name : "0x" + hexNumber(algorithmId, 4);
}

// Unknown ids are refused here, so `extend` can call `findBank(algorithmId_)->md()` without a null
// check. The register size is that hash's digest length, for example 32 for SHA-256.
Result<BankRegister> BankRegister::of(std::uint16_t algorithmId) {
  const Bank* bank = findBank(algorithmId);
  if (bank == nullptr) return Error("no hash of algorithm 0x" + hexNumber(algorithmId, 4) + " is known");
  return BankRegister(algorithmId, static_cast<std::size_t>(EVP_MD_get_size(bank->md())));
}

Status BankRegister::extend(Bytes digest) {
  // A digest of the wrong size is refused before `value_` is touched, so the register keeps its
  // value.
  if (digest.size() != value_.size()) {
    return Error("a " + bankName(algorithmId_) + " digest has " + std::to_string(value_.size()) + " bytes, not " +
                 std::to_string(digest.size()));
  }
  // The hash input is the old value followed by the digest, twice the bank's size.
  std::vector<std::uint8_t> input(value_);
  input.insert(input.end(), digest.begin(), digest.end());
  unsigned int size = 0;
  // As in sha384(): EVP_Digest fails only without memory for its context.
  if (EVP_Digest(input.data(), input.size(), value_.data(), &size, findBank(algorithmId_)->md(), nullptr) != 1 ||
      size != value_.size()) {
    std::abort();
  }
  return okStatus();
}

Status Register::extend(Bytes digest) {
  if (digest.size() != kRegisterSize) {
    return Error("a SHA-384 digest has 48 bytes, not " + std::to_string(digest.size()));
  }
  // A 96-byte buffer: the old value fills bytes 0 to 47 and the digest fills bytes 48 to 95.
  std::array<std::uint8_t, kExtensionInputSize> input{};
  std::copy(value_.begin(), value_.end(), input.begin());
  std::copy(digest.begin(), digest.end(), input.begin() + kRegisterSize);
  value_ = sha384(input);
  return okStatus();
}

Result<RegisterValue> replayDigests(std::span<const Bytes> digests) {
  Register reg;
  for (std::size_t i = 0; i < digests.size(); ++i) {
    // The error is prefixed with the digest's position, for example "digest 1: a SHA-384 digest
    // has 48 bytes, not 0".
    if (Status s = reg.extend(digests[i]); !s.ok()) {
      return Error::wrap("digest " + std::to_string(i), std::move(s).error());
    }
  }
  return reg.value();
}

Result<RegisterValue> replayLogRegister(const measurement_log::MeasurementLog& log, std::uint32_t index) {
  Register reg;
  for (std::size_t i = 0; i < log.Events.size(); ++i) {
    const measurement_log::LogEvent& event = log.Events[i];
    if (event.Index != index) continue;
    // Only the first SHA-384 digest of an event is used, even when the event carries more than
    // one.
    const std::optional<Bytes> digest = event.Digests.first(measurement_log::kAlgSha384);
    if (!digest) return Error(describeEvent(i, event) + " carries no SHA-384 digest");
    if (Status s = reg.extend(*digest); !s.ok()) return Error::wrap(describeEvent(i, event), std::move(s).error());
  }
  return reg.value();
}

}  // namespace tdx::replay
