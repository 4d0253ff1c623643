/*
 * Runs commands inside the emulated trust domain and checks what the attest tool leaves behind.
 * RunningTd starts the emulator with an activity log and a held-pid file in its own temporary
 * directory, then runs the command given after "--"; finish waits for it and returns the exit
 * result together with the log split into lines. The log helpers pull entry names out of those
 * lines and put names into the "$E" templates, so the expected logs can be compared exactly. The
 * expected documents and quote heads are built here from the same sample measurements and a
 * default-platform signer, and both are cached in statics. The AttestInTd fixture writes a small
 * CCEL in SetUp, and its checks compare the whole result of a run.
 */
#include "emulated_td.h"

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

#include <tdx-evidence/measurement_log.h>
#include <tdx-evidence/replay.h>
#include <tdx-evidence/text.h>
#include "emulated_platform/emulated_pki.h"
#include "emulated_platform/emulated_platform.h"
#include "emulated_platform/quote_builder.h"
#include "kernel_model/quote_signer.h"
#include "testing/configfs_failures.h"
#include "testing/device_failures.h"
#include "testing/event_log_builder.h"
#include "testing/quote_corpus.h"
#include "testing/temp_dir.h"

namespace tdx::e2e {

// Empty when the build did not define TDX_EVIDENCE_CHECK_BIN.
std::string checkPath() {
#ifdef TDX_EVIDENCE_CHECK_BIN
  return TDX_EVIDENCE_CHECK_BIN;
#else
  return "";
#endif
}

// Empty when the emulator was not built; findMissingPrerequisite reads that as the first reason to
// skip.
std::string emulatorPath() {
#ifdef TDX_EMULATOR_BIN
  return TDX_EMULATOR_BIN;
#else
  return "";
#endif
}

namespace {

// The first failed check gives the reason: the build, then /dev/fuse, then the emulator's own
// --probe with the device. An empty string means all three passed.
std::string findMissingPrerequisite() {
  const std::string emulator = emulatorPath();
  if (emulator.empty())
    return "tdx-emulated-td was not built: pkg-config or libfuse3 was not found (install pkg-config and libfuse3-dev)";
  if (::access("/dev/fuse", F_OK) != 0) return "/dev/fuse is not available (modprobe fuse)";
  const testing::ProcessResult probe = testing::runProcess(emulator, {emulator, "--probe", "--device"});
  if (probe.exitCode != 0) {
    return "tdx-emulated-td --probe failed with status " + std::to_string(probe.exitCode) + ": " + probe.err;
  }
  return "";
}

// std::getline drops each line feed, so text that ends in "\n" gives no empty last line, and empty
// text gives no lines at all.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace

// A function-local static, so the probe runs at most once per test process and every test sees the
// same reason.
const std::string& missingPrerequisite() {
  static const std::string why = findMissingPrerequisite();
  return why;
}

// True only when CI is set and not empty; CI= counts as unset.
bool runningInCi() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && *ci != '\0';
}

// The initializers call dir_.file, so this relies on dir_ being constructed before logPath_ and
// heldPidPath_.
RunningTd::RunningTd(const std::vector<std::string>& options, const std::vector<std::string>& command)
    : logPath_(dir_.file("activity.log")), heldPidPath_(dir_.file("held.pid")) {
  // The emulator's own options come first, the caller's after them, and the command follows "--",
  // so no word of the command is read as an emulator option.
  std::vector<std::string> argv{emulatorPath(), "--log=" + logPath_, "--held-pid-file=" + heldPidPath_};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.emplace_back("--");
  argv.insert(argv.end(), command.begin(), command.end());
  // The process starts at once, and finish is what collects its result.
  process_ = std::make_unique<testing::RunningProcess>(argv[0], argv, testing::ProcessOptions{});
}

namespace {

// Whether `done` came true within `limit`, asked every 10 ms.
bool waitUntil(std::chrono::milliseconds limit, const std::function<bool()>& done) {
  // The condition is checked before the deadline, so one that holds when time is up still counts;
  // a zero limit asks exactly once.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

// Rereads the whole log on each poll, because the emulator keeps appending to it; a missing log
// counts as empty.
bool RunningTd::waitForLine(const std::string& prefix, std::chrono::milliseconds limit) {
  return waitUntil(limit, [&] {
    const std::vector<std::string> lines = splitLines(testing::readFile(logPath_).value_or(""));
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) { return line.starts_with(prefix); });
  });
}

// Returns false when no complete pid line appears within 5 seconds, or when the signal cannot be
// sent.
bool RunningTd::signalHeldReader(int signal) {
  // The emulator logs the hold before it writes the pid (the model holds
  // the read, then the file system records who asked): wait for a whole
  // line.
  std::optional<std::string> text;
  const bool written = waitUntil(std::chrono::seconds(5), [&] {
    text = testing::readFile(heldPidPath_);
    return text && text->ends_with('\n');
  });
  if (!written) return false;
  // std::stoi stops at the line feed; a file without a leading number makes it throw.
  const pid_t pid = std::stoi(*text);
  // A pid of zero or below would make kill address a process group, so only a positive pid is
  // signalled.
  return pid > 0 && ::kill(pid, signal) == 0;
}

// The log is read only after the process has ended, so it holds every line; a missing log gives an
// empty vector.
TdRun RunningTd::finish(std::chrono::milliseconds limit) {
  TdRun run;
  run.result = process_->finish(limit);
  run.log = splitLines(testing::readFile(logPath_).value_or(""));
  return run;
}

// Uses finish's default limit, which is declared in the header.
TdRun runInTd(const std::vector<std::string>& options, const std::vector<std::string>& command) {
  return RunningTd(options, command).finish();
}

TdRun runToolInTd(const std::vector<std::string>& options, const std::vector<std::string>& args) {
  std::vector<std::string> command{testing::toolPath()};
  command.insert(command.end(), args.begin(), args.end());
  return runInTd(options, command);
}

// The name runs from after "mkdir " to the next space: "mkdir entry42 0700 -> EEXIST" gives
// "entry42". A line with no space after the name gives the rest of the line.
std::vector<std::string> mkdirNames(const std::vector<std::string>& log) {
  constexpr std::string_view kMkdir = "mkdir ";
  std::vector<std::string> names;
  for (const std::string& line : log) {
    if (line.starts_with(kMkdir))
      names.push_back(line.substr(kMkdir.size(), line.find(' ', kMkdir.size()) - kMkdir.size()));
  }
  return names;
}

// Accepts "entry" followed by a decimal of 1 to 10 digits with no leading zero and a value of at
// most 2^32-1. So entry0 and entry4294967295 pass, while entry007, entry and entry4294967296 fail.
bool isEntryName(const std::string& name) {
  constexpr std::string_view kPrefix = "entry";
  if (!name.starts_with(kPrefix)) return false;
  const std::string digits = name.substr(kPrefix.size());
  if (digits.empty() || digits.size() > 10 || (digits.size() > 1 && digits[0] == '0')) return false;
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  return std::stoull(digits) <= 0xFFFFFFFFULL;
}

// Fills each "$E" of a template with the entry's name.
std::string withEntry(std::string text, const std::string& entry) {
  return testing::replaced(std::move(text), "$E", entry);
}

std::vector<std::string> withEntry(std::vector<std::string> lines, const std::string& entry) {
  return testing::replaced(std::move(lines), "$E", entry);
}

}  // namespace tdx::e2e

