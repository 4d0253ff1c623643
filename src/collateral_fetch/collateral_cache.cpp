/*
 * Gathers PCS collateral documents through an optional on-disk cache. For each document,
 * gatherCollateral builds its URL and reads an entry named by the document key and part of the
 * URL's SHA-256. While now is not past the entry's next update, and no refresh was asked for, it
 * uses the entry. Otherwise it fetches, checks with checkedNextUpdate and writes a new entry
 * through a renamed temporary file. checkedNextUpdate also rechecks every entry it reads back.
 * cacheDirectory keeps one directory descriptor, which open() must set before read() or write().
 */
#include "collateral_fetch/collateral_cache.h"

#include <fcntl.h>
#include <openssl/asn1.h>
#include <openssl/x509.h>

#include <cerrno>
#include <ctime>
#include <utility>

#include <nlohmann/json.hpp>

#include <tdx-evidence/text.h>
#include "strict_json/strict_json.h"
#include "tool_support/input_limits.h"
#include "verify/collateral.h"
#include "verify/x509.h"

namespace tdx::collateral_fetch {
namespace {

namespace x509 = verify::x509;

// An entry holds one document, of at most kBodyLimit, and its chain.
constexpr std::uint64_t kEntryLimit = 4 * kMiB;
// Only the owner may read or write the cache directory and its entries.
constexpr mode_t kDirectoryMode = 0700;
constexpr mode_t kEntryMode = 0600;

// The tm is converted with timegm, so the ASN.1 time is taken as UTC. A CRL without nextUpdate
// fails here, and gatherCollateral then leaves it uncached.
Result<std::int64_t> crlNextUpdate(X509_CRL* crl) {
  const ASN1_TIME* next = X509_CRL_get0_nextUpdate(crl);
  std::tm tm{};
  if (next == nullptr || ASN1_TIME_to_tm(next, &tm) != 1) return Error("the CRL has no nextUpdate");
  return static_cast<std::int64_t>(timegm(&tm));
}

Result<std::vector<x509::certificate>> chainOf(const fetchedDocument& doc) {
  Result<std::vector<x509::certificate>> chain = x509::parsePemChain(doc.IssuerChain);
  if (!chain.ok()) return Error::wrap("issuer chain", chain.error());
  return chain;
}

// The entry's file name: the document and the SHA-256 of its URL.
Result<std::string> entryName(document d, const std::string& url) {
  // Only the first 16 digest bytes, 32 hex digits, go into the name, giving "KEY-<32 hex>.json"
  // for each distinct URL.
  const std::array<Bytes, 1> parts = {asBytes(url)};
  Result<verify::ByteArray<32>> digest = x509::sha256(parts);
  if (!digest.ok()) return digest.error();
  return std::string(documentKey(d)) + "-" + toLowerHex(Bytes(*digest).first(16)) + ".json";
}

std::string entryText(const fetchedDocument& doc, std::int64_t fetchedAt) {
  nlohmann::ordered_json out;
  out["url"] = doc.URL;
  out["fetchedAt"] = fetchedAt;
  out["text"] = doc.Text;
  out["signature"] = doc.Signature;
  out["issuerChain"] = doc.IssuerChain;
  // The JSON is written compact with a trailing newline; invalid UTF-8 in any text is replaced
  // instead of throwing.
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

// NextUpdate is not stored in the file; it is recomputed from the rechecked document on each read.
struct cachedEntry {
  fetchedDocument Document;
  std::int64_t FetchedAt = 0;
  std::int64_t NextUpdate = 0;
};

Result<cachedEntry> readEntryText(Bytes bytes, document d, const std::string& url) {
  Result<jsonDocument> json = parseStrictJson(bytes);
  if (!json.ok()) return json.error();
  const jsonValue root = json->root();
  cachedEntry entry;
  entry.Document.Document = d;
  // Member pointers fill the four text fields, and each one must be present as a JSON string.
  const std::pair<const char*, std::string fetchedDocument::*> kTexts[] = {
      {"url", &fetchedDocument::URL},
      {"text", &fetchedDocument::Text},
      {"signature", &fetchedDocument::Signature},
      {"issuerChain", &fetchedDocument::IssuerChain},
  };
  for (const auto& [name, member] : kTexts) {
    const std::optional<jsonValue> found = root.find(name);
    if (!found || !found->isString()) return Error(std::string(name) + ": missing or not a text");
    entry.Document.*member = std::string(found->text());
  }
  const std::optional<jsonValue> at = root.find("fetchedAt");
  const std::optional<std::uint64_t> seconds = at ? at->unsignedNumber() : std::nullopt;
  // Negative numbers already fail unsignedNumber; values above INT64_MAX fail too, so the cast
  // below cannot wrap.
  if (!seconds || *seconds > static_cast<std::uint64_t>(INT64_MAX)) return Error("fetchedAt: missing or not a number");
  entry.FetchedAt = static_cast<std::int64_t>(*seconds);
  // The name carries only part of the URL's digest, so the stored URL is compared in full.
  if (entry.Document.URL != url) return Error("the entry is of another URL");
  // The signature and expiry are checked again on every read, so an entry that no longer checks is
  // treated as unreadable.
  Result<std::int64_t> next = checkedNextUpdate(entry.Document);
  if (!next.ok()) return next.error();
  entry.NextUpdate = *next;
  return entry;
}

class cacheDirectory {
 public:
  cacheDirectory(Kernel& kernel, std::string path) : kernel_(kernel), path_(std::move(path)) {}

  Status open() {
    // An existing directory is reused. If the path is not a directory, the O_DIRECTORY open below
    // fails.
    if (Status made = kernel_.makeDirectory(path_, kDirectoryMode); !made.ok() && made.error().sysErrno() != EEXIST) {
      return Error::wrap("cache directory " + quote(path_), made.error());
    }
    // Later lookups use this descriptor through openAt, so they resolve inside the directory that
    // was opened, whatever happens to its path afterwards.
    Result<Descriptor> dir =
        kernel_.own(kernel_.openAt(kWorkingDirectory, path_, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0, 0));
    if (!dir.ok()) return Error::wrap("cache directory " + quote(path_) + ": open", dir.error());
    dir_ = std::move(dir).value();
    return okStatus();
  }

  // The entry, or nothing when there is none; an error for one that is
  // there but does not read or check.
  Result<std::optional<cachedEntry>> read(const std::string& name, document d, const std::string& url) {
    // O_NOFOLLOW refuses a symlink, and O_NONBLOCK keeps a FIFO from blocking the open; the
    // regular-file check then rejects the FIFO.
    Result<int> opened = kernel_.openAt(dir_.get(), name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0, 0);
    // Only ENOENT means there is no entry; any other open failure is an error.
    if (!opened.ok() && opened.error().sysErrno() == ENOENT) return std::optional<cachedEntry>();
    Result<Descriptor> fd = kernel_.own(std::move(opened));
    if (!fd.ok()) return fd.error();
    Result<FileStatus> status = kernel_.statusOf(fd->get());
    if (!status.ok()) return status.error();
    if (!status->isRegular()) return Error("not a regular file");
    // The file opened above, by its descriptor: no name is looked up again.
    Result<std::vector<std::uint8_t>> bytes =
        kernel_.readFile("/proc/self/fd/" + std::to_string(fd->get()), kEntryLimit);
    if (!bytes.ok()) return bytes.error();
    Result<cachedEntry> entry = readEntryText(*bytes, d, url);
    if (!entry.ok()) return entry.error();
    return std::optional<cachedEntry>(std::move(entry).value());
  }

  // Writes `text` as the entry `name`, whole: a new file renamed over it.
  Status write(const std::string& name, const std::string& text) {
    Result<std::uint32_t> random = kernel_.randomU32();
    if (!random.ok()) return random.error();
    // For example ".NAME.12345.new": the leading dot and the random number keep it apart from
    // entries, and O_EXCL fails on a clash instead of sharing a file.
    const std::string temporary = "." + name + "." + std::to_string(*random) + ".new";
    Result<Descriptor> fd = kernel_.own(
        kernel_.openAt(dir_.get(), temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kEntryMode, 0));
    if (!fd.ok()) return Error::wrap("create", fd.error());
    Status written = kernel_.writeAll(fd->get(), asBytes(text));
    // The result of close is checked, since write errors can first show there.
    Status closed = kernel_.close(std::move(*fd));
    if (written.ok() && closed.ok()) {
      // A rename within one directory replaces the old entry in one step, so a reader sees either
      // the old file or the new one whole.
      Status renamed = kernel_.renameAt(dir_.get(), temporary, name);
      if (renamed.ok()) return okStatus();
      written = Error::wrap("rename", renamed.error());
    } else if (written.ok()) {
      written = Error::wrap("close", closed.error());
    } else {
      written = Error::wrap("write", written.error());
    }
    // The temporary is removed on any failure; its own removal error is dropped, and the first
    // error is returned.
    static_cast<void>(kernel_.removeAt(dir_.get(), temporary));
    return written;
  }

  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  Kernel& kernel_;
  std::string path_;
  Descriptor dir_;
};

}  // namespace

// Only absolute values count, and XDG_CACHE_HOME comes first. XDG_CACHE_HOME="/x" gives
// "/x/tdx-evidence"; with a relative XDG_CACHE_HOME and HOME="/home/u", the result is
// "/home/u/.cache/tdx-evidence".
Result<std::string> defaultCacheDir(const char* xdgCacheHome, const char* home) {
  if (xdgCacheHome != nullptr && xdgCacheHome[0] == '/') return std::string(xdgCacheHome) + "/tdx-evidence";
  if (home != nullptr && home[0] == '/') return std::string(home) + "/.cache/tdx-evidence";
  return Error("no cache directory: neither XDG_CACHE_HOME nor HOME is an absolute path; give --cache-dir");
}

Result<std::int64_t> checkedNextUpdate(const fetchedDocument& doc) {
  return catchOutOfMemory([&]() -> Result<std::int64_t> {
    switch (doc.Document) {
      case document::TcbInfo:
      case document::QeIdentity: {
        Result<std::vector<x509::certificate>> chain = chainOf(doc);
        if (!chain.ok()) return chain.error();
        Result<std::vector<std::uint8_t>> signature = verify::decodeHexText(doc.Signature);
        if (!signature.ok()) return Error::wrap("signature", signature.error());
        // The signature over Text must verify with the key of the chain's first certificate.
        if (Status s =
                x509::verifyP256Signature(x509::certificateKey(chain->front().get()), asBytes(doc.Text), *signature);
            !s.ok()) {
          return Error::wrap("signature", s.error());
        }
        if (doc.Document == document::TcbInfo) {
          Result<verify::tcbInfoDocument> info = verify::parseTcbInfo(doc.Text);
          if (!info.ok()) return info.error();
          return info->Window.NextUpdate;
        }
        Result<verify::qeIdentityDocument> identity = verify::parseQeIdentity(doc.Text);
        if (!identity.ok()) return identity.error();
        return identity->Window.NextUpdate;
      }
      case document::PckCrl:
      // Both CRL kinds leave the switch and continue below, while the signed JSON documents return
      // inside it.
      case document::RootCaCrl: break;
    }
    Result<std::vector<std::uint8_t>> der = verify::decodeHexText(doc.Text);
    if (!der.ok()) return Error::wrap("CRL", der.error());
    Result<x509::revocationList> crl = x509::parseCrl(*der);
    if (!crl.ok()) return Error::wrap("CRL", crl.error());
    // Only the PCK CRL's signature is checked here, against the key of its chain's first
    // certificate.
    if (doc.Document == document::PckCrl) {
      Result<std::vector<x509::certificate>> chain = chainOf(doc);
      if (!chain.ok()) return chain.error();
      if (X509_CRL_verify(crl->get(), x509::certificateKey(chain->front().get())) != 1) {
        return Error("CRL: its signature does not verify by its issuer chain");
      }
    }
    return crlNextUpdate(crl->get());
  });
}

Result<gatheredCollateral> gatherCollateral(Kernel& kernel, pcsClient& client, const verify::pckFields& pck,
                                            const std::optional<cacheOptions>& cache, std::int64_t now) {
  // Without cache options, dir stays empty and every document is fetched.
  std::optional<cacheDirectory> dir;
  if (cache) {
    dir.emplace(kernel, cache->Dir);
    if (Status s = dir->open(); !s.ok()) return s.error();
  }
  gatheredCollateral out;
  for (const document d : kDocuments) {
    documentOrigin origin;
    origin.Document = d;
    origin.URL = documentURL(client.options(), d, pck);
    std::optional<cachedEntry> cached;
    std::string name;
    if (dir) {
      Result<std::string> entry = entryName(d, origin.URL);
      if (!entry.ok()) return entry.error();
      name = std::move(entry).value();
      // An entry that does not read or check is refetched and replaced.
      Result<std::optional<cachedEntry>> read = dir->read(name, d, origin.URL);
      // A read error is dropped, so cached stays empty and the document is refetched.
      if (read.ok()) cached = std::move(read).value();
    }
    // Inclusive: with NextUpdate 1000, now 1000 is current and now 1001 is stale.
    const bool current = cached && now <= cached->NextUpdate;
    // cache is dereferenced only when current holds, and that needs an entry, which is read only
    // when a cache was given.
    if (current && !cache->Refresh) {
      origin.FromCache = true;
      origin.FetchedAt = cached->FetchedAt;
      origin.NextUpdate = cached->NextUpdate;
      placeDocument(cached->Document, out.Collateral);
      out.Origins.push_back(std::move(origin));
      continue;
    }
    // Interruption is checked before each fetch, and again after a failed fetch, so an interrupt
    // is reported as such and not as a fetch error.
    if (Status s = kernel.checkInterrupted(); !s.ok()) return s.error();
    Result<fetchedDocument> fetched = client.fetch(d, pck);
    if (!fetched.ok()) {
      if (Status s = kernel.checkInterrupted(); !s.ok()) return s.error();
      // Reached only with Refresh set: a current copy stands in for the failed fetch, and the
      // failure is recorded.
      if (current) {
        origin.FromCache = true;
        origin.FetchedAt = cached->FetchedAt;
        origin.NextUpdate = cached->NextUpdate;
        origin.FetchFailure = fetched.error().message();
        placeDocument(cached->Document, out.Collateral);
        out.Origins.push_back(std::move(origin));
        continue;
      }
      // A stale copy is not used; the error reports when it expired.
      if (cached) {
        return Error(fetched.error().message() + "; the cached copy's next update was " +
                     formatRFC3339(cached->NextUpdate));
      }
      return fetched.error();
    }
    origin.FetchedAt = now;
    Result<std::int64_t> next = checkedNextUpdate(*fetched);
    if (next.ok()) {
      origin.NextUpdate = *next;
      if (dir) {
        // A failed cache write does not fail the run; it is recorded in NotCached.
        if (Status s = dir->write(name, entryText(*fetched, now)); !s.ok()) {
          origin.NotCached = "cache directory " + quote(dir->path()) + ": " + s.error().message();
        }
      }
    } else {
      // A document that fails the check is still used, but it is never cached, and the reason is
      // recorded.
      origin.NotCached = next.error().message();
    }
    placeDocument(*fetched, out.Collateral);
    out.Origins.push_back(std::move(origin));
  }
  return out;
}

}  // namespace tdx::collateral_fetch
