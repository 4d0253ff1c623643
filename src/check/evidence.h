// `tdx-evidence-check evidence`: whether an attest document holds together,
// on the verifier's side, without a kernel.
#ifndef TDX_EVIDENCE_CHECK_EVIDENCE_H_
#define TDX_EVIDENCE_CHECK_EVIDENCE_H_

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <tdx-evidence/measurement_log.h>

#include <tdx-evidence/byte_reader.h>
#include <tdx-evidence/error.h>
#include <tdx-evidence/verify.h>
#include "check/findings.h"
#include "tool_support/evidence_types.h"

namespace tdx::check {

// The option texts of the subcommand; an empty text is an absent option.
struct EvidenceOptions {
  std::string file;
  std::string reportData;
  std::string mrtd;
  std::string tdAttributes;
  std::array<std::string, 4> rtmrs;  // RTMR0 first
  std::string json;
};

// The values the quote is compared with, each when given.
struct EvidenceReferences {
  std::optional<reportData> ReportData;
  std::optional<std::vector<std::uint8_t>> MRTD;
  std::optional<std::vector<std::uint8_t>> TDAttributes;
  std::array<std::optional<std::vector<std::uint8_t>>, 4> RTMRs;
};

// Reads the option texts: the report data as attest reads and pads it, the
// others as lowercase or uppercase hex of exactly the field's size. Fails
// with "--OPTION: CAUSE" for the first that is not.
Result<EvidenceReferences> readReferences(const EvidenceOptions& options);

// Checks the attest document `document` (the file's bytes): that it has
// the attest document's form, that its quote decodes and binds the given
// report data, that its event log replays to the quote's RTMR0 and that
// the given reference values are the quote's. Ends with the verification
// of the quote under `verification` (checkVerification) once the quote is
// had from the document, with `collateralFault` as checkVerification has
// it. Returns the --json document's members beyond the findings: the
// quote's fields when it decodes, and "pck". `stop` is asked while the
// document is parsed, while its records are replayed and after each step;
// once it fails, checkEvidence fails with its error and makes no more
// findings.
Result<nlohmann::ordered_json> checkEvidence(Bytes document, const EvidenceReferences& references,
                                             const verify::verifyOptions& verification, Findings& findings,
                                             const measurement_log::StopCheck& stop,
                                             std::string_view collateralFault = {});

}  // namespace tdx::check

#endif  // TDX_EVIDENCE_CHECK_EVIDENCE_H_
