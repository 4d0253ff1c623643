// The fetch of the four documents over libcurl's multi interface, which
// lets the loop below ask the stop check and the time-out between steps.
#include <tdx-evidence/collateral_fetch.h>

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include <tdx-evidence/text.h>
#include "collateral_fetch/pcs_response.h"
#include "verify/collateral.h"

namespace tdx::collateral_fetch {

// The owner of an easy handle, named outside the anonymous namespace since
// pcsClient's state holds one.
struct curlFree {
  // Frees an easy handle when the unique_ptr in pcsClient's state lets it go, so the one handle
  // lasts across every get of a client.
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};

namespace {

using clock = std::chrono::steady_clock;

// The most header bytes one response may send.
constexpr std::size_t kHeaderLimit = std::size_t{256} << 10;
// How often the loop looks at the stop check and the clock.
constexpr int kPollMilliseconds = 100;

struct multiFree {
  // Frees the per-get multi handle; get's detach guard removes the easy handle from it first.
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};

// The libcurl global init runs once per process; its result is kept, so a failed init is reported
// again by every later call and is never retried.
Status globalInit() {
  static std::once_flag once;
  static CURLcode result = CURLE_OK;
  std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (result != CURLE_OK) return Error(std::string("libcurl: ") + curl_easy_strerror(result));
  return okStatus();
}

// What one response brought.
struct response {
  // Stays 0 until get reads CURLINFO_RESPONSE_CODE after a transfer that libcurl ended without
  // error.
  long Status = 0;
  std::string Body;
  bool BodyTooLarge = false;
  std::vector<std::pair<std::string, std::string>> Headers;  // the final response's, names in lowercase
  std::size_t HeaderBytes = 0;
  bool HeadersTooLarge = false;
};

// libcurl's write callback; returning a count other than n makes libcurl end the transfer with
// CURLE_WRITE_ERROR, which transferError turns into the body-size message when BodyTooLarge is
// set.
std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* r = static_cast<response*>(user);
  const std::size_t n = size * count;
  // The room left is computed without unsigned underflow: with Body already at kBodyLimit, min
  // gives kBodyLimit, the room is 0, and any non-empty chunk is refused.
  if (n > kBodyLimit - std::min(kBodyLimit, r->Body.size())) {
    r->BodyTooLarge = true;
    return 0;  // ends the transfer
  }
  r->Body.append(data, n);
  return n;
}

// Strips CR, LF, space and tab from the end but only space and tab from the front, which is what a
// header value needs once the name and colon are cut off.
std::string trimmed(std::string_view text) {
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ' || text.back() == '\t')) {
    text.remove_suffix(1);
  }
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  return std::string(text);
}

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* r = static_cast<response*>(user);
  const std::size_t n = size * count;
  // The bytes are counted before the check, so the line that crosses 256 KiB (256 << 10 bytes) is
  // itself refused and ends the transfer.
  r->HeaderBytes += n;
  if (r->HeaderBytes > kHeaderLimit) {
    r->HeadersTooLarge = true;
    return 0;
  }
  const std::string_view line(data, n);
  // Each response (after a redirect, or a 100 Continue) starts anew.
  if (line.starts_with("HTTP/")) {
    r->Headers.clear();
    return n;
  }
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  // Names are lowercased here so headerValue can compare them against its lowercase names byte for
  // byte.
  std::string name(line.substr(0, colon));
  std::transform(name.begin(), name.end(), name.begin(),
                 [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
  r->Headers.emplace_back(std::move(name), trimmed(line.substr(colon + 1)));
  return n;
}

// Only the statuses statusError speaks of get a phrase; any other gives an empty view.
std::string_view reasonPhrase(long status) {
  switch (status) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 410: return "Gone";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

std::string statusText(long status) {
  const std::string_view reason = reasonPhrase(status);
  // 404 gives "HTTP 404 Not Found", while 418, having no phrase, gives just "HTTP 418".
  return "HTTP " + std::to_string(status) + (reason.empty() ? "" : " " + std::string(reason));
}

std::string timeText(std::int64_t t) { return formatRFC3339(t); }

// Wall-clock seconds, for Retry-After dates and the retry time shown to the user; the deadline
// uses the steady clock instead.
std::int64_t wallClock() { return static_cast<std::int64_t>(std::time(nullptr)); }

std::string secondsText(std::chrono::milliseconds d) {
  // The cast truncates: 1500 ms reads "1 second" and 999 ms reads "0 seconds".
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return std::to_string(seconds) + (seconds == 1 ? " second" : " seconds");
}

}  // namespace

std::string_view documentName(document d) {
  switch (d) {
    case document::TcbInfo: return "TCB info";
    case document::QeIdentity: return "QE identity";
    case document::PckCrl: return "PCK CRL";
    // RootCaCrl breaks out so that the return after the switch serves it and also any value
    // outside the enumerators.
    case document::RootCaCrl: break;
  }
  return "root CA CRL";
}

std::string_view documentKey(document d) {
  switch (d) {
    case document::TcbInfo: return "tcb-info";
    case document::QeIdentity: return "qe-identity";
    case document::PckCrl: return "pck-crl";
    case document::RootCaCrl: break;
  }
  return "root-ca-crl";
}

// Builds the GET URL of one document; the FMSPC is only used for TCB info and the issuing CA only
// for the PCK CRL.
std::string documentURL(const serverOptions& options, document d, const verify::pckFields& pck) {
  std::string base = options.BaseURL;
  while (base.ends_with('/')) base.pop_back();
  // A TCB evaluation data number wins over the update type: number 17 gives
  // "tcbEvaluationDataNumber=17", and with none an Early update gives "update=early".
  std::string update = options.TcbEvaluationDataNumber
                           ? "tcbEvaluationDataNumber=" + std::to_string(*options.TcbEvaluationDataNumber)
                           : std::string("update=") + (options.Update == updateType::Early ? "early" : "standard");
  switch (d) {
    case document::TcbInfo: return base + "/tdx/certification/v4/tcb?fmspc=" + toLowerHex(pck.FMSPC) + "&" + update;
    case document::QeIdentity: return base + "/tdx/certification/v4/qe/identity?" + update;
    case document::PckCrl:
      return base + "/sgx/certification/v4/pckcrl?ca=" + std::string(verify::pckCAName(pck.IssuingCA)) +
             "&encoding=der";
    case document::RootCaCrl: break;
  }
  // With IntelPCS set the root CA CRL comes from the fixed kIntelRootCACrlURL and not from the
  // base URL.
  if (options.IntelPCS) return std::string(kIntelRootCACrlURL);
  return base + "/sgx/certification/v4/rootcacrl";
}

// State shared by every fetch of one client: one deadline for all documents and one easy handle
// reused by each get.
struct pcsClient::state {
  serverOptions Options;
  clock::time_point Deadline;
  std::unique_ptr<CURL, curlFree> Handle;
  bool WaitedForRetry = false;

  [[nodiscard]] std::chrono::milliseconds left() const {
    // Clamped at zero so a passed deadline reads as 0 ms, which get and setUp both test for.
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - clock::now()));
  }

  Error timedOut() const {
    return Error("the fetch's time-out of " + secondsText(Options.Timeout) +
                 " passed: is the server slow or stalled? allow more time, or try again later");
  }

  Status checkStop() const {
    // With no stop check given the fetch never stops early.
    if (Options.CheckStop) return Options.CheckStop();
    return okStatus();
  }

  // Waits `d` (or less: the stop check ends the wait).
  Status wait(std::chrono::milliseconds d) const {
    // Sleeps in steps of at most 100 ms with a stop check before each and one after the last; a
    // 250 ms wait sleeps 100, 100, then 50.
    const clock::time_point until = clock::now() + d;
    while (clock::now() < until) {
      if (Status s = checkStop(); !s.ok()) return s;
      std::this_thread::sleep_for(
          std::min(std::chrono::milliseconds(kPollMilliseconds),
                   std::chrono::duration_cast<std::chrono::milliseconds>(until - clock::now())));
    }
    return checkStop();
  }

  Status setUp(CURL* h, const std::string& url, response& r, char* errors) const {
    CURLcode c = CURLE_OK;
    const auto set = [&](CURLoption option, auto value) {
      if (c == CURLE_OK) c = curl_easy_setopt(h, option, value);
    };
    set(CURLOPT_URL, url.c_str());
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    set(CURLOPT_FOLLOWLOCATION, 1L);
    set(CURLOPT_MAXREDIRS, 3L);
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    set(CURLOPT_ERRORBUFFER, errors);
    set(CURLOPT_WRITEFUNCTION, onBody);
    set(CURLOPT_WRITEDATA, &r);
    set(CURLOPT_HEADERFUNCTION, onHeader);
    set(CURLOPT_HEADERDATA, &r);
    set(CURLOPT_USERAGENT, "tdx-evidence-collateral/1");
    set(CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(1, left().count())));
    set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(1, left().count())));
    // The blob only lives until setUp returns.
    curl_blob blob{};
    if (Options.CAPem) {
      blob.data = const_cast<char*>(Options.CAPem->data());  // copied by libcurl (CURL_BLOB_COPY)
      blob.len = Options.CAPem->size();
      blob.flags = CURL_BLOB_COPY;
      set(CURLOPT_CAINFO_BLOB, &blob);
      // The given CAs alone, not also the system's folder of them.
      set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    }
    if (c != CURLE_OK) return Error(std::string("libcurl: ") + curl_easy_strerror(c));
    return okStatus();
  }

  // One GET of `url`, to its end, a failure of the transfer, the stop
  // check's error or the time-out.
  Result<response> get(const std::string& url) {
    // The global init must come before curl_easy_init of the first handle.
    if (Status s = globalInit(); !s.ok()) return s.error();
    if (!Handle) Handle.reset(curl_easy_init());
    if (!Handle) return Error::fromErrno(ENOMEM);
    CURL* h = Handle.get();
    // Resetting drops the previous get's options, whose callback data pointed at a response that
    // no longer exists, before setUp gives new ones.
    curl_easy_reset(h);
    response r;
    std::array<char, CURL_ERROR_SIZE> errors{};
    // The error buffer lives in this frame, which outlives the transfer that libcurl writes it
    // during.
    if (Status s = setUp(h, url, r, errors.data()); !s.ok()) return s.error();
    const std::unique_ptr<CURLM, multiFree> multi(curl_multi_init());
    if (!multi || curl_multi_add_handle(multi.get(), h) != CURLM_OK) return Error::fromErrno(ENOMEM);
    // Declared after multi so it is destroyed first: the easy handle leaves the multi handle on
    // every return, before the multi handle is freed and while the easy handle can still be
    // reused.
    struct detach {
      CURLM* m;
      CURL* h;
      ~detach() { curl_multi_remove_handle(m, h); }
    } detached{multi.get(), h};
    CURLcode result = CURLE_OK;
    for (;;) {
      int running = 0;
      if (const CURLMcode mc = curl_multi_perform(multi.get(), &running); mc != CURLM_OK) {
        return Error(std::string("libcurl: ") + curl_multi_strerror(mc));
      }
      // Once nothing runs, the done message carries the transfer's result; with no message, result
      // stays CURLE_OK.
      if (running == 0) {
        int queued = 0;
        CURLMsg* message = curl_multi_info_read(multi.get(), &queued);
        if (message != nullptr && message->msg == CURLMSG_DONE) result = message->data.result;
        break;
      }
      // Checked between polls of at most 100 ms, so a stop or the deadline is seen within about
      // that long, besides libcurl's own time-out.
      if (Status s = checkStop(); !s.ok()) return s.error();
      if (left().count() == 0) return timedOut();
      // A signal ends the poll early (EINTR), so that the check above sees it.
      static_cast<void>(curl_multi_poll(multi.get(), nullptr, 0, kPollMilliseconds, nullptr));
    }
    // Checked again after the loop so that a stop arriving during the last step wins over whatever
    // result the transfer had.
    if (Status s = checkStop(); !s.ok()) return s.error();
    if (result != CURLE_OK) return transferError(result, r, errors.data());
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &r.Status);
    return r;
  }

  Error transferError(CURLcode result, const response& r, const char* errors) const {
    // libcurl's error buffer is preferred since it names the failing detail; an empty buffer falls
    // back to the code's generic text.
    const std::string detail = errors[0] != '\0' ? std::string(errors) : std::string(curl_easy_strerror(result));
    const std::string said = " (" + quote(detail) + ")";
    switch (result) {
      case CURLE_WRITE_ERROR:
        if (r.BodyTooLarge) {
          // kBodyLimit >> 20 gives the limit in whole MiB, rounded down.
          return Error("the body is over " + std::to_string(kBodyLimit >> 20) +
                       " MiB, more than any document: is the URL that of the PCS or a PCCS?");
        }
        break;
      case CURLE_COULDNT_CONNECT:
        return Error("cannot connect" + said + ": is the server running at that address and port?");
      case CURLE_COULDNT_RESOLVE_HOST: return Error("cannot resolve the host" + said + ": is the URL right?");
      case CURLE_COULDNT_RESOLVE_PROXY: return Error("cannot resolve the proxy" + said + ": check https_proxy");
      case CURLE_PEER_FAILED_VERIFICATION:
      case CURLE_SSL_CONNECT_ERROR:
      case CURLE_SSL_CACERT_BADFILE:
      case CURLE_SSL_CERTPROBLEM:
      case CURLE_SSL_ISSUER_ERROR:
        return Error("TLS failed" + said +
                     ": the server's certificate must verify against the system's CAs, or against the CA file "
                     "given for a PCCS with a CA of its own");
      // libcurl's own time-out gives the same message as the deadline check in get, as both come
      // from the same time left.
      case CURLE_OPERATION_TIMEDOUT: return timedOut();
      case CURLE_PARTIAL_FILE:
      case CURLE_RECV_ERROR:
      case CURLE_GOT_NOTHING:
        return Error("the response broke off after " + std::to_string(r.Body.size()) + " bytes of body" + said +
                     ": try again");
      default: break;
    }
    if (r.HeadersTooLarge) return Error("the response's headers are over 256 KiB");
    return Error("the transfer failed" + said);
  }
};

