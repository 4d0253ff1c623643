// The collateral writer of an emulator built without the verification
// library, whose document helpers the writer stands on: --collateral-out
// fails at start, saying what the build lacks.
#include "emulated_platform/collateral_writer.h"

namespace tdx::emulator {
namespace {

Error unavailable() {
  return Error(
      "this tdx-emulated-td was built without the quote verification library (TDX_EVIDENCE_VERIFY off), which "
      "writing collateral needs");
}

}  // namespace

Result<std::string> collateralFor(const EmulatedPki& /*pki*/, const PlatformTcb& /*platform*/, const TdIdentity& /*td*/,
                                  const CollateralChoices& /*choices*/, std::int64_t /*now*/) {
  return unavailable();
}

Status writeCollateral(Kernel& /*kernel*/, const std::string& /*path*/, const EmulatedPki& /*pki*/,
                       const PlatformTcb& /*platform*/, const TdIdentity& /*td*/, const CollateralChoices& /*choices*/,
                       std::int64_t /*now*/) {
  return unavailable();
}

}  // namespace tdx::emulator
