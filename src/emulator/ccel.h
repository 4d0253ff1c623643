// The firmware's event log as the kernel of a TDX guest finds it: the ACPI
// CCEL table, the log area it points to, and the values that the log's
// events give the run-time measurement registers.
#ifndef TDX_EVIDENCE_EMULATOR_CCEL_H_
#define TDX_EVIDENCE_EMULATOR_CCEL_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tdx-evidence/byte_reader.h>
#include <tdx-evidence/error.h>
#include <tdx-evidence/replay.h>

namespace tdx::emulator {

// What the firmware leaves in the log area behind the last event: 0xFF
// bytes (OVMF) or zero bytes (td-shim).
enum class CcelFill { kOnes, kZeros };

// The log area is a whole number of 64 KiB blocks, OVMF's default size of
// it, at a guest-physical address below 4 GiB in memory that the firmware
// reserved.
inline constexpr std::size_t kLogAreaBlock = 0x10000;
inline constexpr std::uint64_t kLogAreaStart = 0x7fbf0000;

// The CCEL table (ACPI 6.5, section 5.2.34): the 36-byte ACPI table
// header, then the CC type, the CC subtype, two reserved bytes, the log
// area's minimum length and its start address.
inline constexpr std::size_t kCcelTableSize = 56;
inline constexpr std::size_t kAcpiChecksumOffset = 9;
inline constexpr std::size_t kCcTypeOffset = 36;
inline constexpr std::size_t kCcSubtypeOffset = 37;
inline constexpr std::size_t kLogAreaLengthOffset = 40;
inline constexpr std::size_t kLogAreaStartOffset = 48;
inline constexpr std::uint8_t kCcTypeTdx = 2;

// `log` followed by `fill` bytes up to the next multiple of kLogAreaBlock
// (at least one block), as the firmware leaves its log area.
std::vector<std::uint8_t> logArea(Bytes log, CcelFill fill);

// The CCEL table of a TDX guest whose log area is `length` bytes long and
// starts at guest-physical address `start`; its checksum makes its bytes
// add up to 0 modulo 256.
std::array<std::uint8_t, kCcelTableSize> ccelTable(std::uint64_t length, std::uint64_t start);

// RTMR0 to RTMR3 as the events of `log` with measurement-register index 1
// to 4 extend them; RTMR3, which the firmware leaves alone, only when
// `withRtmr3` and the log has events of index 4 (as a boot loader's or an
// agent's), else nothing. Fails with the parser's message, or with "RTMRn: "
// and the replay's message when an event of a register replayed carries no
// SHA-384 digest of 48 bytes.
Result<std::array<std::optional<replay::RegisterValue>, 4>> replayBootRegisters(Bytes log, bool withRtmr3 = true);

// The project's sample log (samples/ccel.bin), built into the emulator.
const std::vector<std::uint8_t>& builtInCcel();

// `cpuinfo` (the text of /proc/cpuinfo) with the flag "tdx_guest" added at
// the end of every "flags" line that does not have it.
std::string withTdxGuestFlag(std::string_view cpuinfo);

}  // namespace tdx::emulator

#endif  // TDX_EVIDENCE_EMULATOR_CCEL_H_
