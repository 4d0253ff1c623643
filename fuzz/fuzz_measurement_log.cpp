// The event-log parser on arbitrary bytes.
//
// Properties: a log that parses is its first event (for a crypto-agile log,
// the Spec ID event) followed by exactly the returned events, re-encoded in
// the log's layout from their fields and digests, and then nothing, the
// padding marker or zeros only; each digest has the size its algorithm was
// declared with. A log that does not parse is rejected with one of the
// parser's messages. Seeds: fuzz/corpus/measurement_log/, written by
// `make_sample_ccel --corpus`.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <tdx-evidence/byte_reader.h>
#include <tdx-evidence/measurement_log.h>

namespace {

namespace ml = tdx::measurement_log;

// Stops the run so that libFuzzer records the input; `what` names the
// broken property for whoever reads the stack.
[[noreturn]] void fail([[maybe_unused]] const char* what) { __builtin_trap(); }

template <typename T>
void putLE(std::vector<std::uint8_t>& out, T value) {
  for (std::size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

void put(std::vector<std::uint8_t>& out, tdx::Bytes bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

void encode(std::vector<std::uint8_t>& out, const ml::LogEvent& e, const ml::MeasurementLog& log) {
  putLE(out, e.Index);
  putLE(out, e.Type);
  std::uint32_t count = 0;
  if (log.Format == ml::LogFormat::kSha1) {
    for (const ml::Digest& d : e.Digests) {
      if (d.AlgorithmID != ml::kAlgSha1 || d.Value.size() != 20) fail("sha-1 digest");
      put(out, d.Value);
      ++count;
    }
    if (count != 1) fail("one sha-1 digest");
  } else {
    putLE(out, e.Digests.size());
    for (const ml::Digest& d : e.Digests) {
      if (d.Value.empty() || d.Value.size() != log.digestSize(d.AlgorithmID)) fail("digest size");
      putLE(out, d.AlgorithmID);
      put(out, d.Value);
      ++count;
    }
    if (count != e.Digests.size()) fail("digest count");
  }
  putLE(out, static_cast<std::uint32_t>(e.Data.size()));
  put(out, e.Data);
}

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

bool knownMessage(std::string_view m) {
  constexpr std::string_view kFirst = "parse first event: ";
  constexpr std::string_view kSpecId = "failed to parse spec ID event: ";
  if (startsWith(m, kFirst)) {
    m.remove_prefix(kFirst.size());
    return m == "header deserialization error: EOF" || m == "header deserialization error: unexpected EOF" ||
           startsWith(m, "event data size (");
  }
  if (startsWith(m, kSpecId)) {
    m.remove_prefix(kSpecId.size());
    return startsWith(m, "invalid spec id signature: ") || startsWith(m, "invalid spec major version, got ") ||
           startsWith(m, "invalid spec minor version, got ") || m == "reading algorithm: EOF" ||
           m == "reading algorithm: unexpected EOF" || m == "reading vender info size: EOF" ||
           startsWith(m, "reading vendor info, expected ");
  }
  return m == "measurement log didn't use sha1, sha256, or sha384 digests" || m == "EOF" || m == "unexpected EOF" ||
         m == "reading digest: unexpected EOF" || m == "header deserialization error: unexpected EOF" ||
         startsWith(m, "unknown algorithm ID ") || startsWith(m, "event data size (");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const tdx::Bytes bytes(data, size);
  const tdx::Result<ml::MeasurementLog> log = ml::parseMeasurementLog(bytes);
  if (!log.ok()) {
    if (!knownMessage(log.error().message())) fail("unexpected message");
    return 0;
  }

  tdx::ByteReader r(bytes);
  if (log->Format == ml::LogFormat::kCryptoAgile) {
    // Skip the Spec ID event: its data size is the last field of its
    // 32-byte header.
    r.skip(28);
    const std::uint32_t specIdSize = *r.u32();
    if (r.skip(specIdSize) != tdx::ReadStatus::kOk) fail("spec id event size");
  }
  std::vector<std::uint8_t> encoded;
  for (const ml::LogEvent& e : log->Events) encode(encoded, e, *log);
  const tdx::Read<tdx::Bytes> events = r.bytes(encoded.size());
  if (!events || !std::equal(events->begin(), events->end(), encoded.begin(), encoded.end())) fail("re-encoding");

  const tdx::Bytes rest = r.rest();
  if (rest.empty()) return 0;
  if (log->Format == ml::LogFormat::kSha1) fail("bytes after a sha-1 log");
  const bool marker = rest.size() >= 8 && std::ranges::all_of(rest.first(4), [](std::uint8_t b) { return b == 0xFF; });
  const bool zeros = std::ranges::all_of(rest, [](std::uint8_t b) { return b == 0; });
  if (!marker && !zeros) fail("padding");
  return 0;
}
