// The measurement registers that the TDX guest driver shows under sysfs
// (Linux 6.16 and later), read around a quote and held against it: the
// one place where a run-time extension of RTMR3 can be checked without a
// log.
#ifndef TDX_EVIDENCE_CHECK_LIVE_REGISTERS_H_
#define TDX_EVIDENCE_CHECK_LIVE_REGISTERS_H_

#include <array>
#include <cstddef>
#include <optional>
#include <string>

#include <tdx-evidence/quote_decoder.h>
#include <tdx-evidence/replay.h>
#include "check/findings.h"
#include "kernel_model/kernel_abi.h"
#include "tool_support/kernel.h"

namespace tdx::check {

// The driver's directory of registers: a file of the register's raw bytes
// for each, named NAME:sha384 for the hashed ones.
inline constexpr const char* kMeasurementsDirectory = kernel_abi::kMeasurementsDirectory;

// MRTD, then RTMR0 to RTMR3.
inline constexpr std::size_t kLiveRegisterCount = 5;

// One read of the register files: each register's value, or why it has
// none.
struct registerReading {
  std::array<std::optional<replay::RegisterValue>, kLiveRegisterCount> Values{};
  std::array<std::string, kLiveRegisterCount> Problems{};
};

// The reads just before a quote is asked for and just after it came (or
// failed).
struct registerReadings {
  bool Present = false;  // whether the directory is there
  registerReading Before;
  registerReading After;
};

// False only where the directory (or one above it) is missing or no
// directory; one whose status cannot be had counts as there, so that the
// reads of its files tell why.
bool registersPresent(Kernel& kernel);

// Reads each register file, at most 4 KiB of it. A file that cannot be
// read, or that holds other than 48 bytes, leaves its register without a
// value and with the reason: the read's error, or "read PATH: N bytes, not
// the 48 of a SHA-384 register".
registerReading readRegisters(Kernel& kernel);

// The findings of check "registers". Without the directory, a warn that
// names the kernel version that brings it. Otherwise, for the registers
// read both times: with `quoted` (the body of a quote that binds the
// check's nonce), an ok naming those that equal the quote's, a FAIL naming
// each that differs with both values, a warn naming each that changed
// between the reads (it was extended meanwhile, so it is not judged);
// without, an ok with the values read and the words that nothing was
// compared. A warn names each register that could not be read.
void checkRegisters(const registerReadings& readings, const quote_decoder::tdQuoteBody* quoted, Findings& findings);

}  // namespace tdx::check

#endif  // TDX_EVIDENCE_CHECK_LIVE_REGISTERS_H_
