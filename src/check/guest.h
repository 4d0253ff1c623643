// `tdx-evidence-check guest`: why a trust domain gives no quote, or whether
// the quote it gives agrees with its event log.
#ifndef TDX_EVIDENCE_CHECK_GUEST_H_
#define TDX_EVIDENCE_CHECK_GUEST_H_

#include <chrono>
#include <string>

#include <tdx-evidence/error.h>
#include "check/deadline.h"
#include "check/findings.h"
#include "kernel_model/kernel_abi.h"
#include "tool_support/kernel.h"

namespace tdx::check {

inline constexpr const char* kCpuInfo = "/proc/cpuinfo";
inline constexpr const char* kOsRelease = "/proc/sys/kernel/osrelease";
inline constexpr const char* kMounts = "/proc/self/mounts";
// Its "Uid:" line tells whether the run is root's.
inline constexpr const char* kProcessStatus = "/proc/self/status";

struct GuestOptions {
  std::string ccelPath = kernel_abi::kCcelData;
  std::chrono::milliseconds timeout = std::chrono::seconds(60);
};

// Runs the checks in order: the CPU flag and kernel version, the TSM
// report root, the provider of a fresh entry, the TDX guest device's TD
// report (whose failure, with neither TDX interface, names a vTPM that
// stands in for them), a quote for a random nonce through the route attest
// takes (bounded by the timeout), its decoding and binding (and a warn
// where the TD's attributes have DEBUG set), the
// measurement registers read before and after it against the quote's
// (check/live_registers.h), the CCEL, and the replay of RTMR0 to RTMR2,
// and of RTMR3 where the CCEL has events for it.
// Without the CPU flag and without a quote, every later finding that is
// not ok has the CPU's failure for its cause (troubleshooting.h,
// followsFromCpu). Every report entry made is removed again.
// Fails only when a signal asked the run to stop ("interrupted by SIG"),
// after the entry's removal; the findings made until then stand.
Status checkGuest(Kernel& kernel, Deadline& deadline, const GuestOptions& options, Findings& findings);

}  // namespace tdx::check

#endif  // TDX_EVIDENCE_CHECK_GUEST_H_
