// The collateral reader on arbitrary bytes: as a collateral file, and as
// the text of a TCB info and of a QE identity.
//
// Properties: an accepted collateral file is a JSON object whose nine
// fields are texts, and each field read is that text, byte for byte (the
// signed documents must stay as signed). An accepted TCB info has levels
// whose status and date are texts and module identities with a 48-byte
// MRSIGNER; an accepted document's window is two times that format back to
// themselves. A rejection is one of the reader's messages: a syntax error
// with its place, nesting beyond its depth with its place, a key that an
// object has twice, "not a JSON object", or a field's path and what is
// wrong with it; and every message is printable text, whatever bytes the
// input holds (what it shows of them is quoted).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include <tdx-evidence/text.h>
#include "verify/collateral.h"

namespace {

namespace tv = tdx::verify;

// Stops the run so that libFuzzer records the input; `what` names the
// broken property for whoever reads the stack.
[[noreturn]] void fail([[maybe_unused]] const char* what) { __builtin_trap(); }

// Whether every character of `m` is valid UTF-8 and printable.
bool printable(std::string_view m) {
  while (!m.empty()) {
    const tdx::DecodedRune r = tdx::decodeRune(m);
    if (!r.valid || !tdx::isPrintable(r.rune)) return false;
    m.remove_prefix(r.width);
  }
  return true;
}

// A reader's message: the JSON reader's, the whole document's, or
// "PATH: ...".
bool knownMessage(const std::string& m) {
  if (!printable(m)) return false;
  if (m.starts_with("not JSON at line ") || m.starts_with("not JSON: \"") || m == "not a JSON object" ||
      m.starts_with("nested deeper than 64 levels at line ") || m == "cannot allocate memory") {
    return true;
  }
  if (m.starts_with("an object has the key \"") && m.ends_with("\" twice")) return true;
  const std::size_t colon = m.find(": ");
  return colon != std::string::npos && colon > 0 && m.find_first_of(" \"") >= colon;
}

void checkWindow(const tv::issueWindow& w) {
  for (const std::int64_t t : {w.IssueDate, w.NextUpdate}) {
    const tdx::Result<std::int64_t> back = tdx::parseRFC3339(tdx::formatRFC3339(t));
    if (!back.ok() || *back != t) fail("time round trip");
  }
}

void checkDocuments(std::string_view text) {
  const tdx::Result<tv::tcbInfoDocument> info = tv::parseTcbInfo(text);
  if (!info.ok()) {
    if (!knownMessage(info.error().message())) fail("TCB info message");
  } else {
    checkWindow(info->Window);
    for (const tv::tdxModuleIdentity& m : info->TdxModuleIdentities) {
      if (m.MRSigner.size() != 48) fail("module MRSIGNER");
    }
    if (info->TdxModule && info->TdxModule->MRSigner.size() != 48) fail("tdxModule MRSIGNER");
  }
  const tdx::Result<tv::qeIdentityDocument> qe = tv::parseQeIdentity(text);
  if (!qe.ok()) {
    if (!knownMessage(qe.error().message())) fail("QE identity message");
  } else {
    checkWindow(qe->Window);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const tdx::Bytes input(data, size);
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  checkDocuments(text);
  const tdx::Result<tv::collateral> c = tv::parseCollateral(input);
  if (!c.ok()) {
    if (!knownMessage(c.error().message())) fail("collateral message");
    return 0;
  }
  const nlohmann::json json = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (json.is_discarded() || !json.is_object()) fail("accepted a non-object");
  const std::pair<const char*, const std::string*> fields[] = {
      {"tcb_info", &c->TcbInfo},
      {"tcb_info_signature", &c->TcbInfoSignature},
      {"tcb_info_issuer_chain", &c->TcbInfoIssuerChain},
      {"qe_identity", &c->QeIdentity},
      {"qe_identity_signature", &c->QeIdentitySignature},
      {"qe_identity_issuer_chain", &c->QeIdentityIssuerChain},
      {"pck_crl", &c->PckCrl},
      {"pck_crl_issuer_chain", &c->PckCrlIssuerChain},
      {"root_ca_crl", &c->RootCaCrl},
  };
  for (const auto& [name, value] : fields) {
    const auto it = json.find(name);
    if (it == json.end() || !it->is_string() || it->get<std::string>() != *value) fail("field text");
  }
  checkDocuments(c->TcbInfo);
  checkDocuments(c->QeIdentity);
  return 0;
}
