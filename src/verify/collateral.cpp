// The collateral file and its two signed documents, read with the strict
// JSON reader.
//
// The documents' layouts are those of Intel's PCS API (TDX TCB info
// version 3, enclave identity version 2): hex fields in upper or lower
// case, the SVNs as JSON numbers, dates in UTC RFC 3339.
#include "verify/collateral.h"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <numeric>
#include <optional>
#include <span>
#include <utility>

#include <openssl/crypto.h>
#include <openssl/err.h>

#include <tdx-evidence/text.h>
#include "strict_json/strict_json.h"

namespace tdx::verify {
namespace {

// A JSON object and the path by which messages name its members.
class objectView {
 public:
  // `path` is the prefix put before each key in messages; the root view gets an empty one.
  objectView(jsonValue object, std::string path) : object_(object), path_(std::move(path)) {}

  [[nodiscard]] std::string pathOf(std::string_view key) const {
    // Paths are joined for messages: path "tcbLevels[1].tcb" with key "pcesvn" gives
    // "tcbLevels[1].tcb.pcesvn", and at the root the key stands alone.
    return path_.empty() ? std::string(key) : path_ + "." + std::string(key);
  }

  // The member `key`, or an error naming it when it is missing.
  [[nodiscard]] Result<jsonValue> member(std::string_view key) const {
    const std::optional<jsonValue> found = object_.find(key);
    if (!found) return Error(pathOf(key) + ": missing");
    return *found;
  }

  // The readers test optional members with this before asking for them, so an absent member is not
  // an error.
  [[nodiscard]] bool has(std::string_view key) const { return object_.find(key).has_value(); }

  [[nodiscard]] Result<std::string> text(std::string_view key) const {
    Result<jsonValue> m = member(key);
    if (!m) return std::move(m).error();
    // A member of another type gets a message that differs from a missing one.
    if (!m->isString()) return Error(pathOf(key) + ": not a text");
    return std::string(m->text());
  }

  // A whole number in [0, max].
  [[nodiscard]] Result<std::uint64_t> number(std::string_view key, std::uint64_t max) const {
    Result<jsonValue> m = member(key);
    if (!m) return std::move(m).error();
    // A value unsignedNumber rejects and a value above `max` give the same message. Callers pass
    // the field type's maximum, so the later narrowing cast keeps the value.
    const std::optional<std::uint64_t> n = m->unsignedNumber();
    if (!n || *n > max) return Error(pathOf(key) + ": not a whole number from 0 to " + std::to_string(max));
    return *n;
  }

  [[nodiscard]] Result<jsonValue> array(std::string_view key) const {
    Result<jsonValue> m = member(key);
    if (!m) return std::move(m).error();
    if (!m->isArray()) return Error(pathOf(key) + ": not an array");
    return *m;
  }

  [[nodiscard]] Result<objectView> object(std::string_view key) const {
    Result<jsonValue> m = member(key);
    if (!m) return std::move(m).error();
    if (!m->isObject()) return Error(pathOf(key) + ": not an object");
    // The nested view carries the longer path, so errors deep inside it name their full location.
    return objectView(*m, pathOf(key));
  }
  // The hex text `key` as exactly `size` bytes.
  [[nodiscard]] Result<std::vector<std::uint8_t>> hex(std::string_view key, std::size_t size) const {
    Result<std::string> t = text(key);
    if (!t) return std::move(t).error();
    Result<std::vector<std::uint8_t>> bytes = decodeHexText(*t);
    // A decoding failure and a wrong byte count give the same message; 47 decoded bytes for a
    // 48-byte field give "mrsigner: not 48 bytes of hex".
    if (!bytes || bytes->size() != size) return Error(pathOf(key) + ": not " + std::to_string(size) + " bytes of hex");
    return bytes;
  }

  template <std::size_t N>
  [[nodiscard]] Result<std::array<std::uint8_t, N>> hexArray(std::string_view key) const {
    Result<std::vector<std::uint8_t>> bytes = hex(key, N);
    if (!bytes) return std::move(bytes).error();
    std::array<std::uint8_t, N> out{};
    // hex has already checked that there are exactly N bytes, so the copy fills the array.
    std::copy(bytes->begin(), bytes->end(), out.begin());
    return out;
  }

