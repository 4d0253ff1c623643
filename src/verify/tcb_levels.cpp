// TCB level matching as Intel's PCS documents it for TDX TCB info version 3.
#include "verify/tcb_levels.h"

#include <algorithm>
#include <array>
#include <cstddef>

namespace tdx::verify {
namespace {

// TEE_TCB_SVN[1] is the TDX module's major version when not zero; its
// bytes 0 and 1 are then left to the module's identity.
constexpr std::size_t kModuleVersionIndex = 1;
constexpr std::size_t kFirstTDXComponentAfterModule = 2;

constexpr std::array<std::string_view, 7> kStatuses = {kUpToDate,
                                                       kSWHardeningNeeded,
                                                       kConfigurationNeeded,
                                                       kConfigurationAndSWHardeningNeeded,
                                                       kOutOfDate,
                                                       kOutOfDateConfigurationNeeded,
                                                       kRevoked};

bool callsForConfiguration(std::string_view status) {
  return status == kConfigurationNeeded || status == kConfigurationAndSWHardeningNeeded ||
         status == kOutOfDateConfigurationNeeded;
}

bool allAtLeast(std::span<const std::uint8_t> have, std::span<const std::uint8_t> need) {
  return std::equal(have.begin(), have.end(), need.begin(), need.end(),
                    [](std::uint8_t h, std::uint8_t n) { return h >= n; });
}

}  // namespace

bool knownTcbStatus(std::string_view status) {
  return std::find(kStatuses.begin(), kStatuses.end(), status) != kStatuses.end();
}

bool acceptedByDefault(std::string_view status) {
  return status == kUpToDate || status == kSWHardeningNeeded || status == kConfigurationNeeded ||
         status == kConfigurationAndSWHardeningNeeded;
}

const platformTcbLevel* matchPlatformLevel(std::span<const platformTcbLevel> levels, const platformTcb& platform) {
  const std::size_t firstTDX =
      platform.TEETCBSVN[kModuleVersionIndex] != 0 ? kFirstTDXComponentAfterModule : std::size_t{0};
  const std::span<const std::uint8_t> tdxHave = std::span(platform.TEETCBSVN).subspan(firstTDX);
  const auto matches = [&](const platformTcbLevel& level) {
    return allAtLeast(platform.SGXComponents, level.SGXComponents) && platform.PCESVN >= level.PCESVN &&
           allAtLeast(tdxHave, std::span(level.TDXComponents).subspan(firstTDX));
  };
  const auto it = std::find_if(levels.begin(), levels.end(), matches);
  return it == levels.end() ? nullptr : &*it;
}

const isvTcbLevel* matchIsvLevel(std::span<const isvTcbLevel> levels, std::uint16_t isvsvn) {
  const auto it = std::find_if(levels.begin(), levels.end(), [&](const isvTcbLevel& l) { return l.ISVSVN <= isvsvn; });
  return it == levels.end() ? nullptr : &*it;
}

std::string combineTcbStatus(std::string_view platform, std::string_view module, std::string_view qe) {
  if (platform == kRevoked || module == kRevoked || qe == kRevoked) return std::string(kRevoked);
  if (module != kUpToDate || qe != kUpToDate) {
    return std::string(callsForConfiguration(platform) ? kOutOfDateConfigurationNeeded : kOutOfDate);
  }
  return std::string(platform);
}

}  // namespace tdx::verify
