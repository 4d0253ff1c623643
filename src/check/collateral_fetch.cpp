/*
 * Turns the collateral-fetch command-line flags into server options, then fetches the collateral
 * for one quote through an on-disk cache and reports where each document came from. Flags
 * registered into a FetchFlags are checked once by parseFetchFlags, which yields serverOptions
 * only when a PCCS URL or the PCS was named. fetchQuoteCollateral takes those options, adds the CA
 * PEM, an interrupt check and the cache settings, and gathers the documents matching the quote's
 * PCK leaf. It then records one finding per document origin and returns the collateral. The Kernel
 * supplies the file reads, directory creation and interrupt checks along the way.
 */
#include "check/collateral_fetch.h"

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <utility>
#include <vector>

#include <tdx-evidence/text.h>
#include "collateral_fetch/collateral_cache.h"
#include "tool_support/input_limits.h"
#include "tool_support/tool_text.h"
#include "verify/collateral.h"
#include "verify/x509.h"

namespace tdx::check {
namespace {

namespace cf = collateral_fetch;

// The longest --timeout: a day.
constexpr std::uint64_t kMaxFetchSeconds = 86400;

// A NextUpdate of 0 means none is known, and the ", next update" part is then left out; a cached
// document also names the cache directory.
std::string originText(const cf::documentOrigin& o, const std::string& cacheDir) {
  const std::string when = formatRFC3339(o.FetchedAt);
  const std::string next = o.NextUpdate != 0 ? ", next update " + formatRFC3339(o.NextUpdate) : "";
  if (!o.FromCache) return "fetched from " + quote(o.URL) + " at " + when + next;
  return "from the cache " + quote(cacheDir) + ", fetched from " + quote(o.URL) + " at " + when + next;
}

}  // namespace

// --timeout and --tcb-evaluation-data-number are taken as strings, so an empty value means the
// flag was not given and parseFetchFlags gives its own message for a bad number.
void addFetchFlags(frontend::FlagSet& flags, FetchFlags& out) {
  flags.addString("pccs-url", "", "base URL of a PCCS to fetch the collateral from", &out.pccsURL);
  flags.addBool("pcs", "fetch the collateral from Intel's PCS", &out.pcs);
  flags.addString("update", "", "TCB info and QE identity of the early or standard update", &out.update);
  flags.addString("tcb-evaluation-data-number", "", "TCB info and QE identity of this evaluation number",
                  &out.tcbEvaluationDataNumber);
  flags.addString("cache-dir", "", "cache of fetched documents (default ~/.cache/tdx-evidence)", &out.cacheDir);
  flags.addBool("refresh", "fetch even the documents that the cache holds current", &out.refresh);
  flags.addString("ca-file", "", "PEM CAs to trust for TLS in place of the system's", &out.caFile);
  flags.addString("timeout", "", "seconds the whole fetch may take (default 30)", &out.timeout);
}

// Only a server choice asks for a fetch; the other fetch flags alone do not, and parseFetchFlags
// refuses them.
bool fetchAsked(const FetchFlags& flags) { return flags.pcs || !flags.pccsURL.empty(); }

Result<cf::serverOptions> parseFetchFlags(const FetchFlags& flags) {
  cf::serverOptions server;
  if (flags.pcs && !flags.pccsURL.empty()) return Error("--pcs and --pccs-url exclude each other");
  if (flags.pcs) {
    server.BaseURL = std::string(cf::kIntelPCSURL);
    server.IntelPCS = true;
  } else if (!flags.pccsURL.empty()) {
    if (!flags.pccsURL.starts_with("https://") && !flags.pccsURL.starts_with("http://")) {
      return Error("--pccs-url: " + quote(flags.pccsURL) + " is not an http:// or https:// URL");
    }
    server.BaseURL = flags.pccsURL;
  } else {
    // With no server named, the first other fetch flag given, in this order, is named in the
    // error, so --cache-dir alone gives "--cache-dir needs --pccs-url URL or --pcs"; with none
    // given, the general message follows.
    for (const auto& [given, name] :
         {std::pair(!flags.update.empty(), "--update"),
          std::pair(!flags.tcbEvaluationDataNumber.empty(), "--tcb-evaluation-data-number"),
          std::pair(!flags.cacheDir.empty(), "--cache-dir"), std::pair(flags.refresh, "--refresh"),
          std::pair(!flags.caFile.empty(), "--ca-file"), std::pair(!flags.timeout.empty(), "--timeout")}) {
      if (given) return Error(std::string(name) + " needs --pccs-url URL or --pcs");
    }
    return Error("the fetch needs --pccs-url URL or --pcs");
  }
  if (!flags.update.empty() && !flags.tcbEvaluationDataNumber.empty()) {
    return Error("--update and --tcb-evaluation-data-number exclude each other");
  }
  // "standard" and an empty value leave Update at its default; any other word than "early" is
  // refused.
  if (flags.update == "early") {
    server.Update = cf::updateType::Early;
  } else if (!flags.update.empty() && flags.update != "standard") {
    return Error("--update takes early or standard, not " + quote(flags.update));
  }
  if (!flags.tcbEvaluationDataNumber.empty()) {
    Result<std::uint64_t> n = parseUnsignedDecimal(flags.tcbEvaluationDataNumber);
    // The number must fit 32 bits, so 4294967295 is taken and 4294967296 refused.
    if (!n.ok() || *n > UINT32_MAX) {
      return Error("--tcb-evaluation-data-number takes a whole number, not " + quote(flags.tcbEvaluationDataNumber));
    }
    server.TcbEvaluationDataNumber = static_cast<std::uint32_t>(*n);
  }
  if (!flags.timeout.empty()) {
    Result<std::uint64_t> seconds = parseUnsignedDecimal(flags.timeout);
    // Zero is refused, so the accepted range is 1 to 86400 seconds.
    if (!seconds.ok() || *seconds == 0 || *seconds > kMaxFetchSeconds) {
      return Error("--timeout takes a whole number of seconds from 1 to " + std::to_string(kMaxFetchSeconds) +
                   ", not " + quote(flags.timeout));
    }
    server.Timeout = std::chrono::seconds(*seconds);
  }
  return server;
}

Result<verify::collateral> fetchQuoteCollateral(Kernel& kernel, const FetchFlags& flags, cf::serverOptions server,
                                                Bytes quoteBytes, Findings& findings, std::int64_t now) {
  // The PEM is parsed only to refuse a bad CA file before any fetch; the text itself, not the
  // parsed certificates, is handed to the server options.
  if (!flags.caFile.empty()) {
    Result<std::vector<std::uint8_t>> pem = kernel.readFile(flags.caFile, kCertificateLimit);
    if (!pem.ok()) return Error::wrap("read CA file " + quote(flags.caFile), pem.error());
    std::string text(pem->begin(), pem->end());
    if (Result<std::vector<verify::x509::certificate>> certs = verify::x509::parsePemChain(text); !certs.ok()) {
      return Error::wrap("CA file " + quote(flags.caFile), certs.error());
    }
    server.CAPem = std::move(text);
  }
  // The PCK leaf's fields tell gatherCollateral which collateral belongs to this quote.
  Result<verify::pckFields> pck = verify::readQuotePCK(quoteBytes);
  if (!pck.ok()) return Error::wrap("the quote's PCK leaf", pck.error());
  // The callback holds the kernel by reference; the client that uses it lives only within this
  // function.
  server.CheckStop = [&kernel] { return kernel.checkInterrupted(); };

  cf::cacheOptions cache;
  cache.Refresh = flags.refresh;
  if (!flags.cacheDir.empty()) {
    cache.Dir = flags.cacheDir;
  } else {
    Result<std::string> dir = cf::defaultCacheDir(std::getenv("XDG_CACHE_HOME"), std::getenv("HOME"));
    if (!dir.ok()) return dir.error();
    cache.Dir = std::move(dir).value();
    // The default's parent (~/.cache) may not be there yet either.
    const std::string parent = cache.Dir.substr(0, cache.Dir.rfind('/'));
    if (Status made = kernel.makeDirectory(parent, 0700); !made.ok() && made.error().sysErrno() != EEXIST) {
      return Error::wrap("cache directory " + quote(cache.Dir), made.error());
    }
  }
  cf::pcsClient client(std::move(server));
  Result<cf::gatheredCollateral> gathered = cf::gatherCollateral(kernel, client, *pck, cache, now);
  if (!gathered.ok()) return gathered.error();
  for (const cf::documentOrigin& o : gathered->Origins) {
    const std::string check = std::string(cf::documentKey(o.Document)) + "-source";
    const std::string saw = originText(o, cache.Dir);
    if (!o.FetchFailure.empty()) {
      findings.warn(check, saw + ", used because the fetch failed: " + o.FetchFailure);
    } else if (!o.NotCached.empty()) {
      findings.warn(check, saw + "; not kept in the cache: " + o.NotCached);
    } else {
      findings.ok(check, saw);
    }
  }
  return std::move(gathered->Collateral);
}

}  // namespace tdx::check
