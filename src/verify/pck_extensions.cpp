/*
 * Reads the SGX extension of a PCK leaf certificate into pckFields. readPCKExtensions finds
 * exactly one such extension, and readPCKExtensionValue walks its DER SEQUENCE of OID-and-value
 * entries. readEntry turns each entry into its last arc under a parent OID and passes entries of
 * other families through unread. readTCB repeats that walk one level down for the SVNs, while
 * octets and integer check each value's ASN.1 type and size or range before copying it. Failures
 * come back as Error text, labelled TCB or SGX extension by the callers.
 */
#include "verify/pck_extensions.h"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/objects.h>

#include <array>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace tdx::verify {
namespace {

// Intel's SGX extension and its entries (the PCK certificate and CRL
// profile): arcs below kSGXExtension, and below its TCB entry the component
// SVNs 1 to 16, PCESVN (17) and CPUSVN (18).
constexpr const char* kSGXExtension = "1.2.840.113741.1.13.1";
// Arcs of the entries directly under kSGXExtension; readPCKExtensionValue switches on these and
// skips any other arc.
constexpr int kArcPPID = 1;
constexpr int kArcTCB = 2;
constexpr int kArcPCEID = 3;
constexpr int kArcFMSPC = 4;
constexpr int kArcSGXType = 5;
// Arcs 1 to 16 under the TCB entry are component SVNs, so CPUSVN's arc 18 also sizes readTCB's
// seen array.
constexpr int kTCBArcPCESVN = 17;
constexpr int kTCBArcCPUSVN = 18;
constexpr std::size_t kComponentCount = 16;

struct typeStackFree {
  void operator()(STACK_OF(ASN1_TYPE) * s) const { sk_ASN1_TYPE_pop_free(s, ASN1_TYPE_free); }
};
using typeStack = std::unique_ptr<STACK_OF(ASN1_TYPE), typeStackFree>;

// The elements of the DER SEQUENCE `der`, which must be all of it.
Result<typeStack> sequenceOf(Bytes der) {
  if (der.size() > static_cast<std::size_t>(std::numeric_limits<long>::max())) return Error("too long");
  const unsigned char* p = der.data();
  typeStack seq(d2i_ASN1_SEQUENCE_ANY(nullptr, &p, static_cast<long>(der.size())));
  // A failed decode leaves entries in OpenSSL's error queue; they are cleared so that unrelated
  // later calls do not find them.
  ERR_clear_error();
  if (!seq) return Error("not a DER SEQUENCE");
  // The decoder stops after one SEQUENCE, so trailing bytes must be rejected here to make the
  // SEQUENCE all of der.
  if (p != der.data() + der.size()) return Error("bytes after the SEQUENCE");
  return seq;
}

// The DER bytes of an element that is itself a SEQUENCE (OpenSSL keeps the
// whole encoding of such an element).
Result<Bytes> sequenceBytes(const ASN1_TYPE* element) {
  if (ASN1_TYPE_get(element) != V_ASN1_SEQUENCE) return Error("not a SEQUENCE");
  const ASN1_STRING* s = element->value.sequence;
  return Bytes(ASN1_STRING_get0_data(s), static_cast<std::size_t>(ASN1_STRING_length(s)));
}

// An entry: SEQUENCE { OBJECT IDENTIFIER, value }. Returns the last arc of
// the OID when the OID is `parent` followed by one arc, else nullopt (an
// entry of another family, skipped), and the value.
struct entry {
  std::optional<int> Arc;
  const ASN1_TYPE* Value = nullptr;
};

// Fails only when the element is not a two-element SEQUENCE starting with an OID; an OID of
// another family still returns its value with no Arc.
Result<entry> readEntry(const ASN1_TYPE* element, const std::string& parent, typeStack& holder) {
  Result<Bytes> bytes = sequenceBytes(element);
  if (!bytes.ok()) return bytes.error();
  Result<typeStack> pair = sequenceOf(*bytes);
  if (!pair.ok()) return pair.error();
  if (sk_ASN1_TYPE_num(pair->get()) != 2) return Error("an entry is not an OID and a value");
  const ASN1_TYPE* oid = sk_ASN1_TYPE_value(pair->get(), 0);
  if (ASN1_TYPE_get(oid) != V_ASN1_OBJECT) return Error("an entry does not start with an OID");
  std::array<char, 128> text{};
  // The last argument 1 asks for the dotted numeric form, never a short name, so the text can be
  // matched against parent by prefix.
  const int length = OBJ_obj2txt(text.data(), static_cast<int>(text.size()), oid->value.object, 1);
  ERR_clear_error();
  entry out{std::nullopt, sk_ASN1_TYPE_value(pair->get(), 1)};
  // out.Value points into the pair's stack, so that stack is handed to the caller's holder;
  // otherwise it would be freed on return.
  holder = std::move(*pair);
  // A length of 128 or more means the text was cut to fit the buffer, so such an OID counts as
  // another family.
  if (length <= 0 || static_cast<std::size_t>(length) >= text.size()) return out;
  const std::string name(text.data(), static_cast<std::size_t>(length));
  const std::string prefix = parent + ".";
  if (!name.starts_with(prefix)) return out;
  const std::string arc = name.substr(prefix.size());
  // At most three digits keeps std::stoi from overflowing; with parent P, the name P.17 gives arc
  // 17, while P.17.1 or P.1234 give no arc.
  if (arc.empty() || arc.size() > 3 || arc.find_first_not_of("0123456789") != std::string::npos) return out;
  out.Arc = std::stoi(arc);
  return out;
}

template <std::size_t N>
Status octets(const ASN1_TYPE* value, const char* what, ByteArray<N>& out) {
  if (ASN1_TYPE_get(value) != V_ASN1_OCTET_STRING) return Error(std::string(what) + " is not an OCTET STRING");
  const ASN1_STRING* s = value->value.octet_string;
  if (static_cast<std::size_t>(ASN1_STRING_length(s)) != N) {
    return Error(std::string(what) + " has " + std::to_string(ASN1_STRING_length(s)) + " bytes, expected " +
                 std::to_string(N));
  }
  const unsigned char* data = ASN1_STRING_get0_data(s);
  std::copy(data, data + N, out.begin());
  return okStatus();
}

Result<std::int64_t> integer(const ASN1_TYPE* value, const char* what, std::int64_t max) {
  // INTEGER and ENUMERATED are both accepted; any other type leaves got at 0 and is reported as
  // not an INTEGER.
  std::int64_t v = -1;
  const int type = ASN1_TYPE_get(value);
  int got = 0;
  if (type == V_ASN1_INTEGER) got = ASN1_INTEGER_get_int64(&v, value->value.integer);
  if (type == V_ASN1_ENUMERATED) got = ASN1_ENUMERATED_get_int64(&v, value->value.enumerated);
  ERR_clear_error();
  if (got != 1) return Error(std::string(what) + " is not an INTEGER");
  // The accepted range is 0 to max inclusive, for example 0 to 255 for a component SVN.
  if (v < 0 || v > max) return Error(std::string(what) + " is " + std::to_string(v) + ", out of its range");
  return v;
}

// The TCB entry: a SEQUENCE of entries, the 16 component SVNs, PCESVN and
// CPUSVN, each needed once.
Status readTCB(const ASN1_TYPE* value, pckFields& out) {
  const std::string parent = std::string(kSGXExtension) + "." + std::to_string(kArcTCB);
  Result<Bytes> bytes = sequenceBytes(value);
  if (!bytes.ok()) return Error::wrap("TCB", bytes.error());
  Result<typeStack> seq = sequenceOf(*bytes);
  if (!seq.ok()) return Error::wrap("TCB", seq.error());
  std::array<bool, kTCBArcCPUSVN> seen{};  // by arc - 1
  for (int i = 0; i < sk_ASN1_TYPE_num(seq->get()); ++i) {
    // Each holder lives for one iteration only, so e->Value must be used inside the loop body.
    typeStack holder;
    Result<entry> e = readEntry(sk_ASN1_TYPE_value(seq->get(), i), parent, holder);
    if (!e.ok()) return Error::wrap("TCB", e.error());
    // Other families and arcs outside 1 to 18 are skipped rather than rejected; a repeated arc is
    // read again, and its last value stays.
    if (!e->Arc || *e->Arc < 1 || *e->Arc > kTCBArcCPUSVN) continue;
    const int arc = *e->Arc;
    seen[static_cast<std::size_t>(arc - 1)] = true;
    if (arc == kTCBArcCPUSVN) {
      if (Status s = octets(e->Value, "CPUSVN", out.CPUSVN); !s.ok()) return Error::wrap("TCB", s.error());
    } else if (arc == kTCBArcPCESVN) {
      Result<std::int64_t> v = integer(e->Value, "PCESVN", std::numeric_limits<std::uint16_t>::max());
      if (!v.ok()) return Error::wrap("TCB", v.error());
      out.PCESVN = static_cast<std::uint16_t>(*v);
    } else {
      const std::string what = "component SVN " + std::to_string(arc);
      Result<std::int64_t> v = integer(e->Value, what.c_str(), std::numeric_limits<std::uint8_t>::max());
      if (!v.ok()) return Error::wrap("TCB", v.error());
      out.Components[static_cast<std::size_t>(arc - 1)] = static_cast<std::uint8_t>(*v);
    }
  }
  // The lowest missing arc is reported first: with arcs 3 and 17 absent, the error is TCB: no
  // component SVN 3.
  for (std::size_t arc = 1; arc <= seen.size(); ++arc) {
    if (seen[arc - 1]) continue;
    const std::string what = arc == kTCBArcCPUSVN   ? std::string("CPUSVN")
                             : arc == kTCBArcPCESVN ? std::string("PCESVN")
                                                    : "component SVN " + std::to_string(arc);
    return Error("TCB: no " + what);
  }
  static_assert(kComponentCount + 2 == kTCBArcCPUSVN);
  return okStatus();
}

}  // namespace

