// The measurement registers of the emulated trust domain, as the TDX guest
// driver of Linux 6.16 and later shows them in sysfs, below
// /sys/devices/virtual/misc/tdx_guest/measurements: one file of 48 raw bytes
// per register, MRTD and the configuration IDs read-only, RTMR0 to RTMR3
// writable by root, a write of one 48-byte digest at offset 0 extending the
// register (RTMR = SHA-384(RTMR || digest)). Every quote and TD report made
// after an extension reports the extended value: the host and the guest
// driver read the registers here. Without FUSE; safe to call from any
// thread.
#ifndef TDX_EVIDENCE_KERNEL_MODEL_MEASUREMENT_REGISTERS_H_
#define TDX_EVIDENCE_KERNEL_MODEL_MEASUREMENT_REGISTERS_H_

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string_view>

#include <tdx-evidence/byte_reader.h>
#include "emulated_platform/quote_builder.h"
#include "kernel_model/activity_log.h"

namespace tdx::emulator {

inline constexpr std::size_t kMeasurementSize = 48;
using Measurement = std::array<std::uint8_t, kMeasurementSize>;

enum class Register { kMrtd, kRtmr0, kRtmr1, kRtmr2, kRtmr3, kMrConfigId, kMrOwner, kMrOwnerConfig };

// A register's file in the measurements directory: its name and mode
// (root's, 0444; the RTMRs 0644).
struct RegisterFile {
  std::string_view name;
  Register reg;
  mode_t mode;
};

inline constexpr std::array<RegisterFile, 8> kRegisterFiles = {{
    {"mrconfigid", Register::kMrConfigId, 0444},
    {"mrowner", Register::kMrOwner, 0444},
    {"mrownerconfig", Register::kMrOwnerConfig, 0444},
    {"mrtd:sha384", Register::kMrtd, 0444},
    {"rtmr0:sha384", Register::kRtmr0, 0644},
    {"rtmr1:sha384", Register::kRtmr1, 0644},
    {"rtmr2:sha384", Register::kRtmr2, 0644},
    {"rtmr3:sha384", Register::kRtmr3, 0644},
}};

// The file called `name`, or null.
const RegisterFile* registerFileNamed(std::string_view name);

// Whether the register's file may be written (by root).
inline bool isExtendable(const RegisterFile& file) { return (file.mode & 0200) != 0; }

class MeasurementRegisters {
 public:
  // Registers holding `boot` (and the configuration IDs of emulatedTd);
  // extensions and refused writes go to `log`, of which a reference is kept.
  MeasurementRegisters(const TdMeasurements& boot, ActivityLog& log);

  [[nodiscard]] Measurement value(Register reg) const;

  // What quotes and TD reports carry now: the boot's TD attributes, MRTD,
  // and the RTMRs with their extensions.
  [[nodiscard]] TdMeasurements measurements() const;

  // An open of the file of `file`, for writing or not: 0, or EACCES for
  // writing a register that is not extendable, as kernfs refuses to open
  // a file without a write operation for writing (whoever asks).
  int open(const RegisterFile& file, bool writing);

  // A write of `data` at `offset` to the file of `file`: 0 when it
  // extended the register, EINVAL for anything but 48 bytes at offset 0,
  // EACCES for a register that is not extendable.
  int write(const RegisterFile& file, Bytes data, std::uint64_t offset);

 private:
  mutable std::mutex mutex_;
  TdMeasurements current_;
  TdIdentity fixed_;  // the configuration IDs
  ActivityLog& log_;
};

// What `registers` hold now, or `fixed` where there are none.
TdMeasurements measurementsOf(const MeasurementRegisters* registers, const TdMeasurements& fixed);

}  // namespace tdx::emulator

#endif  // TDX_EVIDENCE_KERNEL_MODEL_MEASUREMENT_REGISTERS_H_
