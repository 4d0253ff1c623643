// The replay of a measurement register from the events measured into it.
//
// A TDX measurement register (MRTD's run-time siblings RTMR0 to RTMR3)
// starts as 48 zero bytes; each extension makes it SHA-384(value || digest),
// the digest being the 48-byte SHA-384 digest of the event measured. A
// verifier that replays the events of a register in log order gets the
// value the quote reports for it. In the CCEL the event's measurement-
// register index is the RTMR's number plus one: index 1 is RTMR0, index 4
// RTMR3 (index 0 is MRTD, which is not extended).
//
// SHA-384 comes from OpenSSL's libcrypto.
#ifndef TDX_EVIDENCE_REPLAY_H_
#define TDX_EVIDENCE_REPLAY_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <tdx-evidence/byte_reader.h>
#include <tdx-evidence/error.h>
#include <tdx-evidence/measurement_log.h>

namespace tdx::replay {

// The size of a register and of the digest each extension takes.
inline constexpr std::size_t kRegisterSize = 48;

using RegisterValue = std::array<std::uint8_t, kRegisterSize>;

// The SHA-384 digest of `data`.
RegisterValue sha384(Bytes data);

// A register being replayed: 48 zero bytes until the first extension.
class Register {
 public:
  // Extends the register with `digest`, which must be 48 bytes. Fails with
  // "a SHA-384 digest has 48 bytes, not N" and leaves the value as it was.
  Status extend(Bytes digest);

  [[nodiscard]] const RegisterValue& value() const { return value_; }

 private:
  RegisterValue value_{};
};

// A register of any TCG hash bank that OpenSSL computes (SHA-1, SHA-256,
// SHA-384, SHA-512, SM3): digest-size zero bytes until the first extension,
// then HASH(value || digest) on each, as a TPM's PCR bank or the SM3 bank of
// a Hygon CSV log is extended.
class BankRegister {
 public:
  // The register of the bank of TCG algorithm `algorithmId`. Fails with
  // "no hash of algorithm 0xNNNN is known" for another identifier.
  static Result<BankRegister> of(std::uint16_t algorithmId);

  // Extends the register with `digest`. Fails with "a NAME digest has N
  // bytes, not M" (NAME as bankName() says it) and leaves the value as it was.
  Status extend(Bytes digest);
  [[nodiscard]] Bytes value() const { return value_; }

 private:
  BankRegister(std::uint16_t algorithmId, std::size_t size) : algorithmId_(algorithmId), value_(size) {}
  std::uint16_t algorithmId_;
  std::vector<std::uint8_t> value_;
};

// The name by which messages call the bank of `algorithmId`: "SHA-1",
// "SHA-256", "SHA-384", "SHA-512", "SM3", else "0xNNNN".
std::string bankName(std::uint16_t algorithmId);

// The value of a register extended with `digests` in their order. Fails
// with "digest N: CAUSE" (N counting from 0) at the first one that is not
// 48 bytes.
Result<RegisterValue> replayDigests(std::span<const Bytes> digests);

// The CCEL index of RTMR `rtmr` (0 to 3).
constexpr std::uint32_t ccelIndexOfRtmr(unsigned rtmr) { return rtmr + 1; }

// The value of the register that `log`'s events of measurement-register
// index `index` were measured into: each such event's first SHA-384 digest
// extends it, in log order. Fails with "event N (EV_NAME) of index I
// carries no SHA-384 digest" (N the event's place in the log, counting from
// 0, the Spec ID event not counted) or "event N (EV_NAME) of index I: CAUSE"
// for a digest of the wrong size.
Result<RegisterValue> replayLogRegister(const measurement_log::MeasurementLog& log, std::uint32_t index);

}  // namespace tdx::replay

#endif  // TDX_EVIDENCE_REPLAY_H_
