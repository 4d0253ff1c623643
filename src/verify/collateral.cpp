// The collateral file and its two signed documents, read with the strict
// JSON reader.
//
// The documents' layouts are those of Intel's PCS API (TDX TCB info
// version 3, enclave identity version 2): hex fields in upper or lower
// case, the SVNs as JSON numbers, dates in UTC RFC 3339.
#include "verify/collateral.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <limits>
#include <numeric>
#include <span>
#include <utility>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <nlohmann/json.hpp>

#include <tdx-evidence/text.h>
#include "strict_json/strict_json.h"
#include "support/utc_time.h"

namespace tdx::verify {
namespace {

using Json = nlohmann::json;

// A JSON object and the path by which messages name its members.
class objectView {
 public:
  objectView(const Json& object, std::string path) : object_(object), path_(std::move(path)) {}

  [[nodiscard]] std::string pathOf(std::string_view key) const {
    return path_.empty() ? std::string(key) : path_ + "." + std::string(key);
  }

  // The member `key`, or an error naming it when it is missing.
  [[nodiscard]] Result<const Json*> member(std::string_view key) const {
    const auto it = object_.find(key);
    if (it == object_.end()) return Error(pathOf(key) + ": missing");
    return &*it;
  }

  [[nodiscard]] bool has(std::string_view key) const { return object_.contains(key); }

  [[nodiscard]] Result<std::string> text(std::string_view key) const {
    Result<const Json*> m = member(key);
    if (!m) return std::move(m).error();
    if (!(*m)->is_string()) return Error(pathOf(key) + ": not a text");
    return (*m)->get<std::string>();
  }

  // A whole number in [0, max].
  [[nodiscard]] Result<std::uint64_t> number(std::string_view key, std::uint64_t max) const {
    Result<const Json*> m = member(key);
    if (!m) return std::move(m).error();
    if (!(*m)->is_number_unsigned() || (*m)->get<std::uint64_t>() > max) {
      return Error(pathOf(key) + ": not a whole number from 0 to " + std::to_string(max));
    }
    return (*m)->get<std::uint64_t>();
  }

  [[nodiscard]] Result<const Json*> array(std::string_view key) const {
    Result<const Json*> m = member(key);
    if (!m) return std::move(m).error();
    if (!(*m)->is_array()) return Error(pathOf(key) + ": not an array");
    return *m;
  }

  [[nodiscard]] Result<objectView> object(std::string_view key) const {
    Result<const Json*> m = member(key);
    if (!m) return std::move(m).error();
    if (!(*m)->is_object()) return Error(pathOf(key) + ": not an object");
    return objectView(**m, pathOf(key));
  }

  // The hex text `key` as exactly `size` bytes.
  [[nodiscard]] Result<std::vector<std::uint8_t>> hex(std::string_view key, std::size_t size) const {
    Result<std::string> t = text(key);
    if (!t) return std::move(t).error();
    Result<std::vector<std::uint8_t>> bytes = decodeHexText(*t);
    if (!bytes || bytes->size() != size) return Error(pathOf(key) + ": not " + std::to_string(size) + " bytes of hex");
    return bytes;
  }

  template <std::size_t N>
  [[nodiscard]] Result<std::array<std::uint8_t, N>> hexArray(std::string_view key) const {
    Result<std::vector<std::uint8_t>> bytes = hex(key, N);
    if (!bytes) return std::move(bytes).error();
    std::array<std::uint8_t, N> out{};
    std::copy(bytes->begin(), bytes->end(), out.begin());
    return out;
  }

  [[nodiscard]] Result<std::uint32_t> hexNumber32(std::string_view key) const {
    Result<std::array<std::uint8_t, 4>> bytes = hexArray<4>(key);
    if (!bytes) return std::move(bytes).error();
    return std::accumulate(bytes->begin(), bytes->end(), std::uint32_t{0},
                           [](std::uint32_t value, std::uint8_t b) { return (value << 8U) | b; });
  }

  [[nodiscard]] Result<std::int64_t> time(std::string_view key) const {
    Result<std::string> t = text(key);
    if (!t) return std::move(t).error();
    Result<std::int64_t> seconds = parseDocumentTime(*t);
    if (!seconds) return Error::wrap(pathOf(key), std::move(seconds).error());
    return seconds;
  }

  // The array `key`, each element an object, handed to `each` with its path.
  template <typename Each>
  [[nodiscard]] Status objects(std::string_view key, Each each) const {
    Result<const Json*> list = array(key);
    if (!list) return std::move(list).error();
    for (std::size_t i = 0; i < (*list)->size(); ++i) {
      const std::string path = pathOf(key) + "[" + std::to_string(i) + "]";
      const Json& element = (**list)[i];
      if (!element.is_object()) return Error(path + ": not an object");
      Status s = each(objectView(element, path));
      if (!s) return s;
    }
    return {};
  }

