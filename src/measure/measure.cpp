/*
 * Carries out the three subcommands of tdx-evidence-measure: run picks extend, show or evidence
 * from args[1] and hands the remaining arguments to that subcommand's runner. Each runner parses
 * its flags through parseFlags and maxLogSize, opens the run-time log through LogFile with the
 * lock it needs, and reads RTMR3 through readRtmr3. extend and show judge the register against the
 * log's replay with agreementOf; extend does so before it changes anything. extend appends a
 * record, writes its digest to RTMR3 and reads the register back. show lists the records and, with
 * --repair, may append an EV_NO_ACTION mark. evidence joins the CCEL's events with the log's
 * records and a quote that is made while the log's shared lock is held.
 */
#include "measure/measure.h"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include <tdx-evidence/measurement_log.h>
#include <tdx-evidence/replay.h>
#include <tdx-evidence/runtime_log.h>
#include <tdx-evidence/text.h>
#include "frontend/contexts.h"
#include "frontend/flags.h"
#include "frontend/numbers.h"
#include "frontend/report_data.h"
#include "measure/log_file.h"
#include "quote_retrieval/quote_retrieval.h"
#include "tool_support/input_limits.h"
#include "tool_support/output_file.h"

namespace tdx::measure {
namespace {

using replay::RegisterValue;
using runtime_log::Agreement;
using runtime_log::Record;

// Returned for every help request, whether it comes from a subcommand's flags through parseFlags
// or from the subcommand position in run, so both print the same line.
constexpr const char* kHelp = "help requested: see 'man tdx-evidence-measure'";
// Ends every message about a record that was appended but not extended: where the RTMR3 write
// fails, and where a later extend or show finds such a record.
constexpr const char* kRepairHint = "'tdx-evidence-measure show --repair' marks it";
// The most read of RTMR3's file: a page, as for every file of sysfs.
constexpr std::uint64_t kRegisterFileLimit = 4096;

// Parses the options; a help request points at this program's manual, and
// an argument that is no option is refused.
Status parseFlags(frontend::FlagSet& flags, std::span<const std::string> args) {
  // A help request from the flag parser is recognised by its message text,
  // frontend::kHelpRequested, and replaced with kHelp; any other parse error is passed on
  // unchanged.
  if (Status s = flags.parse(args); !s.ok()) {
    if (s.error().message() == frontend::kHelpRequested) return Error(kHelp);
    return s;
  }
  // Only the first leftover argument is named: "show extra" fails with "unexpected argument
  // \"extra\"".
  if (!flags.remaining().empty()) return Error("unexpected argument " + quote(flags.remaining().front()));
  return okStatus();
}

// Turns --max-log-size into a byte bound. Text that parseNumber rejects, such as "12x", fails, and
// so does a value above kMostMaxLogSize (1 GiB); the tests show 0x40000001 parsed and then refused
// for that reason.
Result<std::uint64_t> maxLogSize(const std::string& text) {
  const std::optional<std::uint64_t> value = frontend::parseNumber<std::uint64_t>(text);
  if (!value) return Error("invalid value " + quote(text) + " for --max-log-size: expected a number of bytes");
  if (*value > kMostMaxLogSize) {
    return Error("--max-log-size " + text + " is beyond the most it may be, " + limitText(kMostMaxLogSize));
  }
  return *value;
}

// Steps that write RTMR3 or the log need effective uid 0. `what` names the step in the message,
// e.g. "show --repair needs root ... (this is user 1000)".
Status requireRoot(Kernel& kernel, std::string_view what) {
  const uid_t user = kernel.effectiveUser();
  if (user == 0) return okStatus();
  return Error(std::string(what) + " needs root: RTMR3's file and the run-time log are root's (this is user " +
               std::to_string(user) + ")");
}

// Where the kernel has no register files, it has no way to extend.
Status requireRegisters(Kernel& kernel) {
  const Result<bool> present = kernel.isDirectory(kMeasurementsDirectory);
  if (present.ok() && *present) return okStatus();
  // isDirectory answering false is treated like ENOTDIR. A missing directory or a non-directory
  // gets the explanatory message below; any other lookup error, such as a permission error, is
  // returned as it is.
  const int err = present.ok() ? ENOTDIR : present.error().sysErrno();
  if (err != ENOENT && err != ENOTDIR) return present.error();
  return Error(std::string("no measurement registers at ") + kMeasurementsDirectory +
               ": Linux 6.16 and later show them there with the TDX guest driver; an older kernel has no upstream "
               "way to extend RTMR3");
}

// The file must hold exactly replay::kRegisterSize (48) bytes: the reader must yield 48 bytes and
// then be empty, so a 47- or 49-byte read both fail, and the message gives the count actually
// read.
Result<RegisterValue> readRtmr3(Kernel& kernel) {
  Result<std::vector<std::uint8_t>> bytes = kernel.readFile(kRtmr3File, kRegisterFileLimit);
  if (!bytes.ok()) return Error::wrap("read RTMR3", std::move(bytes).error());
  ByteReader reader(*bytes);
  const Read<Bytes> field = reader.bytes(replay::kRegisterSize);
  if (!field || !reader.empty()) {
    return Error(std::string("read RTMR3: ") + kRtmr3File + " holds " + std::to_string(bytes->size()) +
                 " bytes, not 48");
  }
  // The 48 checked bytes are copied into the fixed-size register value.
  RegisterValue value{};
  std::copy(field->begin(), field->end(), value.begin());
  return value;
}

// With position 1 and the text "agent load two" this gives "record 1, \"agent load two\"", the
// form the error messages use.
std::string recordName(std::size_t position, const Record& record) {
  return "record " + std::to_string(position) + ", " + quote(record.Text);
}

// Why the register and the log disagree, for records that `value` does
// not replay to.
Error disagreement(const LogFile& log, const RegisterValue& value) {
  const std::vector<Record>& records = log.records();
  std::string text = "RTMR3 does not hold the replay of the " + log.context() + ": RTMR3 is " + toLowerHex(value) +
                     ", the replay " + toLowerHex(runtime_log::replayRecords(records)) + "; ";
  // If some prefix of the records replays to the register, its length n means records n onward
  // were appended but never extended. Otherwise no prefix explains the value; the tests show this
  // for an empty log against a register filled with 0xa3.
  const std::optional<std::size_t> prefix = runtime_log::matchingPrefix(records, value);
  if (prefix) {
    text += "it holds the replay of the log's first " + std::to_string(*prefix) + " of " +
            std::to_string(records.size()) + " records, so that record " + std::to_string(*prefix) +
            " on was never extended; ";
  } else {
    text +=
        "no part of the log replays to it: RTMR3 was extended without this log (by another program, or the log "
        "is not this boot's); ";
  }
  // Every path here ends in "nothing was changed" because agreementOf is checked before any append
  // or register write.
  return Error(text + "nothing was changed");
}

Error lastUnextended(const LogFile& log) {
  // This is reached only on judge's kLastUnextended verdict. It relies on the records being
  // non-empty, because size() - 1 and back() both need at least one record.
  const std::size_t last = log.records().size() - 1;
  return Error("the last record of the " + log.context() + " (" + recordName(last, log.records().back()) +
               ") was appended but never extended into RTMR3, a run having stopped between the two: " + kRepairHint +
               ", and extend goes on after that");
}

// The judgement of the register against the log, as an error where they
// do not agree.
Status agreementOf(const LogFile& log, const RegisterValue& value) {
  // Maps judge's verdict to a Status. The return after the switch handles a value outside the
  // three enumerators, which is reported as a disagreement.
  switch (runtime_log::judge(log.records(), value)) {
    case Agreement::kAgrees: return okStatus();
    case Agreement::kLastUnextended: return lastUnextended(log);
    case Agreement::kDisagrees: return disagreement(log, value);
  }
  return disagreement(log, value);
}

// What the kernel's refusal of the write means.
std::string writeHint(int errnum) {
  // Adds a hint for the errno values it knows; any other errno gets no hint.
  if (errnum == EINVAL) return " (the kernel refused the digest)";
  if (errnum == EACCES || errnum == EPERM) return " (only root may extend RTMR3)";
  return "";
}

// The write of `digest` to RTMR3's file and the read back, `expected`
// being the replay with it and `before` the register's value before it.
Status extendRtmr3(Kernel& kernel, const RegisterValue& digest, const RegisterValue& before,
                   const RegisterValue& expected) {
  // The digest is written at offset 0, and the driver extends RTMR3 with it. If the write fails,
  // the record is already appended and synced, so the message points to the repair.
  if (Status s = kernel.writeFile(kRtmr3File, digest, 0); !s.ok()) {
    return Error("extend RTMR3: " + s.error().message() + writeHint(s.error().sysErrno()) +
                 "; the record stays in the log, not extended: " + kRepairHint);
  }
  // Two checks follow. A value equal to `before` means the write left the register unchanged. A
  // value other than `expected` means the register changed, but not to the replay of the log with
  // this record.
  const Result<RegisterValue> after = readRtmr3(kernel);
  if (!after.ok()) return Error::wrap("after the extension", after.error());
  if (*after == before) {
    return Error("RTMR3 did not change when its digest was written: it still holds " + toLowerHex(before));
  }
  if (*after != expected) {
    return Error("RTMR3 did not change as expected: it holds " + toLowerHex(*after) + ", not the replay of the log " +
                 toLowerHex(expected) + " (another program extended it meanwhile?)");
  }
  return okStatus();
}

// --- show's listing ---

std::string listing(const LogFile& log, const std::optional<RegisterValue>& value, const std::string& note) {
  // Writes one line per record. EV_NO_ACTION marks show the position held in Names, or 0 when
  // Names is absent. Tag records show their quoted text and their SHA-384 digest.
  std::string out = log.context() + ": " + std::to_string(log.records().size()) + " records\n";
  const std::vector<Record>& records = log.records();
  for (std::size_t i = 0; i < records.size(); ++i) {
    const Record& r = records[i];
    if (r.Type == runtime_log::kEvNoAction) {
      out += "record " + std::to_string(i) + ": EV_NO_ACTION marks record " + std::to_string(r.Names.value_or(0)) +
             " as never extended\n";
      continue;
    }
    out += "record " + std::to_string(i) + ": " + quote(r.Text) + " sha384:" + toLowerHex(r.Digest);
    out += r.Unextended ? " (never extended)\n" : "\n";
  }
  out += "replay: " + toLowerHex(runtime_log::replayRecords(records)) + "\n";
  // "RTMR3:  " has two spaces, so the value lines up with "replay: " (eight characters each). When
  // the register could not be read, requireRegisters' message is shown instead.
  out += value ? "RTMR3:  " + toLowerHex(*value) + "\n" : "RTMR3:  not read: " + note + "\n";
  return out;
}

// nullopt, meaning the register was not read, is shown as "not read". The fallback after the
// switch matches agreementOf.
std::string agreementName(const std::optional<Agreement>& agreement) {
  if (!agreement) return "not read";
  switch (*agreement) {
    case Agreement::kAgrees: return "agrees";
    case Agreement::kLastUnextended: return "last record not extended";
    case Agreement::kDisagrees: return "disagrees";
  }
  return "disagrees";
}

// ordered_json keeps keys in insertion order (log, records, replay, rtmr3, agreement), which gives
// the exact text the tests expect. "rtmr3" is null and "agreement" is "not read" when the register
// was not read.
std::string showJson(const std::string& path, const LogFile& log, const std::optional<RegisterValue>& value) {
  nlohmann::ordered_json records = nlohmann::ordered_json::array();
  for (std::size_t i = 0; i < log.records().size(); ++i) {
    const Record& r = log.records()[i];
    nlohmann::ordered_json record;
    record["position"] = i;
    if (r.Type == runtime_log::kEvNoAction) {
      record["type"] = "EV_NO_ACTION";
      record["marks"] = r.Names.value_or(0);
    } else {
      record["type"] = "EV_EVENT_TAG";
      record["digest"] = toLowerHex(r.Digest);
      record["text"] = r.Text;
      record["extended"] = !r.Unextended;
    }
    records.push_back(std::move(record));
  }
  nlohmann::ordered_json doc;
  doc["log"] = path;
  doc["records"] = std::move(records);
  doc["replay"] = toLowerHex(runtime_log::replayRecords(log.records()));
  doc["rtmr3"] = value ? nlohmann::ordered_json(toLowerHex(*value)) : nlohmann::ordered_json();
  doc["agreement"] =
      agreementName(value ? std::optional<Agreement>(runtime_log::judge(log.records(), *value)) : std::nullopt);
  // A text that is no UTF-8 (a log not of this writer's making) is shown
  // with U+FFFD in place of what does not decode.
  return doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

// The bytes of the log after its header: the records as they continue a
// CCEL. The log was parsed, so it starts with its header.
Bytes recordBytes(const LogFile& log) {
  // The header length is taken from runtime_log::logHeader(). A byte count shorter than the header
  // gives no record bytes rather than an out-of-range subspan.
  const Bytes all(log.bytes());
  const std::size_t header = runtime_log::logHeader().size();
  return all.size() < header ? Bytes{} : all.subspan(header);
}

}  // namespace

// Each subcommand's synopsis is on its own line, indented by two spaces, and the text ends in a
// line feed.
std::string usage(std::string_view program) {
  const std::string name(program);
  return "usage:\n  " + name +
         " extend --domain <domain> --operation <operation> --content <content> [--log <path>]"
         " [--max-log-size <bytes>]\n  " +
         name + " show [--log <path>] [--json <file>] [--repair] [--max-log-size <bytes>]\n  " + name +
         " evidence --report-data <hex> --output <file> [--log <path>] [--ccel-event-log <path>]\n";
}

Status run(std::span<const std::string> args, Kernel& kernel, std::string& output) {
  // An empty argument list, or a lone empty argv[0], falls back to the fixed program name for the
  // usage text.
  const bool noProgramName = args.empty() || (args.size() == 1 && args[0].empty());
  const std::string_view program = noProgramName ? std::string_view("tdx-evidence-measure") : std::string_view(args[0]);
  const auto usageError = [&](const std::string& message) {
    // pop_back removes the usage's final line feed, because main adds one after the error message.
    std::string text = message + "\n" + usage(program);
    text.pop_back();
    return Error(std::move(text));
  };
  // args[0] is the program name and args[1] the subcommand, so fewer than two arguments means no
  // subcommand was given.
  if (args.size() < 2) return usageError("missing subcommand: expected 'extend', 'show' or 'evidence'");
  const std::string& subcommand = args[1];
  const std::span<const std::string> rest = args.subspan(2);
  if (subcommand == "extend") return runExtend(rest, kernel);
  if (subcommand == "show") return runShow(rest, kernel, output);
  if (subcommand == "evidence") return runEvidence(rest, kernel);
  // The help spellings are checked only after the three subcommands, so "-h" in this position
  // gives the same kHelp error as a flag-level request.
  if (subcommand == "-h" || subcommand == "--help" || subcommand == "-help") return Error(kHelp);
  return usageError("unknown subcommand " + quote(subcommand) + ": expected 'extend', 'show' or 'evidence'");
}

// Steps run in this order: flags and event text are validated; root and registers are checked; the
// log is opened under the exclusive lock; RTMR3 is read and agreement checked; the record is
// appended; the register is written and read back; the log is closed.
Status runExtend(std::span<const std::string> args, Kernel& kernel) {
  std::string domain;
  std::string operation;
  std::string content;
  std::string logPath;
  std::string maxSizeText;
  frontend::FlagSet flags = frontend::newFlagSet("extend");
  flags.addString("domain", "", "the event's domain, without spaces", &domain);
  flags.addString("operation", "", "the event's operation, without spaces", &operation);
  flags.addString("content", "", "the event's content", &content);
  flags.addString("log", kDefaultLog, "the run-time log", &logPath);
  flags.addString("max-log-size", std::to_string(kDefaultMaxLogSize), "the most bytes of the log", &maxSizeText);
  if (Status s = parseFlags(flags, args); !s.ok()) return s;
  // Checked in the order domain, operation, content, and only the first empty one is named. A flag
  // given explicitly as an empty value counts as missing.
  for (const auto& [name, value] : {std::pair{"domain", &domain}, {"operation", &operation}, {"content", &content}}) {
    if (value->empty()) return Error(std::string("missing required flag --") + name);
  }
  const Result<std::uint64_t> maxSize = maxLogSize(maxSizeText);
  if (!maxSize.ok()) return maxSize.error();
  // eventText joins the three parts and may refuse them; the tests show a domain holding a space
  // being refused.
  Result<std::string> text = runtime_log::eventText(domain, operation, content);
  if (!text.ok()) return std::move(text).error();

  // Root and the register directory are checked before the log is opened, so a run that could not
  // extend does not make the log directory or the log.
  if (Status s = requireRoot(kernel, "extend"); !s.ok()) return s;
  if (Status s = requireRegisters(kernel); !s.ok()) return s;
  // kAppend takes the exclusive lock and holds it until close. The check, the append and the
  // extension therefore run as one step with respect to other runs that lock the log.
  Result<LogFile> log = LogFile::open(kernel, logPath, LogAccess::kAppend, *maxSize);
  if (!log.ok()) return std::move(log).error();
  // Read under the lock: it is both the value checked against the log and the `before` value of
  // the later read-back.
  const Result<RegisterValue> before = readRtmr3(kernel);
  if (!before.ok()) return before.error();
  if (Status s = agreementOf(*log, *before); !s.ok()) return s;

  const std::vector<std::uint8_t> record = runtime_log::eventRecord(*text);
  // This is the last point where a pending signal ends the run; after this, nothing stops it
  // before the register is written.
  if (Status s = kernel.checkInterrupted(); !s.ok()) return s;
  // append syncs the record and adds it to records(), so records() now ends with it; it refuses
  // growth beyond maxSize without writing.
  if (Status s = log->append(record); !s.ok()) return s;
  // From here on the run carries the extension out whatever signal comes:
  // stopping now would leave a record that the register does not hold.
  const RegisterValue expected = runtime_log::replayRecords(log->records());
  // The digest to write is that of the record just appended, and `expected` is the replay of the
  // records including it.
  if (Status s = extendRtmr3(kernel, log->records().back().Digest, *before, expected); !s.ok()) return s;
  // Closing releases the lock; a failure here becomes the run's result, even though the extension
  // is already done.
  return log->close();
}

// show only reads unless --repair is given. In that case it needs root and registers, takes the
// exclusive lock, and may append one mark.
Status runShow(std::span<const std::string> args, Kernel& kernel, std::string& output) {
  std::string logPath;
  std::string jsonPath;
  std::string maxSizeText;
  bool repair = false;
  frontend::FlagSet flags = frontend::newFlagSet("show");
  flags.addString("log", kDefaultLog, "the run-time log", &logPath);
  flags.addString("json", "", "write the records as JSON to file", &jsonPath);
  flags.addBool("repair", "mark a last record that was never extended", &repair);
  flags.addString("max-log-size", std::to_string(kDefaultMaxLogSize), "the most bytes of the log", &maxSizeText);
  if (Status s = parseFlags(flags, args); !s.ok()) return s;
  const Result<std::uint64_t> maxSize = maxLogSize(maxSizeText);
  if (!maxSize.ok()) return maxSize.error();
  if (repair) {
    if (Status s = requireRoot(kernel, "show --repair"); !s.ok()) return s;
    if (Status s = requireRegisters(kernel); !s.ok()) return s;
  }

  // Without --repair, kRead takes a shared lock, and a missing log lists as zero records.
  Result<LogFile> log = LogFile::open(kernel, logPath, repair ? LogAccess::kAppend : LogAccess::kRead, *maxSize);
  if (!log.ok()) return std::move(log).error();
  std::optional<RegisterValue> value;
  std::string note;
  // Here any failure of requireRegisters is not an error: its message becomes the note shown in
  // place of RTMR3. A failure to read RTMR3 once the directory is found still ends the run.
  if (Status s = requireRegisters(kernel); s.ok()) {
    Result<RegisterValue> read = readRtmr3(kernel);
    if (!read.ok()) return std::move(read).error();
    value = *read;
  } else {
    note = s.error().message();
  }
  Status repaired = okStatus();
  // A mark is appended only when the register was read and judge reports kLastUnextended. A second
  // --repair then has nothing to mark and prints the same listing.
  if (repair && value && runtime_log::judge(log->records(), *value) == Agreement::kLastUnextended) {
    // The mark names the last record's position and carries its digest. With records 0 and 1, it
    // marks record 1 and itself becomes record 2.
    const auto last = static_cast<std::uint32_t>(log->records().size() - 1);
    if (Status s = kernel.checkInterrupted(); !s.ok()) return s;
    // A failed append is kept in `repaired` instead of returned, so the listing and the JSON are
    // still produced first.
    repaired = log->append(runtime_log::unextendedMark(last, log->records().back().Digest));
  }
  // The listing goes to `output` before any later failure, as run promises; main prints it before
  // the error.
  output += listing(*log, value, note);
  if (!jsonPath.empty()) {
    const std::string doc = showJson(logPath, *log, value);
    if (Status s = writeOutputFile(kernel, jsonPath, asBytes(doc), 0644); !s.ok()) {
      return Error::wrap("write JSON file", s.error());
    }
  }
  // Errors are reported in this order: the repair's failure first, then disagreement between
  // register and log. The log is closed only when both pass.
  if (!repaired.ok()) return repaired;
  if (value) {
    if (Status s = agreementOf(*log, *value); !s.ok()) return s;
  }
  return log->close();
}

// Validates the flags and report data, then reads and checks the CCEL. It opens the log with a
// shared lock and fetches the quote under it. It builds the combined event log, closes the log,
// and writes the JSON document.
Status runEvidence(std::span<const std::string> args, Kernel& kernel) {
  std::string reportDataText;
  std::string outputPath;
  std::string logPath;
  std::string ccelPath;
  frontend::FlagSet flags = frontend::newFlagSet("evidence");
  flags.addString("report-data", "", "hex-encoded report data, up to 64 bytes", &reportDataText);
  flags.addString("output", "", "write the evidence document to file", &outputPath);
  flags.addString("log", kDefaultLog, "the run-time log", &logPath);
  flags.addString("ccel-event-log", kernel_abi::kCcelData, "the CCEL event log", &ccelPath);
  if (Status s = parseFlags(flags, args); !s.ok()) return s;
  if (reportDataText.empty()) return Error("missing required flag --report-data");
  if (outputPath.empty()) return Error("missing required flag --output");
  Result<reportData> data = frontend::decodeReportData(reportDataText);
  if (!data.ok()) return Error::wrap(std::string(frontend::kDecodeReportDataContext), std::move(data).error());

  // The CCEL is read up to kEventLogLimit bytes. Its firmware events must parse before the log is
  // locked or the quote requested.
  Result<std::vector<std::uint8_t>> ccel = kernel.readFile(ccelPath, kEventLogLimit);
  if (!ccel.ok()) return Error::wrap(frontend::readCcelContext(ccelPath), std::move(ccel).error());
  Result<measurement_log::MeasurementLog> firmware = measurement_log::parseMeasurementLog(*ccel);
  if (!firmware.ok()) return Error::wrap(frontend::parseCcelContext(ccelPath), std::move(firmware).error());
  // The run-time records carry 48-byte SHA-384 digests, so they can continue only a crypto-agile
  // log that declares SHA-384 with replay::kRegisterSize bytes.
  if (firmware->Format != measurement_log::LogFormat::kCryptoAgile ||
      firmware->digestSize(measurement_log::kAlgSha384) != replay::kRegisterSize) {
    return Error(frontend::parseCcelContext(ccelPath) +
                 ": it declares no 48-byte SHA-384 digests, which the run-time records carry");
  }

  // The shared lock is held until the quote is made, so that no extension
  // comes between the records read and the registers quoted.
  Result<LogFile> log = LogFile::open(kernel, logPath, LogAccess::kRead, kMostMaxLogSize);
  // evidence has no --max-log-size flag; it reads the log up to kMostMaxLogSize.
  if (!log.ok()) return std::move(log).error();
  // The quote is made while the shared lock is held, so an extend, which needs the exclusive lock,
  // cannot add a record between reading the log and quoting the registers.
  Result<rawQuote> quoteBytes = quote_retrieval::fetchRawQuote(kernel, *data);
  if (!quoteBytes.ok()) return Error::wrap(std::string(frontend::kGetQuoteContext), std::move(quoteBytes).error());

  // Only the CCEL's bytes up to the end of its parsed events (EventsEnd) are kept, so the run-time
  // records follow the last firmware event directly.
  const Bytes firmwareEvents = Bytes(*ccel).first(firmware->EventsEnd);
  std::vector<std::uint8_t> eventLog(firmwareEvents.begin(), firmwareEvents.end());
  // The log's own header is dropped; its records continue the firmware events as further events of
  // the same log.
  const Bytes records = recordBytes(*log);
  eventLog.insert(eventLog.end(), records.begin(), records.end());
  // The lock is released once the record bytes are copied into eventLog, before the output file is
  // written.
  if (Status s = log->close(); !s.ok()) return s;
  // The JSON is built by hand because both values are base64, whose characters need no escaping in
  // a JSON string.
  const std::string doc =
      "{\"cc_eventlog\": \"" + base64Encode(eventLog) + "\", \"quote\": \"" + base64Encode(*quoteBytes) + "\"}\n";
  if (Status s = writeOutputFile(kernel, outputPath, asBytes(doc), 0644); !s.ok()) {
    return Error::wrap("write output file", s.error());
  }
  return okStatus();
}

}  // namespace tdx::measure
