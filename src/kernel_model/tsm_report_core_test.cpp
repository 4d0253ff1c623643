#include "kernel_model/tsm_report_core.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include <tdx-evidence/text.h>
#include "kernel_model/quote_host.h"
#include "kernel_model/tsm_report_provider.h"

namespace tdx::emulator {
namespace {

using ::testing::ElementsAre;

using Attr = TsmAttribute;

// A host whose quote is "Q" and the report data's first byte, answering at
// once or after `takes`.
class TestHost final : public QuoteHost {
 public:
  std::vector<std::uint8_t> quote(const std::optional<ReportDataBlock>& reportData) override {
    ++asked;
    std::vector<std::uint8_t> q = {'Q', reportData ? (*reportData)[0] : std::uint8_t{0}};
    if (size) q.resize(*size);
    return q;
  }
  [[nodiscard]] std::optional<Clock::duration> answerTime() const override { return takes; }

  std::optional<Clock::duration> takes;
  std::optional<std::size_t> size;
  int asked = 0;
};

// The report tree with the TDX provider, its log kept in memory; the
// steps of a file as a reader or writer makes them.
struct Tree {
  explicit Tree(TsmReportOptions options = {}, std::chrono::milliseconds timeout = std::chrono::milliseconds(30000))
      : provider(host, timeout), core(std::move(options), faults, provider, log) {}

  // Writes `data` to inblob of `entry` with one write and closes the file:
  // the errno of the first step that fails.
  int writeInblob(const std::string& entry, const std::vector<std::uint8_t>& data) {
    const TsmReportCore::Opened opened = core.open(entry, Attr::kInblob, FileAccess::kWrite);
    if (opened.errnum != 0) return opened.errnum;
    const int written = core.write(opened.handle, 0, data);
    const int closed = core.close(opened.handle, false);
    core.release(opened.handle);
    return written != 0 ? written : closed;
  }

  // Reads `attribute` of `entry` once: its content as text, or "errno N".
  std::string read(const std::string& entry, Attr attribute) {
    const TsmReportCore::Opened opened = core.open(entry, attribute, FileAccess::kRead);
    if (opened.errnum != 0) return "errno " + std::to_string(opened.errnum);
    const TsmReportCore::ReadReply reply = core.read(opened.handle);
    std::string text = reply.errnum != 0 ? "errno " + std::to_string(reply.errnum)
                       : reply.held      ? "held"
                                         : std::string(reply.content->begin(), reply.content->end());
    core.release(opened.handle);  // the content lives as long as the open file
    return text;
  }

