// The log subcommand's view against the YAML dumps of the real logs in
// tests/data: every event with its register, type and digests, and the text
// of the events whose data is text.
#include "check/log_view.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <tdx-evidence/text.h>
#include "testing/event_log_builder.h"
#include "testing/temp_dir.h"

namespace tdx::check {
namespace {

using Json = nlohmann::ordered_json;

// The text a dump shows for an event's data, by event number (the Spec ID
// event being 0): "Event: |-" with the text on the next line, or a
// "String:" in double quotes with \0, \xNN and \\ escapes, whose NULs between
// ASCII characters make UTF-16.
std::map<std::size_t, std::string> dumpedTexts(const std::string& path) {
  std::map<std::size_t, std::string> out;
  std::ifstream in(path);
  std::size_t number = 0;
  bool blockFollows = false;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("- EventNum: ")) number = std::stoul(line.substr(12));
    if (blockFollows) {
      out[number] = line.substr(line.find_first_not_of(' '));
      blockFollows = false;
    }
    if (line == "  Event: |-") blockFollows = true;
    const std::string key = "    String: \"";
    if (!line.starts_with(key) || !line.ends_with("\"")) continue;
    std::string raw;
    for (std::size_t i = key.size(); i + 1 < line.size(); ++i) {
      if (line[i] == '\\' && i + 2 < line.size()) {
        ++i;
        if (line[i] == 'x' && i + 3 < line.size()) {
          raw.push_back(static_cast<char>(std::stoi(line.substr(i + 1, 2), nullptr, 16)));
          i += 2;
        } else {
          raw.push_back(line[i] == '0' ? '\0' : line[i]);
        }
      } else {
        raw.push_back(line[i]);
      }
    }
    std::string text;
    for (const char c : raw) {
      if (c != '\0') text.push_back(c);
    }
    out[number] = text;
  }
  return out;
}

TEST(LogView, ShowsEveryEventOfTheRealLogsAsTheirDumpsDo) {
  int logs = 0;
  int texts = 0;
  for (const auto& entry : std::filesystem::directory_iterator(testing::sharedTestData() + "/eventlogs")) {
    const std::string path = entry.path().string();
    if (entry.path().extension() != ".bin" || entry.path().filename() == "specid-vendordata.bin") continue;
    ++logs;
    const std::vector<std::uint8_t> bytes = testing::readBytes(path);
    const Result<logView> view = describeLog(bytes);
    ASSERT_TRUE(view.ok()) << path << ": " << view.error().message();

    std::vector<std::string> want;
    std::size_t first = 0;  // the dump's number of the first event shown
    for (const testing::DumpedEvent& d : testing::readEventLogDump(path + ".yaml")) {
      if (d.SpecId) {
        first = 1;
        continue;
      }
      std::string s = registerName(d.Index) + " " + d.Type;
      for (const auto& [id, value] : d.Digests) s += " " + algorithmName(id) + ":" + value;
      want.push_back(s);
    }
    std::vector<std::string> got;
    for (const Json& e : view->Json["events"]) {
      std::string s = e["register"].get<std::string>() + " " + e["type"].get<std::string>();
      for (const Json& d : e["digests"])
        s += " " + d["algorithm"].get<std::string>() + ":" + d["digest"].get<std::string>();
      got.push_back(s);
    }
    EXPECT_EQ(got, want) << path;

    for (const auto& [number, text] : dumpedTexts(path + ".yaml")) {
      const Json& event = view->Json["events"][number - first];
      if (event["type"] != "EV_IPL" && event["type"] != "EV_EFI_ACTION" && event["type"] != "EV_POST_CODE") continue;
      ++texts;
      EXPECT_EQ(event.value("text", std::string("(none)")), text) << path << " event " << number;
    }
  }
  EXPECT_EQ(logs, 11);
  EXPECT_GT(texts, 10);
}

