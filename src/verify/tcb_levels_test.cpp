// TCB level matching and the combination of statuses, as one table: a
// platform against two levels (a later one UpToDate, an earlier one
// OutOfDate with advisories), with the module's and the enclave's statuses.
#include "verify/tcb_levels.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tdx::verify {
namespace {

componentSVNs svns(std::uint8_t all) {
  componentSVNs s{};
  s.fill(all);
  return s;
}

componentSVNs with(componentSVNs s, std::size_t index, std::uint8_t value) {
  s[index] = value;
  return s;
}

// Levels from the latest down, as a TCB info lists them.
// TDX component SVNs as TCB infos have them: byte 1, the module's major
// version, zero.
componentSVNs tdx(std::uint8_t all) { return with(svns(all), 1, 0); }

const std::vector<platformTcbLevel> kLevels = {
    {svns(4), 11, tdx(3), {"UpToDate", {}, "2024-03-13T00:00:00Z"}},
    {svns(3), 11, tdx(3), {"ConfigurationNeeded", {"INTEL-SA-00615"}, "2023-08-09T00:00:00Z"}},
    {svns(3), 10, tdx(3), {"SWHardeningNeeded", {"INTEL-SA-00657"}, "2023-02-15T00:00:00Z"}},
    {svns(2), 5, tdx(2), {"OutOfDate", {"INTEL-SA-00837"}, "2018-01-04T00:00:00Z"}},
    {svns(1), 1, tdx(1), {"Revoked", {}, "2017-01-01T00:00:00Z"}},
};

struct levelCase {
  const char* name;
  platformTcb platform;
  const char* module;
  const char* qe;
  const char* status;  // the final status; empty: no level matches
};

TEST(TcbLevels, MatchAndCombine) {
  const platformTcb latest{svns(4), 11, tdx(3)};
  const platformTcb configuration{svns(3), 11, tdx(3)};
  const platformTcb hardening{svns(3), 10, tdx(3)};
  const platformTcb old{svns(2), 5, tdx(2)};
  // TEE_TCB_SVN[1] = 1: the TDX components count from index 2 on.
  const componentSVNs moduleBytesLow = with(with(tdx(3), 0, 0), 1, 1);
  const levelCase kCases[] = {
      {"every SVN at the latest level", latest, "UpToDate", "UpToDate", "UpToDate"},
      {"every SVN above the latest level", {svns(9), 20, tdx(9)}, "UpToDate", "UpToDate", "UpToDate"},
      {"one SGX component below the latest level",
       {with(svns(4), 15, 3), 11, tdx(3)},
       "UpToDate",
       "UpToDate",
       "ConfigurationNeeded"},
      {"PCESVN below the level", {svns(3), 10, tdx(3)}, "UpToDate", "UpToDate", "SWHardeningNeeded"},
      {"one TDX component below the latest level",
       {svns(4), 11, with(tdx(3), 7, 2)},
       "UpToDate",
       "UpToDate",
       "OutOfDate"},
      {"TDX byte 0 below, module version 0: compared",
       {svns(4), 11, with(tdx(3), 0, 2)},
       "UpToDate",
       "UpToDate",
       "OutOfDate"},
      {"TDX bytes 0 and 1 below, module version 1: left to the module",
       {svns(4), 11, moduleBytesLow},
       "UpToDate",
       "UpToDate",
       "UpToDate"},
      {"an OutOfDate level", old, "UpToDate", "UpToDate", "OutOfDate"},
      {"a Revoked level", {svns(1), 1, tdx(1)}, "UpToDate", "UpToDate", "Revoked"},
      {"below every level", {svns(0), 11, tdx(3)}, "UpToDate", "UpToDate", ""},
      {"PCESVN below every level", {svns(4), 0, tdx(3)}, "UpToDate", "UpToDate", ""},
      {"module OutOfDate", latest, "OutOfDate", "UpToDate", "OutOfDate"},
      {"QE OutOfDate", latest, "UpToDate", "OutOfDate", "OutOfDate"},
      {"module OutOfDate on a configuration level", configuration, "OutOfDate", "UpToDate",
       "OutOfDateConfigurationNeeded"},
      {"QE OutOfDate on a configuration level", configuration, "UpToDate", "OutOfDate", "OutOfDateConfigurationNeeded"},
      {"module OutOfDate on a hardening level", hardening, "OutOfDate", "UpToDate", "OutOfDate"},
      {"module OutOfDate on an OutOfDate level", old, "OutOfDate", "OutOfDate", "OutOfDate"},
      {"module Revoked", latest, "Revoked", "UpToDate", "Revoked"},
      {"QE Revoked", configuration, "UpToDate", "Revoked", "Revoked"},
      {"QE Revoked on an OutOfDate level", old, "OutOfDate", "Revoked", "Revoked"},
  };
  for (const levelCase& c : kCases) {
    const platformTcbLevel* level = matchPlatformLevel(kLevels, c.platform);
    if (std::string(c.status).empty()) {
      EXPECT_EQ(level, nullptr) << c.name;
      continue;
    }
    ASSERT_NE(level, nullptr) << c.name;
    EXPECT_EQ(combineTcbStatus(level->Result.Status, c.module, c.qe), c.status) << c.name;
  }
}

TEST(TcbLevels, IsvLevelIsTheFirstAtOrBelow) {
  const std::vector<isvTcbLevel> levels = {{4, {"UpToDate", {}, "a"}}, {2, {"OutOfDate", {}, "b"}}};
  EXPECT_EQ(matchIsvLevel(levels, 6)->Result.TcbDate, "a");
  EXPECT_EQ(matchIsvLevel(levels, 4)->Result.TcbDate, "a");
  EXPECT_EQ(matchIsvLevel(levels, 3)->Result.TcbDate, "b");
  EXPECT_EQ(matchIsvLevel(levels, 1), nullptr);
}

}  // namespace
}  // namespace tdx::verify
