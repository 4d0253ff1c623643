// The Linux kernel's attestation interfaces of a TDX guest as a program
// sees them, stated once: their paths, the TDX guest driver's request
// numbers and the records they carry. The tool reads the kernel by these
// facts (src/quote_retrieval/) and the kernel model serves them (this
// folder). Constants only, so that a program includes it without linking
// the model: tdx-evidence stays static with the C library alone.
#ifndef TDX_EVIDENCE_KERNEL_MODEL_KERNEL_ABI_H_
#define TDX_EVIDENCE_KERNEL_MODEL_KERNEL_ABI_H_

#include <cstddef>
#include <cstdint>

namespace tdx::kernel_abi {

// --- paths ---

// configfs, and its TSM report interface (Documentation/ABI/testing/configfs-tsm).
inline constexpr const char* kConfigfsRoot = "/sys/kernel/config";
inline constexpr const char* kTsmReportRoot = "/sys/kernel/config/tsm/report";

// The TDX guest driver's device; its directory in sysfs, with the
// measurement registers of Linux 6.16 and later; its link in the misc class.
inline constexpr const char* kTdxGuestDevice = "/dev/tdx_guest";
inline constexpr const char* kTdxGuestSysfsDirectory = "/sys/devices/virtual/misc/tdx_guest";
inline constexpr const char* kMeasurementsDirectory = "/sys/devices/virtual/misc/tdx_guest/measurements";
inline constexpr const char* kTdxGuestClassLink = "/sys/class/misc/tdx_guest";
inline constexpr const char* kClassMeasurementsDirectory = "/sys/class/misc/tdx_guest/measurements";

// The ACPI tables in sysfs: the CCEL table, and the CC event log it points
// at.
inline constexpr const char* kAcpiTables = "/sys/firmware/acpi/tables";
inline constexpr const char* kCcelTable = "/sys/firmware/acpi/tables/CCEL";
inline constexpr const char* kCcelData = "/sys/firmware/acpi/tables/data/CCEL";

// --- the TDX guest driver's requests (include/uapi/linux/tdx-guest.h) ---

// TDX_CMD_GET_REPORT0, _IOWR('T', 1, struct tdx_report_req): 64 bytes of
// report data in, the TD report (TDREPORT_STRUCT) behind them out.
inline constexpr unsigned long kGetReportRequest = 0xC4405401;
inline constexpr std::size_t kReportDataSize = 64;
inline constexpr std::size_t kTdReportSize = 1024;
inline constexpr std::size_t kTdReportOffset = kReportDataSize;
inline constexpr std::size_t kReportRequestSize = kReportDataSize + kTdReportSize;

// TDX_CMD_GET_QUOTE, _IOWR('T', 2, struct tdx_quote_req) of the
// out-of-tree GetQuote patches: the quote buffer's address and its length,
// eight bytes each.
inline constexpr unsigned long kGetQuoteRequest = 0xC0105402;
inline constexpr std::size_t kQuoteRequestSize = 16;

// A request number's size field (_IOC_SIZE) is its record's size.
constexpr std::size_t ioctlArgumentSize(unsigned long request) { return (request >> 16) & 0x3FFF; }
static_assert(ioctlArgumentSize(kGetReportRequest) == kReportRequestSize);
static_assert(ioctlArgumentSize(kGetQuoteRequest) == kQuoteRequestSize);

// The quote buffer (struct tdx_quote_buf, the GHCI GetQuote shared
// buffer): version (8 bytes), status (8), in length (4), out length (4),
// then the data: the TD report in, the quote out.
inline constexpr std::size_t kQuoteBufferHeaderSize = 24;
inline constexpr std::size_t kQuoteStatusOffset = 8;
inline constexpr std::size_t kQuoteInLengthOffset = 16;
inline constexpr std::size_t kQuoteOutLengthOffset = 20;
static_assert(kQuoteBufferHeaderSize == 8 + 8 + 4 + 4);
inline constexpr std::uint64_t kQuoteBufferVersion = 1;
// The buffer that the drivers share with the host, header included: the
// largest request length they take (EINVAL above it, and for 0), and the
// number of bytes they copy in and back out.
inline constexpr std::size_t kQuoteSharedBufferSize = 16384;

// The statuses the host sets (GHCI GetQuote).
inline constexpr std::uint64_t kQuoteStatusSuccess = 0;
inline constexpr std::uint64_t kQuoteStatusError = 0x8000000000000000;  // GET_QUOTE_ERROR
inline constexpr std::uint64_t kQuoteStatusNotSupported = 0x8000000000000001;
inline constexpr std::uint64_t kQuoteStatusBusy = 0xFFFFFFFFFFFFFFFF;

}  // namespace tdx::kernel_abi

#endif  // TDX_EVIDENCE_KERNEL_MODEL_KERNEL_ABI_H_
