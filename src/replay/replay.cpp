#include <tdx-evidence/replay.h>

#include <openssl/evp.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace tdx::replay {
namespace {

// What one extension hashes: the old value, then the new digest.
constexpr std::size_t kExtensionInputSize = 2 * kRegisterSize;

std::string describeEvent(std::size_t position, const measurement_log::LogEvent& event) {
  return "event " + std::to_string(position) + " (" + measurement_log::eventTypeTCGString(event.Type) + ") of index " +
         std::to_string(event.Index);
}

}  // namespace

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

Status Register::extend(Bytes digest) {
  if (digest.size() != kRegisterSize) {
    return Error("a SHA-384 digest has 48 bytes, not " + std::to_string(digest.size()));
  }
  std::array<std::uint8_t, kExtensionInputSize> input{};
  std::copy(value_.begin(), value_.end(), input.begin());
  std::copy(digest.begin(), digest.end(), input.begin() + kRegisterSize);
  value_ = sha384(input);
  return okStatus();
}

Result<RegisterValue> replayDigests(std::span<const Bytes> digests) {
  Register reg;
  for (std::size_t i = 0; i < digests.size(); ++i) {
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
    const std::optional<Bytes> digest = event.Digests.first(measurement_log::kAlgSha384);
    if (!digest) return Error(describeEvent(i, event) + " carries no SHA-384 digest");
    if (Status s = reg.extend(*digest); !s.ok()) return Error::wrap(describeEvent(i, event), std::move(s).error());
  }
  return reg.value();
}

}  // namespace tdx::replay