TEST(LogView, NamesRegistersAndShowsSeparatorValues) {
  const std::vector<std::pair<std::uint32_t, std::string>> names = {
      {0, "MRTD"}, {1, "RTMR0"}, {4, "RTMR3"}, {5, "index 5"}, {0xFFFFFFFE, "index 4294967294"}};
  for (const auto& [index, name] : names) EXPECT_EQ(registerName(index), name);

  const auto text = [](std::uint32_t type, std::vector<std::uint8_t> data) {
    const measurement_log::LogEvent event{1, type, data, {}};
    return eventText(event).value_or("(none)");
  };
  EXPECT_EQ(text(testing::kEvSeparator, {0xff, 0xff, 0xff, 0xff}), "ffffffff");
  EXPECT_EQ(text(testing::kEvEfiAction, {'a', 0x01, 'b'}), "(none)");  // not text
  EXPECT_EQ(text(testing::kEvEfiAction, {0, 0}), "(none)");
  EXPECT_EQ(text(testing::kEvEfiVariableBoot, {'a', 'b'}), "(none)");  // not a text type
  EXPECT_EQ(text(testing::kEvIpl, {'a', 0, 'b', 0, 0, 0}), "ab");      // UTF-16LE
  // A run-time event: an AAEL tagged event of EV_EVENT_TAG.
  const std::vector<std::uint8_t> aael = {'L', 'E', 'A', 'A', 7, 0, 0, 0, 'a', ' ', 'b', ' ', 0xc3, 0xa9, '"'};
  EXPECT_EQ(text(6, aael), "a b \xc3\xa9\"");
  std::vector<std::uint8_t> other = aael;
  other[0] = 'X';
  EXPECT_EQ(text(6, other), "(none)");  // another tag
  std::vector<std::uint8_t> invalid = aael;
  invalid[12] = 0xff;
  EXPECT_EQ(text(6, invalid), "(none)");                                                  // no UTF-8
  EXPECT_EQ(text(6, std::vector<std::uint8_t>(aael.begin(), aael.end() - 1)), "(none)");  // size disagrees
}

// The sample CCEL's registers replay; a SHA-1 log's cannot, for want of
// SHA-384 digests, and says so with the replay's message.
TEST(LogView, ReplaysEachRegisterOrSaysWhyNot) {
  const Result<logView> sample = describeLog(testing::sampleCcel());
  ASSERT_TRUE(sample.ok());
  std::vector<std::string> registers;
  for (const Json& r : sample->Json["registers"]) {
    registers.push_back(r["register"].get<std::string>() + (r.contains("replayed") ? " replayed" : " not"));
  }
  EXPECT_EQ(registers, (std::vector<std::string>{"RTMR0 replayed", "RTMR1 replayed", "RTMR2 replayed"}));

  const std::vector<std::uint8_t> sha1 =
      testing::readBytes(testing::sharedTestData() + "/eventlogs/event-uefi-sha1-log.bin");
  const Result<logView> view = describeLog(sha1);
  ASSERT_TRUE(view.ok());
  for (const Json& r : view->Json["registers"]) {
    ASSERT_TRUE(r.contains("notReplayed")) << r.dump();
    if (r["index"] != 0) {
      EXPECT_TRUE(r["notReplayed"].get<std::string>().ends_with("carries no SHA-384 digest")) << r.dump();
    }
  }
}

// SM3 as OpenSSL computes it, apart from the replay's own code.
std::vector<std::uint8_t> sm3(const std::vector<std::uint8_t>& data) {
  std::vector<std::uint8_t> out(32);
  unsigned int size = 0;
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), out.data(), &size, EVP_sm3(), nullptr), 1);
  return out;
}

// A log whose one bank is SM3 (0x0012, 32 bytes), as a Hygon CSV log
// declares, is listed, and each register is replayed in SM3.
TEST(LogView, ListsAnSm3LogAndReplaysItInSm3) {
  constexpr std::uint16_t kAlgSm3 = 0x0012;
  testing::SpecIdEvent spec;
  spec.Algorithms = {{kAlgSm3, 32}};
  testing::EventLogBuilder log;
  log.specId(spec);
  for (std::uint32_t i = 0; i < 3; ++i) {
    log.event({.Index = 1 + i % 2,
               .Type = testing::kEvEfiAction,
               .Digests = {{kAlgSm3, testing::madeUpDigest(i, 32)}},
               .Data = {'a'}});
  }
  const Result<logView> view = describeLog(log.bytes());
  ASSERT_TRUE(view.ok()) << view.error().message();
  const auto extend = [](std::vector<std::uint8_t> value, std::uint64_t seed) {
    const std::vector<std::uint8_t> digest = testing::madeUpDigest(seed, 32);
    value.insert(value.end(), digest.begin(), digest.end());
    return sm3(value);
  };
  const std::vector<std::uint8_t> rtmr0 = extend(extend(std::vector<std::uint8_t>(32), 0), 2);
  const std::vector<std::uint8_t> rtmr1 = extend(std::vector<std::uint8_t>(32), 1);
  EXPECT_NE(view->Text.find("event 0: RTMR0 EV_EFI_ACTION (0x80000007), 1 bytes of data\n  sm3_256 " +
                            toLowerHex(testing::madeUpDigest(0, 32)) + "\n"),
            std::string::npos)
      << view->Text;
  EXPECT_NE(view->Text.find("RTMR0: 2 events, replayed in SM3 " + toLowerHex(rtmr0) +
                            "\nRTMR1: 1 event, replayed in SM3 " + toLowerHex(rtmr1) + "\n"),
            std::string::npos)
      << view->Text;
  EXPECT_EQ(view->Json["registers"][0]["replayed"], toLowerHex(rtmr0));
  EXPECT_EQ(view->Json["registers"][0]["replayedIn"], "sm3_256");
}

}  // namespace
}  // namespace tdx::check