  [[nodiscard]] Result<std::uint32_t> hexNumber32(std::string_view key) const {
    Result<std::array<std::uint8_t, 4>> bytes = hexArray<4>(key);
    if (!bytes) return std::move(bytes).error();
    // The four bytes are folded most significant first: "0000000F" becomes 15 and "FFFF0000"
    // becomes 0xFFFF0000.
    return std::accumulate(bytes->begin(), bytes->end(), std::uint32_t{0},
                           [](std::uint32_t value, std::uint8_t b) { return (value << 8U) | b; });
  }

  [[nodiscard]] Result<std::int64_t> time(std::string_view key) const {
    Result<std::string> t = text(key);
    if (!t) return std::move(t).error();
    Result<std::int64_t> seconds = parseRFC3339(*t);
    // The time parser's own error is kept and wrapped with the field's path.
    if (!seconds) return Error::wrap(pathOf(key), std::move(seconds).error());
    return seconds;
  }

  // The array `key`, each element an object, handed to `each` with its path.
  template <typename Each>
  [[nodiscard]] Status objects(std::string_view key, Each each) const {
    Result<jsonValue> list = array(key);
    if (!list) return std::move(list).error();
    std::size_t i = 0;
    for (const jsonValue element : list->elements()) {
      // Element paths count from zero, as in "tcbLevels[0]". The path is built before the object
      // check, so a non-object element is named as well.
      const std::string path = pathOf(key) + "[" + std::to_string(i++) + "]";
      if (!element.isObject()) return Error(path + ": not an object");
      Status s = each(objectView(element, path));
      // The first element that fails stops the walk and its error is returned as is; later
      // elements are not read.
      if (!s) return s;
    }
    return {};
  }

