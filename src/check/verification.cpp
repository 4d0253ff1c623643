/*
 * Bridges the command line to the verify library and turns its outcome into findings.
 * addVerificationFlags binds four string flags into a VerificationFlags, and
 * parseVerificationFlags builds verifyOptions from its time and accepted statuses.
 * readVerificationFiles then reads the root CA and the collateral into those options through the
 * Kernel. A collateral file that reads but does not parse is kept as a fault string, not an error.
 * checkVerification runs verifyQuote with those options, adds findings for its steps, and returns
 * the PCK and TCB fields as JSON.
 */
#include "check/verification.h"

#include <array>
#include <string>
#include <utility>
#include <vector>

#include <tdx-evidence/text.h>
#include "tool_support/input_limits.h"
#include "tool_support/tool_text.h"
#include "verify/tcb_levels.h"

namespace tdx::check {
namespace {

// Fail, and any value outside the three cases, falls out of the switch to kFail.
Verdict verdictOf(verify::Verdict outcome) {
  switch (outcome) {
    case verify::Verdict::Ok: return Verdict::kOk;
    case verify::Verdict::Warn: return Verdict::kWarn;
    case verify::Verdict::Fail: break;
  }
  return Verdict::kFail;
}

// Every one of the 16 SVNs is printed in decimal, zeros included, one space apart: {3, 0, 1, 0,
// ...} gives "3 0 1 0 ...".
std::string componentsText(const verify::ByteArray<16>& components) {
  std::string out;
  for (const std::uint8_t svn : components) {
    if (!out.empty()) out += ' ';
    out += std::to_string(svn);
  }
  return out;
}

}  // namespace

void addVerificationFlags(frontend::FlagSet& flags, VerificationFlags& out) {
  flags.addString("root-ca", "", "PEM root CA to trust in place of the pinned Intel SGX Root CA", &out.rootCA);
  flags.addString("at", "", "verification time, RFC 3339 (default: now)", &out.at);
  flags.addString("collateral", "", "JSON file of the quote's collateral from Intel's PCS or a PCCS", &out.collateral);
  flags.addString("accept-tcb", "", "TCB statuses to accept beyond the default, comma-separated", &out.acceptTcb);
}

Result<verify::verifyOptions> parseVerificationFlags(const VerificationFlags& flags, std::int64_t now) {
  verify::verifyOptions options;
  // `now` applies unless --at is given; a bad --at fails with its parse error under the flag's
  // name.
  options.At = now;
  if (!flags.at.empty()) {
    Result<std::int64_t> at = parseRFC3339(flags.at);
    if (!at.ok()) return Error::wrap("--at", std::move(at).error());
    options.At = *at;
  }
  std::string_view statuses = flags.acceptTcb;
  // The loop tests the whole flag, not the remaining view, so it ends only through the break when
  // no comma is left. "OutOfDate,SWHardeningNeeded" yields "OutOfDate" and then
  // "SWHardeningNeeded"; an empty flag adds nothing.
  while (!flags.acceptTcb.empty()) {
    const std::size_t comma = statuses.find(',');
    const std::string_view status = statuses.substr(0, comma);
    // Revoked is tested before knownTcbStatus so it gets its own refusal, not the list of
    // statuses.
    if (status == verify::kRevoked) return Error("--accept-tcb: Revoked is never accepted");
    if (!verify::knownTcbStatus(status)) {
      return Error("--accept-tcb: " + quote(status) +
                   " is not a TCB status (UpToDate, SWHardeningNeeded, ConfigurationNeeded, "
                   "ConfigurationAndSWHardeningNeeded, OutOfDate, OutOfDateConfigurationNeeded)");
    }
    options.AcceptedTcbStatuses.emplace_back(status);
    if (comma == std::string_view::npos) break;
    statuses.remove_prefix(comma + 1);
  }
  return options;
}

Status readVerificationFiles(Kernel& kernel, const VerificationFlags& flags, verify::verifyOptions& options,
                             std::string& collateralFault) {
  // Both files are read with a size limit. A failed read returns an error naming the flag's path,
  // and no further file is read.
  if (!flags.rootCA.empty()) {
    Result<std::vector<std::uint8_t>> pem = kernel.readFile(flags.rootCA, kCertificateLimit);
    if (!pem.ok()) return Error::wrap("read root CA file " + quote(flags.rootCA), pem.error());
    options.RootCAPem = std::string(pem->begin(), pem->end());
  }
  if (!flags.collateral.empty()) {
    Result<std::vector<std::uint8_t>> json = kernel.readFile(flags.collateral, kCollateralLimit);
    if (!json.ok()) return Error::wrap("read collateral file " + quote(flags.collateral), json.error());
    Result<verify::collateral> collateral =
        verify::parseCollateral(*json, [&kernel] { return kernel.checkInterrupted(); });
    if (Status s = kernel.checkInterrupted(); !s.ok()) return s;
    if (collateral.ok()) {
      options.Collateral = std::move(collateral).value();
    } else {
      // A collateral that does not parse leaves options.Collateral unset and still returns ok;
      // checkVerification reports the fault as a failed finding.
      collateralFault = Error::wrap("collateral file " + quote(flags.collateral), collateral.error()).message();
    }
  }
  return okStatus();
}

nlohmann::ordered_json checkVerification(Bytes quote, const verify::verifyOptions& options, Findings& findings,
                                         std::string_view collateralFault) {
  const verify::verification result = verify::verifyQuote(quote, options);
  // Every step of the verification becomes one finding, in the order verifyQuote gives them.
  for (const verify::stepResult& step : result.Steps) findings.add(verdictOf(step.Outcome), step.Check, step.Saw);
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  std::string forPlatform;
  if (result.PCK) {
    const verify::pckFields& pck = *result.PCK;
    findings.ok("pck", "FMSPC " + toLowerHex(pck.FMSPC) + ", PCE-ID " + toLowerHex(pck.PCEID) + ", TCB: PCESVN " +
                           std::to_string(pck.PCESVN) + ", CPUSVN " + toLowerHex(pck.CPUSVN) + ", components " +
                           componentsText(pck.Components));
    // Names the platform in the TCB warning below; it stays empty when the quote yields no PCK.
    forPlatform = " for FMSPC " + toLowerHex(pck.FMSPC);
    nlohmann::ordered_json json;
    json["fmspc"] = toLowerHex(pck.FMSPC);
    json["pceId"] = toLowerHex(pck.PCEID);
    json["cpusvn"] = toLowerHex(pck.CPUSVN);
    json["pcesvn"] = pck.PCESVN;
    // The 16 SVNs go out as a JSON array of numbers.
    json["components"] = std::vector<int>(pck.Components.begin(), pck.Components.end());
    out["pck"] = std::move(json);
  }
  if (result.TCB) {
    nlohmann::ordered_json json;
    json["status"] = result.TCB->Status;
    json["advisoryIds"] = result.TCB->AdvisoryIDs;
    json["tcbDate"] = result.TCB->TcbDate;
    out["tcb"] = std::move(json);
  }
  // Only a genuine quote gets either finding. A collateral fault is a failure; otherwise missing
  // collateral is a warning, since status and revocation went unchecked.
  if (result.Genuine && !collateralFault.empty()) {
    findings.fail("collateral", std::string(collateralFault));
  } else if (result.Genuine && !options.Collateral) {
    findings.warn("tcb", "the TCB status and revocation are not checked: they need Intel's collateral" + forPlatform +
                             ", from Intel's PCS or a PCCS");
  }
  return out;
}

}  // namespace tdx::check
