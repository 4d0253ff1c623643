// fetch_collateral QUOTE_FILE BASE_URL [CA_FILE]: fetches the collateral of
// a TDX quote from a PCCS at BASE_URL (or Intel's PCS,
// https://api.trustedservices.intel.com) with the installed collateral
// library, and prints it as the nine-field collateral file, which the
// verification takes (verifyOptions::Collateral). The PCK leaf of the quote
// names the FMSPC and the CA whose CRL is fetched. CA_FILE, PEM, is what TLS
// trusts in place of the system's CAs.
#include <cstdio>
#include <string>
#include <vector>

#include <tdx-evidence/collateral_fetch.h>
#include <tdx-evidence/text.h>
#include <tdx-evidence/verify.h>
#include "read_file.h"

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    static_cast<void>(std::fprintf(stderr, "usage: fetch_collateral QUOTE_FILE BASE_URL [CA_FILE]\n"));
    return 2;
  }
  std::vector<std::uint8_t> raw;
  if (!examples::readWholeFile(argv[1], raw)) {
    static_cast<void>(std::fprintf(stderr, "cannot read %s\n", argv[1]));
    return 1;
  }
  const tdx::Result<tdx::verify::pckFields> pck = tdx::verify::readQuotePCK(raw);
  if (!pck.ok()) {
    static_cast<void>(std::fprintf(stderr, "%s\n", pck.error().message().c_str()));
    return 1;
  }
  tdx::collateral_fetch::serverOptions server;
  server.BaseURL = argv[2];
  server.IntelPCS = server.BaseURL == tdx::collateral_fetch::kIntelPCSURL;
  if (argc == 4) {
    std::vector<std::uint8_t> pem;
    if (!examples::readWholeFile(argv[3], pem)) {
      static_cast<void>(std::fprintf(stderr, "cannot read %s\n", argv[3]));
      return 1;
    }
    server.CAPem = std::string(pem.begin(), pem.end());
  }
  static_cast<void>(std::fprintf(stderr, "FMSPC %s, PCK %s CA\n", tdx::toLowerHex(pck->FMSPC).c_str(),
                                 std::string(tdx::verify::pckCAName(pck->IssuingCA)).c_str()));
  const tdx::Result<tdx::verify::collateral> fetched = tdx::collateral_fetch::fetchCollateral(*pck, server);
  if (!fetched.ok()) {
    static_cast<void>(std::fprintf(stderr, "%s\n", fetched.error().message().c_str()));
    return 1;
  }
  static_cast<void>(std::fputs(tdx::collateral_fetch::collateralFileText(*fetched).c_str(), stdout));
  return 0;
}
