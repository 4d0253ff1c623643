#include "check/verification.h"

#include <array>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include <tdx-evidence/text.h>
#include "tool_support/input_limits.h"
#include "tool_support/tool_text.h"
#include "verify/tcb_levels.h"

namespace tdx::check {
namespace {

Verdict verdictOf(verify::Verdict outcome) {
  switch (outcome) {
    case verify::Verdict::Ok: return Verdict::kOk;
    case verify::Verdict::Warn: return Verdict::kWarn;
    case verify::Verdict::Fail: break;
  }
  return Verdict::kFail;
}

// The digits of text[at, at + count) as a number, or -1.
int digits(std::string_view text, std::size_t at, std::size_t count) {
  if (at > text.size() || count > text.size() - at) return -1;
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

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

Result<std::int64_t> parseRFC3339(std::string_view text) {
  const Error bad("not an RFC 3339 time such as 2026-01-31T12:00:00Z: " + quote(text));
  // YYYY-MM-DDTHH:MM:SS, then fractions, then Z or +HH:MM / -HH:MM.
  constexpr std::size_t kSecondsEnd = 19;
  if (text.size() < kSecondsEnd + 1 || text[4] != '-' || text[7] != '-' || (text[10] != 'T' && text[10] != 't') ||
      text[13] != ':' || text[16] != ':') {
    return bad;
  }
  std::tm tm{};
  const int year = digits(text, 0, 4);
  const int month = digits(text, 5, 2);
  const int day = digits(text, 8, 2);
  const int hour = digits(text, 11, 2);
  const int minute = digits(text, 14, 2);
  const int second = digits(text, 17, 2);
  if (year < 0 || month < 1 || month > 12 || day < 1 || day > 31 || hour < 0 || hour > 23 || minute < 0 ||
      minute > 59 || second < 0 || second > 60) {
    return bad;
  }
  std::size_t at = kSecondsEnd;
  if (text[at] == '.') {
    ++at;
    const std::size_t start = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
    if (at == start) return bad;
  }
  std::int64_t offset = 0;
  const std::string_view zone = text.substr(at);
  if (zone == "Z" || zone == "z") {
    offset = 0;
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
    const int hours = digits(zone, 1, 2);
    const int minutes = digits(zone, 4, 2);
    if (hours < 0 || hours > 23 || minutes < 0 || minutes > 59) return bad;
    offset = (zone[0] == '+' ? 1 : -1) * (std::int64_t{hours} * 3600 + std::int64_t{minutes} * 60);
  } else {
    return bad;
  }
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second == 60 ? 59 : second;  // a leap second counts as the second before it
  const std::time_t t = timegm(&tm);
  // timegm normalises 31 April to 1 May: the day must survive the round trip.
  std::tm back{};
  if (gmtime_r(&t, &back) == nullptr || back.tm_mday != day || back.tm_mon != month - 1) return bad;
  return static_cast<std::int64_t>(t) - offset;
}

Result<verify::verifyOptions> parseVerificationFlags(const VerificationFlags& flags, std::int64_t now) {
  verify::verifyOptions options;
  options.At = now;
  if (!flags.at.empty()) {
    Result<std::int64_t> at = parseRFC3339(flags.at);
    if (!at.ok()) return Error::wrap("--at", std::move(at).error());
    options.At = *at;
  }
  std::string_view statuses = flags.acceptTcb;
  while (!flags.acceptTcb.empty()) {
    const std::size_t comma = statuses.find(',');
    const std::string_view status = statuses.substr(0, comma);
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

Status readVerificationFiles(Kernel& kernel, const VerificationFlags& flags, verify::verifyOptions& options) {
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
    if (!collateral.ok()) return Error::wrap("collateral file " + quote(flags.collateral), collateral.error());
    options.Collateral = std::move(collateral).value();
  }
  return okStatus();
}

nlohmann::ordered_json checkVerification(Bytes quote, const verify::verifyOptions& options, Findings& findings) {
  const verify::verification result = verify::verifyQuote(quote, options);
  for (const verify::stepResult& step : result.Steps) findings.add(verdictOf(step.Outcome), step.Check, step.Saw);
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  std::string forPlatform;
  if (result.PCK) {
    const verify::pckFields& pck = *result.PCK;
    findings.ok("pck", "FMSPC " + toLowerHex(pck.FMSPC) + ", PCE-ID " + toLowerHex(pck.PCEID) + ", TCB: PCESVN " +
                           std::to_string(pck.PCESVN) + ", CPUSVN " + toLowerHex(pck.CPUSVN) + ", components " +
                           componentsText(pck.Components));
    forPlatform = " for FMSPC " + toLowerHex(pck.FMSPC);
    nlohmann::ordered_json json;
    json["fmspc"] = toLowerHex(pck.FMSPC);
    json["pceId"] = toLowerHex(pck.PCEID);
    json["cpusvn"] = toLowerHex(pck.CPUSVN);
    json["pcesvn"] = pck.PCESVN;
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
  if (result.Genuine && !options.Collateral) {
    findings.warn("tcb", "the TCB status and revocation are not checked: they need Intel's collateral" + forPlatform +
                             ", from Intel's PCS or a PCCS");
  }
  return out;
}

}  // namespace tdx::check
