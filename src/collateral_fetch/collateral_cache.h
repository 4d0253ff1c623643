// A cache of fetched collateral documents in a directory, shared by runs
// (and by fetchers running at once), through the kernel seam.
//
// Each document is one file, named by the document and the SHA-256 of the
// URL it came from, holding the document's fields, that URL and when it
// was fetched (JSON). A file is written whole under a name of its own and
// renamed into place in the directory's descriptor, so that a reader finds
// the old entry or the new one, never part of one. An entry is checked
// again whenever it is read: its document parsed, its signature (a CRL's
// by its issuer chain) verified, its URL the one asked for. One that fails
// is refetched and replaced, never used.
//
// A document is current until its own nextUpdate. A current entry is used
// without a request; a stale or missing one is fetched; when the fetch
// fails and a current entry is there (--refresh asked for the fetch), the
// entry is used and its origin says why.
#ifndef TDX_EVIDENCE_COLLATERAL_FETCH_COLLATERAL_CACHE_H_
#define TDX_EVIDENCE_COLLATERAL_FETCH_COLLATERAL_CACHE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <tdx-evidence/collateral_fetch.h>
#include <tdx-evidence/error.h>
#include <tdx-evidence/verify.h>
#include "tool_support/kernel.h"

namespace tdx::collateral_fetch {

// Where one document of a collateral came from.
struct documentOrigin {
  document Document = document::TcbInfo;
  std::string URL;
  bool FromCache = false;
  std::int64_t FetchedAt = 0;   // Unix seconds
  std::int64_t NextUpdate = 0;  // the document's own; 0 when it does not read
  std::string FetchFailure;     // a cached copy stood in: why the fetch failed
  std::string NotCached;        // a fetched document that was not kept: why
};

struct gatheredCollateral {
  verify::collateral Collateral;
  std::vector<documentOrigin> Origins;  // in the order of kDocuments
};

struct cacheOptions {
  std::string Dir;       // made 0700 when missing
  bool Refresh = false;  // fetch even what is current
};

// The default cache directory: $XDG_CACHE_HOME/tdx-evidence when that is an
// absolute path, else $HOME/.cache/tdx-evidence. Either argument may be
// null (unset). Fails when neither names a directory.
Result<std::string> defaultCacheDir(const char* xdgCacheHome, const char* home);

// The document's nextUpdate, once it is checked to be whole: the text
// parsed, the signature verified by its issuer chain's first certificate
// (a CRL: the PCK CRL's by its chain, the root CA CRL parsed). Fails
// saying what does not hold.
Result<std::int64_t> checkedNextUpdate(const fetchedDocument& doc);

// The four documents for `pck`, from `cache` (nullopt: no cache) and
// `client`, at `now` (Unix seconds). Fails with the fetch's error, adding
// "; the cached copy's next update was TIME" when a copy is there but
// stale; with "cache directory DIR: ..." when the directory cannot be made
// or opened; or with the stop check's error alone.
Result<gatheredCollateral> gatherCollateral(Kernel& kernel, pcsClient& client, const verify::pckFields& pck,
                                            const std::optional<cacheOptions>& cache, std::int64_t now);

}  // namespace tdx::collateral_fetch

#endif  // TDX_EVIDENCE_COLLATERAL_FETCH_COLLATERAL_CACHE_H_