 private:
  const Json& object_;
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
  TDX_ASSIGN(status, level.text("tcbStatus"));
  TDX_ASSIGN(date, level.text("tcbDate"));
  tcbResult result{std::move(status), {}, std::move(date)};
  if (level.has("advisoryIDs")) {
    TDX_ASSIGN(ids, level.array("advisoryIDs"));
    for (std::size_t i = 0; i < ids->size(); ++i) {
      if (!(*ids)[i].is_string()) return Error(level.pathOf("advisoryIDs") + "[" + std::to_string(i) + "]: not a text");
      result.AdvisoryIDs.push_back((*ids)[i].get<std::string>());
    }
  }
  return result;
}

Result<std::vector<isvTcbLevel>> isvLevels(const objectView& parent) {
  std::vector<isvTcbLevel> levels;
  Status s = parent.objects("tcbLevels", [&](const objectView& level) -> Status {
    TDX_ASSIGN(tcb, level.object("tcb"));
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
  if (withLevels) {
    TDX_ASSIGN(id, module.text("id"));
    identity.ID = std::move(id);
  }
  TDX_ASSIGN(signer, module.hex("mrsigner", 48));
  TDX_ASSIGN(attributes, module.hexArray<8>("attributes"));
  TDX_ASSIGN(mask, module.hexArray<8>("attributesMask"));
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
  TDX_ASSIGN(version, info.number("version", std::numeric_limits<std::uint32_t>::max()));
  TDX_ASSIGN(when, window(info));
  TDX_ASSIGN(fmspc, info.hexArray<6>("fmspc"));
  TDX_ASSIGN(pceid, info.hexArray<2>("pceId"));
  doc.ID = std::move(id);
  doc.Version = static_cast<std::uint32_t>(version);
  doc.Window = when;
  doc.FMSPC = fmspc;
  doc.PCEID = pceid;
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
  TDX_ASSIGN(version, identity.number("version", std::numeric_limits<std::uint32_t>::max()));
  TDX_ASSIGN(when, window(identity));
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

// Reads `text` as one JSON object and hands it to `read`.
template <typename Read>
auto readDocument(Bytes text, Read read) -> decltype(read(std::declval<const objectView&>())) {
  Result<Json> json = parseStrictJson(text);
  if (!json) return std::move(json).error();
  if (!json->is_object()) return Error("not a JSON object");
  return read(objectView(*json, ""));
}

#undef TDX_ASSIGN

}  // namespace

Result<collateral> parseCollateral(Bytes json) { return readDocument(json, readCollateral); }

Result<tcbInfoDocument> parseTcbInfo(std::string_view text) { return readDocument(asBytes(text), readTcbInfo); }

Result<qeIdentityDocument> parseQeIdentity(std::string_view text) {
  return readDocument(asBytes(text), readQeIdentity);
}

Result<std::int64_t> parseDocumentTime(std::string_view text) {
  // YYYY-MM-DDTHH:MM:SS, optional .fraction, Z.
  constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:dd";
  const auto bad = [&] { return Error("not a UTC time of the form YYYY-MM-DDTHH:MM:SSZ: " + quote(text)); };
  if (text.size() < kShape.size() + 1 || text.back() != 'Z') return bad();
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (kShape[i] == 'd' ? !digit : text[i] != kShape[i]) return bad();
  }
  std::string_view fraction = text.substr(kShape.size(), text.size() - kShape.size() - 1);
  if (!fraction.empty()) {
    const auto notDigit = [](char c) { return c < '0' || c > '9'; };
    if (fraction.size() < 2 || fraction[0] != '.' || std::any_of(fraction.begin() + 1, fraction.end(), notDigit)) {
      return bad();
    }
  }
  const auto num = [&](std::size_t at, std::size_t n) {
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) v = v * 10 + (text[i] - '0');
    return v;
  };
  const std::chrono::year_month_day day{std::chrono::year(num(0, 4)),
                                        std::chrono::month(static_cast<unsigned>(num(5, 2))),
                                        std::chrono::day(static_cast<unsigned>(num(8, 2)))};
  const int hour = num(11, 2);
  const int minute = num(14, 2);
  const int second = num(17, 2);
  if (!day.ok() || hour > 23 || minute > 59 || second > 59) return bad();
  const std::int64_t days = std::chrono::sys_days(day).time_since_epoch().count();
  return days * 86400 + std::int64_t{hour} * 3600 + std::int64_t{minute} * 60 + second;
}

std::string formatDocumentTime(std::int64_t t) { return formatUtcTime(t); }

Result<std::vector<std::uint8_t>> decodeHexText(std::string_view text) {
  // OpenSSL's decoder with no separator allowed; it wants a C string, so a
  // NUL inside the text must not end it early.
  const std::string copy(text);
  if (copy.empty() || copy.find('\0') != std::string::npos) return Error("not hex");
  std::size_t length = 0;
  if (OPENSSL_hexstr2buf_ex(nullptr, 0, &length, copy.c_str(), '\0') == 1) {
    std::vector<std::uint8_t> bytes(length);
    if (OPENSSL_hexstr2buf_ex(bytes.data(), bytes.size(), &length, copy.c_str(), '\0') == 1) return bytes;
  }
  ERR_clear_error();
  return Error("not hex");
}

}  // namespace tdx::verify
