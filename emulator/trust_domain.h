// The file-system layout of an emulated trust domain, made in a private
// mount namespace so that the host sees none of it.
#ifndef TDX_EVIDENCE_EMULATOR_TRUST_DOMAIN_H_
#define TDX_EVIDENCE_EMULATOR_TRUST_DOMAIN_H_

#include <string_view>

#include <tdx-evidence/error.h>
#include "emulator/emulator_options.h"

namespace tdx::emulator {

inline constexpr std::string_view kReportRoot = "/sys/kernel/config/tsm/report";
inline constexpr std::string_view kGuestDevice = "/dev/tdx_guest";

// Moves the process into a mount namespace of its own whose mounts, "/"
// included, propagate nowhere.
Status enterPrivateMountNamespace();

// Covers /sys/kernel with an empty tmpfs holding config/tsm and, at
// config/tsm/report, what `root` says: a directory to mount the emulated
// tree on, a regular file, or nothing.
Status layOutSysKernel(RootKind root);

// Covers /dev with a tmpfs holding the host's null, zero, full, random,
// urandom and tty (those it has), the fd and std* links, /dev/fuse for the
// mounts still to make and, when `device` is set, an empty regular file at
// /dev/tdx_guest to mount the emulated device on.
Status layOutDev(bool device);

// Takes /dev/fuse away again once the emulator's file systems are mounted.
Status dropFuseNode();

}  // namespace tdx::emulator

#endif  // TDX_EVIDENCE_EMULATOR_TRUST_DOMAIN_H_