 private:
  jsonValue object_;
  std::string path_;
};

// Evaluates `expr`, a Result, into `var`, or returns its error.
// `var` names a declaration, which parentheses would break.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define TDX_ASSIGN(var, expr)                              \
  auto var##Result = (expr);                               \
  if (!var##Result) return std::move(var##Result).error(); \
  auto var = std::move(*var##Result)
// NOLINTEND(bugprone-macro-parentheses)

Result<tcbResult> levelResult(const objectView& level) {
  // Status and date are required and read in this order, so a level lacking both reports
  // tcbStatus.
  TDX_ASSIGN(status, level.text("tcbStatus"));
  TDX_ASSIGN(date, level.text("tcbDate"));
  tcbResult result{std::move(status), {}, std::move(date)};
  // advisoryIDs is optional and the list stays empty without it. When present, each element must
  // be a text: a number at index 2 gives "...advisoryIDs[2]: not a text".
  if (level.has("advisoryIDs")) {
    TDX_ASSIGN(ids, level.array("advisoryIDs"));
    std::size_t i = 0;
    for (const jsonValue id : ids.elements()) {
      if (!id.isString()) return Error(level.pathOf("advisoryIDs") + "[" + std::to_string(i) + "]: not a text");
      result.AdvisoryIDs.emplace_back(id.text());
      ++i;
    }
  }
  return result;
}

Result<std::vector<isvTcbLevel>> isvLevels(const objectView& parent) {
  std::vector<isvTcbLevel> levels;
  Status s = parent.objects("tcbLevels", [&](const objectView& level) -> Status {
    TDX_ASSIGN(tcb, level.object("tcb"));
    // With the cap at 65535, the cast below keeps the value.
    TDX_ASSIGN(svn, tcb.number("isvsvn", std::numeric_limits<std::uint16_t>::max()));
    TDX_ASSIGN(result, levelResult(level));
    levels.push_back({static_cast<std::uint16_t>(svn), std::move(result)});
    return {};
  });
  if (!s) return std::move(s).error();
  return levels;
}

// The 16 components of `key`, each an object with its "svn".
Result<componentSVNs> components(const objectView& tcb, std::string_view key) {
  componentSVNs svns{};
  std::size_t count = 0;
  Status s = tcb.objects(key, [&](const objectView& component) -> Status {
    TDX_ASSIGN(svn, component.number("svn", std::numeric_limits<std::uint8_t>::max()));
    // Counting goes on past 16 without storing, so the error gives the real count, as in "...: 17
    // components, not 16". An SVN above 255 fails before the count is checked.
    if (count < svns.size()) svns[count] = static_cast<std::uint8_t>(svn);
    ++count;
    return {};
  });
  if (!s) return std::move(s).error();
  if (count != svns.size()) return Error(tcb.pathOf(key) + ": " + std::to_string(count) + " components, not 16");
  return svns;
}

Result<tdxModuleIdentity> moduleIdentity(const objectView& module, bool withLevels) {
  tdxModuleIdentity identity;
  // The tdxModule object has no id and no levels; only entries of tdxModuleIdentities read them.
  if (withLevels) {
    TDX_ASSIGN(id, module.text("id"));
    identity.ID = std::move(id);
  }
  TDX_ASSIGN(signer, module.hex("mrsigner", 48));
  TDX_ASSIGN(attributes, module.hexArray<8>("attributes"));
  TDX_ASSIGN(mask, module.hexArray<8>("attributesMask"));
  // The reads above run in this order, so a module with several bad fields reports the id, then
  // mrsigner, attributes and attributesMask.
  identity.MRSigner = std::move(signer);
  identity.Attributes = attributes;
  identity.AttributesMask = mask;
  if (withLevels) {
    TDX_ASSIGN(levels, isvLevels(module));
    identity.TcbLevels = std::move(levels);
  }
  return identity;
}

Result<issueWindow> window(const objectView& document) {
  TDX_ASSIGN(issued, document.time("issueDate"));
  TDX_ASSIGN(next, document.time("nextUpdate"));
  return issueWindow{issued, next};
}

Result<tcbInfoDocument> readTcbInfo(const objectView& info) {
  tcbInfoDocument doc;
  TDX_ASSIGN(id, info.text("id"));
  // An SGX TCB info ("SGX") has no TDX components: its id says more than
  // the first field it lacks would.
  if (id != kTdxTcbInfoID) {
    // Nothing else is read, so the document's other fields keep their defaults.
    doc.ID = std::move(id);
    return doc;
  }
  // Version is capped at the 32-bit maximum, so the cast below keeps it.
  TDX_ASSIGN(version, info.number("version", std::numeric_limits<std::uint32_t>::max()));
  TDX_ASSIGN(when, window(info));
  TDX_ASSIGN(fmspc, info.hexArray<6>("fmspc"));
  TDX_ASSIGN(pceid, info.hexArray<2>("pceId"));
  doc.ID = std::move(id);
  doc.Version = static_cast<std::uint32_t>(version);
  doc.Window = when;
  doc.FMSPC = fmspc;
  doc.PCEID = pceid;
  // Both module sections are optional, but a section that is present must be well formed.
  if (info.has("tdxModule")) {
    TDX_ASSIGN(module, info.object("tdxModule"));
    TDX_ASSIGN(identity, moduleIdentity(module, false));
    doc.TdxModule = std::move(identity);
  }
  if (info.has("tdxModuleIdentities")) {
    Status s = info.objects("tdxModuleIdentities", [&](const objectView& module) -> Status {
      TDX_ASSIGN(identity, moduleIdentity(module, true));
      doc.TdxModuleIdentities.push_back(std::move(identity));
      return {};
    });
    if (!s) return std::move(s).error();
  }
  // tcbLevels is required. Each level needs the SGX components, pcesvn and the TDX components, in
  // that order, then its status and date.
  Status s = info.objects("tcbLevels", [&](const objectView& level) -> Status {
    TDX_ASSIGN(tcb, level.object("tcb"));
    TDX_ASSIGN(sgx, components(tcb, "sgxtcbcomponents"));
    TDX_ASSIGN(pcesvn, tcb.number("pcesvn", std::numeric_limits<std::uint16_t>::max()));
    TDX_ASSIGN(tdx, components(tcb, "tdxtcbcomponents"));
    TDX_ASSIGN(result, levelResult(level));
    doc.TcbLevels.push_back({sgx, static_cast<std::uint16_t>(pcesvn), tdx, std::move(result)});
    return {};
  });
  if (!s) return std::move(s).error();
  return doc;
}

Result<qeIdentityDocument> readQeIdentity(const objectView& identity) {
  qeIdentityDocument doc;
  TDX_ASSIGN(id, identity.text("id"));
  // Every field here is required; unlike in the TCB info, no id decides how much is read.
  TDX_ASSIGN(version, identity.number("version", std::numeric_limits<std::uint32_t>::max()));
  TDX_ASSIGN(when, window(identity));
  // miscselect and its mask are four bytes of hex read as one number, while attributes, their mask
  // and mrsigner stay byte arrays.
  TDX_ASSIGN(misc, identity.hexNumber32("miscselect"));
  TDX_ASSIGN(miscMask, identity.hexNumber32("miscselectMask"));
  TDX_ASSIGN(attributes, identity.hexArray<16>("attributes"));
  TDX_ASSIGN(attributesMask, identity.hexArray<16>("attributesMask"));
  TDX_ASSIGN(signer, identity.hexArray<32>("mrsigner"));
  TDX_ASSIGN(prodid, identity.number("isvprodid", std::numeric_limits<std::uint16_t>::max()));
  TDX_ASSIGN(levels, isvLevels(identity));
  doc.ID = std::move(id);
  doc.Version = static_cast<std::uint32_t>(version);
  doc.Window = when;
  doc.MiscSelect = misc;
  doc.MiscSelectMask = miscMask;
  doc.Attributes = attributes;
  doc.AttributesMask = attributesMask;
  doc.MRSigner = signer;
  doc.ISVProdID = static_cast<std::uint16_t>(prodid);
  doc.TcbLevels = std::move(levels);
  return doc;
}

// The collateral file: the nine fields, each a text.
Result<collateral> readCollateral(const objectView& fields) {
  collateral out;
  // Each field name is paired with the member it fills, so one loop reads all nine. The first
  // missing or non-text field, in this order, is the error reported.
  const std::pair<std::string_view, std::string collateral::*> kFields[] = {
      {"tcb_info", &collateral::TcbInfo},
      {"tcb_info_signature", &collateral::TcbInfoSignature},
      {"tcb_info_issuer_chain", &collateral::TcbInfoIssuerChain},
      {"qe_identity", &collateral::QeIdentity},
      {"qe_identity_signature", &collateral::QeIdentitySignature},
      {"qe_identity_issuer_chain", &collateral::QeIdentityIssuerChain},
      {"pck_crl", &collateral::PckCrl},
      {"pck_crl_issuer_chain", &collateral::PckCrlIssuerChain},
      {"root_ca_crl", &collateral::RootCaCrl},
  };
  for (const auto& [name, member] : kFields) {
    Result<std::string> value = fields.text(name);
    if (!value) return std::move(value).error();
    out.*member = std::move(*value);
  }
  return out;
}

}  // namespace

bool isResponseBody(std::string_view text, std::string_view key) {
  // A text that fails to parse answers false rather than an error.
  Result<jsonDocument> json = parseStrictJson(asBytes(text));
  return json.ok() && json->root().find(key).has_value();
}

namespace {

// Reads `text` as one JSON object and hands it to `read`.
template <typename Read>
auto readDocument(Bytes text, Read read, const JsonStopCheck& stop = {})
    -> decltype(read(std::declval<const objectView&>())) {
  // The stop check goes to the strict reader; callers that pass none use the default.
  Result<jsonDocument> json = parseStrictJson(text, stop);
  if (!json) return std::move(json).error();
  // The root view has an empty path, so top-level messages name the key alone, as in "tcb_info:
  // missing".
  return read(objectView(json->root(), ""));
}

#undef TDX_ASSIGN

}  // namespace

Result<collateral> parseCollateral(Bytes json) { return readDocument(json, readCollateral); }

// Like the overload above, but `stop` is handed to the strict JSON reader as its stop check.
Result<collateral> parseCollateral(Bytes json, const std::function<Status()>& stop) {
  return readDocument(json, readCollateral, stop);
}

Result<tcbInfoDocument> parseTcbInfo(std::string_view text) { return readDocument(asBytes(text), readTcbInfo); }

Result<qeIdentityDocument> parseQeIdentity(std::string_view text) {
  return readDocument(asBytes(text), readQeIdentity);
}

Result<std::vector<std::uint8_t>> decodeHexText(std::string_view text) {
  // OpenSSL's decoder with no separator allowed; it wants a C string, so a
  // NUL inside the text must not end it early.
  const std::string copy(text);
  // An empty text is rejected here, and so is a NUL, since it would end the C string early and
  // hide the rest of the text.
  if (copy.empty() || copy.find('\0') != std::string::npos) return Error("not hex");
  std::size_t length = 0;
  // The first call, with no buffer, only measures the decoded length; the second decodes into a
  // buffer of that size.
  if (OPENSSL_hexstr2buf_ex(nullptr, 0, &length, copy.c_str(), '\0') == 1) {
    std::vector<std::uint8_t> bytes(length);
    if (OPENSSL_hexstr2buf_ex(bytes.data(), bytes.size(), &length, copy.c_str(), '\0') == 1) return bytes;
  }
  // Clears OpenSSL's error queue so a rejected text leaves no stale entry behind for later OpenSSL
  // calls.
  ERR_clear_error();
  return Error("not hex");
}

}  // namespace tdx::verify
