// attest against the faults of the file system that holds its output: a
// full disk, a failing close, a write that accepts nothing, a directory that
// makes no new files, a pipe whose reader has gone, and two runs at once.
// An earlier document is kept byte for byte, and nothing is left behind.
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "emulated_td.h"
#include "testing/event_log_builder.h"

namespace tdx::e2e {
namespace {

// An attest document with the Base64 text of its quote left out.
std::string withoutQuote(const std::string& document) {
  const std::string key = R"("quoteBase64": ")";
  const std::size_t start = document.find(key);
  if (start == std::string::npos) return document;
  const std::size_t end = document.find('"', start + key.size());
  return document.substr(0, start + key.size()) + document.substr(end == std::string::npos ? document.size() : end);
}

const std::string kEarlier = "{\"earlier\": 1}\n";

// A CCEL log whose attest document is larger than a pipe's buffer.
std::vector<std::uint8_t> largeCcel() {
  testing::EventLogBuilder log;
  log.specId();
  for (std::uint64_t i = 0; i < 20000; ++i) {
    log.event(testing::AgileEvent{.Index = 1,
                                  .Type = testing::kEvEfiAction,
                                  .Digests = {{testing::kAlgSha384, testing::madeUpDigest(i % 251, 48)}}});
  }
  return log.bytes();
}

class OutputFaults : public AttestInTd {
 protected:
  // Runs `setup` in the trust domain's shell, then attest with the output
  // `output`, then prints the status and what the output's directory
  // holds, and the file prev.json there.
  static TdRun attestAfter(const std::vector<std::string>& options, const std::string& setup, const std::string& output,
                           const std::string& ccel) {
    const std::string dir = output.substr(0, output.rfind('/'));
    const std::string script =
        setup + "\"$@\"; echo \"status $?\"; ls -A " + dir + "; cat " + dir + "/prev.json 2>/dev/null";
    std::vector<std::string> command{"/bin/sh",       "-c", script,     "sh",   testing::toolPath(), "attest",
                                     "--report-data", "00", "--output", output, "--ccel-event-log",  ccel};
    return runInTd(options, command);
  }
};

TEST_F(OutputFaults, AFailedWriteKeepsTheEarlierDocument) {
  const std::string out = dir_.file("out");
  const std::string prev = out + "/prev.json";
  const std::string seed = dir_.file("prev.json");
  testing::writeFile(seed, kEarlier, 0600);
  ASSERT_EQ(::mkdir(out.c_str(), 0755), 0);
  const std::vector<std::string> faultyDir = {"--output-dir=" + out, "--output-seed=" + seed};
  const std::string fullTmpfs = "mount -t tmpfs -o size=16k none " + out + " && printf '" + kEarlier.substr(0, 14) +
                                "\\n' >" + prev + " && { cat /dev/zero >" + out + "/fill 2>/dev/null; true; } && ";

  struct Case {
    std::string name;
    std::vector<std::string> options;
    std::string setup;
    std::string error;  // after "error: write output file PREV: "
    std::string listing;
  };
  const std::vector<Case> cases = {
      {"full disk", {}, fullTmpfs, "write " + prev + ": no space left on device", "fill\nprev.json\n"},
      {"close fails", {"--fail=output-close:EIO"}, "", "close " + prev + ": input/output error", "prev.json\n"},
      {"write accepts nothing",
       {"--output-write-accepts-nothing"},
       "",
       "write " + prev + ": no bytes written",
       "prev.json\n"},
      {"device full at creation",
       {"--fail=output-create:ENOSPC"},
       "",
       "create " + prev + ": no space left on device",
       "prev.json\n"},
      {"write fails", {"--fail=output-write:EIO"}, "", "write " + prev + ": input/output error", "prev.json\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> options = c.setup.empty() ? faultyDir : std::vector<std::string>{};
    options.insert(options.end(), c.options.begin(), c.options.end());
    const TdRun run = attestAfter(options, c.setup, prev, ccel_);
    EXPECT_EQ(run.result.err, "error: write output file \"" + prev + "\": " + c.error + "\n");
    EXPECT_EQ(run.result.out, "status 1\n" + c.listing + kEarlier);
    EXPECT_TRUE(mkdirNames(run.log).size() == 1);
    for (const std::string& line : run.log) EXPECT_FALSE(line.starts_with("left ")) << line;
  }
}

// A directory in which no file can be made is written in place, as before.
TEST_F(OutputFaults, NoNewFileMeansAnInPlaceWrite) {
  const std::string out = dir_.file("out");
  const std::string seed = dir_.file("prev.json");
  testing::writeFile(seed, kEarlier, 0600);
  ASSERT_EQ(::mkdir(out.c_str(), 0755), 0);
  const TdRun run = attestAfter({"--output-dir=" + out, "--output-seed=" + seed, "--fail=output-create:EACCES"}, "",
                                out + "/prev.json", ccel_);
  EXPECT_EQ(run.result.err, "");
  EXPECT_TRUE(run.result.out.starts_with("status 0\nprev.json\n{\n  \"quoteBase64\": ")) << run.result.out;
}

// A file mounted over the output path cannot be renamed over (EBUSY): it is
// written in place, as before.
TEST_F(OutputFaults, AFileMountedOverTheOutputIsWrittenInPlace) {
  const std::string out = dir_.file("out");
  ASSERT_EQ(::mkdir(out.c_str(), 0755), 0);
  const std::string prev = out + "/prev.json";
  const std::string source = dir_.file("mounted.json");
  testing::writeFile(prev, kEarlier);
  testing::writeFile(source, kEarlier);
  const TdRun run = attestAfter({}, "mount --bind " + source + " " + prev + " && ", prev, ccel_);
  EXPECT_EQ(run.result.err, "");
  EXPECT_TRUE(run.result.out.starts_with("status 0\nprev.json\n{\n  \"quoteBase64\": ")) << run.result.out;
  EXPECT_TRUE(testing::readFile(source).value_or("").starts_with("{\n  \"quoteBase64\": "));
}

// SIGPIPE is ignored: the write fails with EPIPE and is reported.
TEST_F(OutputFaults, APipeWhoseReaderWentIsAWriteError) {
  const std::string large = dir_.file("large.bin");
  testing::writeFile(large, largeCcel());
  const std::string fifo = dir_.file("pipe");
  const TdRun run = attestAfter({}, "mkfifo " + fifo + " && { head -c 10 " + fifo + " >/dev/null & } && ", fifo, large);
  EXPECT_EQ(run.result.err, "error: write output file \"" + fifo + "\": write " + fifo + ": broken pipe\n");
  EXPECT_TRUE(run.result.out.starts_with("status 1\n")) << run.result.out;
}

// Two runs that write one output at once leave one whole document.
TEST_F(OutputFaults, ConcurrentRunsLeaveOneWholeDocument) {
  const std::string large = dir_.file("large.bin");
  testing::writeFile(large, largeCcel());
  const std::string tool = testing::toolPath();
  std::vector<std::string> docs;
  for (const char* data : {"01", "02"}) {
    const std::string alone = dir_.file(std::string("alone") + data + ".json");
    const TdRun run = runToolInTd({}, {"attest", "--report-data", data, "--output", alone, "--ccel-event-log", large});
    ASSERT_EQ(run.result.exitCode, 0) << run.result.err;
    docs.push_back(testing::readFile(alone).value_or(""));
  }
  for (int round = 0; round < 3; ++round) {
    std::string script;
    for (const char* data : {"01", "02"}) {
      script += tool;
      script += " attest --report-data ";
      script += data;
      script += " --output ";
      script += output_;
      script += " --ccel-event-log ";
      script += large;
      script += " & ";
    }
    script += "wait";
    const TdRun run = runInTd({}, {"/bin/sh", "-c", script});
    EXPECT_EQ(run.result.err, "");
    // Each run's quote carries signatures of its own; the rest of the
    // document is the same for the same report data.
    const std::string written = testing::readFile(output_).value_or("");
    EXPECT_TRUE(withoutQuote(written) == withoutQuote(docs[0]) || withoutQuote(written) == withoutQuote(docs[1]))
        << "a mixed document of " << written.size() << " bytes";
    const std::optional<std::vector<std::uint8_t>> quote = writtenQuote();
    ASSERT_TRUE(quote.has_value()) << written;
    const bool first = isEmulatedQuote(*quote, paddedReportData(std::vector<std::uint8_t>{0x01}));
    EXPECT_TRUE(first || isEmulatedQuote(*quote, paddedReportData(std::vector<std::uint8_t>{0x02})));
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
      EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << "left behind: " << entry.path();
    }
  }
}

}  // namespace
}  // namespace tdx::e2e
