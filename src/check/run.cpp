/*
 * Dispatches the tool's subcommands. run looks for a help flag, picks the subcommand, and hands
 * the remaining arguments to one runner. Each runner parses its flags into locals and turns bad
 * flags into usage failures (exit 2, with the help hint). It then reads its inputs through the
 * Kernel under size limits and reports each check through a Findings object that prints every
 * finding as it is made. finish writes the optional --json document and maps the findings to exit
 * 0 or 1. Faults that stop a run become failures with exit 1. Normal output goes only through
 * print; errors come back in the runResult for the entry to write.
 */
#include "check/run.h"

#include <ctime>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include <tdx-evidence/collateral_fetch.h>
#include <tdx-evidence/text.h>
#include "check/collateral_fetch.h"
#include "check/evidence.h"
#include "check/findings.h"
#include "check/guest.h"
#include "check/log_view.h"
#include "check/verification.h"
#include "frontend/flags.h"
#include "tool_support/input_limits.h"
#include "tool_support/output_file.h"
#include "tool_support/tool_text.h"

namespace tdx::check {
namespace {

// The longest --timeout: a day.
constexpr std::uint64_t kMaxTimeoutSeconds = 86400;
// Permission bits for the JSON, collateral and log files written here: the owner may read and
// write, group and others may only read.
constexpr mode_t kJsonMode = 0644;

// Exit 2 with SeeHelp set, so the entry follows the message with kSeeHelp; used only for faults in
// the command line.
runResult usageFailure(std::string message) { return {kExitUsage, Error(std::move(message)), true}; }

// Exit 1 with no help hint, for faults found after the options were understood: unreadable files,
// failed writes, interruption.
runResult failure(Error error) { return {kExitFailed, std::move(error), false}; }

// Four spellings are taken as a request for help: one or two dashes before "h" or "help".
bool isHelp(std::string_view arg) { return arg == "-h" || arg == "--help" || arg == "-help" || arg == "--h"; }

// Parses `args` into `flags`; nothing may be left over.
std::optional<runResult> parseOptions(frontend::FlagSet& flags, std::span<const std::string> args) {
  // The flag parser's own message becomes the usage error, e.g. "flag provided but not defined:
  // -nonsense" for an unknown flag.
  if (Status s = flags.parse(args); !s.ok()) return usageFailure(s.error().message());
  // Only the first leftover word is named, so "guest stray" reports unexpected argument "stray".
  if (!flags.remaining().empty()) return usageFailure("unexpected argument " + quote(flags.remaining().front()));
  return std::nullopt;
}

// Writes the JSON document `text` to `path` whole, through the tool's
// output step.
Status writeJsonText(Kernel& kernel, const std::string& path, const std::string& text) {
  // The path is added to the output step's error, so the message says which file could not be
  // written.
  if (Status s = writeOutputFile(kernel, path, asBytes(text), kJsonMode); !s.ok()) {
    return Error::wrap("write JSON file " + quote(path), s.error());
  }
  return okStatus();
}

Status writeJson(Kernel& kernel, const std::string& path, const nlohmann::ordered_json& json) {
  // Indents by two spaces and keeps non-ASCII characters as they are. The replace handler
  // substitutes invalid UTF-8 instead of throwing, so a bad string in a finding cannot abort the
  // write. A trailing line feed ends the file.
  return writeJsonText(kernel, path, json.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n");
}

// The exit status of a run whose findings are made, once its --json file
// is written.
runResult finish(Kernel& kernel, const std::string& jsonPath, const Findings& findings,
                 const nlohmann::ordered_json& document) {
  // An empty path means --json was not given, so nothing is written and only the exit status is
  // decided.
  if (!jsonPath.empty()) {
    nlohmann::ordered_json out;
    // ordered_json keeps insertion order, so passed and findings lead the file. update then merges
    // the subcommand's own fields, and a key of the same name in document would replace them.
    out["passed"] = !findings.failed();
    out["findings"] = findingsJson(findings.all());
    out.update(document);
    // A failed write turns even a run whose checks all held into exit 1.
    if (Status s = writeJson(kernel, jsonPath, out); !s.ok()) return failure(s.error());
  }
  // Once the document is written, the findings alone choose between 0 and 1, and no error is
  // returned.
  return {findings.failed() ? kExitFailed : kExitHeld, std::nullopt, false};
}

// The verification time when --at is not given.
std::int64_t now() { return static_cast<std::int64_t>(std::time(nullptr)); }

// The lambda holds print by reference, so print must outlive the Findings. Each runner keeps both
// inside its own call, which meets that.
Findings printingFindings(const std::function<void(std::string_view)>& print) {
  return Findings([&print](const Finding& f) { print(formatFinding(f)); });
}

runResult runGuest(std::span<const std::string> args, Kernel& kernel, Deadline& deadline,
                   const std::function<void(std::string_view)>& print) {
  GuestOptions options;
  std::string timeout;
  std::string jsonPath;
  frontend::FlagSet flags = frontend::newFlagSet("guest");
  // The flag's default is the path GuestOptions starts with, so leaving the flag out keeps that
  // path.
  flags.addString("ccel-event-log", options.ccelPath, "path to CCEL event log data", &options.ccelPath);
  flags.addString("timeout", "60", "seconds to wait for the quote", &timeout);
  flags.addString("json", "", "write the findings as JSON to file", &jsonPath);
  if (std::optional<runResult> bad = parseOptions(flags, args)) return *bad;
  // Only an explicitly empty value reaches this, since the default is the preset path.
  if (options.ccelPath.empty()) return usageFailure("--ccel-event-log needs a path");
  Result<std::uint64_t> secondsValue = parseUnsignedDecimal(timeout);
  // Rejects non-numbers, zero and anything above a day. "0" gives the message "from 1 to 86400,
  // not "0"".
  if (!secondsValue.ok() || *secondsValue == 0 || *secondsValue > kMaxTimeoutSeconds) {
    return usageFailure("--timeout takes a whole number of seconds from 1 to " + std::to_string(kMaxTimeoutSeconds) +
                        ", not " + quote(timeout));
  }
  options.timeout = std::chrono::seconds(*secondsValue);

  Findings findings = printingFindings(print);
  // A guest check that cannot be carried out is a failure with exit 1. Findings that fail still
  // reach finish.
  if (Status s = checkGuest(kernel, deadline, options, findings); !s.ok()) return failure(s.error());
  // guest adds no fields of its own, so its JSON holds only passed and findings.
  return finish(kernel, jsonPath, findings, nlohmann::ordered_json::object());
}

runResult runEvidence(std::span<const std::string> args, Kernel& kernel,
                      const std::function<void(std::string_view)>& print) {
  EvidenceOptions options;
  frontend::FlagSet flags = frontend::newFlagSet("evidence");
  flags.addString("file", "", "the attest document", &options.file);
  flags.addString("report-data", "", "hex-encoded report data the quote must bind", &options.reportData);
  flags.addString("mrtd", "", "expected MRTD, hex", &options.mrtd);
  flags.addString("td-attributes", "", "expected TD attributes, hex", &options.tdAttributes);
  // Adds one flag per RTMR slot, named rtmr0 onward, so the number of flags follows the size of
  // options.rtmrs.
  for (std::size_t i = 0; i < options.rtmrs.size(); ++i) {
    flags.addString("rtmr" + std::to_string(i), "", "expected RTMR, hex", &options.rtmrs[i]);
  }
  VerificationFlags verification;
  addVerificationFlags(flags, verification);
  flags.addString("json", "", "write the findings as JSON to file", &options.json);
  if (std::optional<runResult> bad = parseOptions(flags, args)) return *bad;
  if (options.file.empty()) return usageFailure("missing required flag --file");
  // The expected hex values are checked against their field sizes before any file is read. "--mrtd
  // 00" is one byte against the field's 48, which is a usage error.
  Result<EvidenceReferences> references = readReferences(options);
  if (!references.ok()) return usageFailure(references.error().message());
  // The current time is passed so verification has a time when --at is absent.
  Result<verify::verifyOptions> verifyOptions = parseVerificationFlags(verification, now());
  if (!verifyOptions.ok()) return usageFailure(verifyOptions.error().message());

  // Refuses a file above kAttestDocumentLimit without reading it. A missing file comes back as a
  // read error wrapped with the path.
  Result<std::vector<std::uint8_t>> document = kernel.readFile(options.file, kAttestDocumentLimit);
  if (!document.ok()) return failure(Error::wrap("read attest document " + quote(options.file), document.error()));
  // Receives a fault in the collateral file's content, so checkEvidence can report it as a finding
  // after the quote's own checks. A Status failure from the read, such as a missing or oversized
  // file, stops the run instead.
  std::string collateralFault;
  if (Status s = readVerificationFiles(kernel, verification, *verifyOptions, collateralFault); !s.ok()) {
    return failure(s.error());
  }
  Findings findings = printingFindings(print);
  // The stop callback lets a long check end early when the kernel reports a signal.
  Result<nlohmann::ordered_json> extra = checkEvidence(
      *document, *references, *verifyOptions, findings, [&kernel] { return kernel.checkInterrupted(); },
      collateralFault);
  if (!extra.ok()) return failure(std::move(extra).error());
  return finish(kernel, options.json, findings, *extra);
}

runResult runVerify(std::span<const std::string> args, Kernel& kernel,
                    const std::function<void(std::string_view)>& print) {
  std::string quoteFile;
  std::string jsonPath;
  VerificationFlags verification;
  FetchFlags fetch;
  frontend::FlagSet flags = frontend::newFlagSet("verify");
  flags.addString("quote-file", "", "the raw quote to verify", &quoteFile);
  addVerificationFlags(flags, verification);
  addFetchFlags(flags, fetch);
  flags.addString("json", "", "write the findings as JSON to file", &jsonPath);
  if (std::optional<runResult> bad = parseOptions(flags, args)) return *bad;
  if (quoteFile.empty()) return usageFailure("missing required flag --quote-file");
  Result<verify::verifyOptions> options = parseVerificationFlags(verification, now());
  if (!options.ok()) return usageFailure(options.error().message());
  std::optional<collateral_fetch::serverOptions> server;
  // Any fetch flag that differs from its default means the collateral is to be fetched.
  if (fetch != FetchFlags{}) {
    // A fetched collateral and a --collateral file cannot both be used.
    if (!verification.collateral.empty()) return usageFailure("--collateral and a fetch of it exclude each other");
    Result<collateral_fetch::serverOptions> parsed = parseFetchFlags(fetch);
    if (!parsed.ok()) return usageFailure(parsed.error().message());
    server = std::move(parsed).value();
  }

  // The quote is read before any fetch, because fetching needs the quote's own bytes.
  Result<std::vector<std::uint8_t>> raw = kernel.readFile(quoteFile, kQuoteLimit);
  if (!raw.ok()) return failure(Error::wrap("read quote file " + quote(quoteFile), raw.error()));
  std::string collateralFault;
  if (Status s = readVerificationFiles(kernel, verification, *options, collateralFault); !s.ok()) {
    return failure(s.error());
  }
  Findings findings = printingFindings(print);
  if (server) {
    // Fetching may add findings of its own before verification starts, and its time comes from
    // now(), not from --at.
    Result<verify::collateral> fetched = fetchQuoteCollateral(kernel, fetch, *server, *raw, findings, now());
    if (!fetched.ok()) return failure(Error::wrap("fetch the collateral", fetched.error()));
    // The fetched collateral takes the place of any collateral set by the verification options.
    options->Collateral = std::move(fetched).value();
  }
  // Verification reports every fault as a finding, so it returns fields with no error path. Only
  // the interruption check below can stop the run.
  const nlohmann::ordered_json extra = checkVerification(*raw, *options, findings, collateralFault);
  // A signal during the verification ends the run without its verdict.
  if (Status s = kernel.checkInterrupted(); !s.ok()) return failure(s.error());
  return finish(kernel, jsonPath, findings, extra);
}

runResult runCollateral(std::span<const std::string> args, Kernel& kernel,
                        const std::function<void(std::string_view)>& print) {
  std::string quoteFile;
  std::string output;
  FetchFlags fetch;
  frontend::FlagSet flags = frontend::newFlagSet("collateral");
  flags.addString("quote-file", "", "the raw quote whose collateral to fetch", &quoteFile);
  addFetchFlags(flags, fetch);
  flags.addString("output", "", "write the collateral file (the form --collateral reads) to file", &output);
  if (std::optional<runResult> bad = parseOptions(flags, args)) return *bad;
  if (quoteFile.empty()) return usageFailure("missing required flag --quote-file");
  if (output.empty()) return usageFailure("missing required flag --output");
  // This is the one subcommand that needs fetch flags, so they are parsed without first checking
  // that any were given.
  Result<collateral_fetch::serverOptions> server = parseFetchFlags(fetch);
  if (!server.ok()) return usageFailure(server.error().message());

  Result<std::vector<std::uint8_t>> raw = kernel.readFile(quoteFile, kQuoteLimit);
  if (!raw.ok()) return failure(Error::wrap("read quote file " + quote(quoteFile), raw.error()));
  Findings findings = printingFindings(print);
  Result<verify::collateral> fetched = fetchQuoteCollateral(kernel, fetch, *server, *raw, findings, now());
  if (!fetched.ok()) return failure(Error::wrap("fetch the collateral", fetched.error()));
  // The text has the form --collateral reads, so a later verify can use this file offline.
  const std::string text = collateral_fetch::collateralFileText(*fetched);
  if (Status s = writeOutputFile(kernel, output, asBytes(text), kJsonMode); !s.ok()) {
    return failure(Error::wrap("write collateral file " + quote(output), s.error()));
  }
  findings.ok("collateral", "wrote the nine fields to " + quote(output));
  // A default runResult: exit status 0 and no error.
  return {};
}

runResult runLog(std::span<const std::string> args, Kernel& kernel,
                 const std::function<void(std::string_view)>& print) {
  // The path must come first. A leading dash is refused so that "log --json x" is not taken as a
  // log named "--json".
  if (args.empty() || args.front().starts_with("-")) return usageFailure("log needs the path of an event log");
  const std::string& path = args.front();
  std::string jsonPath;
  frontend::FlagSet flags = frontend::newFlagSet("log");
  flags.addString("json", "", "write the events as JSON to file", &jsonPath);
  // Only the words after the path are flags.
  if (std::optional<runResult> bad = parseOptions(flags, args.subspan(1))) return *bad;

  Result<std::vector<std::uint8_t>> bytes = kernel.readFile(path, kEventLogLimit);
  if (!bytes.ok()) return failure(Error::wrap("read event log " + quote(path), bytes.error()));
  // Polled by the listing, so a signal can end a long parse.
  const measurement_log::StopCheck stop = [&kernel] { return kernel.checkInterrupted(); };
  const auto parseFailure = [&path](Error e) {
    return failure(Error::wrap("parse event log " + quote(path), std::move(e)));
  };
  // Without --json, the events are only printed, and any fault is reported as a parse fault.
  if (jsonPath.empty()) {
    if (Status s = catchOutOfMemory([&] { return listLog(*bytes, print, nullptr, stop); }); !s.ok()) {
      return parseFailure(s.error());
    }
    return {};
  }
  // The document is written as the events are listed, through the output
  // step: a log that fails leaves no document behind, nor a file replaced.
  std::optional<Error> listingFailed;
  // The document is streamed to the output step as each event is listed, so the whole JSON never
  // has to be held in memory.
  const Status written = writeOutputFileAsMade(
      kernel, jsonPath,
      [&](const DocumentSink& sink) -> Status {
        // Records whether the last piece failed to write, so that a write fault is not blamed on
        // the log.
        bool sinkFailed = false;
        const JsonSink json = [&](std::string_view piece) {
          Status s = sink(asBytes(piece));
          sinkFailed = !s.ok();
          return s;
        };
        Status s = catchOutOfMemory([&] { return listLog(*bytes, print, &json, stop); });
        // Only a fault that came from the listing, not from the sink, is kept as a parse fault.
        if (!s.ok() && !sinkFailed) listingFailed = s.error();
        return s;
      },
      kJsonMode);
  // A listing fault wins over the write status it caused, so the message names the log, not the
  // JSON file.
  if (listingFailed) return parseFailure(std::move(*listingFailed));
  if (!written.ok()) return failure(Error::wrap("write JSON file " + quote(jsonPath), written.error()));
  return {};
}

}  // namespace

// Handed to print whole for --help. It ends in a line feed, so nothing needs adding.
std::string_view usage() {
  return "usage: tdx-evidence-check guest [--ccel-event-log PATH] [--timeout SECONDS] [--json FILE]\n"
         "       tdx-evidence-check evidence --file ATTEST.json [--report-data HEX] [--mrtd HEX]\n"
         "                          [--td-attributes HEX] [--rtmr0 HEX] [--rtmr1 HEX] [--rtmr2 HEX]\n"
         "                          [--rtmr3 HEX] [--root-ca PEM] [--collateral FILE] [--at TIME]\n"
         "                          [--accept-tcb STATUS[,STATUS...]] [--json FILE]\n"
         "       tdx-evidence-check verify --quote-file QUOTE [--root-ca PEM] [--collateral FILE | FETCH] [--at TIME]\n"
         "                          [--accept-tcb STATUS[,STATUS...]] [--json FILE]\n"
         "       tdx-evidence-check collateral --quote-file QUOTE FETCH --output FILE\n"
         "       tdx-evidence-check log PATH [--json FILE]\n"
         "FETCH:    (--pccs-url URL | --pcs) [--update early|standard] [--tcb-evaluation-data-number N]\n"
         "          [--cache-dir DIR] [--refresh] [--ca-file PEM] [--timeout SECONDS]\n"
         "guest:    why this trust domain gives no quote, or whether its quote agrees with its CCEL (as root)\n"
         "evidence: whether an attest document holds together and its quote is genuine (no kernel needed)\n"
         "verify:   whether a quote is genuine: its signatures and PCK chain to Intel's root, offline;\n"
         "          with its collateral, also its TCB status and revocation\n"
         "collateral: the quote's collateral fetched from Intel's PCS or a PCCS (cached), for --collateral\n"
         "log:      every event of a CCEL or TCG event log, and each register's replayed value\n"
         "Exit status: 0 every check held, 1 a check failed, 2 usage error. See 'man tdx-evidence-check'.\n";
}

runResult run(std::span<const std::string> args, Kernel& kernel, Deadline& deadline,
              const std::function<void(std::string_view)>& print) {
  // Starts at 1 to skip the program name and stops at "--". Help anywhere before that wins over
  // every other word, so "evidence --help" prints the usage and exits 0 even when other flags are
  // missing.
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--") break;
    if (isHelp(args[i])) {
      print(usage());
      return {};
    }
  }
  // args[0] is the program name, so fewer than two words means no subcommand was given.
  if (args.size() < 2) return usageFailure("no subcommand given");
  const std::string& command = args[1];
  // The runners see only the words after the subcommand.
  const std::span<const std::string> rest = args.subspan(2);
  if (command == "guest") return runGuest(rest, kernel, deadline, print);
  if (command == "evidence") return runEvidence(rest, kernel, print);
  if (command == "verify") return runVerify(rest, kernel, print);
  if (command == "log") return runLog(rest, kernel, print);
  if (command == "collateral") return runCollateral(rest, kernel, print);
  // The name is quoted, so "attest" appears as "attest" inside double quotes in the message.
  return usageFailure("unknown subcommand " + quote(command));
}

}  // namespace tdx::check
