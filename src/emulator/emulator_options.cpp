/*
 * Turns the launcher's argument list into EmulatorOptions. parseEmulatorOptions walks the
 * arguments up to "--", splits each into a name and an optional "=value", and hands them to
 * applyOption. applyOption first tries the bare flags, then a table that pairs each valued option
 * with a Setter closure made by small factories (number, text, choice, hexBytes and their optional
 * forms). A setter checks the text and writes straight into one field of the same EmulatorOptions.
 * What follows "--" becomes the command, and checks that span several options run only after every
 * option is in.
 */
#include "emulator/emulator_options.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <utility>

#include "frontend/numbers.h"
#include "frontend/report_data.h"

namespace tdx::emulator {
namespace {

using frontend::parseNumber;

// For example, badValue("eexist", "x") yields: invalid value "x" for --eexist.
Error badValue(std::string_view option, std::string_view value) {
  return Error("invalid value \"" + std::string(value) + "\" for --" + std::string(option));
}

// --fail=STEP:ERRNO for a step the kernel can fail, --robustness-fail for
// one it cannot.
Status applyFailure(EmulatorOptions& o, std::string_view option, std::string_view value) {
  // Whatever parseFault reports on failure is replaced by the generic message naming the option
  // and its text.
  const Result<Fault> fault = parseFault(value);
  if (!fault.ok()) return badValue(option, value);
  // Both --fail and --robustness-fail arrive here, and any name other than "fail" counts as the
  // robustness form.
  const bool robustness = option != "fail";
  // The option must match kernelCanFail. Take a step for which kernelCanFail is false:
  // --fail=STEP:E gives robustness false, the two sides are equal, and the error says the kernel
  // never fails this step and points to --robustness-fail.
  if (kernelCanFail(fault->step) == robustness) {
    return Error("--" + std::string(option) + "=" + std::string(value) + ": the kernel " +
                 (robustness ? "can fail" : "never fails") + " this step; use --" +
                 (robustness ? "fail" : "robustness-fail"));
  }
  // Faults from both options accumulate in the order given. A repeated option appends and does not
  // replace.
  o.faults.push_back(*fault);
  return okStatus();
}

// Setters of option values: each checks the text and stores what it means.
using Setter = std::function<Status(std::string_view)>;

// The closure keeps the string_view option and the pointer, so both must outlive each call of the
// setter. In applyOption they view the current argument and point into the options being filled.
template <typename T>
Setter number(std::string_view option, T* field) {
  return [option, field](std::string_view v) -> Status {
    // On refusal the field keeps its earlier value, default or otherwise.
    const std::optional<T> n = parseNumber<T>(v);
    if (!n) return badValue(option, v);
    *field = *n;
    return okStatus();
  };
}

// Reuses number on a local, so a refused text leaves the optional as it was, for example still
// empty. Only a valid number engages it.
template <typename T>
Setter optionalNumber(std::string_view option, std::optional<T>* field) {
  return [option, field](std::string_view v) -> Status {
    T n{};
    // The status of the inner setter is passed on unchanged, so the message is the same as
    // number's.
    if (Status s = number(option, &n)(v); !s.ok()) return s;
    *field = n;
    return okStatus();
  };
}

// Accepts any text, an empty one included, and stores it as is.
Setter text(std::string* field) {
  return [field](std::string_view v) -> Status {
    *field = std::string(v);
    return okStatus();
  };
}

// An option whose value is one of a few words; `listed`: a refusal names
// them.
template <typename T>
Setter choice(std::string_view option, T* field, std::vector<std::pair<std::string_view, T>> words,
              bool listed = false) {
  // The word list is moved into the closure, so the closure owns it and the caller's vector may be
  // a temporary.
  return [option, field, words = std::move(words), listed](std::string_view v) -> Status {
    for (const auto& [word, meaning] : words) {
      // Matching is exact and case-sensitive: --root=Dir is refused.
      if (v == word) {
        *field = meaning;
        return okStatus();
      }
    }
    // Only tcb-status passes listed as true in this file.
    if (!listed) return badValue(option, v);
    std::string accepted;
    // Joins the words with ", " between them. For the words a, b and c, accepted becomes "a, b,
    // c", because the separator is skipped only while accepted is still empty.
    for (const auto& [word, meaning] : words) accepted.append(accepted.empty() ? "" : ", ").append(word);
    return Error(badValue(option, v).message() + " (one of " + accepted + ")");
  };
}

// A value of exactly N bytes in hexadecimal (2N digits, either case).
template <std::size_t N>
Setter hexBytes(std::string_view option, std::array<std::uint8_t, N>* field, bool* given = nullptr) {
  // The closure captures given as a pointer. Null means no one is told that the value was applied.
  return [option, field, given](std::string_view v) -> Status {
    // Length is checked before the digits. For example, --fmspc (N = 6) needs 12 digits, so
    // "00806f05" is refused with a message naming 6 bytes and 12 digits.
    if (v.size() != 2 * N) {
      return Error("--" + std::string(option) + " takes " + std::to_string(N) + " bytes in hexadecimal (" +
                   std::to_string(2 * N) + " digits), not \"" + std::string(v) + "\"");
    }
    // A right-length value with a non-hexadecimal digit gets the generic badValue message instead.
    const Result<std::vector<std::uint8_t>> bytes = frontend::decodeHex(v);
    if (!bytes.ok()) return badValue(option, v);
    // The field is written only after both checks pass, so a refused value leaves the previous
    // bytes in place.
    std::copy(bytes->begin(), bytes->end(), field->begin());
    // Only the RTMR setters pass a flag here. They set rtmrGiven[i], which marks that register as
    // given rather than replayed.
    if (given != nullptr) *given = true;
    return okStatus();
  };
}

// Like optionalNumber: the optional is engaged only when the whole value passes hexBytes.
template <std::size_t N>
Setter optionalHexBytes(std::string_view option, std::optional<std::array<std::uint8_t, N>>* field) {
  return [option, field](std::string_view v) -> Status {
    std::array<std::uint8_t, N> bytes{};
    // No given flag is passed, because the optional's engagement already records that the value
    // was given.
    if (Status s = hexBytes(option, &bytes)(v); !s.ok()) return s;
    *field = bytes;
    return okStatus();
  };
}

// --outblob-hold=MS|signal
Status applyHold(EmulatorOptions& o, std::string_view value) {
  // "signal" is tested before any number. Both branches set both fields, so the last
  // --outblob-hold given wins outright: "signal" then "500" leaves holdUntilSignalled false and a
  // 500 ms hold.
  if (value == "signal") {
    o.holdUntilSignalled = true;
    o.outblobHold.reset();
    return okStatus();
  }
  // A value of 0 is accepted and engages the hold with zero milliseconds, which is not the same
  // state as leaving it unset.
  const std::optional<unsigned> ms = parseNumber<unsigned>(value);
  if (!ms) return badValue("outblob-hold", value);
  o.holdUntilSignalled = false;
  o.outblobHold = std::chrono::milliseconds(*ms);
  return okStatus();
}

// Like number, but wraps the count in std::chrono::milliseconds. outblobTimeout keeps its default
// of 30000 unless this runs.
Setter milliseconds(std::string_view option, std::chrono::milliseconds* field) {
  return [option, field](std::string_view v) -> Status {
    const std::optional<unsigned> n = parseNumber<unsigned>(v);
    if (!n) return badValue(option, v);
    *field = std::chrono::milliseconds(*n);
    return okStatus();
  };
}

// Applies the option `name`, whose value is `value` when given after "=".
// An option that needs a value and has none takes `next`, the argument
// that follows (null: none), and sets `tookNext`.
Status applyOption(EmulatorOptions& o, std::string_view name, std::optional<std::string_view> value,
                   const std::string* next, bool& tookNext) {
  // Flags can only be set to true. Nothing turns one off, and repeating one is harmless.
  const std::pair<std::string_view, bool*> flags[] = {{"probe", &o.probe},
                                                      {"no-measurements", &o.noMeasurements},
                                                      {"revoke-pck", &o.revokePck},
                                                      {"output-write-accepts-nothing", &o.outputWriteAcceptsNothing}};
  for (const auto& [flag, field] : flags) {
    if (name == flag) {
      // Even an empty value after "=" counts: "--probe=" is refused.
      if (value) return Error("--" + std::string(name) + " takes no value");
      *field = true;
      return okStatus();
    }
  }
  // --device alone is the device of a kernel that has the quote request;
  // its value, being optional, comes only after "=".
  if (name == "device" && !value) value = "get-quote";
  // RTMRs given replace the replay of the CCEL.
  const auto rtmr = [&](std::size_t i) { return hexBytes(name, &o.measurements.rtmrs.at(i), &o.rtmrGiven.at(i)); };
  // The table is built anew on each call, with its closures capturing this call's name and
  // options. Every entry is constructed, though at most one runs.
  const std::pair<std::string_view, Setter> valued[] = {
      {"log", text(&o.logPath)},
      {"root", choice<RootKind>(name, &o.root,
                                {{"dir", RootKind::kDirectory},
                                 {"file", RootKind::kRegularFile},
                                 {"absent", RootKind::kAbsent},
                                 {"no-tsm", RootKind::kNoTsm}})},
      {"device", choice<DeviceKind>(name, &o.device,
                                    {{"get-quote", DeviceKind::kGetQuote}, {"upstream", DeviceKind::kUpstream}})},
      {"eexist", number(name, &o.eexistAttempts)},
      {"fail", [&](std::string_view v) { return applyFailure(o, name, v); }},
      {"other-writer", text(&o.otherWriterAt)},
      {"outblob-hold", [&](std::string_view v) { return applyHold(o, v); }},
      {"outblob-timeout", milliseconds(name, &o.outblobTimeout)},
      {"held-pid-file", text(&o.heldPidPath)},
      {"quote-size", optionalNumber(name, &o.quoteSize)},
      {"quote-status", number(name, &o.quoteStatus)},
      {"quote-length", optionalNumber(name, &o.quoteLength)},
      {"output-dir", text(&o.outputDir)},
      {"output-seed",
       [&](std::string_view v) {
         // Each --output-seed appends, so the option may be repeated, once per file.
         o.outputSeeds.emplace_back(v);
         return okStatus();
       }},
      {"ccel", text(&o.ccelPath)},
      {"ccel-fill", choice<CcelFill>(name, &o.ccelFill, {{"ff", CcelFill::kOnes}, {"zero", CcelFill::kZeros}})},
      {"mrtd", hexBytes(name, &o.measurements.mrtd)},
      {"td-attributes", hexBytes(name, &o.measurements.tdAttributes)},
      {"rtmr0", rtmr(0)},
      {"rtmr1", rtmr(1)},
      {"rtmr2", rtmr(2)},
      {"rtmr3", rtmr(3)},
      {"quote-version", choice<std::uint16_t>(name, &o.quoteVersion, {{"4", 4}, {"5", 5}})},
      {"mrservicetd", optionalHexBytes(name, &o.mrServiceTd)},
      {"quote-report-data", optionalHexBytes(name, &o.quoteReportData)},
      {"collateral-out", text(&o.collateralOut)},
      {"tcb-status", choice<TcbStatus>(name, &o.tcbStatus, {tcbStatusNames().begin(), tcbStatusNames().end()}, true)},
      {"pki-dir",
       [&](std::string_view v) -> Status {
         // An empty pkiDir means a PKI made in memory for the run, so an explicit empty value is
         // refused rather than quietly meaning that.
         if (v.empty()) return badValue(name, v);
         o.pkiDir = std::string(v);
         return okStatus();
       }},
      {"fmspc", hexBytes(name, &o.platform.fmspc)},
      {"pce-svn", number(name, &o.platform.pceSvn)},
      {"tcb-svns", hexBytes(name, &o.platform.sgxTcbSvns)},
      {"robustness-generation-start", number(name, &o.robustness.initialGeneration)},
      {"robustness-generation-form",
       choice<GenerationForm>(name, &o.robustness.generationForm,
                              {{"trailing-line-feeds", GenerationForm::kTrailingLineFeeds},
                               {"leading-blank", GenerationForm::kLeadingBlank}})},
      {"robustness-fail", [&](std::string_view v) { return applyFailure(o, name, v); }},
      {"robustness-report-result", number(name, &o.robustness.reportResult)},
      {"robustness-quote-result", number(name, &o.robustness.quoteResult)},
  };
  // The search is linear and the first entry whose name matches is used.
  for (const auto& [option, set] : valued) {
    if (name == option) {
      // --device never reaches this branch without a value, because a missing value is set to
      // get-quote above.
      if (!value) {
        if (next == nullptr) return Error("--" + std::string(name) + " needs a value");
        // The next argument is taken whatever it says. "--log --probe" sets logPath to "--probe",
        // and "--log --" uses "--" as the path.
        value = *next;
        // Tells the caller to skip that argument. For example, ["--log", "x", "--", "true"]
        // consumes "x" here and resumes at "--".
        tookNext = true;
      }
      return set(*value);
    }
  }
  // Reached when the name is neither a flag nor a valued option.
  return Error("unknown option --" + std::string(name));
}

}  // namespace

Result<EmulatorOptions> parseEmulatorOptions(const std::vector<std::string>& args) {
  EmulatorOptions o;
  // i outlives the loop because it marks where the command begins.
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // The break skips the loop's own increment, so i is advanced here to start the command after
    // "--".
    if (arg == "--") {
      ++i;
      break;
    }
    // Anything not starting with "--" is refused, including a single-dash option such as "-h".
    if (!arg.starts_with("--")) return Error("unexpected argument \"" + args[i] + "\"");
    arg.remove_prefix(2);
    // The split is at the first "=": "--output-seed=a=b" gives the name output-seed and the value
    // "a=b". With no "=", substr(0, npos) is the whole name.
    const std::size_t eq = arg.find('=');
    std::optional<std::string_view> value;
    if (eq != std::string_view::npos) value = arg.substr(eq + 1);
    bool tookNext = false;
    // Null when this is the last argument, which makes a valued option without "=" fail with
    // "needs a value".
    const std::string* next = i + 1 < args.size() ? &args[i + 1] : nullptr;
    // The Status error is turned into this Result's error, so parsing stops at the first bad
    // option.
    if (Status s = applyOption(o, arg.substr(0, eq), value, next, tookNext); !s.ok()) return s.error();
    if (tookNext) ++i;
  }
  // The loop ends either just past "--" or at the end of args. In the second case i equals
  // args.size() and the command is empty.
  o.command.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  // For example, ["--probe"] passes with an empty command. Arguments with no "--" at all get this
  // same message.
  if (o.command.empty() && !o.probe) return Error("no command given after --");
  // Checked after the loop, so option order does not matter: "--mrservicetd=… --quote-version=5"
  // is accepted.
  if (o.mrServiceTd && o.quoteVersion != 5) return Error("--mrservicetd needs --quote-version=5");
  return o;
}

