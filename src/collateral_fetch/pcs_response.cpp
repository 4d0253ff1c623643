#include "collateral_fetch/pcs_response.h"

#include <curl/curl.h>
#include <openssl/x509.h>

#include <optional>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include <tdx-evidence/text.h>
#include <tdx-evidence/verify.h>
#include "strict_json/strict_json.h"
#include "verify/collateral.h"
#include "verify/x509.h"

namespace tdx::collateral_fetch {
namespace {

// The next byte, not read.
std::optional<std::uint8_t> peek(const ByteReader& reader) {
  ByteReader ahead = reader;
  const Read<std::uint8_t> b = ahead.u8();
  if (!b) return std::nullopt;
  return *b;
}

bool isSpace(std::uint8_t b) { return b == ' ' || b == '\t' || b == '\n' || b == '\r'; }

void skipSpace(ByteReader& reader) {
  for (std::optional<std::uint8_t> b = peek(reader); b && isSpace(*b); b = peek(reader)) {
    static_cast<void>(reader.skip(1));
  }
}

// The scan below walks a text that the strict parser has read whole, so it
// only needs JSON's shape: where a string, an object or a value ends. It
// still stops at the end of the bytes, whatever they hold.

// Skips a string, its opening quote next; false at the end of the bytes.
bool skipString(ByteReader& reader) {
  if (reader.skip(1) != ReadStatus::kOk) return false;
  for (;;) {
    const Read<std::uint8_t> b = reader.u8();
    if (!b) return false;
    if (*b == '"') return true;
    // The byte after a backslash is never the string's end (\uXXXX holds
    // hex digits only).
    if (*b == '\\' && reader.skip(1) != ReadStatus::kOk) return false;
  }
}

// Skips one value; false at the end of the bytes.
bool skipValue(ByteReader& reader) {
  std::size_t depth = 0;
  for (;;) {
    const std::optional<std::uint8_t> b = peek(reader);
    if (!b) return depth == 0;
    if (*b == '"') {
      if (!skipString(reader)) return false;
      if (depth == 0) return true;
      continue;
    }
    // A number, true, false or null ends where the enclosing object goes on.
    if (depth == 0 && (*b == ',' || *b == '}' || *b == ']' || isSpace(*b))) return true;
    static_cast<void>(reader.skip(1));
    if (*b == '{' || *b == '[') {
      ++depth;
    } else if (*b == '}' || *b == ']') {
      if (--depth == 0) return true;
    }
  }
}

std::string textOf(Bytes bytes) { return {bytes.begin(), bytes.end()}; }

}  // namespace

Result<Bytes> memberSpan(Bytes body, std::string_view key) {
  // The strict reader first: a key twice, nesting past its bound or a
  // document that is no object is refused before the bytes are scanned, and
  // the parse below then meets none of them.
  Result<jsonDocument> strict = parseStrictJson(body);
  if (!strict.ok()) return strict.error();
  const nlohmann::json parsed = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
  const auto member = parsed.find(key);
  ByteReader reader(body);
  skipSpace(reader);
  static_cast<void>(reader.skip(1));  // {
  for (;;) {
    skipSpace(reader);
    if (peek(reader) != std::uint8_t{'"'}) break;  // } of an empty object
    const std::size_t keyStart = reader.offset();
    if (!skipString(reader)) break;
    const Bytes rawKey = body.subspan(keyStart, reader.offset() - keyStart);
    skipSpace(reader);
    static_cast<void>(reader.skip(1));  // :
    skipSpace(reader);
    const std::size_t valueStart = reader.offset();
    if (!skipValue(reader)) break;
    const Bytes value = body.subspan(valueStart, reader.offset() - valueStart);
    // A key with escapes is read by the parser; the rest compare as bytes.
    const nlohmann::json name = nlohmann::json::parse(rawKey.begin(), rawKey.end(), nullptr, false);
    if (name.is_string() && name.get_ref<const std::string&>() == key) {
      // The span must hold the very value the parser read.
      const nlohmann::json again = nlohmann::json::parse(value.begin(), value.end(), nullptr, false);
      if (member == parsed.end() || again.is_discarded() || again != *member) break;
      return value;
    }
    skipSpace(reader);
    if (peek(reader) != std::uint8_t{','}) break;
    static_cast<void>(reader.skip(1));
  }
  if (member == parsed.end()) return Error("no member " + quote(key));
  return Error("the member " + quote(key) + " was not found in the text");
}

Result<signedBody> readSignedBody(Bytes body, std::string_view key) {
  const auto wrong = [&](Error why) {
    return Error::wrap("not the PCS's form {\"" + std::string(key) + "\":{...},\"signature\":\"HEX\"}", std::move(why));
  };
  Result<Bytes> text = memberSpan(body, key);
  if (!text.ok()) return wrong(text.error());
  Result<jsonDocument> parsed = parseStrictJson(body);
  if (!parsed.ok()) return wrong(parsed.error());
  const std::optional<jsonValue> document = parsed->root().find(key);
  if (!document || !document->isObject()) return wrong(Error(quote(key) + " is not an object"));
  const std::optional<jsonValue> signature = parsed->root().find("signature");
  if (!signature) return wrong(Error("no member \"signature\""));
  if (!signature->isString()) return wrong(Error("\"signature\" is not a text"));
  const std::string hex(signature->text());
  if (Result<std::vector<std::uint8_t>> bytes = verify::decodeHexText(hex); !bytes.ok()) {
    return wrong(Error::wrap("\"signature\"", bytes.error()));
  }
  return signedBody{textOf(*text), hex};
}

Result<std::string> readCrlBody(Bytes body) {
  const auto wrong = [](Error why) { return Error::wrap("not a CRL in DER, PEM or hex", std::move(why)); };
  std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
  while (!text.empty() && isSpace(static_cast<std::uint8_t>(text.back()))) text.remove_suffix(1);
  while (!text.empty() && isSpace(static_cast<std::uint8_t>(text.front()))) text.remove_prefix(1);
  std::vector<std::uint8_t> hexBytes;
  Bytes candidate = body;
  if (!text.empty() && !text.starts_with("-----BEGIN")) {
    if (Result<std::vector<std::uint8_t>> decoded = verify::decodeHexText(text); decoded.ok()) {
      hexBytes = std::move(decoded).value();
      candidate = hexBytes;
    }
  } else if (!text.empty()) {
    candidate = asBytes(text);
  }
  if (candidate.empty()) return wrong(Error("the body is empty"));
  Result<verify::x509::revocationList> crl = verify::x509::parseCrl(candidate);
  if (!crl.ok()) return wrong(crl.error());
  unsigned char* der = nullptr;
  const int size = i2d_X509_CRL(crl->get(), &der);
  if (size <= 0) return wrong(Error("its DER cannot be made"));
  std::string hex = toLowerHex(Bytes(der, static_cast<std::size_t>(size)));
  OPENSSL_free(der);
  return hex;
}

Result<std::string> readIssuerChain(std::string_view value) {
  const auto wrong = [](Error why) { return Error::wrap("not URL-encoded PEM certificates", std::move(why)); };
  if (value.empty()) return wrong(Error("the value is empty"));
  int length = 0;
  char* decoded = curl_easy_unescape(nullptr, value.data(), static_cast<int>(value.size()), &length);
  if (decoded == nullptr) return Error::fromErrno(ENOMEM);
  std::string pem(decoded, static_cast<std::size_t>(length));
  curl_free(decoded);
  if (Result<std::vector<verify::x509::certificate>> chain = verify::x509::parsePemChain(pem); !chain.ok()) {
    return wrong(chain.error());
  }
  return pem;
}

std::optional<std::int64_t> retryAfterSeconds(std::string_view value, std::int64_t now) {
  if (value.empty()) return std::nullopt;
  std::int64_t seconds = 0;
  bool digits = true;
  for (const char c : value) {
    if (c < '0' || c > '9' || seconds > 1'000'000'000) {
      digits = false;
      break;
    }
    seconds = seconds * 10 + (c - '0');
  }
  if (digits) return seconds;
  const std::string text(value);
  const time_t at = curl_getdate(text.c_str(), nullptr);
  if (at < 0) return std::nullopt;
  return std::max<std::int64_t>(0, static_cast<std::int64_t>(at) - now);
}

}  // namespace tdx::collateral_fetch
