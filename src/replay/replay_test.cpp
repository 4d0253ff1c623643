/*
 * Checks `sha384` against known answers, then checks that `replayDigests` extends from zero in
 * order and names its failures. The remaining tests build small event logs with `EventLogBuilder`,
 * parse them with `parseMeasurementLog`, and check which events `replayLogRegister` takes and how
 * it reports an event that has no SHA-384 digest.
 */
#include <tdx-evidence/replay.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tdx-evidence/text.h>
#include "testing/event_log_builder.h"
#include "tool_support/tool_text.h"

namespace tdx::replay {
namespace {

using testing::ByteString;
using testing::EventLogBuilder;
using testing::kAlgSha256;
using testing::kAlgSha384;
using testing::SpecIdEvent;

// Known answers of SHA-384 (FIPS 180-4's "abc" example and the empty
// message), and of two extensions from 48 zero bytes, computed apart from
// libcrypto.
constexpr char kSha384Abc[] =
    "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7";
constexpr char kSha384Empty[] =
    "38b060a751ac96384cd9327eb1b1e36a21fdb71114be07434c0cc7bf63f6e1da274edebfe76f65fbd51ad2f14898b95b";
// Extended with the bytes 0 to 47, then with 48 bytes of 0xff.
constexpr char kAfterOne[] =
    "fe83f742d1cab5c709a0c424729831fbff9b5bb9748a618f0b6ea04fe1fde4d546f4040e7fc9587b2e6badada6c941b0";
constexpr char kAfterTwo[] =
    "053d72fb2418f68cc76f9237ca665b6e77b53330520566e4440d8a24c65acc5aaf887889796098681760baea9b3d06b4";

// The first digest of the order tests is the bytes 0 to 47. It is paired with `kOnes`, so swapping
// the two gives a distinct sequence.
ByteString counting() {
  ByteString d(kRegisterSize);
  for (std::size_t i = 0; i < d.size(); ++i) d[i] = static_cast<std::uint8_t>(i);
  return d;
}
const ByteString kOnes(kRegisterSize, 0xff);

TEST(Sha384, KnownAnswers) {
  const std::string abc = "abc";
  EXPECT_EQ(toLowerHex(sha384(asBytes(abc))), kSha384Abc);
  EXPECT_EQ(toLowerHex(sha384({})), kSha384Empty);
}

TEST(ReplayDigests, ExtendsFromZeroInOrder) {
  const ByteString first = counting();
  // With no digests the register stays at its starting value of 48 zero bytes, which prints as 96
  // zero characters.
  EXPECT_EQ(toLowerHex(*replayDigests({})), std::string(2 * kRegisterSize, '0'));
  const std::vector<Bytes> one{first};
  EXPECT_EQ(toLowerHex(*replayDigests(one)), kAfterOne);
  const std::vector<Bytes> two{first, kOnes};
  EXPECT_EQ(toLowerHex(*replayDigests(two)), kAfterTwo);
  // Extension depends on order, so the same two digests in reverse give a different value.
  const std::vector<Bytes> swapped{kOnes, first};
  EXPECT_NE(toLowerHex(*replayDigests(swapped)), kAfterTwo);
}

TEST(ReplayDigests, ADigestOfTheWrongSizeIsNamed) {
  const ByteString first = counting();
  const ByteString empty;
  const ByteString sha256(32, 1);
  // The refused digest is the second one, so the message names "digest 1".
  const std::vector<Bytes> withEmpty{first, empty};
  EXPECT_EQ(replayDigests(withEmpty).error().message(), "digest 1: a SHA-384 digest has 48 bytes, not 0");
  const std::vector<Bytes> withShort{sha256};
  EXPECT_EQ(replayDigests(withShort).error().message(), "digest 0: a SHA-384 digest has 48 bytes, not 32");

  Register reg;
  ASSERT_TRUE(reg.extend(first).ok());
  EXPECT_FALSE(reg.extend(sha256).ok());
  EXPECT_EQ(toLowerHex(reg.value()), kAfterOne);  // a refused digest changes nothing
}

TEST(ReplayLogRegister, TakesEachEventOfTheIndexFirstSha384Digest) {
  SpecIdEvent spec;
  spec.Algorithms = {{kAlgSha256, 32}, {kAlgSha384, 48}};
  const ByteString sha256(32, 7);
  EventLogBuilder log;
  // Two events carry index 1 and one carries index 2. The third event holds two SHA-384 digests,
  // and only its first, `kOnes`, may count. The SHA-256 digests and the trailing padding must not
  // affect the replay.
  log.specId(spec)
      .event({.Index = 1, .Digests = {{kAlgSha256, sha256}, {kAlgSha384, counting()}}})
      .event({.Index = 2, .Digests = {{kAlgSha256, sha256}, {kAlgSha384, ByteString(48, 9)}}})
      .event({.Index = 1, .Digests = {{kAlgSha384, kOnes}, {kAlgSha384, ByteString(48, 3)}}})
      .padding(64);
  const Result<measurement_log::MeasurementLog> parsed = measurement_log::parseMeasurementLog(log.bytes());
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  // `kAfterTwo` is `counting()` followed by `kOnes`, so `ccelIndexOfRtmr(0)` is expected to select
  // the index-1 events.
  EXPECT_EQ(toLowerHex(*replayLogRegister(*parsed, ccelIndexOfRtmr(0))), kAfterTwo);
  // No event carries index 4, so its replay stays all zero.
  EXPECT_EQ(toLowerHex(*replayLogRegister(*parsed, 4)), std::string(2 * kRegisterSize, '0'));
}

TEST(ReplayLogRegister, AnEventWithoutSha384IsNamed) {
  SpecIdEvent spec;
  spec.Algorithms = {{kAlgSha256, 32}, {kAlgSha384, 48}};
  EventLogBuilder log;
  log.specId(spec)
      .event({.Index = 1, .Digests = {{kAlgSha384, counting()}}})
      .event({.Index = 2, .Type = testing::kEvSeparator, .Digests = {{kAlgSha256, ByteString(32, 1)}}});
  const Result<measurement_log::MeasurementLog> parsed = measurement_log::parseMeasurementLog(log.bytes());
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  // Index 1 succeeds because its only event holds a SHA-384 digest. The separator at index 2 holds
  // only SHA-256, and its message counts its position among all events.
  EXPECT_TRUE(replayLogRegister(*parsed, 1).ok());
  EXPECT_EQ(replayLogRegister(*parsed, 2).error().message(),
            "event 1 (EV_SEPARATOR) of index 2 carries no SHA-384 digest");
}

}  // namespace
}  // namespace tdx::replay