// The view points at a string literal with static storage, so it stays valid for the whole
// program.
std::string_view emulatorUsage() {
  return R"(usage: tdx-emulated-td [options] -- command [arguments]
       tdx-emulated-td [options] --probe
       tdx-emulated-td --help
Runs the command in a private mount namespace that emulates the attestation
interfaces of an Intel TDX trust domain as the Linux kernel presents them.
As root it needs /dev/fuse; any other user runs the command as root of a
user namespace of its own, which needs unprivileged user namespaces and
/dev/fuse open to all (mode 0666). Exits with the command's status, or 125
when the trust domain cannot be made. SIGHUP, SIGINT and SIGTERM are passed
on to the command; the command dies with the launcher. A value follows its
option after "=" or as the next argument (--device's only after "=").
  --log=PATH               record what the command does to the emulated files
  --ccel=FILE              the firmware's event log, served as the CCEL at
                           /sys/firmware/acpi/tables/data/CCEL with its ACPI
                           table at /sys/firmware/acpi/tables/CCEL (the
                           sample log built in)
  --ccel-fill=ff|zero      what fills the log area, a whole number of 64 KiB,
                           behind the log: 0xff as OVMF (ff), zeros as td-shim
  --mrtd=HEX               MRTD of every quote, 48 bytes (11 11 .. 11)
  --td-attributes=HEX      TDATTRIBUTES of every quote, 8 bytes
                           (0000001000000000)
  --rtmr0=HEX, --rtmr1=HEX, --rtmr2=HEX
                           RTMR0 to RTMR2 of every quote, 48 bytes each, in
                           place of the replay of the CCEL's events of index
                           1 to 3
  --rtmr3=HEX              RTMR3 of every quote, 48 bytes, in place of the
                           replay of the CCEL's events of index 4 (where it
                           has none: a3 a3 .. a3)
  --no-measurements        no measurement registers below
                           /sys/devices/virtual/misc/tdx_guest, as before
                           Linux 6.16 (by default its measurements directory
                           holds MRTD, RTMR0 to RTMR3, which root extends by
                           writing 48 bytes, and the configuration IDs)
  --quote-version=4|5      the version of every quote (4); 5: with a TDX 1.5
                           body (type 3), TEE_TCB_SVN_2 the TD's TEE_TCB_SVN
  --mrservicetd=HEX        MRSERVICETD of every version 5 quote, 48 bytes
                           (zeros: no service TD)
  --quote-report-data=HEX  every quote binds these 64 bytes, not the report
                           data asked for (a host handing out a stale quote)
  --collateral-out=FILE    write collateral for the test PKI to FILE at start,
                           before the command runs: TCB info, QE identity and
                           CRLs as one JSON object (the form that
                           tdx-evidence-check reads as collateral), current
                           for 30 days
  --tcb-status=STATUS      the status of the platform's TCB level in that
                           collateral: UpToDate (the default),
                           SWHardeningNeeded, ConfigurationNeeded,
                           ConfigurationAndSWHardeningNeeded, OutOfDate,
                           OutOfDateConfigurationNeeded or Revoked; for the
                           last three a newer level, UpToDate (or
                           ConfigurationNeeded), stands above it
  --revoke-pck             the PCK CRL of that collateral lists the
                           platform's PCK certificate
  --pki-dir=DIR            keep the test PKI in DIR, made (0700) where it does
                           not exist, so that runs share one root: the trust
                           anchor DIR/root-ca.pem, the other certificates and
                           their keys (without: a PKI for this run only)
  --fmspc=HEX              FMSPC that the PCK certificate states, 6 bytes
                           (00806f050000)
  --pce-svn=N              PCESVN that the PCK certificate states (13)
  --tcb-svns=HEX           the 16 SGX TCB component SVNs that the PCK
                           certificate states (its CPUSVN too), 16 bytes
                           (02020202030100030000000000000000)
  --root=dir|file|absent|no-tsm
                           what stands at /sys/kernel/config/tsm/report (dir);
                           no-tsm: configfs without tsm, as before Linux 6.7
  --device[=get-quote|upstream]
                           emulate /dev/tdx_guest (otherwise it is absent):
                           get-quote (the default) also knows the quote request
                           of the out-of-tree kernels, upstream only the TD
                           report request
  --eexist=K               the first K mkdir calls fail with EEXIST
  --fail=STEP:ERRNO        make a step fail; STEP is mkdir, generationN (the
                           N-th generation read), inblob-open, inblob-write,
                           outblob, provider, rmdir, report-ioctl,
                           quote-ioctl, output-create, output-write or
                           output-close; ERRNO a name such as EIO
  --other-writer=ATTR      another writer commits to the entry when ATTR is read
  --outblob-hold=MS|signal the first outblob read waits MS milliseconds for the
                           host, or until a signal interrupts it (EINTR; the
                           request stays in flight: later reads get EBUSY)
  --outblob-timeout=MS     how long that read waits before ETIMEDOUT (30000)
  --held-pid-file=PATH     write the pid of a reader whose read is held to PATH
                           before logging "hold ENTRY/outblob"
  --quote-size=N           the host's quote is N bytes (0: empty; above 32768
                           outblob fails with EFBIG)
  --quote-status=N         status the host sets in the quote buffer (0)
  --quote-length=N         output length the host sets (the quote's length)
  --output-dir=DIR         mount an output directory over DIR (which exists),
                           whose files made by the command can fail with
                           --fail=output-create:E, --fail=output-write:E,
                           --fail=output-close:E
  --output-seed=PATH       copy the file PATH into the output directory first
  --output-write-accepts-nothing
                           writes to files made by the command return 0
Forms no kernel produces, for tests of robustness:
  --robustness-generation-start=N
                           generation of a new report entry (the kernel: 0)
  --robustness-generation-form=trailing-line-feeds|leading-blank
                           how generation spells its number (the kernel: "N\n")
  --robustness-fail=inblob-close:ERRNO
                           make a step fail that never fails in the kernel
  --robustness-report-result=N, --robustness-quote-result=N
                           positive return value of the report or quote ioctl
)";
}

}  // namespace tdx::emulator