pcsClient::pcsClient(serverOptions options) : state_(std::make_unique<state>()) {
  state_->Options = std::move(options);
  // The deadline starts at construction, not at the first fetch, so the time-out covers every
  // document the client fetches.
  state_->Deadline = clock::now() + state_->Options.Timeout;
}

pcsClient::~pcsClient() = default;

const serverOptions& pcsClient::options() const { return state_->Options; }

namespace {

// The one value of the header `name` (lowercase), or an error when it is
// missing or given twice.
Result<std::string> headerValue(const response& r, std::initializer_list<std::string_view> names) {
  // Any of the names counts as the header: with both "tcb-info-issuer-chain" and
  // "sgx-tcb-info-issuer-chain" present the result is the "twice" error.
  const std::pair<std::string, std::string>* found = nullptr;
  for (const auto& header : r.Headers) {
    if (std::find(names.begin(), names.end(), header.first) == names.end()) continue;
    if (found != nullptr) return Error("the response has the header " + quote(header.first) + " twice");
    found = &header;
  }
  if (found == nullptr) {
    std::string list;
    // Names are joined with " or ", giving "a or b" for two names.
    for (const std::string_view n : names) list += (list.empty() ? "" : " or ") + std::string(n);
    return Error("the response has no " + list +
                 " header: is the URL that of the PCS or a PCCS serving the PCS API v4?");
  }
  return found->second;
}

// Turns a non-200 status into advice; retryAfter is only set when the server gave a Retry-After
// that was readable.
Error statusError(long status, document d, const verify::pckFields& pck, const serverOptions& options,
                  std::optional<std::int64_t> retryAfter) {
  const std::string head = statusText(status) + ": ";
  switch (status) {
    case 400:
      return Error(head + "the server refused the request's parameters (FMSPC " + toLowerHex(pck.FMSPC) +
                   (options.TcbEvaluationDataNumber
                        ? ", TCB evaluation data number " + std::to_string(*options.TcbEvaluationDataNumber)
                        : std::string()) +
                   "): check them, and that the server serves the PCS API v4");
    case 404:
      if (d == document::TcbInfo) {
        return Error(head + "the server has no TCB info for FMSPC " + toLowerHex(pck.FMSPC) +
                     ": Intel's PCS does not know this platform (is it a TDX platform?), or a PCCS has not "
                     "cached it and cannot reach the PCS");
      }
      return Error(head +
                   "the server does not serve this document: is the URL that of the PCS or a PCCS "
                   "serving the PCS API v4?");
    case 410:
      return Error(head + "TCB evaluation data number " +
                   (options.TcbEvaluationDataNumber ? std::to_string(*options.TcbEvaluationDataNumber)
                                                    : std::string("asked for")) +
                   " is no longer served: ask for a later one, or for the standard update");
    case 429:
      // Reaching here with a Retry-After means the wait did not fit in the time left, or a retry
      // still got 429.
      if (retryAfter) {
        return Error(head + "the server asks to retry after " + std::to_string(*retryAfter) + " seconds (at " +
                     timeText(wallClock() + *retryAfter) + "), longer than the time-out leaves");
      }
      return Error(head + "the server limits requests: try again later");
    default: break;
  }
  // Statuses without a case of their own: every 5xx is a server failure, and anything else below
  // 500 is a plain refusal.
  if (status >= 500) return Error(head + "the server failed: try again later, or ask its operator");
  return Error(head + "the server refused the request");
}

}  // namespace

