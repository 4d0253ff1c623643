// The parser of TCG crypto-agile event logs.
#ifndef TDX_EVIDENCE_MEASUREMENT_LOG_MEASUREMENT_LOG_H_
#define TDX_EVIDENCE_MEASUREMENT_LOG_MEASUREMENT_LOG_H_

namespace tdx::measurement_log {}  // namespace tdx::measurement_log

#endif  // TDX_EVIDENCE_MEASUREMENT_LOG_MEASUREMENT_LOG_H_
