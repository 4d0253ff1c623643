/*
 * Tests that EventList records keep their own texts through growth, copying and moving, and that
 * reserving first yields the same records as appending without it. describe() flattens a list into
 * "type/digest" strings so that whole lists compare at once.
 */
#include "cli/event_list.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tdx::cli {
namespace {

std::vector<std::string> describe(const EventList& list) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < list.size(); ++i)
    out.push_back(std::string(list[i].Type) + "/" + std::string(list[i].Digest));
  return out;
}

// Records keep their texts however the list grows, is copied or moved, and
// their texts are the list's own, not the caller's.
TEST(EventList, RecordsOutliveGrowthCopiesAndTheCallersTexts) {
  EventList list;
  std::vector<std::string> want;
  for (int i = 0; i < 1000; ++i) {
    std::string type = "EV_" + std::to_string(i);
    // Digest lengths cycle from 0 to 6, so empty digests are mixed in among the others.
    std::string digest(static_cast<std::size_t>(i % 7), 'a');
    list.push_back({type, digest});
    want.emplace_back(type).append("/").append(digest);
    // Overwriting the caller's strings after each push shows that the list holds copies.
    type.assign(type.size(), '#');
    digest.assign(digest.size(), '#');
  }
  const EventList copy = list;
  // Appending to the original after the copy shows that the copy does not share its storage.
  list.appendHexDigest("EV_SEPARATOR", std::vector<std::uint8_t>{0x00, 0x9f, 0xff});
  EXPECT_EQ(describe(copy), want);
  want.emplace_back("EV_SEPARATOR/009fff");
  const EventList moved = std::move(list);
  EXPECT_EQ(describe(moved), want);
  EXPECT_EQ(moved[1000].Digest, "009fff");
}

TEST(EventList, ReservedAppendsMatchUnreserved) {
  EventList reserved;
  // 12 characters of type and 4 of hex digest are exactly the texts of the two records appended
  // below.
  reserved.reserve(2, 12 + 4);
  reserved.appendHexDigest("EV_SEPARATOR", std::vector<std::uint8_t>{0xab, 0xcd});
  // An empty type with no digest gives a record that describes as "/".
  reserved.appendHexDigest("", {});
  EXPECT_EQ(describe(reserved), (std::vector<std::string>{"EV_SEPARATOR/abcd", "/"}));
  EXPECT_EQ(describe(EventList{{"EV_SEPARATOR", "abcd"}, {"", ""}}), describe(reserved));
  EXPECT_TRUE(EventList{}.empty());
}

}  // namespace
}  // namespace tdx::cli