// TCB, PCE-ID and FMSPC must each appear, while PPID and SGX type may be absent; a repeated entry
// overwrites the earlier one.
Result<pckFields> readPCKExtensionValue(Bytes der) {
  Result<typeStack> seq = sequenceOf(der);
  if (!seq.ok()) return seq.error();
  pckFields out;
  bool tcb = false;
  bool pceID = false;
  bool fmspc = false;
  for (int i = 0; i < sk_ASN1_TYPE_num(seq->get()); ++i) {
    typeStack holder;
    Result<entry> e = readEntry(sk_ASN1_TYPE_value(seq->get(), i), kSGXExtension, holder);
    if (!e.ok()) return e.error();
    if (!e->Arc) continue;
    switch (*e->Arc) {
      case kArcPPID: {
        if (ASN1_TYPE_get(e->Value) != V_ASN1_OCTET_STRING) return Error("PPID is not an OCTET STRING");
        const ASN1_STRING* s = e->Value->value.octet_string;
        const unsigned char* data = ASN1_STRING_get0_data(s);
        // PPID takes whatever length its OCTET STRING has, unlike PCE-ID and FMSPC, which octets
        // holds to their array sizes.
        out.PPID.assign(data, data + ASN1_STRING_length(s));
        break;
      }
      case kArcTCB:
        if (Status s = readTCB(e->Value, out); !s.ok()) return s.error();
        tcb = true;
        break;
      case kArcPCEID:
        if (Status s = octets(e->Value, "PCE-ID", out.PCEID); !s.ok()) return s.error();
        pceID = true;
        break;
      case kArcFMSPC:
        if (Status s = octets(e->Value, "FMSPC", out.FMSPC); !s.ok()) return s.error();
        fmspc = true;
        break;
      case kArcSGXType: {
        Result<std::int64_t> v = integer(e->Value, "SGX type", std::numeric_limits<std::int32_t>::max());
        if (!v.ok()) return v.error();
        out.SGXType = *v;
        break;
      }
      default:  // platform instance ID, configuration, or unknown
        break;
    }
  }
  // These presence checks run after the whole walk in this order, so a value lacking several
  // entries reports the TCB one first.
  if (!tcb) return Error("no TCB entry");
  if (!pceID) return Error("no PCE-ID entry");
  if (!fmspc) return Error("no FMSPC entry");
  return out;
}

Result<pckFields> readPCKExtensions(X509* leaf) {
  ASN1_OBJECT* oid = OBJ_txt2obj(kSGXExtension, 1);
  if (oid == nullptr) {
    ERR_clear_error();
    return Error("cannot form the SGX extension's OID");
  }
  const int index = X509_get_ext_by_OBJ(leaf, oid, -1);
  // The search starts after the first match, so it finds any second SGX extension; -1 means there
  // is none.
  const int again = index < 0 ? -1 : X509_get_ext_by_OBJ(leaf, oid, index);
  ASN1_OBJECT_free(oid);
  ERR_clear_error();
  if (index < 0) return Error(std::string("no SGX extension (OID ") + kSGXExtension + ")");
  if (again >= 0) return Error("more than one SGX extension");
  const ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(X509_get_ext(leaf, index));
  Result<pckFields> fields =
      readPCKExtensionValue(Bytes(ASN1_STRING_get0_data(value), static_cast<std::size_t>(ASN1_STRING_length(value))));
  // Entry errors get the SGX extension label here, on top of any TCB label that readTCB added.
  if (!fields.ok()) return Error::wrap("SGX extension", std::move(fields).error());
  return fields;
}

}  // namespace tdx::verify
