// Report-data decoding on arbitrary text.
//
// Property: whatever decodes, re-encoded as hex behind the same prefix,
// decodes to the same 64 bytes; and a rejected text is rejected with one of
// the three kinds of message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <tdx-evidence/text.h>
#include "frontend/report_data.h"

namespace {

// Stops the run so that libFuzzer records the input; `what` names the
// broken property for whoever reads the stack.
[[noreturn]] void fail([[maybe_unused]] const char* what) { __builtin_trap(); }

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const tdx::Result<tdx::reportData> r = tdx::frontend::decodeReportData(text);
  if (!r.ok()) {
    const std::string m = r.error().message();
    if (!startsWith(m, "invalid hexadecimal character U+") && m != "odd number of hexadecimal digits" &&
        !(startsWith(m, "report data is ") && m.ends_with(" bytes, exceeds 64 bytes"))) {
      fail("unexpected message");
    }
    return 0;
  }
  // The 64 bytes as hex, behind each prefix, decode to themselves.
  const std::string hex = tdx::toLowerHex(*r);
  for (const char* prefix : {"", "0x", "0X", "0x0X"}) {
    const tdx::Result<tdx::reportData> again = tdx::frontend::decodeReportData(std::string(prefix) + hex);
    if (!again.ok() || *again != *r) fail("round trip");
  }
  return 0;
}
