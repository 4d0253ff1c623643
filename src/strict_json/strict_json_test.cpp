// The strict JSON reader: its tree, its refusals, its stop check and the
// memory it takes on the shapes that cost the most.
#include "strict_json/strict_json.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tdx-evidence/text.h>
#include "testing/allocation_counter.h"
#include "testing/json_shapes.h"

namespace tdx {
namespace {

Result<jsonDocument> parse(std::string_view text, const JsonStopCheck& stop = {}) {
  return parseStrictJson(asBytes(text), stop);
}

std::string messageOf(std::string_view text) {
  const Result<jsonDocument> r = parse(text);
  return r.ok() ? "accepted" : r.error().message();
}

std::string nested(std::size_t depth) {
  return "{\"a\":" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
}

TEST(StrictJson, ReadsTheValuesOfADocument) {
  const std::string text =
      R"({"s": "a\u00e9\"b", "n": [0, 1152921504606846975, 1152921504606846976, 18446744073709551615,)"
      R"( 18446744073709551616, -0, -1, 1.0, 1e2], "o": {"x": null, "y": true, "z": false}, "e": [], "k": "last"})";
  const Result<jsonDocument> doc = parse(text);
  ASSERT_TRUE(doc.ok()) << doc.error().message();
  const jsonValue root = doc->root();
  ASSERT_TRUE(root.isObject());
  EXPECT_EQ(root.size(), 5u);
  EXPECT_EQ(root.find("s")->text(), "a\xc3\xa9\"b");
  EXPECT_FALSE(root.find("missing"));

  std::vector<std::string> numbers;
  for (const jsonValue n : root.find("n")->elements()) {
    const std::optional<std::uint64_t> u = n.unsignedNumber();
    EXPECT_TRUE(n.isNumber());
    numbers.push_back(u ? std::to_string(*u) : "-");
  }
  EXPECT_EQ(numbers, (std::vector<std::string>{"0", "1152921504606846975", "1152921504606846976",
                                               "18446744073709551615", "-", "-", "-", "-", "-"}));

  std::vector<std::string> members;
  for (const jsonMember& m : root.members()) members.emplace_back(m.key());
  EXPECT_EQ(members, (std::vector<std::string>{"s", "n", "o", "e", "k"}));
  const jsonValue o = *root.find("o");
  EXPECT_EQ(o.find("x")->kind(), jsonValue::Kind::kNull);
  EXPECT_EQ(o.find("y")->kind(), jsonValue::Kind::kTrue);
  EXPECT_EQ(o.find("z")->kind(), jsonValue::Kind::kFalse);
  EXPECT_EQ(root.find("e")->size(), 0u);
  EXPECT_EQ(root.find("e")->elements().begin(), root.find("e")->elements().end());
  // The member after a nested object and an empty array is found.
  EXPECT_EQ(root.find("k")->text(), "last");
  EXPECT_EQ(root.find("s")->find("x"), std::nullopt);
}

TEST(StrictJson, RefusesWhatItMustNotRead) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {nested(64), "accepted"},
      {nested(65), "nested deeper than 64 levels at line 1, column 69"},
      // Refused at its first token, however the rest goes on.
      {"[", "not a JSON object"},
      {" \n[1, 2, oops", "not a JSON object"},
      {"\"text\" {", "not a JSON object"},
      {"5", "not a JSON object"},
      {"null", "not a JSON object"},
      {"",
       "not JSON at line 1, column 1: syntax error while parsing value - unexpected end of input; expected '[', "
       "'{', or a literal"},
      {"{} {}",
       "not JSON at line 1, column 4: syntax error while parsing value - unexpected '{'; expected end of "
       "input"},
      {"{\"a\": 1e999}", "not JSON: \"number overflow parsing '1e999'\""},
      // The first key, in the order of the document, that repeats one of its
      // object: here the outer object's, although the inner one ends first.
      {R"({"a": 1, "a": 2, "x": {"b": 1, "b": 2}})", "an object has the key \"a\" twice"},
      {R"({"x": {"b": 1, "b": 2}, "a": 1, "a": 2})", "an object has the key \"b\" twice"},
      {R"({"a": {"a": 1}, "b": [{"a": 1}, {"a": 2}]})", "accepted"},
      // A syntax error after a repeated key is the one reported.
      {R"({"a": 1, "a": 2, )",
       "not JSON at line 1, column 18: syntax error while parsing object key - unexpected "
       "end of input; expected string literal"},
  };
  for (const auto& [text, message] : cases) EXPECT_EQ(messageOf(text), message) << text;
}

// A signal during a long parse: the stop check ends it with its error, in
// the middle of many values and in the middle of one long text.
TEST(StrictJson, EndsWithTheStopChecksError) {
  for (const testing::jsonShape& shape : testing::worstJsonShapes()) {
    const std::string text = testing::jsonOfShape(shape, 3 * kJsonBytesPerStopCheck);
    ASSERT_TRUE(parse(text).ok()) << shape.Name;
    int asked = 0;
    const Result<jsonDocument> r = parse(text, [&asked]() -> Status {
      if (++asked == 2) return Error("interrupted by SIGTERM");
      return okStatus();
    });
    ASSERT_FALSE(r.ok()) << shape.Name;
    EXPECT_EQ(r.error().message(), "interrupted by SIGTERM") << shape.Name;
    EXPECT_EQ(asked, 2) << shape.Name << ": the parse ends at the check that fails";
  }
}

// The most memory a parse holds at once, against the document's size, on
// the shapes that cost the most: under 8 times.
TEST(StrictJson, TakesUnderEightTimesTheDocument) {
  constexpr std::size_t kSize = std::size_t{4} << 20;
  for (const testing::jsonShape& shape : testing::worstJsonShapes()) {
    const std::string text = testing::jsonOfShape(shape, kSize);
    testing::resetHeapPeak();
    const std::size_t before = testing::liveHeapBytes();
    {
      const Result<jsonDocument> doc = parse(text);
      ASSERT_TRUE(doc.ok()) << shape.Name << ": " << doc.error().message();
    }
    const double ratio = static_cast<double>(testing::heapPeakBytes() - before) / static_cast<double>(text.size());
    EXPECT_LT(ratio, 8.0) << shape.Name;
  }
}

}  // namespace
}  // namespace tdx