namespace tdx::e2e {
namespace {

// Spells out the exact text the tool writes, with two-space indents; an empty event list stays on
// one line as "[]". The result is compared byte for byte, not parsed.
std::string attestJson(const std::string& quoteBase64, const std::vector<std::pair<std::string, std::string>>& events) {
  std::string json = "{\n  \"quoteBase64\": \"" + quoteBase64 + "\",\n";
  if (events.empty()) return json + "  \"eventLog\": []\n}\n";
  json += "  \"eventLog\": [\n";
  for (std::size_t i = 0; i < events.size(); ++i) {
    json +=
        "    {\n      \"type\": \"" + events[i].first + "\",\n      \"digest\": \"" + events[i].second + "\"\n    }";
    json += i + 1 < events.size() ? ",\n" : "\n";
  }
  return json + "  ]\n}\n";
}

// The log's RTMR0 events as attest reports them.
const std::vector<std::pair<std::string, std::string>>& rtmr0Events() {
  // These are the two index-1 events of smallCcel, in log order; its index-2 separator is not
  // among them.
  static const std::vector<std::pair<std::string, std::string>> events = {
      {"EV_EFI_ACTION", toLowerHex(testing::madeUpDigest(1, 48))},
      {"EV_SEPARATOR", toLowerHex(testing::madeUpDigest(3, 48))},
  };
  return events;
}

// Three events: an action and a separator at index 1, which rtmr0Events must mirror, with a
// separator at index 2 between them, and padding after.
testing::ByteString smallCcel() {
  using testing::AgileEvent;
  using testing::kAlgSha384;
  testing::EventLogBuilder log;
  log.specId()
      .event(AgileEvent{1, testing::kEvEfiAction, {{kAlgSha384, testing::madeUpDigest(1, 48)}}, {'a', 'c', 't'}})
      .event(AgileEvent{2, testing::kEvSeparator, {{kAlgSha384, testing::madeUpDigest(2, 48)}}, {0, 0, 0, 0}})
      .event(AgileEvent{1, testing::kEvSeparator, {{kAlgSha384, testing::madeUpDigest(3, 48)}}, {0, 0, 0, 0}})
      .padding(64);
  return log.bytes();
}

// One line for each entry of kShownFields, in table order, holding the lower hex of that field's
// bytes; each field's offset and size must lie inside the quote.
std::string parsedQuoteJson(std::span<const std::uint8_t> quote) {
  std::string json = "{\n";
  for (std::size_t i = 0; i < testing::kShownFields.size(); ++i) {
    const testing::QuoteField& f = testing::kShownFields[i];
    json += std::string("  \"") + f.name + "\": \"" + toLowerHex(quote.subspan(f.offset, f.size)) + "\"";
    json += i + 1 < testing::kShownFields.size() ? ",\n" : "\n";
  }
  return json + "}\n";
}

}  // namespace

// Starts from sampleMeasurements. RTMR0 to RTMR2 are always replaced by the replay of their CCEL
// index, while RTMR3 is replaced only when the log has events at its index. A log that fails to
// parse or replay throws rather than giving a partial result.
emulator::TdMeasurements bootMeasurements(Bytes log) {
  emulator::TdMeasurements m = emulator::sampleMeasurements();
  const Result<measurement_log::MeasurementLog> parsed = measurement_log::parseMeasurementLog(log);
  if (!parsed.ok()) throw std::runtime_error("bootMeasurements: " + parsed.error().message());
  for (unsigned rtmr = 0; rtmr < 4; ++rtmr) {
    const std::uint32_t index = replay::ccelIndexOfRtmr(rtmr);
    if (rtmr == 3 && std::none_of(parsed->Events.begin(), parsed->Events.end(),
                                  [&](const measurement_log::LogEvent& e) { return e.Index == index; })) {
      continue;
    }
    const Result<replay::RegisterValue> value = replay::replayLogRegister(*parsed, index);
    if (!value.ok()) throw std::runtime_error("bootMeasurements: " + value.error().message());
    m.rtmrs[rtmr] = *value;
  }
  return m;
}

// Built from the sample CCEL replayed, so it must agree with what the emulator serves by default.
std::vector<std::uint8_t> emulatedQuoteHead(const reportData& data) {
  static const emulator::TdMeasurements sample =
      bootMeasurements(testing::readBytes(std::string(TDX_EVIDENCE_SOURCE_DIR) + "/samples/ccel.bin"));
  // Any PKI of the default platform gives the same head: the signer fills
  // the header from the platform, whose defaults the emulator runs with.
  static const Result<emulator::QuoteSigner> signer = []() -> Result<emulator::QuoteSigner> {
    const Result<emulator::EmulatedPki> pki =
        emulator::obtainPki({.dir = "", .platform = {}, .now = std::time(nullptr)});
    if (!pki.ok()) return pki.error();
    return emulator::QuoteSigner::make(*pki, emulator::PlatformTcb{});
  }();
  // The signer's Result is kept once, so a failed setup throws again on every call.
  if (!signer.ok()) throw std::runtime_error("emulatedQuoteHead: " + signer.error().message());
  const Result<std::vector<std::uint8_t>> quote = signer->sign(emulator::sampleQuoteBuilder(data, sample));
  if (!quote.ok()) throw std::runtime_error("emulatedQuoteHead: " + quote.error().message());
  // Only the bytes up to the end of the body are returned; nothing after them is compared.
  return {quote->begin(), quote->begin() + emulator::kQuoteBodyOffset + emulator::kQuoteBodySize};
}

::testing::AssertionResult isEmulatedQuote(std::span<const std::uint8_t> quote, const reportData& data) {
  // The quote must be longer than the head, and any difference is reported by the index of the
  // first differing byte.
  const std::vector<std::uint8_t> head = emulatedQuoteHead(data);
  if (quote.size() <= head.size()) return ::testing::AssertionFailure() << "a quote of " << quote.size() << " bytes";
  const auto [at, expected] =
      std::mismatch(quote.begin(), quote.begin() + static_cast<std::ptrdiff_t>(head.size()), head.begin());
  if (expected != head.end()) {
    return ::testing::AssertionFailure() << "the quote's byte " << (at - quote.begin()) << " is not the emulator's";
  }
  return ::testing::AssertionSuccess();
}

// Not as root, argv runs unchanged, but only when /dev/fuse is open to this user exactly when
// fuseMode is "0666"; otherwise the reason is returned. As root, it first checks that setpriv and
// unshare exist and that the dropped user can make a user namespace.
AsUser asUnprivilegedUser(const std::vector<std::string>& argv, const std::string& fuseMode) {
  if (::geteuid() != 0) {
    const bool open = ::access("/dev/fuse", R_OK | W_OK) == 0;
    if (open != (fuseMode == "0666"))
      return {{}, "/dev/fuse is " + std::string(open ? "" : "not ") + "open to this user"};
    return {argv, ""};
  }
  for (const char* tool : {"/usr/bin/setpriv", "/usr/bin/unshare"}) {
    if (::access(tool, X_OK) != 0) return {{}, std::string(tool) + " is missing (util-linux)"};
  }
  const std::string user = std::to_string(kUnprivileged);
  const std::vector<std::string> drop = {"/usr/bin/setpriv", "--reuid=" + user, "--regid=" + user, "--clear-groups",
                                         "--"};
  std::vector<std::string> probe = drop;
  probe.insert(probe.end(), {"/usr/bin/unshare", "--user", "/bin/true"});
  const testing::ProcessResult r = testing::runProcess(probe[0], probe);
  if (r.exitCode != 0) return {{}, "unprivileged user namespaces are off here: " + r.err};
  // A private mount namespace puts a new node with fuseMode over /dev/fuse. The tmpfs is then
  // detached lazily so that only the bind mount remains, and exec "$@" runs setpriv with argv,
  // "sh" being $0.
  std::vector<std::string> wrapped = {
      "/usr/bin/unshare",
      "--mount",
      "--propagation",
      "private",
      "/bin/sh",
      "-c",
      std::string("set -e; d=$(mktemp -d); mount -t tmpfs -o mode=0755 tmpfs \"$d\"; ") + "mknod -m " + fuseMode +
          " \"$d/fuse\" c 10 229; mount --bind \"$d/fuse\" /dev/fuse; umount -l \"$d\"; " + "rmdir \"$d\"; exec \"$@\"",
      "sh"};
  wrapped.insert(wrapped.end(), drop.begin(), drop.end());
  wrapped.insert(wrapped.end(), argv.begin(), argv.end());
  return {wrapped, ""};
}

// Copies the bytes to the front and leaves the rest zero: {0xa1, 0xb2, 0xc3} becomes a1b2c3
// followed by zero bytes.
reportData paddedReportData(std::span<const std::uint8_t> bytes) {
  reportData data{};
  std::copy(bytes.begin(), bytes.end(), data.begin());
  return data;
}

const std::string kPaddedHex = toLowerHex(paddedReportData(std::vector<std::uint8_t>{0xa1, 0xb2, 0xc3}));

// Fills "$D" with the report data's hex and sets the generation the log expects.
std::vector<std::string> successLog(const std::string& hex, std::uint64_t generation) {
  return testing::replaced(testing::configfsSuccessLog(generation), "$D", hex);
}

// The first n lines of the success log with `rest` appended, and "$D" set to the padded a1b2c3
// data.
std::vector<std::string> successUntil(std::size_t n, std::vector<std::string> rest) {
  return testing::replaced(testing::configfsSuccessUntil(n, std::move(rest)), "$D", kPaddedHex);
}

std::vector<std::string> deviceLog(const std::string& reportFailure, bool quoteRequested,
                                   const std::string& quoteFailure) {
  return testing::replaced(testing::deviceRunLog(reportFailure, quoteRequested, quoteFailure), "$D", kPaddedHex);
}

// Every test gets the small CCEL as its --ccel-event-log, so its eventLog always holds
// rtmr0Events.
void AttestInTd::SetUp() {
  TDX_REQUIRE_EMULATED_TD();
  ccel_ = dir_.file("ccel.bin");
  output_ = dir_.file("attest.json");
  testing::writeFile(ccel_, smallCcel());
}

TdRun AttestInTd::attest(const std::vector<std::string>& options, const std::string& reportDataText) {
  return runToolInTd(options,
                     {"attest", "--report-data", reportDataText, "--output", output_, "--ccel-event-log", ccel_});
}

// Checks the clean exit, that the quote's head is the emulator's for `data`, and that the document
// is exactly what attestJson builds. It then checks that parse-quote reads the same fields back.
void AttestInTd::expectRoundTrip(const TdRun& run, const reportData& data) {
  EXPECT_EQ(run.result.exitCode, 0);
  EXPECT_EQ(run.result.err, "");
  EXPECT_EQ(run.result.out, "");
  const std::optional<std::string> written = testing::readFile(output_);
  ASSERT_TRUE(written.has_value()) << "no output file";
  const std::optional<std::vector<std::uint8_t>> decoded = writtenQuote();
  ASSERT_TRUE(decoded.has_value()) << *written;
  EXPECT_TRUE(isEmulatedQuote(*decoded, data));
  const std::vector<std::uint8_t>& quote = *decoded;
  EXPECT_EQ(*written, attestJson(base64Encode(quote), rtmr0Events()));

  // The quote as the output holds it, decoded again by parse-quote.
  const std::string quoteFile = dir_.file("quote.bin");
  const std::string parsed = dir_.file("parsed.json");
  testing::writeFile(quoteFile, *decoded);
  const testing::ProcessResult r = testing::runTool({"parse-quote", "--quote-file", quoteFile, "--output", parsed});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(testing::readFile(parsed).value_or(""), parsedQuoteJson(quote));
  // Also checks the report data by name, apart from the field table.
  EXPECT_NE(testing::readFile(parsed).value_or("").find("\"reportData\": \"" + toLowerHex(data) + "\""),
            std::string::npos);
}

// Takes the first quoteBase64 value. Returns nullopt when the file, the key or its closing quote
// is missing, or when the base64 fails to decode.
std::optional<std::vector<std::uint8_t>> AttestInTd::writtenQuote() const {
  const std::optional<std::string> written = testing::readFile(output_);
  if (!written) return std::nullopt;
  const std::string key = R"("quoteBase64": ")";
  const std::size_t start = written->find(key);
  if (start == std::string::npos) return std::nullopt;
  const std::size_t end = written->find('"', start + key.size());
  if (end == std::string::npos) return std::nullopt;
  Result<std::vector<std::uint8_t>> quote = base64Decode(written->substr(start + key.size(), end - start - key.size()));
  if (!quote.ok()) return std::nullopt;
  return std::move(quote).value();
}

// A failure must leave no output file and must print exactly one line to stderr, with the tool's
// prefix.
void AttestInTd::expectQuoteFailure(const TdRun& run, const std::string& message) {
  EXPECT_EQ(run.result.exitCode, 1);
  EXPECT_EQ(run.result.err, "error: get TDX quote: " + message + "\n");
  EXPECT_EQ(run.result.out, "");
  EXPECT_FALSE(testing::exists(output_)) << "a failed run made the output file";
}

}  // namespace tdx::e2e