// Fetches one document, waits out at most one 429, then checks the status and reads the body and
// issuer-chain header for the kind of document asked for.
Result<fetchedDocument> pcsClient::fetch(document d, const verify::pckFields& pck) {
  const std::string url = documentURL(state_->Options, d, pck);
  const auto failed = [&](const Error& why) {
    return Error::wrap("fetch " + std::string(documentName(d)) + " from " + quote(url), why);
  };
  Result<response> got = catchOutOfMemory([&] { return state_->get(url); });
  for (int attempt = 0; got.ok() && got->Status == 429 && attempt < 1; ++attempt) {
    // Retry-After is waited for once, when it fits in the time left.
    const auto value = headerValue(*got, {"retry-after"});
    const std::optional<std::int64_t> seconds =
        value.ok() ? retryAfterSeconds(*value, wallClock()) : std::optional<std::int64_t>();
    // With 30 seconds left, a Retry-After of 45 fails at once with a message giving the retry
    // time, while 10 waits and tries again.
    if (!seconds || std::chrono::seconds(*seconds) >= state_->left()) {
      return failed(statusError(got->Status, d, pck, state_->Options, seconds));
    }
    if (Status s = state_->wait(std::chrono::seconds(*seconds)); !s.ok()) return s.error();
    got = catchOutOfMemory([&] { return state_->get(url); });
  }
  if (!got.ok()) {
    // A stop (Ctrl-C) is not the server's doing: it stands alone.
    if (Status s = state_->checkStop(); !s.ok()) return s.error();
    return failed(got.error());
  }
  const response& r = *got;
  // Any status but 200, a 429 after its retry included, is an error; Retry-After is read again
  // only for the message.
  if (r.Status != 200) {
    std::optional<std::int64_t> seconds;
    if (const auto value = headerValue(r, {"retry-after"}); value.ok())
      seconds = retryAfterSeconds(*value, wallClock());
    return failed(statusError(r.Status, d, pck, state_->Options, seconds));
  }
  fetchedDocument out;
  out.Document = d;
  out.URL = url;
  // Reads the issuer chain from the first present header of names; a malformed value's error names
  // the first of the names.
  const auto chain = [&](std::initializer_list<std::string_view> names) -> Status {
    Result<std::string> value = headerValue(r, names);
    if (!value.ok()) return value.error();
    Result<std::string> pem = readIssuerChain(*value);
    if (!pem.ok()) return Error::wrap("the header " + std::string(*names.begin()), pem.error());
    out.IssuerChain = std::move(pem).value();
    return okStatus();
  };
  const Bytes body = asBytes(r.Body);
  switch (d) {
    case document::TcbInfo:
    case document::QeIdentity: {
      // The signed text sits under "tcbInfo" in a TCB info body and under "enclaveIdentity" in a
      // QE identity body.
      Result<signedBody> signedDoc = readSignedBody(body, d == document::TcbInfo ? "tcbInfo" : "enclaveIdentity");
      if (!signedDoc.ok()) return failed(Error::wrap("the body", signedDoc.error()));
      out.Text = std::move(signedDoc->Text);
      out.Signature = std::move(signedDoc->Signature);
      // TCB info takes its chain from either of two header names, QE identity from one.
      const Status s = d == document::TcbInfo ? chain({"tcb-info-issuer-chain", "sgx-tcb-info-issuer-chain"})
                                              : chain({"sgx-enclave-identity-issuer-chain"});
      if (!s.ok()) return failed(s.error());
      break;
    }
    case document::PckCrl:
    case document::RootCaCrl: {
      Result<std::string> crl = readCrlBody(body);
      if (!crl.ok()) return failed(Error::wrap("the body", crl.error()));
      out.Text = std::move(crl).value();
      // The root CA CRL has no issuer chain header, so its IssuerChain stays empty.
      if (d == document::PckCrl) {
        if (Status s = chain({"sgx-pck-crl-issuer-chain"}); !s.ok()) return failed(s.error());
      }
      break;
    }
  }
  return out;
}

