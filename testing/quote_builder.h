// Builds version 4 TDX quotes for tests, samples and the emulator.
#ifndef TDX_EVIDENCE_TESTING_QUOTE_BUILDER_H_
#define TDX_EVIDENCE_TESTING_QUOTE_BUILDER_H_

#include <cstdint>
#include <span>
#include <vector>

namespace tdx::testing {

// A well-formed quote (with a short PCK certificate chain) whose REPORTDATA
// holds `reportData`.
std::vector<std::uint8_t> sampleQuote(std::span<const std::uint8_t, 64> reportData);

}  // namespace tdx::testing

#endif  // TDX_EVIDENCE_TESTING_QUOTE_BUILDER_H_
