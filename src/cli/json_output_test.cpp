#include "cli/json_output.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace tdx::cli {
namespace {

using ::tdx::testing::TempDir;

std::string textOf(const JsonText& text) { return {text.begin(), text.end()}; }

TEST(MarshalJSON, AttestWithoutEvents) {
  const outputPayload p{"AAEC+/8=", {}};
  EXPECT_EQ(marshalJSON(p),
            "{\n"
            "  \"quoteBase64\": \"AAEC+/8=\",\n"
            "  \"eventLog\": []\n"
            "}\n");
}

TEST(MarshalJSON, AttestWithOneEvent) {
  const outputPayload p{"", {{"EV_SEPARATOR", "ab"}}};
  EXPECT_EQ(marshalJSON(p),
            "{\n"
            "  \"quoteBase64\": \"\",\n"
            "  \"eventLog\": [\n"
            "    {\n"
            "      \"type\": \"EV_SEPARATOR\",\n"
            "      \"digest\": \"ab\"\n"
            "    }\n"
            "  ]\n"
            "}\n");
}

TEST(MarshalJSON, AttestWithSeveralEvents) {
  const outputPayload p{"q/+", {{"EV_POST_CODE", "01"}, {"EventType(0x800000e1)", ""}, {"EV_POST_CODE", "01"}}};
  EXPECT_EQ(marshalJSON(p),
            "{\n"
            "  \"quoteBase64\": \"q/+\",\n"
            "  \"eventLog\": [\n"
            "    {\n"
            "      \"type\": \"EV_POST_CODE\",\n"
            "      \"digest\": \"01\"\n"
            "    },\n"
            "    {\n"
            "      \"type\": \"EventType(0x800000e1)\",\n"
            "      \"digest\": \"\"\n"
            "    },\n"
            "    {\n"
            "      \"type\": \"EV_POST_CODE\",\n"
            "      \"digest\": \"01\"\n"
            "    }\n"
            "  ]\n"
            "}\n");
}

// A large document is reserved once, to its size: were the reservation
// short, the text would grow by copying and end with spare capacity.
TEST(MarshalJSON, AttestDocumentIsReservedToItsSize) {
  outputPayload p{std::string(1000, 'A'), {}};
  for (int i = 0; i < 1000; ++i) p.EventLog.push_back({i % 2 ? "EV_SEPARATOR" : "EventType(0x800000e1)", "0a1b"});
  const JsonText text = marshalJSON(p);
  EXPECT_LE(text.capacity(), text.size() + 3);
}

TEST(MarshalJSON, ParseQuoteMembersInOrder) {
  const parsedQuotePayload p{"aa", "01000000", "mr", "r0", "r1", "r2", ""};
  EXPECT_EQ(marshalJSON(p),
            "{\n"
            "  \"reportData\": \"aa\",\n"
            "  \"tdattributes\": \"01000000\",\n"
            "  \"mrtd\": \"mr\",\n"
            "  \"rtmr0\": \"r0\",\n"
            "  \"rtmr1\": \"r1\",\n"
            "  \"rtmr2\": \"r2\",\n"
            "  \"rtmr3\": \"\"\n"
            "}\n");
}

// No text this tool forms needs an escape; one that did would still come
// out as valid JSON.
TEST(MarshalJSON, EscapesQuotesBackslashesAndControlCharacters) {
  const parsedQuotePayload p{"a\"b\\c", std::string("\x00\x1f\n", 3), "\x7f", "", "", "", ""};
  const JsonText text = marshalJSON(p);
  EXPECT_TRUE(
      text.starts_with("{\n"
                       "  \"reportData\": \"a\\\"b\\\\c\",\n"
                       "  \"tdattributes\": \"\\u0000\\u001f\\u000a\",\n"
                       "  \"mrtd\": \"\x7f\",\n"))
      << text;
}

class WriteJSON : public ::testing::Test {
 protected:
  TempDir dir_;
  const parsedQuotePayload payload_{"aa", "bb", "cc", "dd", "ee", "ff", "00"};
};

TEST_F(WriteJSON, CreatesWith0644UnderTheUmask) {
  const std::string path = dir_.file("out.json");
  const mode_t old = umask(022);
  const Status s = writeJSON(realKernel(), path, payload_);
  umask(027);
  const std::string path2 = dir_.file("out2.json");
  const Status s2 = writeJSON(realKernel(), path2, payload_);
  umask(old);
  ASSERT_TRUE(s.ok()) << s.error().message();
  ASSERT_TRUE(s2.ok()) << s2.error().message();
  EXPECT_EQ(testing::permissions(path), 0644u);
  EXPECT_EQ(testing::permissions(path2), 0640u);
  EXPECT_EQ(testing::readFile(path), textOf(marshalJSON(payload_)));
}

TEST_F(WriteJSON, TruncatesALongerFileKeepingItsPermissions) {
  const std::string path = dir_.file("out.json");
  testing::writeFile(path, std::string(5000, 'x'), 0600);
  ASSERT_TRUE(writeJSON(realKernel(), path, payload_).ok());
  EXPECT_EQ(testing::readFile(path), textOf(marshalJSON(payload_)));
  EXPECT_EQ(testing::permissions(path), 0600u);
}

TEST_F(WriteJSON, FollowsSymbolicLinks) {
  const std::string target = dir_.file("target.json");
  const std::string link = dir_.file("link.json");
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  ASSERT_TRUE(writeJSON(realKernel(), link, payload_).ok());
  EXPECT_EQ(testing::readFile(target), textOf(marshalJSON(payload_)));
}

TEST_F(WriteJSON, ReportsTheFailedStepWithPathAndSystemText) {
  const Status dirTarget = writeJSON(realKernel(), dir_.path(), payload_);
  ASSERT_FALSE(dirTarget.ok());
  EXPECT_EQ(dirTarget.error().message(),
            "write output file \"" + dir_.path() + "\": open " + dir_.path() + ": is a directory");
  const std::string missing = dir_.file("no/such/dir/out.json");
  const Status noDir = writeJSON(realKernel(), missing, payload_);
  ASSERT_FALSE(noDir.ok());
  EXPECT_EQ(noDir.error().message(),
            "write output file \"" + missing + "\": open " + missing + ": no such file or directory");
  EXPECT_FALSE(testing::exists(dir_.file("no")));
}

TEST_F(WriteJSON, WriteFailureIsReported) {
  if (!testing::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  const Status s = writeJSON(realKernel(), "/dev/full", payload_);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "write output file \"/dev/full\": write /dev/full: no space left on device");
}

}  // namespace
}  // namespace tdx::cli
