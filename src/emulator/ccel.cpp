/*
 * Produces the firmware evidence the emulator shows a guest: the event log padded to whole blocks,
 * the CCEL table that points at a log area, the RTMR values replayed from the log, and a cpuinfo
 * text carrying the TDX guest flag. The functions share no state; each works from its arguments
 * alone.
 */
#include "emulator/ccel.h"

#include <algorithm>
#include <numeric>

#include <tdx-evidence/measurement_log.h>
#include <tdx-evidence/text.h>
#include "tool_support/byte_writer.h"
#include "tool_support/tool_text.h"

namespace tdx::emulator {

std::vector<std::uint8_t> logArea(Bytes log, CcelFill fill) {
  // Rounds up and keeps at least one block. An empty log gives 0x10000 bytes of fill, and a
  // 0x10001-byte log gives 0x20000.
  const std::size_t blocks = std::max<std::size_t>(1, (log.size() + kLogAreaBlock - 1) / kLogAreaBlock);
  std::vector<std::uint8_t> area(blocks * kLogAreaBlock, fill == CcelFill::kOnes ? 0xff : 0x00);
  std::copy(log.begin(), log.end(), area.begin());
  return area;
}

std::array<std::uint8_t, kCcelTableSize> ccelTable(std::uint64_t length, std::uint64_t start) {
  constexpr std::string_view kSignature = "CCEL";
  constexpr std::string_view kOemId = "TDXEMU";         // 6 bytes
  constexpr std::string_view kOemTableId = "EMULATED";  // 8 bytes
  constexpr std::string_view kCreatorId = "TDXE";       // 4 bytes
  // The fields written make up the 36-byte ACPI header plus 20 bytes, exactly the 56 bytes of the
  // array they are copied into.
  std::vector<std::uint8_t> bytes;
  ByteWriter w(bytes);
  w.bytes(asBytes(kSignature));
  w.u32(kCcelTableSize);
  w.u8(1);  // revision
  w.u8(0);  // checksum, set below
  w.bytes(asBytes(kOemId));
  w.bytes(asBytes(kOemTableId));
  w.u32(1);  // OEM revision
  w.bytes(asBytes(kCreatorId));
  w.u32(1);  // creator revision
  w.u8(kCcTypeTdx);
  w.u8(0);  // CC subtype
  w.zeros(2);
  w.u64(length);
  w.u64(start);
  std::array<std::uint8_t, kCcelTableSize> table{};
  std::copy(bytes.begin(), bytes.end(), table.begin());
  // The sum is taken while the checksum byte is still zero. 0x100 minus its remainder, cast to a
  // byte, makes the total a multiple of 256, and a remainder of 0 gives a checksum of 0.
  const unsigned sum = std::accumulate(table.begin(), table.end(), 0U);
  table[kAcpiChecksumOffset] = static_cast<std::uint8_t>(0x100 - sum % 0x100);
  return table;
}

Result<std::array<std::optional<replay::RegisterValue>, 4>> replayBootRegisters(Bytes log, bool withRtmr3) {
  Result<measurement_log::MeasurementLog> parsed = measurement_log::parseMeasurementLog(log);
  if (!parsed.ok()) return parsed.error();
  std::array<std::optional<replay::RegisterValue>, 4> values{};
  constexpr unsigned kRtmr3 = 3;
  const auto logged = [&](std::uint32_t index) {
    return std::any_of(parsed->Events.begin(), parsed->Events.end(),
                       [index](const measurement_log::LogEvent& e) { return e.Index == index; });
  };
  for (unsigned rtmr = 0; rtmr < values.size(); ++rtmr) {
    // RTMR0 to RTMR2 are always replayed, even when they have no events; only RTMR3 can be left
    // empty.
    if (rtmr == kRtmr3 && (!withRtmr3 || !logged(replay::ccelIndexOfRtmr(rtmr)))) continue;
    Result<replay::RegisterValue> value = replay::replayLogRegister(*parsed, replay::ccelIndexOfRtmr(rtmr));
    // Prefixes the register, as in "RTMR1: " before the replay's message.
    if (!value.ok()) return Error::wrap("RTMR" + std::to_string(rtmr), value.error());
    values[rtmr] = *value;
  }
  return values;
}

std::string withTdxGuestFlag(std::string_view cpuinfo) {
  constexpr std::string_view kFlag = "tdx_guest";
  std::string out;
  while (!cpuinfo.empty()) {
    const std::size_t end = cpuinfo.find('\n');
    const std::string_view line = cpuinfo.substr(0, end);
    out += line;
    const std::size_t colon = line.find(':');
    const bool flags = line.starts_with("flags") && colon != std::string_view::npos &&
                       line.substr(0, colon).find_first_not_of("flags \t") == std::string_view::npos;
    // Padding the value with spaces finds tdx_guest as a whole space-separated word, even as the
    // first or last flag, and never inside a longer flag.
    if (flags && (" " + std::string(line.substr(colon + 1)) + " ").find(" tdx_guest ") == std::string::npos) {
      out += " ";
      out += kFlag;
    }
    // A last line without a newline ends the loop without gaining one. A trailing newline leaves
    // an empty rest, which ends the loop too.
    if (end == std::string_view::npos) break;
    out += '\n';
    cpuinfo.remove_prefix(end + 1);
  }
  return out;
}

}  // namespace tdx::emulator
