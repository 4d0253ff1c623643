// appraise_quote QUOTE_FILE POLICY_FILE UNIX_SECONDS [SIGNING_KEY_PEM]:
// appraises a TDX quote with the installed appraisal library, the way a
// verifier service would: decodes and verifies the quote offline, takes
// its claims, reads the policy (Intel's appraisal policy form; "-" for
// none), prints one line per rule and then the attestation result (EAR):
// as JSON, or signed as a compact JWS (ES256 or ES384) with the key given.
// Exits 0 when the quote is accepted (its status affirming or warning), 1
// otherwise, 2 for a usage or input error.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <tdx-evidence/appraisal.h>
#include <tdx-evidence/quote_decoder.h>
#include <tdx-evidence/verify.h>
#include "read_file.h"

namespace appraisal = tdx::appraisal;

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    static_cast<void>(
        std::fprintf(stderr, "usage: appraise_quote QUOTE_FILE POLICY_FILE|- UNIX_SECONDS [SIGNING_KEY_PEM]\n"));
    return 2;
  }
  std::vector<std::uint8_t> raw;
  if (!examples::readWholeFile(argv[1], raw)) {
    static_cast<void>(std::fprintf(stderr, "cannot read %s\n", argv[1]));
    return 2;
  }
  const auto quote = tdx::quote_decoder::decodeAnyQuote(raw);
  if (!quote) {
    static_cast<void>(std::fprintf(stderr, "%s: %s\n", argv[1], quote.error().message().c_str()));
    return 2;
  }
  appraisal::policy policy = appraisal::defaultPolicy();
  if (std::string(argv[2]) != "-") {
    std::vector<std::uint8_t> text;
    if (!examples::readWholeFile(argv[2], text)) {
      static_cast<void>(std::fprintf(stderr, "cannot read %s\n", argv[2]));
      return 2;
    }
    auto read = appraisal::parsePolicy(text);
    if (!read) {
      static_cast<void>(std::fprintf(stderr, "policy %s: %s\n", argv[2], read.error().message().c_str()));
      return 2;
    }
    policy = std::move(read).value();
  }

  tdx::verify::verifyOptions options;
  options.At = std::strtoll(argv[3], nullptr, 10);
  const tdx::verify::verification verified = tdx::verify::verifyQuote(raw, options);
  const appraisal::claims claims = appraisal::claimsOf(*quote, verified);
  const appraisal::appraisal result = appraisal::appraise(policy, claims, {*options.At, std::nullopt});
  for (const appraisal::finding& f : result.Findings) {
    const char* word = f.Outcome == appraisal::Verdict::Ok     ? "ok"
                       : f.Outcome == appraisal::Verdict::Warn ? "warn"
                                                               : "FAIL";
    std::printf("%-4s %s: %s (expected %s)\n", word, f.Rule.c_str(), f.Seen.c_str(), f.Expected.c_str());
  }

  const std::string ear = appraisal::earDocument(result, claims, {"tdx-evidence examples", "appraise_quote"});
  if (argc == 5) {
    std::vector<std::uint8_t> key;
    if (!examples::readWholeFile(argv[4], key)) {
      static_cast<void>(std::fprintf(stderr, "cannot read %s\n", argv[4]));
      return 2;
    }
    const auto token = appraisal::signEar(ear, std::string(key.begin(), key.end()));
    if (!token) {
      static_cast<void>(std::fprintf(stderr, "%s\n", token.error().message().c_str()));
      return 2;
    }
    std::printf("%s\n", token->c_str());
  } else {
    std::printf("%s\n", ear.c_str());
  }
  return result.Status == appraisal::earStatus::Affirming || result.Status == appraisal::earStatus::Warning ? 0 : 1;
}
