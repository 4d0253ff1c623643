/*
 * Builds the decoder's test corpus in memory from the emulator's quote builder. Each entry has a
 * name, the bytes and, when the quote should be rejected, the expected message. Every failing
 * quote comes from a default builder copied and changed by one lambda, so it breaks exactly one
 * check. Shared header and signed-part breaks are reused for version 4 and version 5, and are
 * added after each version's own size and version cases, keeping the order in which the decoder
 * checks.
 */
#include "testing/quote_corpus.h"

#include <functional>

#include "emulated_platform/quote_builder.h"

namespace tdx::testing {

using emulator::buildQuote;
using emulator::buildQuoteV5;
using emulator::QuoteBuilder;
using emulator::sampleQuote;
using emulator::sampleReportData;

// An empty message marks a quote the decoder should accept.
std::vector<NamedQuote> wellFormedQuotes() {
  return {
      {"smallest", buildQuote([](QuoteBuilder&) {}), ""},
      {"sample", sampleQuote(sampleReportData()), ""},
      {"extra_bytes", buildQuote([](QuoteBuilder& b) { b.extraBytes.assign(16, 0xee); }), ""},
      {"auth_data_and_chain", buildQuote([](QuoteBuilder& b) {
         b.qeAuthData.assign(32, 0x5a);
         b.pckCertChain.assign(64, 'p');
       }),
       ""},
  };
}

namespace {

// A change to the default quote that fails one check, with its message.
struct CheckBreak {
  // Joined after the prefix to make the quote's name.
  const char* name;
  // Applied to a copy of the base builder, never to the base itself.
  std::function<void(QuoteBuilder&)> change;
  const char* message;
};

// The checks of the header, which both versions make alike.
std::vector<CheckBreak> headerBreaks() {
  return {
      {"key_type_3", [](QuoteBuilder& b) { b.attestationKeyType = 3; },
       "parsing header failed: attestation key type not supported"},
      {"tee_type_sgx", [](QuoteBuilder& b) { b.teeType = 0; }, "parsing header failed: TEE type is not TDX"},
  };
}

// The checks of N and the signature data, which both versions make alike:
// the numbers are those of the smallest quote, N = 590 (0x24e).
std::vector<CheckBreak> signedPartBreaks() {
  return {
      {"n_beyond", [](QuoteBuilder& b) { b.signatureDataSize = 591; },
       "size of signed data is 0x24e. Expected minimum size of 0x24f"},
      {"n_below_fixed", [](QuoteBuilder& b) { b.signatureDataSize = 100; },
       "size of signed data is 0x64. Expected minimum size of 0x86 for its fixed fields"},
      {"c_mismatch", [](QuoteBuilder& b) { b.certDataSize = 457; },
       "size of certificate data is 0x1c8. Expected size 0x1c9"},
      {"c_below_fixed",
       [](QuoteBuilder& b) {
         // 134 is the fixed part (0x86, as in n_below_fixed) plus 400 (0x190) of certificate data,
         // so N still matches while the certificate data is too small for its own fixed fields.
         b.signatureDataSize = 134 + 400;
         b.certDataSize = 400;
       },
       "parsing QE report certification data failed: size is 0x190. Expected minimum size of 0x1c2 for its fixed "
       "fields"},
      {"a_beyond", [](QuoteBuilder& b) { b.qeAuthDataSize = 2; },
       "parsing QE report certification data failed: size is 0x1c8. Expected minimum size of 0x1ca for 0x2 bytes of "
       "QE authentication data"},
      {"pck_type_4", [](QuoteBuilder& b) { b.pckCertDataType = 4; },
       "parsing PCK certification chain failed: PCK certificate chain data type invalid, got 4, expected 5"},
      {"s_mismatch",
       [](QuoteBuilder& b) {
         b.pckCertChain.assign(20, '-');
         b.pckCertChainSize = 19;
       },
       "parsing PCK certification chain failed: PCK certificate chain size is 20. Expected size 19"},
      {"cert_type_5", [](QuoteBuilder& b) { b.certDataType = 5; },
       "parsing certification data failed: certification data type invalid, got 5, expected 6"},
  };
}

// Appends one quote per break, each `base` with the break's change, named
// with `prefix` in front.
void appendBreaks(std::vector<NamedQuote>& out, const std::string& prefix, const QuoteBuilder& base,
                  const std::vector<CheckBreak>& breaks) {
  for (const CheckBreak& k : breaks) {
    // A fresh copy per break keeps the changes from piling up, so each quote fails only its own
    // check.
    QuoteBuilder b = base;
    k.change(b);
    out.push_back({prefix + k.name, b.build(), k.message});
  }
}

}  // namespace

std::vector<NamedQuote> quotesFailingEachCheck() {
  std::vector<std::uint8_t> cut = buildQuote([](QuoteBuilder&) {});
  // 1019 is 0x3fb, one byte under the 0x3fc minimum in the message.
  cut.resize(1019);
  // In check order: the two-byte format check ("empty"), then the version ("version_5"), then the
  // minimum size ("version_only", "short").
  std::vector<NamedQuote> out = {
      {"empty", {}, "unable to determine quote format since bytes length is less than 2 bytes"},
      {"version_only", {0x04, 0x00}, "raw quote size is 0x2, a TDX quote should have size a minimum size of 0x3fc"},
      {"version_5", buildQuote([](QuoteBuilder& b) { b.version = 5; }), "quote format not supported"},
      {"short", cut, "raw quote size is 0x3fb, a TDX quote should have size a minimum size of 0x3fc"},
  };
  // Header breaks come before the signed-part breaks because the decoder checks the header first.
  appendBreaks(out, "", QuoteBuilder(), headerBreaks());
  appendBreaks(out, "", QuoteBuilder(), signedPartBreaks());
  return out;
}

// The first argument is the body type: 2 and 3, named by the body-type message below.
std::vector<NamedQuote> wellFormedQuotesV5() {
  return {
      {"v5_tdx10", buildQuoteV5(2, [](QuoteBuilder&) {}), ""},
      {"v5_tdx15", buildQuoteV5(3, [](QuoteBuilder&) {}), ""},
      {"v5_tdx15_auth_data_chain_extra",
       buildQuoteV5(3,
                    [](QuoteBuilder& b) {
                      b.qeAuthData.assign(32, 0x5a);
                      b.pckCertChain.assign(64, 'p');
                      b.extraBytes.assign(16, 0xee);
                    }),
       ""},
  };
}

// The quotes have a TDX 1.5 body, whose descriptor is the one broken.
std::vector<NamedQuote> quotesV5FailingEachCheck() {
  // A body type 2 quote cut to 1025 bytes (0x401), one under the 0x402 minimum.
  std::vector<std::uint8_t> cut = buildQuoteV5(2, [](QuoteBuilder&) {});
  cut.resize(1025);
  std::vector<NamedQuote> out = {
      {"v5_version_only", {0x05, 0x00}, "raw quote size is 0x2, a TDX quote should have size a minimum size of 0x402"},
      {"v5_version_6", buildQuoteV5(3, [](QuoteBuilder& b) { b.version = 6; }),
       "quote version 6 not supported, expected 4 or 5"},
      {"v5_short", cut, "raw quote size is 0x401, a TDX quote should have size a minimum size of 0x402"},
  };
  // Body type 3, so the body descriptor expects the size 648 of the message below.
  const QuoteBuilder base = QuoteBuilder::version5(3);
  appendBreaks(out, "v5_", base, headerBreaks());
  // The body descriptor checks sit between the header and the signed part, as the decoder makes
  // them.
  appendBreaks(out, "v5_", base,
               {
                   {"body_type_5", [](QuoteBuilder& b) { b.bodyType = 5; },
                    "parsing body descriptor failed: body type 5 not supported, expected 2 (TDX 1.0), 3 (TDX 1.5) "
                    "or 4 (TDX 1.5 with the service TD)"},
                   {"body_size_mismatch", [](QuoteBuilder& b) { b.bodySize = 584; },
                    "parsing body descriptor failed: body size is 584. Expected size 648 for body type 3"},
               });
  appendBreaks(out, "v5_", base, signedPartBreaks());
  return out;
}

}  // namespace tdx::testing
