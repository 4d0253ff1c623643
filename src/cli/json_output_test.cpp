#include "cli/json_output.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/fake_kernel.h"

namespace tdx::cli {
namespace {

using ::tdx::testing::Call;
using ::tdx::testing::FakeKernel;
using ::tdx::testing::Op;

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

TEST(MarshalJSON, ParseQuoteDocumentIsReservedToItsSize) {
  const parsedQuotePayload p{std::string(128, 'a'), std::string(16, 'b'), std::string(96, 'c'), std::string(96, 'd'),
                             std::string(96, 'e'),  std::string(96, 'f'), std::string(96, '0')};
  const JsonText text = marshalJSON(p);
  EXPECT_EQ(text.capacity(), text.size());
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

// What the writer itself adds: the document, the mode for a new file and
// the context of a failure. How the real kernel replaces a file (the umask,
// links, devices) is tested with it, in tool_support/real_kernel_test.cpp.
TEST(WriteJSON, HandsTheDocumentWholeToTheKernelWithMode0644) {
  FakeKernel kernel;
  kernel.addDirectory("/out");
  const parsedQuotePayload p{"aa", "bb", "cc", "dd", "ee", "ff", "00"};
  ASSERT_TRUE(writeJSON(kernel, "/out/doc.json", p).ok());
  // One new file in the output's directory, made with 0644.
  const std::vector<Call> made = kernel.calls(Op::kCreateUnnamed);
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0].path, "/out");
  EXPECT_EQ(made[0].mode, 0644u);
  EXPECT_EQ(kernel.fileText("/out/doc.json"), textOf(marshalJSON(p)));
}

TEST(WriteJSON, NamesTheOutputFileBeforeTheKernelsCause) {
  FakeKernel kernel;
  const Status s = writeJSON(kernel, "/no/dir/doc.json", outputPayload{"AA==", {}});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(),
            "write output file \"/no/dir/doc.json\": open /no/dir/doc.json: no such file or directory");
}

}  // namespace
}  // namespace tdx::cli