// Copies one fetched document into its fields of the collateral; the root CA CRL fills only its
// text.
void placeDocument(const fetchedDocument& doc, verify::collateral& c) {
  switch (doc.Document) {
    case document::TcbInfo:
      c.TcbInfo = doc.Text;
      c.TcbInfoSignature = doc.Signature;
      c.TcbInfoIssuerChain = doc.IssuerChain;
      return;
    case document::QeIdentity:
      c.QeIdentity = doc.Text;
      c.QeIdentitySignature = doc.Signature;
      c.QeIdentityIssuerChain = doc.IssuerChain;
      return;
    case document::PckCrl:
      c.PckCrl = doc.Text;
      c.PckCrlIssuerChain = doc.IssuerChain;
      return;
    case document::RootCaCrl: c.RootCaCrl = doc.Text; return;
  }
}

// Fetches every document in kDocuments order with one client, so all share one deadline and
// handle, and returns the first error with nothing of the collateral.
Result<verify::collateral> fetchCollateral(const verify::pckFields& pck, const serverOptions& options) {
  pcsClient client(options);
  verify::collateral out;
  for (const document d : kDocuments) {
    Result<fetchedDocument> doc = client.fetch(d, pck);
    if (!doc.ok()) return doc.error();
    placeDocument(*doc, out);
  }
  return out;
}

std::string collateralFileText(const verify::collateral& c) {
  // ordered_json keeps the keys in the order written, so the file's layout is fixed.
  nlohmann::ordered_json out;
  out["tcb_info"] = c.TcbInfo;
  out["tcb_info_signature"] = c.TcbInfoSignature;
  out["tcb_info_issuer_chain"] = c.TcbInfoIssuerChain;
  out["qe_identity"] = c.QeIdentity;
  out["qe_identity_signature"] = c.QeIdentitySignature;
  out["qe_identity_issuer_chain"] = c.QeIdentityIssuerChain;
  out["pck_crl"] = c.PckCrl;
  out["pck_crl_issuer_chain"] = c.PckCrlIssuerChain;
  out["root_ca_crl"] = c.RootCaCrl;
  // Indent of two spaces, non-ASCII left as is, invalid UTF-8 replaced instead of throwing, and a
  // closing newline.
  return out.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

}  // namespace tdx::collateral_fetch
