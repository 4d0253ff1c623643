// The options of the FUSE-free models (the configfs TSM report core, the
// TDX guest driver and the host behind both) as the command line of
// tdx-emulated-td sets them.
#ifndef TDX_EVIDENCE_EMULATOR_MODEL_OPTIONS_H_
#define TDX_EVIDENCE_EMULATOR_MODEL_OPTIONS_H_

#include "emulator/emulator_options.h"
#include "kernel_model/measurement_registers.h"
#include "kernel_model/quote_host.h"
#include "kernel_model/tdx_guest_driver.h"
#include "kernel_model/tsm_report_core.h"

namespace tdx::emulator {

// Makes the signer of every quote, with a fresh attestation key, for the
// platform that `pki` certifies and `tcb` describes, and puts it in
// `options`, where the hosts of both routes take it from.
Status signQuotesWith(EmulatorOptions& options, const EmulatedPki& pki, const PlatformTcb& tcb);

TsmReportOptions tsmReportOptionsOf(const EmulatorOptions& options);
// The host and the guest driver read the measurements from `registers`,
// of which they keep a pointer.
SampleHostOptions hostOptionsOf(const EmulatorOptions& options, const MeasurementRegisters& registers);
TdxGuestOptions tdxGuestOptionsOf(const EmulatorOptions& options, const MeasurementRegisters& registers);

}  // namespace tdx::emulator

#endif  // TDX_EVIDENCE_EMULATOR_MODEL_OPTIONS_H_