  std::vector<Fault> faults;
  ActivityLog log;
  TestHost host;
  TdxReportProvider provider;
  TsmReportCore core;
};

std::string failure(int e) { return "errno " + std::to_string(e); }

const std::vector<std::uint8_t> kData(64, 0xA5);
const std::string kDataHex = toLowerHex(kData);

// An entry counts its commits, makes a quote at the first read of outblob
// after a commit and gives the same one until the next, and goes away;
// the log shows each step.
TEST(TsmReportCore, CommitsAtTheCloseAndKeepsTheQuoteOfACommit) {
  Tree t;
  ASSERT_EQ(t.core.makeDirectory(true, "e1", 0700), 0);
  EXPECT_EQ(t.read("e1", Attr::kGeneration), "0\n");
  EXPECT_EQ(t.read("e1", Attr::kProvider), "tdx_guest\n");
  ASSERT_EQ(t.writeInblob("e1", kData), 0);
  EXPECT_EQ(t.read("e1", Attr::kGeneration), "1\n");
  EXPECT_EQ(t.read("e1", Attr::kOutblob), "Q\xA5");
  EXPECT_EQ(t.read("e1", Attr::kOutblob), "Q\xA5");
  EXPECT_EQ(t.host.asked, 1) << "the quote of a commit is made once";
  ASSERT_EQ(t.writeInblob("e1", std::vector<std::uint8_t>(64, 0x01)), 0);
  EXPECT_EQ(t.read("e1", Attr::kOutblob), std::string("Q\x01"));
  EXPECT_EQ(t.host.asked, 2);
  EXPECT_THAT(t.core.entryNames(), ElementsAre("e1"));
  ASSERT_EQ(t.core.removeDirectory(true, "e1"), 0);
  EXPECT_TRUE(t.core.entryNames().empty());
  EXPECT_EQ(t.read("e1", Attr::kGeneration), failure(ENOENT));
  const std::vector<std::string> log = t.log.lines();
  EXPECT_THAT(std::vector<std::string>(log.begin(), log.begin() + 9),
              ElementsAre("mkdir e1 0700", "read e1/generation", "read e1/provider", "open e1/inblob write",
                          "write e1/inblob 64@0", "close e1/inblob", "commit e1/inblob " + kDataHex + " generation 1",
                          "read e1/generation", "read e1/outblob"));
  EXPECT_EQ(log[9], "quote e1/outblob");
  EXPECT_EQ(log.back(), "rmdir e1");
}

// What a read of outblob gives after each kind of commit, and where the
// size limits of configfs fail a step.
TEST(TsmReportCore, ReadsOfOutblobFollowTheCommit) {
  const struct {
    const char* name;
    std::vector<std::uint8_t> inblob;  // written at offset 0 and committed, if `commit`
    std::optional<std::size_t> quoteSize;
    std::string outblob;
    int writeErrno;
    bool commit;
  } cases[] = {
      {"NoCommit", {}, std::nullopt, failure(EINVAL), 0, false},
      {"EmptyCommit", {}, std::nullopt, failure(EINVAL), 0, true},
      {"SixtyThreeBytes", std::vector<std::uint8_t>(63, 1), std::nullopt, failure(EINVAL), 0, true},
      {"SixtyFiveBytes", std::vector<std::uint8_t>(65, 1), std::nullopt, failure(EINVAL), EFBIG, true},
      {"LargestQuote", kData, kTsmOutblobMax, std::string("Q\xA5") + std::string(kTsmOutblobMax - 2, '\0'), 0, true},
      {"QuoteTooLarge", kData, kTsmOutblobMax + 1, failure(EFBIG), 0, true},
  };
  for (const auto& c : cases) {
    Tree t;
    t.host.size = c.quoteSize;
    ASSERT_EQ(t.core.makeDirectory(true, "e", 0700), 0);
    if (c.commit) {
      EXPECT_EQ(t.writeInblob("e", c.inblob), c.writeErrno) << c.name;
    }
    EXPECT_EQ(t.read("e", Attr::kOutblob), c.outblob) << c.name;
    EXPECT_EQ(t.read("e", Attr::kGeneration), c.commit ? "1\n" : "0\n") << c.name << ": a failed write still commits";
  }
}

// The permissions of configfs: entries only in the root, attributes only
// as their modes allow, no files of one's own.
TEST(TsmReportCore, RefusesWhatConfigfsRefuses) {
  Tree t;
  ASSERT_EQ(t.core.makeDirectory(true, "e", 0700), 0);
  EXPECT_EQ(t.core.makeDirectory(true, "e", 0700), EEXIST);
  EXPECT_EQ(t.core.makeDirectory(false, "sub", 0700), EPERM);
  EXPECT_EQ(t.core.removeDirectory(true, "other"), ENOENT);
  EXPECT_EQ(t.core.refuseCreate("e", "auxblob", 0644), EACCES);
  EXPECT_EQ(t.core.refuseNameChange("e", "inblob", "unlink"), EPERM);
  EXPECT_EQ(t.log.lines().back(), "unlink e/inblob -> EPERM");
  EXPECT_EQ(t.core.refuseNameChange("", "e", "rename"), EPERM);
  EXPECT_EQ(t.core.open("e", Attr::kInblob, FileAccess::kRead).errnum, EACCES);
  EXPECT_EQ(t.core.open("e", Attr::kInblob, FileAccess::kReadWrite).errnum, EACCES);
  EXPECT_EQ(t.core.open("e", Attr::kOutblob, FileAccess::kWrite).errnum, EACCES);
  EXPECT_EQ(t.core.open("gone", Attr::kOutblob, FileAccess::kRead).errnum, ENOENT);
  EXPECT_EQ(t.log.lines().back(), "open e/outblob write -> EACCES");

  // A file of an entry removed and made again reads nothing of the new one.
  const TsmReportCore::Opened old = t.core.open("e", Attr::kGeneration, FileAccess::kRead);
  ASSERT_EQ(t.core.removeDirectory(true, "e"), 0);
  ASSERT_EQ(t.core.makeDirectory(true, "e", 0700), 0);
  EXPECT_EQ(t.core.read(old.handle).errnum, ENOENT);
}

// The fault words fail their step, the generation reads by number.
TEST(TsmReportCore, FaultWordsFailTheirStep) {
  Tree t;
  t.faults = {*parseFault("generation2:EIO"), *parseFault("inblob-close:EACCES")};
  ASSERT_EQ(t.core.makeDirectory(true, "e", 0700), 0);
  EXPECT_EQ(t.read("e", Attr::kGeneration), "0\n");
  EXPECT_EQ(t.read("e", Attr::kGeneration), failure(EIO));
  EXPECT_EQ(t.read("e", Attr::kGeneration), "0\n");
  EXPECT_EQ(t.writeInblob("e", kData), EACCES);
  EXPECT_EQ(t.read("e", Attr::kGeneration), "0\n") << "a close that fails commits nothing";
}

// Another writer's commit before a read raises the generation that read
// shows: the tool's check of the counter sees it.
TEST(TsmReportCore, AnotherWriterCommitsBeforeTheReadItIsSetAt) {
  TsmReportOptions options;
  options.otherWriterAt = "provider";
  Tree t(options);
  ASSERT_EQ(t.core.makeDirectory(true, "e", 0700), 0);
  ASSERT_EQ(t.writeInblob("e", kData), 0);
  EXPECT_EQ(t.read("e", Attr::kOutblob), "Q\xA5");
  EXPECT_EQ(t.read("e", Attr::kProvider), "tdx_guest\n");
  EXPECT_EQ(t.read("e", Attr::kGeneration), "2\n");
  EXPECT_EQ(t.read("e", Attr::kOutblob), "Q\xEE") << "the other writer's commit gets its own quote";
}

// A host that takes its time: the read is held until it answers or the
// wait ends, and the request stays the host's until it is done.
TEST(TsmReportCore, AReadWaitsForTheHost) {
  const auto hold = [](Tree& t) {
    const TsmReportCore::Opened opened = t.core.open("e", Attr::kOutblob, FileAccess::kRead);
    TsmReportCore::ReadReply reply = t.core.read(opened.handle);
    EXPECT_TRUE(reply.held.has_value());
    return *reply.held;
  };
  const auto contentOf = [](const TsmReportCore::ReadReply& reply) {
    if (reply.errnum != 0) return failure(reply.errnum);
    return std::string(reply.content->begin(), reply.content->end());
  };
  {
    Tree t;
    t.host.takes = std::chrono::milliseconds(0);
    ASSERT_EQ(t.core.makeDirectory(true, "e", 0700), 0);
    ASSERT_EQ(t.writeInblob("e", kData), 0);
    const TsmReportCore::HeldQuote held = hold(t);
    EXPECT_FALSE(held.timesOut);
    EXPECT_EQ(contentOf(t.core.answerHeld(held, false)), "Q\xA5");
    EXPECT_EQ(t.read("e", Attr::kOutblob), "Q\xA5") << "the answer is kept";
    EXPECT_EQ(t.host.asked, 1);
  }
  {
    Tree t(TsmReportOptions{}, std::chrono::milliseconds(10));
    t.host.takes = std::chrono::hours(1);
    ASSERT_EQ(t.core.makeDirectory(true, "e", 0700), 0);
    ASSERT_EQ(t.writeInblob("e", kData), 0);
    const TsmReportCore::HeldQuote held = hold(t);
    EXPECT_TRUE(held.timesOut);
    EXPECT_EQ(contentOf(t.core.answerHeld(held, false)), failure(ETIMEDOUT));
    EXPECT_EQ(t.read("e", Attr::kOutblob), failure(EBUSY)) << "the host still works on the first";
  }
  {
    Tree t;
    t.host.takes = QuoteHost::Clock::duration::max();
    ASSERT_EQ(t.core.makeDirectory(true, "e", 0700), 0);
    ASSERT_EQ(t.writeInblob("e", kData), 0);
    const TsmReportCore::HeldQuote held = hold(t);
    EXPECT_TRUE(held.timesOut) << "a host that never answers outlasts any wait";
    EXPECT_EQ(contentOf(t.core.answerHeld(held, true)), failure(EINTR));
    EXPECT_THAT(t.log.lines(), ::testing::Contains("interrupt e/outblob -> EINTR"));
  }
}

}  // namespace
}  // namespace tdx::emulator
