/*
 * Holds the emulated TD's current measurements behind one mutex. MRTD and the RTMRs start from the
 * boot values. Only the RTMRs change, through extension in write. The configuration IDs come from
 * emulatedTd once and never change. open and write check the file's mode before touching any
 * state, and each refusal or extension is recorded in the shared activity log.
 */
#include "kernel_model/measurement_registers.h"

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include <tdx-evidence/replay.h>
#include <tdx-evidence/text.h>

namespace tdx::emulator {

const RegisterFile* registerFileNamed(std::string_view name) {
  const auto* it =
      std::find_if(kRegisterFiles.begin(), kRegisterFiles.end(), [&](const RegisterFile& f) { return f.name == name; });
  return it == kRegisterFiles.end() ? nullptr : it;
}

MeasurementRegisters::MeasurementRegisters(const TdMeasurements& boot, ActivityLog& log)
    : current_(boot), fixed_(emulatedTd(boot)), log_(log) {}

Measurement MeasurementRegisters::value(Register reg) const {
  const std::lock_guard<std::mutex> lock(mutex_);
  switch (reg) {
    case Register::kMrtd: return current_.mrtd;
    case Register::kRtmr0:
    case Register::kRtmr1:
    case Register::kRtmr2:
    case Register::kRtmr3:
      // The four RTMR enumerators are consecutive, so subtracting kRtmr0 gives an index from 0 to
      // 3; for example, kRtmr2 reads rtmrs[2].
      return current_.rtmrs.at(static_cast<std::size_t>(reg) - static_cast<std::size_t>(Register::kRtmr0));
    case Register::kMrConfigId: return fixed_.mrConfigId;
    case Register::kMrOwner: return fixed_.mrOwner;
    case Register::kMrOwnerConfig: return fixed_.mrOwnerConfig;
  }
  return {};
}

TdMeasurements MeasurementRegisters::measurements() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return current_;
}

int MeasurementRegisters::open(const RegisterFile& file, bool writing) {
  // Opening for reading always succeeds; only a read-only register opened for writing is refused
  // and logged.
  if (!writing || isExtendable(file)) return 0;
  log_.add("open measurements/" + std::string(file.name) + " write", EACCES);
  return EACCES;
}

int MeasurementRegisters::write(const RegisterFile& file, Bytes data, std::uint64_t offset) {
  const std::string step =
      "write measurements/" + std::string(file.name) + " " + std::to_string(data.size()) + "@" + std::to_string(offset);
  int err = 0;
  // Permission is checked before size and offset, so a 47-byte write to mrtd gives EACCES, not
  // EINVAL.
  if (!isExtendable(file))
    err = EACCES;
  else if (offset != 0 || data.size() != kMeasurementSize)
    err = EINVAL;
  if (err != 0) {
    log_.add(step, err);
    return err;
  }
  const std::lock_guard<std::mutex> lock(mutex_);
  Measurement& rtmr =
      current_.rtmrs.at(static_cast<std::size_t>(file.reg) - static_cast<std::size_t>(Register::kRtmr0));
  // The 48-byte old value followed by the 48-byte digest gives the 96 bytes that are hashed into
  // the new value.
  std::vector<std::uint8_t> joined(rtmr.begin(), rtmr.end());
  joined.insert(joined.end(), data.begin(), data.end());
  rtmr = replay::sha384(joined);
  // Logged under the lock, so that the log shows extensions in their order.
  log_.add(step + " extend " + toLowerHex(data));
  return 0;
}

TdMeasurements measurementsOf(const MeasurementRegisters* registers, const TdMeasurements& fixed) {
  return registers != nullptr ? registers->measurements() : fixed;
}

}  // namespace tdx::emulator
