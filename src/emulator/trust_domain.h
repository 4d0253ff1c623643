// The file-system layout of an emulated trust domain, made in a private
// mount namespace so that the host sees none of it.
#ifndef TDX_EVIDENCE_EMULATOR_TRUST_DOMAIN_H_
#define TDX_EVIDENCE_EMULATOR_TRUST_DOMAIN_H_

#include <string_view>

#include <tdx-evidence/byte_reader.h>
#include <tdx-evidence/error.h>
#include "emulator/emulator_options.h"
#include "kernel_model/kernel_abi.h"

namespace tdx::emulator {

// The places of the kernel's interfaces (kernel_model/kernel_abi.h).
inline constexpr std::string_view kConfigfsRoot = kernel_abi::kConfigfsRoot;
inline constexpr std::string_view kReportRoot = kernel_abi::kTsmReportRoot;
inline constexpr std::string_view kGuestDevice = kernel_abi::kTdxGuestDevice;
inline constexpr std::string_view kAcpiTables = kernel_abi::kAcpiTables;
inline constexpr std::string_view kCcelTable = kernel_abi::kCcelTable;
inline constexpr std::string_view kCcelData = kernel_abi::kCcelData;
inline constexpr std::string_view kGuestDeviceDirectory = kernel_abi::kTdxGuestSysfsDirectory;
inline constexpr std::string_view kMeasurements = kernel_abi::kMeasurementsDirectory;
inline constexpr std::string_view kGuestDeviceClassLink = kernel_abi::kTdxGuestClassLink;

// Moves the process into a mount namespace of its own whose mounts, "/"
// included, propagate nowhere. As root that is all; otherwise the mount
// namespace belongs to a new user namespace in which the process is root,
// its user and group mapped to 0, so that the files of the user stay the
// user's. Fails with one line saying why neither can be done here.
Status enterPrivateNamespaces();

// Covers /sys/kernel with an empty tmpfs holding config/tsm and, at
// config/tsm/report, what `root` says: a directory to mount the emulated
// tree on, a regular file, or nothing; for kNoTsm only config, to mount
// the emulated configfs root on.
Status layOutSysKernel(RootKind root);

// Covers /dev with a tmpfs holding the host's null, zero, full, random,
// urandom and tty (those it has), the fd and std* links, /dev/fuse for the
// mounts still to make and, when `device` is set, an empty regular file at
// /dev/tdx_guest to mount the emulated device on.
Status layOutDev(bool device);

// Makes room for the firmware's event log where Linux shows it: empty
// files at /sys/firmware/acpi/tables/CCEL (the CCEL table) and
// /sys/firmware/acpi/tables/data/CCEL (its log area) to mount the emulated
// files on, on a read-only file system. The deepest of /sys/firmware, its
// acpi and tables folders that exists (/sys itself when none does) is
// covered with a tmpfs that shows what it held again, the host's tables
// included, bound from the host.
Status layOutFirmware();

// Makes the TDX guest driver's device directory in sysfs, with an empty
// measurements directory in it (to mount the emulated registers on) when
// `measurements` is set, and its link /sys/class/misc/tdx_guest ->
// ../../devices/virtual/misc/tdx_guest, on read-only file systems: the
// deepest of /sys/devices, its virtual and misc folders that exists, and of
// /sys/class and its misc folder, is covered with a tmpfs that shows what
// it held again (but a tdx_guest of the host's), as layOutFirmware does.
Status layOutMiscDevice(bool measurements);

// Shows `text` at /proc/cpuinfo, read-only.
Status showCpuinfo(std::string_view text);

// Takes /dev/fuse away again once the emulator's file systems are mounted.
Status dropFuseNode();

}  // namespace tdx::emulator

#endif  // TDX_EVIDENCE_EMULATOR_TRUST_DOMAIN_H_
