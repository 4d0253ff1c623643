#include "emulated_platform/emulated_pki.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/conf.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <tdx-evidence/byte_reader.h>
#include <tdx-evidence/text.h>
#include "tool_support/kernel.h"
#include "tool_support/output_file.h"

namespace tdx::emulator {
namespace {

template <typename T, void (*Free)(T*)>
struct FreeWith {
  void operator()(T* p) const { Free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, FreeWith<EVP_PKEY, EVP_PKEY_free>>;
using Certificate = std::unique_ptr<X509, FreeWith<X509, X509_free>>;
using Name = std::unique_ptr<X509_NAME, FreeWith<X509_NAME, X509_NAME_free>>;
using Extension = std::unique_ptr<X509_EXTENSION, FreeWith<X509_EXTENSION, X509_EXTENSION_free>>;
using Bio = std::unique_ptr<BIO, FreeWith<BIO, BIO_free_all>>;
using Configuration = std::unique_ptr<CONF, FreeWith<CONF, NCONF_free>>;
using Bignum = std::unique_ptr<BIGNUM, FreeWith<BIGNUM, BN_free>>;
using Time = std::unique_ptr<ASN1_TIME, FreeWith<ASN1_TIME, ASN1_TIME_free>>;

// The reason of OpenSSL's last error; the queue is cleared.
std::string openSslReason() {
  const unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return "unknown OpenSSL error";
  const char* reason = ERR_reason_error_string(code);
  return reason != nullptr ? reason : "OpenSSL error " + hexNumber(code);
}

// --- What is issued ---

enum class Role : std::uint8_t { kRoot, kPckCa, kPckLeaf, kTcbSigning };
constexpr std::size_t kRoleCount = 4;

struct Profile {
  std::string_view fileStem;
  const char* commonName;
  Role issuer;
  long validityDays;
  const char* extensionSection;  // of kExtensionConfiguration
};

constexpr long kCaValidityDays = 3652;  // ten years
constexpr long kEndEntityValidityDays = 365;
// Certificates start this long before `now`, for verifiers whose clock lags.
constexpr long kClockSkewSeconds = 3600;

constexpr std::array<Profile, kRoleCount> kProfiles = {{
    {kRootCaName, "Intel SGX Root CA", Role::kRoot, kCaValidityDays, "root_ca"},
    {kPckCaName, "Intel SGX PCK Platform CA", Role::kRoot, kCaValidityDays, "pck_ca"},
    {kPckLeafName, "Intel SGX PCK Certificate", Role::kPckCa, kEndEntityValidityDays, "end_entity"},
    {kTcbSigningName, "Intel SGX TCB Signing", Role::kRoot, kEndEntityValidityDays, "end_entity"},
}};

const Profile& profileOf(Role role) { return kProfiles.at(static_cast<std::size_t>(role)); }

// The X.509 extensions of Intel's PCK certificate profile: critical basic
// constraints (the root may have one CA below it, the Platform CA none),
// critical key usage, and key identifiers (the root's authority key
// identifier is its own).
constexpr std::string_view kExtensionConfiguration = R"([root_ca]
basicConstraints = critical,CA:TRUE,pathlen:1
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always
[pck_ca]
basicConstraints = critical,CA:TRUE,pathlen:0
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always
[end_entity]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature,nonRepudiation
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always
)";

// The SGX extension of Intel's PCK certificate profile and its entries,
// each a SEQUENCE of an OID below kSgxExtension and a value: PPID (1), TCB
// (2: component SVNs 1 to 16, PCESVN 17, CPUSVN 18), PCE-ID (3), FMSPC
// (4), SGX type (5), and what a Platform CA's leaf adds: the platform
// instance ID (6) and configuration (7: dynamic platform, cached keys, SMT
// enabled).
constexpr const char* kSgxExtension = "1.2.840.113741.1.13.1";
constexpr std::size_t kTcbComponentCount = 16;
// Scalable: the SGX of the Xeon platforms that run TDX.
constexpr int kSgxTypeScalable = 1;
constexpr std::array<std::uint8_t, 16> kPlatformInstanceId = {0x74, 0x65, 0x73, 0x74, 0x20, 0x70, 0x6c, 0x61,
                                                              0x74, 0x66, 0x6f, 0x72, 0x6d, 0x20, 0x69, 0x64};

// A section of ASN1_generate_nconf's language holding one entry:
// SEQUENCE { OID kSgxExtension.ARC, VALUE }.
void appendEntry(std::string& c, const std::string& section, const std::string& arc, const std::string& value) {
  c.append("[").append(section).append("]\noid = OID:").append(kSgxExtension).append(".").append(arc);
  c.append("\nvalue = ").append(value).append("\n");
}

std::string octets(Bytes bytes) { return "FORMAT:HEX,OCT:" + toLowerHex(bytes); }

// The SGX extension's value, section "sgx", for `platform`.
std::string sgxConfiguration(const PlatformTcb& platform) {
  std::string c =
      "[sgx]\nppid = SEQUENCE:ppid\ntcb = SEQUENCE:tcb\npce_id = SEQUENCE:pce_id\nfmspc = SEQUENCE:fmspc\n"
      "sgx_type = SEQUENCE:sgx_type\ninstance = SEQUENCE:instance\nconfiguration = SEQUENCE:configuration\n";
  appendEntry(c, "ppid", "1", octets(platform.ppid));
  appendEntry(c, "tcb", "2", "SEQUENCE:tcb_entries");
  c.append("[tcb_entries]\n");
  for (std::size_t i = 1; i <= kTcbComponentCount + 2; ++i) {
    c.append("svn").append(std::to_string(i)).append(" = SEQUENCE:svn").append(std::to_string(i)).append("\n");
  }
  for (std::size_t i = 1; i <= kTcbComponentCount; ++i) {
    appendEntry(c, "svn" + std::to_string(i), "2." + std::to_string(i),
                "INTEGER:" + std::to_string(platform.sgxTcbSvns.at(i - 1)));
  }
  appendEntry(c, "svn17", "2.17", "INTEGER:" + std::to_string(platform.pceSvn));
  appendEntry(c, "svn18", "2.18", octets(platform.sgxTcbSvns));  // CPUSVN
  appendEntry(c, "pce_id", "3", octets(platform.pceId));
  appendEntry(c, "fmspc", "4", octets(platform.fmspc));
  appendEntry(c, "sgx_type", "5", "ENUMERATED:" + std::to_string(kSgxTypeScalable));
  appendEntry(c, "instance", "6", octets(kPlatformInstanceId));
  appendEntry(c, "configuration", "7", "SEQUENCE:configuration_entries");
  c.append("[configuration_entries]\ndynamic = SEQUENCE:dynamic\ncached = SEQUENCE:cached\nsmt = SEQUENCE:smt\n");
  appendEntry(c, "dynamic", "7.1", "BOOLEAN:TRUE");
  appendEntry(c, "cached", "7.2", "BOOLEAN:TRUE");
  appendEntry(c, "smt", "7.3", "BOOLEAN:TRUE");
  return c;
}

// What every certificate is made from: the extension sections, the leaf's
// SGX extension and the subject names.
struct Issuance {
  Configuration configuration;
  Extension sgx;
  std::array<Name, kRoleCount> subjects;
  std::int64_t now = 0;
};

Result<Name> subjectFor(const char* commonName) {
  Name name(X509_NAME_new());
  const std::array<std::pair<const char*, const char*>, 5> entries = {{
      {"CN", commonName},
      {"O", "tdx-emulated-td test PKI"},
      {"L", "Santa Clara"},
      {"ST", "CA"},
      {"C", "US"},
  }};
  bool made = name != nullptr;
  for (const auto& [field, text] : entries) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    made = made && X509_NAME_add_entry_by_txt(name.get(), field, MBSTRING_UTF8, bytes, -1, -1, 0) == 1;
  }
  if (!made) return Error(std::string("cannot form the name ") + commonName + ": " + openSslReason());
  return name;
}

Result<Issuance> prepareIssuance(const PlatformTcb& platform, std::int64_t now) {
  Issuance out;
  out.now = now;
  const std::string text = std::string(kExtensionConfiguration) + sgxConfiguration(platform);
  out.configuration.reset(NCONF_new(nullptr));
  const Bio in(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  long errorLine = 0;
  if (!out.configuration || !in || NCONF_load_bio(out.configuration.get(), in.get(), &errorLine) != 1) {
    return Error("cannot read the certificates' extensions (line " + std::to_string(errorLine) +
                 "): " + openSslReason());
  }
  X509V3_CTX context{};
  X509V3_set_ctx(&context, nullptr, nullptr, nullptr, nullptr, 0);
  X509V3_set_nconf(&context, out.configuration.get());
  const std::string value = "ASN1:SEQUENCE:sgx";
  out.sgx.reset(X509V3_EXT_nconf(out.configuration.get(), &context, kSgxExtension, value.c_str()));
  if (!out.sgx) return Error("cannot encode the SGX extension: " + openSslReason());
  for (std::size_t i = 0; i < kRoleCount; ++i) {
    Result<Name> name = subjectFor(kProfiles.at(i).commonName);
    if (!name.ok()) return std::move(name).error();
    out.subjects.at(i) = std::move(name).value();
  }
  return out;
}

Result<Key> newKey() {
  Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) return Error("cannot make a P-256 key: " + openSslReason());
  return key;
}

// A certificate of `role` for `subjectKey`, signed by `issuerKey` (the
// subject's own for the root), with a fresh random serial number.
Result<Certificate> issue(const Issuance& issuance, Role role, EVP_PKEY* subjectKey, X509* issuerCert,
                          EVP_PKEY* issuerKey) {
  const Profile& profile = profileOf(role);
  ERR_clear_error();
  Certificate cert(X509_new());
  const Bignum serial(BN_new());
  X509_NAME* subject = issuance.subjects.at(static_cast<std::size_t>(role)).get();
  const auto now = static_cast<time_t>(issuance.now);
  // 127 random bits: a positive serial number of at most 16 bytes.
  bool made =
      cert && serial && X509_set_version(cert.get(), X509_VERSION_3) == 1 &&
      BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1 &&
      BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) != nullptr &&
      X509_set_subject_name(cert.get(), subject) == 1 &&
      X509_set_issuer_name(cert.get(), issuerCert != nullptr ? X509_get_subject_name(issuerCert) : subject) == 1 &&
      ASN1_TIME_adj(X509_getm_notBefore(cert.get()), now, 0, -kClockSkewSeconds) != nullptr &&
      ASN1_TIME_adj(X509_getm_notAfter(cert.get()), now, static_cast<int>(profile.validityDays), -kClockSkewSeconds) !=
          nullptr &&
      X509_set_pubkey(cert.get(), subjectKey) == 1;
  if (made) {
    X509V3_CTX context{};
    X509V3_set_ctx(&context, issuerCert != nullptr ? issuerCert : cert.get(), cert.get(), nullptr, nullptr, 0);
    X509V3_set_nconf(&context, issuance.configuration.get());
    made = X509V3_EXT_add_nconf(issuance.configuration.get(), &context, profile.extensionSection, cert.get()) == 1 &&
           (role != Role::kPckLeaf || X509_add_ext(cert.get(), issuance.sgx.get(), -1) == 1) &&
           X509_sign(cert.get(), issuerKey, EVP_sha256()) > 0;
  }
  if (!made) return Error(std::string("cannot issue the ") + profile.commonName + ": " + openSslReason());
  return cert;
}

// --- PEM ---

std::string bioText(BIO* out) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(out, &data);
  return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

Result<std::string> certificatePem(X509* cert) {
  const Bio out(BIO_new(BIO_s_mem()));
  if (!out || PEM_write_bio_X509(out.get(), cert) != 1) return Error("cannot write PEM: " + openSslReason());
  return bioText(out.get());
}

// PKCS#8, unencrypted.
Result<std::string> keyPem(EVP_PKEY* key) {
  const Bio out(BIO_new(BIO_s_mem()));
  if (!out || PEM_write_bio_PrivateKey(out.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return Error("cannot write PEM: " + openSslReason());
  }
  return bioText(out.get());
}

Bio memoryOf(const std::string& text) {
  return Bio(BIO_new_mem_buf(text.data(),
                             static_cast<int>(std::min<std::size_t>(text.size(), std::numeric_limits<int>::max()))));
}

Result<Certificate> parseCertificate(const std::string& pem) {
  ERR_clear_error();
  const Bio in = memoryOf(pem);
  Certificate cert(in ? PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!cert) return Error("not a PEM certificate: " + openSslReason());
  return cert;
}

// No passphrase: a key that asks for one fails, rather than prompting.
int noPassphrase(char* /*buffer*/, int /*size*/, int /*writing*/, void* /*user*/) { return -1; }

// A P-256 private key in PEM.
Result<Key> parseKey(const std::string& pem) {
  ERR_clear_error();
  const Bio in = memoryOf(pem);
  Key key(in ? PEM_read_bio_PrivateKey(in.get(), nullptr, noPassphrase, nullptr) : nullptr);
  if (!key) return Error("not a PEM private key: " + openSslReason());
  std::array<char, 32> group{};
  std::size_t length = 0;
  const bool p256 =
      EVP_PKEY_is_a(key.get(), "EC") == 1 &&
      EVP_PKEY_get_utf8_string_param(key.get(), OSSL_PKEY_PARAM_GROUP_NAME, group.data(), group.size(), &length) == 1 &&
      std::string_view(group.data(), length) == "prime256v1";
  ERR_clear_error();
  if (!p256) return Error("not a P-256 key");
  return key;
}

// --- The directory ---

// A certificate or a key is far smaller.
constexpr std::size_t kFileLimit = std::size_t{64} * 1024;
// What group and others must not be allowed to do with a file of the
// directory: write it, and for a key read it as well.
constexpr mode_t kGroupOtherWrite = S_IWGRP | S_IWOTH;
constexpr mode_t kGroupOtherAccess = S_IRWXG | S_IRWXO;

std::string modeText(mode_t mode) {
  std::string digits = "0000";
  mode_t rest = mode & 07777;
  for (std::size_t i = digits.size(); i-- > 0; rest >>= 3) digits[i] = static_cast<char>('0' + (rest & 7));
  return digits;
}

// The standard safe form of a key store: the caller's own, and not open
// to group or others beyond `forbidden`.
Status checkSafe(const std::string& path, const FileStatus& st, mode_t forbidden) {
  const uid_t self = ::geteuid();
  if (st.owner != self) {
    return Error(path + ": owned by uid " + std::to_string(st.owner) + ", not by this user (uid " +
                 std::to_string(self) + ")");
  }
  if ((st.mode & forbidden) != 0) {
    return Error(path + ": mode " + modeText(st.mode) + " lets group or others " +
                 (forbidden == kGroupOtherWrite ? "write it" : "read or write it"));
  }
  return okStatus();
}

// The PKI directory, open, every file of it reached through its
// descriptor. The kernel seam has neither a read of a descriptor nor a
// lock; those two calls are made here.
class PkiDirectory {
 public:
  // Opens `path`, made 0700 first where it does not exist, checks it and
  // takes an exclusive lock on it for as long as the object lives.
  static Result<PkiDirectory> open(const std::string& path) {
    Kernel& kernel = realKernelQuotingPaths();
    PkiDirectory dir(path);
    // No component a link that another user could have placed: the keys
    // are read from, and written to, where the caller named.
    constexpr int kFlags = O_RDONLY | O_DIRECTORY;
    Result<Descriptor> fd = openWithoutForeignLinks(kernel, path, kFlags, 0);
    bool made = false;
    if (!fd.ok() && fd.error().sysErrno() == ENOENT) {
      // By its path; the look after it refuses what a link put elsewhere.
      const Status mkdir = kernel.makeDirectory(path, 0700);
      if (!mkdir.ok() && mkdir.error().sysErrno() != EEXIST) return mkdir.error();
      made = mkdir.ok();
      fd = openWithoutForeignLinks(kernel, path, kFlags, 0);
    }
    if (!fd.ok()) return std::move(fd).error();
    dir.fd_ = std::move(fd).value();
    // The mode asked for, whatever the file-creation mask took off.
    if (made) {
      if (Status s = kernel.changeMode(dir.fd_.get(), 0700); !s.ok())
        return fileError("chmod", quote(path), s.error().sysErrno());
    }
    const Result<FileStatus> st = kernel.statusOf(dir.fd_.get());
    if (!st.ok()) return fileError("stat", quote(path), st.error().sysErrno());
    if (Status s = checkSafe(quote(path), *st, kGroupOtherWrite); !s.ok()) return s.error();
    int locked = 0;
    while ((locked = ::flock(dir.fd_.get(), LOCK_EX)) != 0 && errno == EINTR) {
    }
    if (locked != 0) return fileError("lock", quote(path), errno);
    return dir;
  }

  // The file `name` of the directory as messages name it: quoted.
  [[nodiscard]] std::string pathOf(std::string_view name) const {
    return quote(path_ + (path_.ends_with('/') ? "" : "/") + std::string(name));
  }

  // The content of the file `name`, or none when there is no such file.
  // It must be a regular file (not reached through a symbolic link) that
  // checkSafe accepts with `forbidden`.
  [[nodiscard]] Result<std::optional<std::string>> read(const std::string& name, mode_t forbidden) const {
    Kernel& kernel = realKernelQuotingPaths();
    const std::string path = pathOf(name);
    const Result<Descriptor> fd = kernel.own(kernel.openAt(fd_.get(), name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0, 0));
    if (!fd.ok()) {
      const int err = fd.error().sysErrno();
      if (err == ENOENT) return std::optional<std::string>();
      if (err == ELOOP) return Error(path + ": a symbolic link, not a file");
      return fileError("open", path, err);
    }
    const Result<FileStatus> st = kernel.statusOf(fd->get());
    if (!st.ok()) return fileError("stat", path, st.error().sysErrno());
    if (!st->isRegular()) return Error(path + ": not a regular file");
    if (Status s = checkSafe(path, *st, forbidden); !s.ok()) return s.error();
    std::string content;
    std::array<char, 4096> block{};
    for (;;) {
      const ssize_t n = ::read(fd->get(), block.data(), block.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fileError("read", path, errno);
      if (n == 0) break;
      content.append(block.data(), static_cast<std::size_t>(n));
      if (content.size() > kFileLimit) return Error(path + ": larger than " + std::to_string(kFileLimit) + " bytes");
    }
    return std::optional<std::string>(std::move(content));
  }

  // Creates the file `name` with `content` and `mode` (under the
  // file-creation mask); fails where the name is taken, a symbolic link
  // included.
  [[nodiscard]] Status create(const std::string& name, std::string_view content, mode_t mode) const {
    Kernel& kernel = realKernelQuotingPaths();
    const std::string path = pathOf(name);
    constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW;
    Result<Descriptor> fd = kernel.own(kernel.openAt(fd_.get(), name, kFlags, mode, 0));
    if (!fd.ok()) return fileError("create", path, fd.error().sysErrno());
    const Bytes bytes(reinterpret_cast<const std::uint8_t*>(content.data()), content.size());
    if (Status s = kernel.writeAll(fd->get(), bytes); !s.ok()) return Error::wrap("write " + path, s.error());
    if (Status s = kernel.close(std::move(fd).value()); !s.ok()) return Error::wrap("close " + path, s.error());
    return okStatus();
  }

  // Puts `content` in the file `name` at once, replacing what was there:
  // written to NAME.new first, then renamed over it.
  [[nodiscard]] Status replace(const std::string& name, std::string_view content, mode_t mode) const {
    Kernel& kernel = realKernelQuotingPaths();
    const std::string next = name + ".new";
    // One left by a run that was stopped; the lock keeps other runs out.
    if (Status s = kernel.removeAt(fd_.get(), next); !s.ok() && s.error().sysErrno() != ENOENT) {
      return fileError("remove", pathOf(next), s.error().sysErrno());
    }
    if (Status s = create(next, content, mode); !s.ok()) return s;
    if (Status s = kernel.renameAt(fd_.get(), next, name); !s.ok()) {
      return fileError("rename", pathOf(next), s.error().sysErrno());
    }
    return okStatus();
  }

 private:
  explicit PkiDirectory(std::string path) : path_(std::move(path)) {}
  std::string path_;
  Descriptor fd_;
};

// --- Stored or new: the one policy ---

// What becomes of a certificate and its key.
enum class Outcome : std::uint8_t {
  kIssue,  // a new key and certificate: nothing stored (or no directory)
  kKeep,   // the stored ones
  kRenew,  // a new certificate for the stored key
};

struct Member {
  Key key;
  Certificate cert;
  Outcome outcome = Outcome::kIssue;
};

std::string certificateFile(Role role) { return std::string(profileOf(role).fileStem) + ".pem"; }
std::string keyFile(Role role) { return std::string(profileOf(role).fileStem) + ".key"; }

// `t` in the form of every time the tools show (formatRFC3339).
std::string timeText(const ASN1_TIME* t) {
  const Time epoch(ASN1_TIME_set(nullptr, 0));
  int days = 0;
  int seconds = 0;
  if (!epoch || t == nullptr || ASN1_TIME_diff(&days, &seconds, epoch.get(), t) != 1) {
    ERR_clear_error();
    return "(unreadable time)";
  }
  return formatRFC3339(std::int64_t{days} * 86400 + seconds);
}

// Whether `cert` is valid from `from` through `until` (Unix seconds).
bool validThrough(X509* cert, std::int64_t from, std::int64_t until) {
  return ASN1_TIME_cmp_time_t(X509_get0_notBefore(cert), static_cast<time_t>(from)) <= 0 &&
         ASN1_TIME_cmp_time_t(X509_get0_notAfter(cert), static_cast<time_t>(until)) >= 0;
}

// Whether the stored `cert` states what issue() would state now: the
// subject, the issuer's name and, for the leaf, the SGX extension; and
// whether it stays valid for kRenewalMargin.
bool statesCurrentValues(const Issuance& issuance, Role role, X509* cert) {
  const Role issuer = profileOf(role).issuer;
  if (X509_NAME_cmp(X509_get_subject_name(cert), issuance.subjects.at(static_cast<std::size_t>(role)).get()) != 0 ||
      X509_NAME_cmp(X509_get_issuer_name(cert), issuance.subjects.at(static_cast<std::size_t>(issuer)).get()) != 0 ||
      !validThrough(cert, issuance.now, issuance.now + kRenewalMargin)) {
    return false;
  }
  if (role != Role::kPckLeaf) return true;
  const int index = X509_get_ext_by_OBJ(cert, X509_EXTENSION_get_object(issuance.sgx.get()), -1);
  const bool same = index >= 0 && ASN1_OCTET_STRING_cmp(X509_EXTENSION_get_data(X509_get_ext(cert, index)),
                                                        X509_EXTENSION_get_data(issuance.sgx.get())) == 0;
  ERR_clear_error();
  return same;
}

// Judges what the directory holds for `role`, its issuer judged before it
// (`issuer`, the member itself for the root), and loads it.
Result<Member> judgeStored(const PkiDirectory& dir, const Issuance& issuance, Role role, const Member* issuer) {
  const std::string certPath = dir.pathOf(certificateFile(role));
  const std::string keyPath = dir.pathOf(keyFile(role));
  Result<std::optional<std::string>> certText = dir.read(certificateFile(role), kGroupOtherWrite);
  if (!certText.ok()) return std::move(certText).error();
  Result<std::optional<std::string>> keyText = dir.read(keyFile(role), kGroupOtherAccess);
  if (!keyText.ok()) return std::move(keyText).error();
  if (!*certText && !*keyText) return Member{};
  if (!*certText) return Error(keyPath + ": its certificate " + certPath + " is missing");
  if (!*keyText) return Error(certPath + ": its key " + keyPath + " is missing");

  Member member;
  Result<Certificate> cert = parseCertificate(**certText);
  if (!cert.ok()) return Error::wrap(certPath, std::move(cert).error());
  Result<Key> key = parseKey(**keyText);
  if (!key.ok()) return Error::wrap(keyPath, std::move(key).error());
  member.cert = std::move(cert).value();
  member.key = std::move(key).value();
  const bool paired = X509_check_private_key(member.cert.get(), member.key.get()) == 1;
  ERR_clear_error();
  if (!paired) return Error(keyPath + ": not the key of " + certPath);

  const std::string issuerPath = dir.pathOf(certificateFile(profileOf(role).issuer));
  EVP_PKEY* issuerKey = role == Role::kRoot ? member.key.get() : issuer->key.get();
  if (role != Role::kRoot && issuer->outcome == Outcome::kIssue) {
    return Error(certPath + ": its issuer " + issuerPath + " is missing");
  }
  const bool signedByIssuer = X509_verify(member.cert.get(), issuerKey) == 1;
  ERR_clear_error();
  if (!signedByIssuer) return Error(certPath + ": not signed by the key of " + issuerPath);

  if (role == Role::kRoot) {
    if (!validThrough(member.cert.get(), issuance.now, issuance.now)) {
      return Error(certPath + ": not valid at " + formatRFC3339(issuance.now) + " (valid from " +
                   timeText(X509_get0_notBefore(member.cert.get())) + " to " +
                   timeText(X509_get0_notAfter(member.cert.get())) + "); remove the directory for a new test PKI");
    }
    member.outcome = Outcome::kKeep;
  } else {
    member.outcome = statesCurrentValues(issuance, role, member.cert.get()) ? Outcome::kKeep : Outcome::kRenew;
  }
  return member;
}

// Stores `pem` as the file `name` of `dir`: a key (NAME.key) created
// exclusively, 0600; a certificate put in place at once, 0644.
Status store(const PkiDirectory& dir, const std::string& name, Result<std::string> pem) {
  if (!pem.ok()) return Error::wrap(dir.pathOf(name), std::move(pem).error());
  return name.ends_with(".key") ? dir.create(name, *pem, 0600) : dir.replace(name, *pem, 0644);
}

// Carries out the member's outcome: a new key where it has none, a new
// certificate where it is to be issued or renewed, each stored in `dir`
// when there is one.
Status complete(const PkiDirectory* dir, const Issuance& issuance, Role role, Member& member, const Member& issuer) {
  if (member.outcome == Outcome::kKeep) return okStatus();
  if (member.outcome == Outcome::kIssue) {
    Result<Key> key = newKey();
    if (!key.ok()) return std::move(key).error();
    member.key = std::move(key).value();
    if (dir != nullptr) {
      if (Status s = store(*dir, keyFile(role), keyPem(member.key.get())); !s.ok()) return s;
    }
  }
  const bool root = role == Role::kRoot;
  Result<Certificate> cert = issue(issuance, role, member.key.get(), root ? nullptr : issuer.cert.get(),
                                   root ? member.key.get() : issuer.key.get());
  if (!cert.ok()) return std::move(cert).error();
  member.cert = std::move(cert).value();
  if (dir != nullptr) {
    if (Status s = store(*dir, certificateFile(role), certificatePem(member.cert.get())); !s.ok()) return s;
  }
  return okStatus();
}

Result<PkiCredential> credentialOf(const Member& member) {
  Result<std::string> cert = certificatePem(member.cert.get());
  if (!cert.ok()) return std::move(cert).error();
  Result<std::string> key = keyPem(member.key.get());
  if (!key.ok()) return std::move(key).error();
  return PkiCredential{std::move(cert).value(), std::move(key).value()};
}

}  // namespace

Result<EmulatedPki> obtainPki(const PkiOptions& options) {
  Result<Issuance> issuance = prepareIssuance(options.platform, options.now);
  if (!issuance.ok()) return std::move(issuance).error();
  std::optional<PkiDirectory> dir;
  if (!options.dir.empty()) {
    Result<PkiDirectory> opened = PkiDirectory::open(options.dir);
    if (!opened.ok()) return std::move(opened).error();
    dir.emplace(std::move(opened).value());
  }

  // Every member judged before anything is written, each after its issuer.
  std::array<Member, kRoleCount> members;
  constexpr std::array kOrder = {Role::kRoot, Role::kPckCa, Role::kPckLeaf, Role::kTcbSigning};
  if (dir) {
    for (const Role role : kOrder) {
      const Member& issuer = members.at(static_cast<std::size_t>(profileOf(role).issuer));
      Result<Member> judged = judgeStored(*dir, *issuance, role, &issuer);
      if (!judged.ok()) return std::move(judged).error();
      members.at(static_cast<std::size_t>(role)) = std::move(judged).value();
    }
  }
  for (const Role role : kOrder) {
    Member& member = members.at(static_cast<std::size_t>(role));
    const Member& issuer = members.at(static_cast<std::size_t>(profileOf(role).issuer));
    if (Status s = complete(dir ? &*dir : nullptr, *issuance, role, member, issuer); !s.ok()) return s.error();
  }

  EmulatedPki pki;
  const std::array<std::pair<Role, PkiCredential*>, kRoleCount> slots = {{
      {Role::kRoot, &pki.root},
      {Role::kPckCa, &pki.pckCa},
      {Role::kPckLeaf, &pki.pckLeaf},
      {Role::kTcbSigning, &pki.tcbSigning},
  }};
  for (const auto& [role, slot] : slots) {
    Result<PkiCredential> credential = credentialOf(members.at(static_cast<std::size_t>(role)));
    if (!credential.ok()) return std::move(credential).error();
    *slot = std::move(credential).value();
  }
  return pki;
}

}  // namespace tdx::emulator
