/*
 * Holds a fixed table of messages the tools can print, each paired with its likely cause and what
 * to do, and answers two questions from it: which row explains a given message, and how the whole
 * table reads as Markdown. A row's symptom is a pattern in which each `...` stands for any run of
 * text, including none. pieces splits a pattern at those marks, and matchesSymptom checks a
 * message against the pieces in order. findTrouble walks the rows from the top and returns the
 * first that matches, so a row for a narrower form of a message must stand above any broader row
 * that would also match it. The table, its shared phrases and the separate row of followsFromCpu
 * are compile-time constants, so every view, span and pointer handed out stays valid for the whole
 * run.
 */
#include "check/troubleshooting.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <vector>

#include "kernel_model/kernel_abi.h"

namespace tdx::check {
namespace {

// Action shared by the rows whose cause is the host's quote service failing, timing out, being
// busy or not being connected. A change here changes all of those rows at once.
constexpr std::string_view kAskHost =
    "have the host's operator start the quote generation service (QGS, part of Intel's TDX DCAP software) or connect "
    "it to the guest (in QEMU, the `quote-generation-socket` of the `tdx-guest` object), then run again";
// Action shared by the rows where the TSM report root is missing because configfs is not mounted,
// or because whether it is mounted cannot be told. Its two halves cover kernels that have configfs
// TSM reports and kernels that lack them.
constexpr std::string_view kMountConfigfs =
    "on Linux 6.7 and later mount configfs (`mount -t configfs none /sys/kernel/config`); older kernels need one with "
    "configfs TSM reports (`CONFIG_TSM_REPORTS`)";
// Cause used whole by the row for a replayed register that differs from the quote's. It is never
// joined to another literal, so it needs no macro.
constexpr std::string_view kOtherBoot =
    "the log does not describe the boot that the quote measured: a log from another boot or machine, events left out "
    "or in another order, or the CCEL index taken for the RTMR number (index 1 is RTMR0, index 4 RTMR3)";
// Phrases that several causes share, as literals so that a cause can hold
// them and stay one constant text.
// The kernel's wait for the host, as each generation of the TDX provider of
// configfs TSM reports ends it.
#define TDX_KERNEL_WAIT                                                                                     \
  "the kernel gives up on the host after about 30 s: current kernels then fail the read of `outblob` with " \
  "`input/output error`, older ones return an empty quote, and only kernels with a patch of late 2026 say " \
  "`connection timed out`"
// The CCEL table's data, which is read without --ccel-event-log.
#define TDX_CCEL_PATH "/sys/firmware/acpi/tables/data/CCEL"
// Ties the macro to the path the kernel model reads, so the row that names the firmware's table
// cannot drift from it: if kernel_abi::kCcelData changes, the build stops here. A macro is used at
// all because only literals can be joined at compile time into the symptom and action texts below.
static_assert(std::string_view(TDX_CCEL_PATH) == kernel_abi::kCcelData);
// Ending shared by the causes of the three rows about reading a report entry's `generation` and
// `provider`. Each of those causes puts it after a colon.
#define TDX_BAD_ENTRY_STATE                                                                                      \
  "the kernel's configfs TSM report interface is in a bad state, or what is mounted at `/sys/kernel/config` is " \
  "not the kernel's configfs"
// Action shared by the rows that place the fault in the kernel's report entry rather than in the
// host. These are the three rows ending in TDX_BAD_ENTRY_STATE and the row for a failed write of
// `inblob`.
constexpr std::string_view kSeeKernelLog =
    "run again; if it recurs, look at the kernel's log (`dmesg`) and restart the trust domain";
// Action for the row where the host's service answered with a status code. Because the service did
// answer, this asks for that request to be looked up in the service's log, unlike kAskHost, which
// asks for the service to be started or connected.
constexpr std::string_view kAskHostOfStatus =
    "have the host's operator check the quote generation service (QGS) and its log for this request, then run again";

// Action shared by the collateral rows whose remedy is a fresh download. They cover a malformed
// collateral file, a mismatched FMSPC or PCE-ID, missing TDX module entries, TCB info, QE identity
// or CRLs of the wrong form, and bad signatures on the TCB info and QE identity.
constexpr std::string_view kFetchCollateral =
    "fetch the collateral for the quote's FMSPC anew from Intel's PCS (or the data centre's PCCS): the TDX TCB info, "
    "the TD QE identity, the PCK CRL of the leaf's CA and the root CA CRL, with their issuer chains";
// Cause shared by the rows for a failed check of an issuer chain, or of the signature over the TCB
// info or QE identity. The issuer-chain rows differ only in their actions, which name the response
// header each chain arrives in. The two signature rows pair it with kFetchCollateral.
constexpr std::string_view kCollateralForged =
    "the collateral was changed after Intel signed it, or is signed by a chain that does not end in the trusted root";
// Action for the rows where the platform, its TDX module or its quoting enclave is below every
// listed level or lacks the updates the advisories call for. It asks for a fresh quote after the
// update.
constexpr std::string_view kUpdatePlatform =
    "have the host's operator update the platform (BIOS, microcode, the TDX module) to the TCB level of Intel's "
    "current advisories, then take a fresh quote";

// Rows are tried from top to bottom and the first match wins, so their order is part of their
// meaning. Take the text `get TDX quote: could not read report outblob: /p: input/output error`.
// It fails the `connection timed out` row, whose last piece does not end it. It is then taken by
// the `input/output error` row before it reaches the catch-all `could not read report outblob:
// ...`. A new row must go above any broader pattern it overlaps, or it is never reached.
constexpr std::array kTroubles = {
    // Quote retrieval (tdx-evidence attest, and the companion's quote and
    // provider checks), the more particular forms first.
    Trouble{"get TDX quote: neither TDX device, nor ConfigFs is available to fetch attestation quote",
            "neither `/sys/kernel/config/tsm/report` nor `/dev/tdx_guest` is there: not a trust domain, a guest kernel "
            "without configfs TSM reports and the TDX guest driver, configfs not mounted, not run as root "
            "(`/dev/tdx_guest` is mode 0600, and a device that cannot be opened counts as absent), or a TDX virtual "
            "machine that reaches its quote through a vTPM alone (Azure's), which these tools do not serve",
            "run as root inside the trust domain; "
            "on Linux 6.7 and later mount configfs "
            "(`mount -t configfs none /sys/kernel/config`)"},
    Trouble{"get TDX quote: remove ...",
            "the kernel did not remove the report entry, which stays behind; the reason follows its path, and after a "
            "`; ` comes the failure that the removal followed, if any",
            "remove the entry as root (`rmdir` of the path in the message) once nothing uses it; if a failure follows "
            "the `; `, its own row tells what to do about it"},
    Trouble{"get TDX quote: could not create report entry in configfs: mkdir ...: permission denied (as root)",
            "root was refused a report entry: a security module (SELinux, AppArmor) or a container's policy (a user "
            "namespace whose root is not the trust domain's, a read-only or masked `/sys`) forbids it",
            "run outside the container, or allow root to create directories in `/sys/kernel/config/tsm/report` in "
            "the security policy (its denials are in the audit log or `dmesg`)"},
    Trouble{"get TDX quote: could not create report entry in configfs: mkdir ...: permission denied (not as root)",
            "the report entries belong to root, and this run is not root's",
            "run `tdx-evidence-check guest` as root; it then tells whether root is refused too"},
    Trouble{"get TDX quote: could not create report entry in configfs: mkdir ...: permission denied",
            "the report entries belong to root; where root itself is refused, a security module or a container's "
            "policy forbids it",
            "run as root (`tdx-evidence-check guest` tells whether root is refused)"},
    Trouble{"get TDX quote: could not create report entry in configfs: mkdir ...: cannot allocate memory",
            "the kernel had no memory for a new report entry",
            "free memory in the trust domain, or give it more, then run again"},
    Trouble{"get TDX quote: could not create report entry in configfs: mkdir ...: file exists",
            "all 10000 random entry names tried were taken: not the kernel's configfs at the path, or a program that "
            "makes entries without end",
            "see what `/sys/kernel/config/tsm/report` holds and what is mounted there (`findmnt /sys/kernel/config`); "
            "stop the program that fills it"},
    Trouble{"get TDX quote: could not create report entry in configfs: ...",
            "the kernel refused a report entry; the reason ends the message (`read-only file system`: configfs is "
            "mounted read-only, as in many containers)",
            "run as root inside the trust domain itself, with configfs mounted read-write"},
    Trouble{"get TDX quote: ...report generation was ... when expecting ...",
            "another process wrote to the report entry while the quote was made, so the quote may bind its report "
            "data: it was dropped",
            "run again; if it recurs, find the program that writes to entries under `/sys/kernel/config/tsm/report`"},
    Trouble{"get TDX quote: interrupted by SIG...",
            "a signal (Ctrl-C: SIGINT) arrived while the kernel waited for the host; the entry was removed",
            "run again; a run started at once may get `device or resource busy` until the host has finished the "
            "interrupted request"},
    Trouble{"get TDX quote: ...interrupted system call",
            "the kernel's wait for the host was cut short: the process was stopped and continued (Ctrl-Z, a debugger) "
            "or a signal arrived; the kernel drops such a request",
            "run again; until the host has finished the interrupted request the kernel may answer `device or resource "
            "busy`"},
    Trouble{"get TDX quote: ...number \"...\" is ...",
            "the report entry's `generation` is not the decimal counter the kernel writes: " TDX_BAD_ENTRY_STATE,
            kSeeKernelLog},
    Trouble{"get TDX quote: ...could not read \"...\": ...",
            "the kernel failed to read the report entry's `generation`, its write counter: " TDX_BAD_ENTRY_STATE,
            kSeeKernelLog},
    Trouble{"get TDX quote: could not read report property \"provider\": ...",
            "the kernel failed to read the report entry's `provider`: " TDX_BAD_ENTRY_STATE, kSeeKernelLog},
    Trouble{"get TDX quote: could not write report inblob: ...",
            "the kernel did not take the report data into the entry's `inblob`; the step and the reason end the "
            "message (`permission denied` as root: a security module or a container's policy)",
            kSeeKernelLog},
    Trouble{"get TDX quote: could not read report outblob: ...: connection timed out",
            "the host's quote service did not answer within the kernel's wait of about 30 s (said so only by kernels "
            "with a patch of late 2026; current kernels say `input/output error`, older ones return an empty quote)",
            kAskHost},
    Trouble{"get TDX quote: could not read report outblob: ...: input/output error",
            "the host's quote service failed the request, or did not answer within the kernel's wait: " TDX_KERNEL_WAIT,
            kAskHost},
    Trouble{"get TDX quote: could not read report outblob: ...: device or resource busy",
            "the host still holds an earlier request that timed out or was interrupted, and the kernel takes no new "
            "one until the host answers it",
            "wait until the host has answered the earlier request (or have its operator restart the quote generation "
            "service), then run again"},
    Trouble{"get TDX quote: could not read report outblob: ...: file too large",
            "the host's quote exceeds what configfs TSM reports pass on: 32 KiB, and 16 MiB since Linux 7.0, which "
            "raised the outblob limit for DICE-based quotes in CBOR Web Token form",
            "have the host's operator check what the quote generation service puts into the quote's certification "
            "data"},
    Trouble{"get TDX quote: could not read report outblob: ...: invalid argument",
            "the kernel found no report data of exactly 64 bytes in the entry's `inblob` when it made the quote (the "
            "TDX provider takes 64 bytes, no fewer): attest writes 64 bytes, padded, and this check a 64-byte nonce, "
            "so it is not the report data given but what reached the entry: another process wrote to it, or the "
            "provider is not the TDX guest driver's",
            "run again; if it recurs, find the program that writes to entries under `/sys/kernel/config/tsm/report` "
            "and look at the kernel's log (`dmesg`)"},
    Trouble{"get TDX quote: could not read report outblob: ...",
            "the host's quote service (QGS) did not answer or refused", kAskHost},
    Trouble{"get TDX quote: the kernel returned an empty quote",
            "the kernel answered with no quote: the host's quote service failed, or (on older kernels) did not answer "
            "within the kernel's wait; " TDX_KERNEL_WAIT,
            kAskHost},
    Trouble{"get TDX quote: invalid ioctl! use QuoteProvider to fetch attestation quote",
            "the device route was taken, whose driver has no quote request (upstream kernels know only the TD report "
            "request): on Linux 6.7 and later the configfs TSM report root was not there (see the `configfs` finding "
            "of `tdx-evidence-check guest`)",
            "mount configfs (`mount -t configfs none /sys/kernel/config`); kernels before 6.7 have no quote route at "
            "all (configfs TSM reports came with 6.7)"},
    Trouble{"get TDX quote: the device driver return busy",
            "the host did not finish the quote request (its status still says in flight): the host's quote service is "
            "busy or not connected",
            kAskHost},
    Trouble{"get TDX quote: request feature is not supported",
            "the host reports its quote service as unavailable to this trust domain (no quote generation connected "
            "to its VMM)",
            kAskHost},
    Trouble{"get TDX quote: unexpected error: ...",
            "the host's quote service failed the request with the status shown (a GetQuote status of Intel's TDX "
            "GHCI)",
            kAskHostOfStatus},
    Trouble{"get TDX quote: invalid Quote size: ...",
            "the host's reply gives a quote length of 0 or one beyond the device's 16 KiB data area: the host's quote "
            "service failed, or its quote does not fit the device's buffer",
            "have the host's operator check the quote generation service; configfs TSM reports (Linux 6.7 and later) "
            "pass larger quotes"},
    Trouble{"get TDX quote: unable to get the ...",
            "the TDX guest driver answered a request with a value no Linux driver returns: not the kernel's own TDX "
            "guest driver",
            "use a kernel with its own TDX guest driver (`CONFIG_TDX_GUEST_DRIVER`)"},
    Trouble{"get TDX quote: device or resource busy",
            "the TDX guest driver still handles another quote request: another process's, or one that timed out or "
            "was interrupted and that the host has not answered",
            "wait a little and run again; if it persists, have the host's operator check the quote generation service"},
    Trouble{"get TDX quote: input/output error",
            "the TDX guest driver's request failed in the TDX module or on the host (the TD report request of the "
            "upstream driver fails so when the TDX module refuses it)",
            "look at the kernel's log (`dmesg`); have the host's operator check the trust domain and its quote "
            "generation service"},
    Trouble{"get TDX quote: inappropriate ioctl for device",
            "`/dev/tdx_guest` is not the TDX guest driver's device, or its driver does not know the TD report request",
            "use a kernel with its own TDX guest driver (`CONFIG_TDX_GUEST_DRIVER`)"},
    Trouble{"no quote within ... s...",
            "the kernel still waited for the host's quote service when the time of `--timeout` ran out; `attest` sets "
            "no limit of its own and waits as long as the kernel: on the configfs route " TDX_KERNEL_WAIT,
            "have the host's operator start the quote generation service or connect it to the guest; a script that "
            "must not wait that long can bound attest, for example with `timeout 60 tdx-evidence attest ...`"},
    Trouble{"no TD report from /dev/tdx_guest: ...; a vTPM (...) and no TDX interface...",
            "Azure's TDX virtual machines, and others built alike, expose neither configfs TSM reports nor "
            "`/dev/tdx_guest`: the TD quote is reached through the vTPM (`/dev/tpmrm0`, `/dev/tpm0`), which these "
            "tools do not use",
            "get the evidence through the platform's own vTPM-based attestation (on Azure, its guest attestation "
            "tools); tdx-evidence does not serve these virtual machines"},
    Trouble{"no TD report from /dev/tdx_guest: open ...: no such file or directory...",
            "there is no `/dev/tdx_guest`: the TDX guest driver (`CONFIG_TDX_GUEST_DRIVER`) is not loaded, or this is "
            "not a trust domain",
            "inside the trust domain, load the driver (`modprobe tdx_guest`), or use a kernel that has it"},
    Trouble{"no TD report from /dev/tdx_guest: open ...: permission denied (as root)...",
            "root was refused the device: a security module (SELinux, AppArmor) or a container's policy (a device "
            "cgroup, a user namespace whose root is not the trust domain's) forbids it",
            "run outside the container, or allow root to open `/dev/tdx_guest` in the security policy (its denials "
            "are in the audit log or `dmesg`)"},
    Trouble{"no TD report from /dev/tdx_guest: open ...: permission denied...",
            "`/dev/tdx_guest` is root's alone (mode 0600)", "run as root"},
    Trouble{"no TD report from /dev/tdx_guest: input/output error...",
            "the driver is there and took the request, but the TDX module refused the TD report (its TDG.MR.REPORT "
            "call failed): a fault of the TDX module or of this trust domain, not a missing driver or privilege",
            "look at the kernel's log (`dmesg`); have the host's operator check the TDX module and the trust domain"},
    Trouble{"no TD report from /dev/tdx_guest: ...",
            "the TDX guest device did not give a TD report; the reason ends the message (`inappropriate ioctl for "
            "device`: not the TDX guest driver's device)",
            "look at the kernel's log (`dmesg`); use a kernel with its own TDX guest driver "
            "(`CONFIG_TDX_GUEST_DRIVER`)"},
    Trouble{"read CCEL event log \"" TDX_CCEL_PATH "\": open ...: no such file or directory",
            "the firmware exposes no CCEL table", "pass `--ccel-event-log` with a saved copy of the log"},
    Trouble{"read CCEL event log \"...\": open ...: no such file or directory",
            "the file given with `--ccel-event-log` (named in the message) does not exist",
            "check the path given to `--ccel-event-log`; without the option the firmware's table (`" TDX_CCEL_PATH
            "`) is read"},
    Trouble{"read CCEL event log \"...\": open ...: permission denied",
            "the CCEL table is root's alone (mode 0400 in sysfs)",
            "run as root, or pass `--ccel-event-log` with a copy of the log that root saved"},
    Trouble{"read CCEL event log \"...\": ...", "the log could not be read; the reason ends the message",
            "pass `--ccel-event-log` with a saved copy of the log"},
    Trouble{"parse CCEL event log \"...\": ...", "the log is malformed; the rest of the message names the fault",
            "check that the file is the CCEL table's data, whole"},
    Trouble{"decode report data: ...",
            "the report data is not hex, has an odd number of digits, or is longer than 64 bytes",
            "give at most 128 hexadecimal digits, an even number of them"},
    Trouble{"parse quote: ...",
            "the file is not a well-formed version 4 TDX quote; the rest names the check that failed",
            "pass the raw quote (the Base64 of `quoteBase64` decoded); `tdx-evidence-check evidence` decodes version 5 "
            "quotes too"},
    Trouble{"no tdx_guest flag in /proc/cpuinfo...",
            "the kernel does not report a TDX guest: not a trust domain, or a kernel without TDX guest support "
            "(`CONFIG_INTEL_TDX_GUEST`)",
            "run inside a trust domain, on a kernel with TDX guest support"},
    Trouble{"no TSM report root ... (configfs is not mounted)...",
            "configfs is not mounted; attest takes the TDX guest device instead", kMountConfigfs},
    Trouble{"no TSM report root ... (... is mounted at ..., not configfs)...",
            "another file system than configfs stands at `/sys/kernel/config` (in a container, often a tmpfs or a "
            "bind mount); attest takes the TDX guest device instead",
            "see what is mounted there (`findmnt /sys/kernel/config`) and mount configfs in its place (`mount -t "
            "configfs none /sys/kernel/config`)"},
    Trouble{"no TSM report root ... (the mount table ... cannot be read)...",
            "whether configfs is mounted cannot be told; attest takes the TDX guest device instead", kMountConfigfs},
    Trouble{"no TSM report root ... (configfs is mounted)...",
            "the kernel has no configfs TSM reports: a kernel before Linux 6.7 or one without `CONFIG_TSM_REPORTS`, or "
            "the TDX guest driver that provides them is not loaded; attest takes the TDX guest device instead",
            "load the driver (`modprobe tdx_guest`), or use Linux 6.7 or later with `CONFIG_TSM_REPORTS` and "
            "`CONFIG_TDX_GUEST_DRIVER`"},
    Trouble{"... is not a directory; attest takes the TDX guest device",
            "something other than the kernel's report directory stands at its path (a file, or another file system "
            "mounted over `/sys/kernel/config`); attest takes the TDX guest device instead",
            "see what stands there (`findmnt /sys/kernel/config`, `ls -l /sys/kernel/config/tsm`) and mount configfs "
            "in its place (`mount -t configfs none /sys/kernel/config`)"},
    Trouble{"... cannot be seen (...); attest takes the TDX guest device",
            "the report root's status cannot be had, for the reason in parentheses (`permission denied`: not run as "
            "root, or a security policy); attest takes the TDX guest device instead",
            "run as root inside the trust domain"},
    Trouble{"no measurement registers in ... (Linux 6.16 and later have them)...",
            "the kernel shows no measurement registers: a kernel before Linux 6.16, which brought "
            "`/sys/devices/virtual/misc/tdx_guest/measurements`, or one without the TDX guest driver loaded; attest "
            "does not need them, but the quote's MRTD and RTMRs are then not compared with the trust domain's",
            "nothing, for attest; for the comparison, run Linux 6.16 or later with the TDX guest driver "
            "(`CONFIG_TDX_GUEST_DRIVER`, `modprobe tdx_guest`)"},
    Trouble{"unreadable measurement registers: ...",
            "a register file in `/sys/devices/virtual/misc/tdx_guest/measurements` cannot be read, or does not hold "
            "the register's 48 raw bytes: not the kernel's TDX guest driver, or a kernel whose files differ; the "
            "registers named are not compared with the quote",
            "look at the files (`ls -l`, `od -An -tx1`) and at the kernel's log (`dmesg`)"},
    Trouble{"the measurement registers disagree with the quote: ...",
            "the quote binds this check's nonce but does not report the registers that the TDX module holds for "
            "this trust domain: it was not made from this trust domain's own TD report (a quote service that forges "
            "or substitutes quotes), or the register files are not the kernel's",
            "verify the quote (`tdx-evidence-check verify`) and have the host's operator check the quote generation "
            "service; do not rely on this guest's quotes until the difference is explained"},
    Trouble{"the measurement registers changed while the quote was made: ...",
            "a program extended the register (through its file in `/sys/devices/virtual/misc/tdx_guest/measurements` "
            "or otherwise) between the reads before and after the quote, so which value the quote must hold cannot "
            "be told",
            "run again when nothing extends the registers; a verifier judges run-time extensions of RTMR3 from the "
            "log that their writer keeps"},
    Trouble{"a fresh report entry names provider ..., not tdx_guest",
            "the configfs TSM report provider is not the TDX guest driver: another kind of confidential virtual "
            "machine (such as AMD SEV-SNP's `sev_guest`), whose reports are no TDX quotes",
            "run in an Intel TDX trust domain; on another platform use that platform's attestation tools"},
    Trouble{"...no SHA-384 digest...",
            "the firmware logged an event without a SHA-384 digest: the register cannot be replayed from the log",
            "use firmware that logs a SHA-384 digest for every event (TDX firmware does)"},
    Trouble{"RTMR... cannot be replayed: ...",
            "an event of the register's CCEL index carries a digest that cannot be replayed; the rest names the event",
            "check that the file is the CCEL table's data, whole"},
    Trouble{"record ... (...): ...",
            "a digest of the document's event log is not 96 hexadecimal digits: the document was changed or damaged",
            "use the document as attest wrote it"},
    Trouble{"...replayed from the event log is ..., the quote's is ...", kOtherBoot,
            "take the log and the quote from the same boot (attest does); a verifier replays the events of CCEL index "
            "N+1 into RTMR N, and extensions of RTMR3 made at run time have CCEL events only where their writer logged "
            "them"},
    Trouble{"the quote binds report data ..., not ...",
            "the quote was made for other report data than asked for: a quote of another request (replayed, cached, "
            "or another document's), or report data read differently (attest pads it with zeros to 64 bytes)",
            "in a guest, have the host's operator check the quote service; a verifier rejects the evidence and asks "
            "for fresh evidence with a new nonce"},
    Trouble{"...is ..., the reference value is ...",
            "the measurement differs from the value expected: other firmware, kernel, command line or TD "
            "configuration, or a reference value predicted wrongly",
            "find what changed, or compute the reference value anew for the trust domain's exact image and "
            "configuration"},
    Trouble{"not an attest document: ...",
            "the file is not the JSON document that attest writes, or it was changed; the rest says what is wrong and "
            "where",
            "pass the document as attest wrote it"},
    Trouble{"quoteBase64 is not Base64: ...", "the document's quote was changed or damaged; the rest says where",
            "use the document as attest wrote it"},
    Trouble{"the quote does not decode: ...",
            "not a well-formed TDX quote of version 4 or 5; the rest names the check that failed",
            "check that the quote came whole from the kernel or the document"},
    Trouble{"QE vendor ID ..., not Intel's ...",
            "the quote was not made by Intel's quoting enclave, which alone this verification knows",
            "verify the quote with the tools of the quoting enclave's vendor"},
    Trouble{"root CA: ...", "the file of `--root-ca` is not exactly one PEM certificate",
            "give the root CA certificate alone, in PEM"},
    Trouble{"the chain's root (...) is not ...",
            "the quote's PCK chain does not end in the trusted root: a chain of a test PKI, or a forged one (the root "
            "a quote carries counts only when it is byte for byte the pinned Intel SGX Root CA or the `--root-ca` "
            "given)",
            "reject the quote; for a test PKI you trust, give its root with `--root-ca`"},
    Trouble{"certificate ...: certificate has expired (at ...)",
            "a certificate of the PCK chain had expired at the verification time",
            "check the time (`--at`, or the clock); a platform whose PCK certificate expired needs a new one from "
            "Intel's PCS, through the host's PCCS, and a fresh quote"},
    Trouble{"certificate ...: certificate is not yet valid (at ...)",
            "a certificate of the PCK chain was not yet valid at the verification time",
            "check the time (`--at`, or the clock)"},
    Trouble{"certificate ...: ...",
            "a certificate of the PCK chain is not signed by the next one, or not fit for its place: a damaged or "
            "forged chain",
            "reject the quote; fetch fresh evidence"},
    Trouble{"the chain is not leaf, intermediate, root in that order...",
            "the PCK chain's certificates are in another order than leaf, intermediate, root",
            "use the quote as the quoting enclave wrote it"},
    Trouble{"an empty PCK certificate chain: ...",
            "the quote carries no PCK certificate chain: the host's quote generation service did not embed it",
            "have the host's operator configure the quote generation service and its PCCS to put the PCK certificate "
            "chain into quotes (certification data type 5)"},
    Trouble{"a PCK certificate chain of ... bytes starting ...: ...",
            "the quote's PCK chain is not PEM certificates: another certification data form, or damaged bytes",
            "have the host's operator configure the quote generation service to embed the PCK certificate chain as "
            "PEM (certification data type 5)"},
    Trouble{"the PCK certificate chain holds ... certificates, expected 3...",
            "a PCK chain is the PCK leaf, the Platform or Processor CA and the root, three certificates",
            "use the quote as the quoting enclave wrote it"},
    Trouble{"the intermediate certificate is ..., not ...",
            "the chain's second certificate is neither the Intel SGX PCK Platform CA nor the Processor CA",
            "reject the quote"},
    Trouble{"the PCK leaf: ...", "the leaf's SGX extension is missing or malformed: not a PCK certificate",
            "reject the quote"},
    Trouble{"the QE report's signature by the PCK leaf's key: ...",
            "the quoting enclave's report is not signed by the platform's PCK key: a changed report or another "
            "platform's chain",
            "reject the quote; fetch fresh evidence"},
    Trouble{"the QE report's report data starts ..., not SHA-256 of the attestation key and QE authentication data "
            "...",
            "the attestation key (or the QE authentication data) is not the one the quoting enclave certified",
            "reject the quote: its signing key is not vouched for"},
    Trouble{"the second half of the QE report's report data is ..., not zero",
            "the QE report's report data is not the form every quoting enclave writes", "reject the quote"},
    Trouble{"the attestation key: ...", "the quote's attestation key is not a P-256 public key", "reject the quote"},
    Trouble{"the quote's signature by the attestation key: ...",
            "the quote's header or body changed after it was signed: a forged or damaged quote",
            "reject the quote; fetch fresh evidence"},
    Trouble{"the TD's attributes have DEBUG set...",
            "a debuggable trust domain: the host can read and change its memory, so its measurements prove nothing "
            "about what runs",
            "accept debuggable trust domains for development alone; launch production ones without DEBUG"},
    Trouble{"collateral file ...: ...",
            "the collateral file is not one JSON object whose nine fields (tcb_info, tcb_info_signature, "
            "tcb_info_issuer_chain, qe_identity, qe_identity_signature, qe_identity_issuer_chain, pck_crl, "
            "pck_crl_issuer_chain, root_ca_crl) are texts; the rest names the field",
            kFetchCollateral},
    Trouble{"tcb_info_issuer_chain: ...", kCollateralForged,
            "use the TCB info issuer chain that Intel's PCS served with it (the TCB-Info-Issuer-Chain header); "
            "for a test PKI you trust, give its root with `--root-ca`"},
    Trouble{"qe_identity_issuer_chain: ...", kCollateralForged,
            "use the issuer chain that Intel's PCS served with the QE identity (the "
            "SGX-Enclave-Identity-Issuer-Chain header)"},
    Trouble{"pck_crl_issuer_chain: ...", kCollateralForged,
            "use the issuer chain that Intel's PCS served with the PCK CRL (the SGX-PCK-CRL-Issuer-Chain header)"},
    Trouble{"tcb_info: the whole body of the PCS response...",
            "the collateral's tcb_info holds the whole JSON body of the PCS's TCB info response; Intel signs only the "
            "text of its tcbInfo value",
            "give as tcb_info the exact text of the response's tcbInfo value, byte for byte as served (from its `{` "
            "to its matching `}`), and as tcb_info_signature its signature value"},
    Trouble{"qe_identity: the whole body of the PCS response...",
            "the collateral's qe_identity holds the whole JSON body of the PCS's QE identity response; Intel signs "
            "only the text of its enclaveIdentity value",
            "give as qe_identity the exact text of the response's enclaveIdentity value, byte for byte as served "
            "(from its `{` to its matching `}`), and as qe_identity_signature its signature value"},
    Trouble{"tcb_info_signature: ...", kCollateralForged, kFetchCollateral},
    Trouble{"qe_identity_signature: ...", kCollateralForged, kFetchCollateral},
    Trouble{"...expired at ...: issued ..., next update ...",
            "the document's next update had passed at the verification time: Intel has issued a newer one",
            "fetch the collateral anew, or give `--at` the time the evidence was received"},
    Trouble{"...not yet valid at ...: issued ..., next update ...",
            "the document was issued after the verification time", "check the time (`--at`, or the clock)"},
    Trouble{"tcb_info: FMSPC ..., the PCK certificate's is ...",
            "the TCB info is for another platform type than the quote's: collateral of another machine",
            kFetchCollateral},
    Trouble{"tcb_info: PCE-ID ..., the PCK certificate's is ...",
            "the TCB info is for another provisioning enclave than the quote's platform", kFetchCollateral},
    Trouble{"tcb_info: id ..., expected \"TDX\"", "an SGX TCB info, not a TDX one: it judges no TDX module",
            "fetch the TCB info from the PCS's TDX API "
            "(`/tdx/certification/v4/tcb`)"},
    Trouble{"qe_identity: id ..., expected \"TD_QE\"...",
            "the identity of an SGX quoting enclave, not of the TD quoting enclave that signs TDX quotes",
            "fetch the QE identity from the PCS's TDX API (`/tdx/certification/v4/qe/identity`)"},
    Trouble{"tcb_info: ...", "the TCB info is not the TDX TCB info's form (version 3); the rest names the field",
            kFetchCollateral},
    Trouble{"qe_identity: ...", "the QE identity is not the enclave identity's form; the rest names the field",
            kFetchCollateral},
    Trouble{"pck_crl: issued by ..., the PCK certificate's issuer is ...",
            "the PCK CRL is the other PCK CA's (Platform CA and Processor CA each revoke their own leaves)",
            "fetch the PCK CRL of the CA that issued the leaf (`ca=platform` or `ca=processor`)"},
    Trouble{"...: not current at ...: this update ..., next update ...",
            "the CRL's next update had passed (or it was issued after the verification time)",
            "fetch the CRLs anew, or give `--at` the time the evidence was received"},
    Trouble{"pck_crl: ...", "the PCK CRL is not a CRL (PEM, or the hex of its DER) signed by the PCK leaf's CA",
            kFetchCollateral},
    Trouble{"root_ca_crl: ...", "the root CA CRL is not a CRL (PEM, or the hex of its DER) signed by the root",
            kFetchCollateral},
    Trouble{"the PCK certificate is revoked (pck_crl)",
            "Intel revoked the platform's PCK certificate: its keys are not to be trusted", "reject the quote"},
    Trouble{"... is revoked (root_ca_crl)",
            "Intel revoked a CA or TCB signing certificate: what it signed is not to be trusted",
            "reject the quote, or the collateral that the revoked certificate signed"},
    Trouble{"the QE report's ... is ..., the QE identity's ...",
            "the quote was not made by Intel's TD quoting enclave: another enclave signed its report",
            "reject the quote"},
    Trouble{"no TCB level of the QE identity for ISVSVN ...",
            "the quoting enclave is older than every level Intel lists for it", kUpdatePlatform},
    Trouble{"QE ISVSVN ...: ...",
            "the quoting enclave is not at Intel's latest level; the final status says whether that is accepted",
            "have the host's operator update the DCAP quoting enclave"},
    Trouble{"TCB not supported: ...",
            "the platform's TCB (the PCK leaf's SVNs and PCESVN, the quote's TEE_TCB_SVN) is below every level of the "
            "TCB info: a platform too old for it, or a TCB info for another platform",
            kUpdatePlatform},
    Trouble{"the TDX module's SEAMATTRIBUTES are ..., not zero",
            "a debug TDX module: the host can read and change trust domains", "reject the quote"},
    Trouble{"the TDX module's ...", "the TDX module is not one that Intel signed, as the TCB info lists them",
            "reject the quote"},
    Trouble{"no TDX module identity ... in the TCB info",
            "the TCB info lists no identity for the TDX module's major version: a TCB info too old for the module",
            kFetchCollateral},
    Trouble{"no tdxModule in the TCB info", "the TCB info lists no TDX module: not a TDX TCB info", kFetchCollateral},
    Trouble{"no TCB level of ... for TDX module SVN ...", "the TDX module is older than every level Intel lists for it",
            kUpdatePlatform},
    Trouble{"TDX_... SVN ...: ...",
            "the TDX module is not at Intel's latest level; the final status says whether that is accepted",
            "have the host's operator update the TDX module"},
    Trouble{"SWHardeningNeeded (...)...",
            "the platform is up to date, but the advisories named need mitigations in the trust domain's software",
            "check that the trust domain's kernel and firmware mitigate the advisories named"},
    Trouble{"ConfigurationNeeded (...)...",
            "the platform is up to date, but the advisories named need a change of its configuration (BIOS "
            "settings)",
            "have the host's operator apply the configuration that the advisories named call for"},
    Trouble{"ConfigurationAndSWHardeningNeeded (...)...",
            "the platform is up to date, but the advisories named need a configuration change and software "
            "mitigations",
            "have the host's operator change the configuration; check the trust domain's software mitigates them"},
    Trouble{"OutOfDateConfigurationNeeded (...)...",
            "the platform lacks security updates and a configuration change that the advisories named call for",
            kUpdatePlatform},
    Trouble{"OutOfDate (...), not accepted",
            "the platform (or its TDX module or quoting enclave) lacks security updates that the advisories named "
            "call for",
            "have the host's operator update the platform and take a fresh quote; to accept such platforms "
            "knowingly, add `--accept-tcb OutOfDate`"},
    Trouble{"OutOfDate (...)...",
            "the platform (or its TDX module or quoting enclave) lacks security updates that the advisories named "
            "call for; the final status says whether that is accepted",
            "have the host's operator update the platform and take a fresh quote"},
    Trouble{"Revoked (...)...", "Intel revoked this TCB level: the platform is not to be trusted", "reject the quote"},
    Trouble{"the TCB status and revocation are not checked...",
            "the quote's own proof holds, but whether the platform is up to date and its certificates not revoked "
            "needs Intel's collateral",
            "fetch the collateral for the FMSPC shown (TCB info, QE identity, CRLs) from Intel's provisioning "
            "certification service (PCS) or a PCCS, and verify with it"},
};

// Splits a symptom at each `...` into the literal texts between the marks, in order, so a pattern
// with k marks gives k+1 pieces, some possibly empty. For example, `a...b...` gives `a`, `b` and
// an empty last piece, and `...` alone gives two empty pieces. A symptom with no mark gives itself
// as its only piece. The pieces view the symptom's own characters, so they are valid only while it
// is.
std::vector<std::string_view> pieces(std::string_view symptom) {
  std::vector<std::string_view> out;
  for (;;) {
    // Each search runs in the already shortened view and so finds the next mark; npos means the
    // remainder is the last piece.
    const std::size_t gap = symptom.find("...");
    // When gap is npos, substr takes everything left, so the last piece is pushed by the same line
    // as the others.
    out.push_back(symptom.substr(0, gap));
    // Returning only after the push ensures the result always holds at least one piece, even for
    // an empty symptom, which gives a single empty piece.
    if (gap == std::string_view::npos) return out;
    // Skips the piece and its three dots, so the next search starts just after this mark. Two
    // marks in a row, six dots, yield an empty piece between them.
    symptom.remove_prefix(gap + 3);
  }
}

// A row kept outside kTroubles, so findTrouble never returns it and troubleshootingMarkdown never
// lists it; it is reached only through followsFromCpu. Its cause reads the finding as a
// consequence of the `cpu` finding rather than as a fault of its own. Its empty symptom would
// match only an empty text.
constexpr Trouble kFollowsFromCpu{
    "",
    "follows from the `cpu` finding: with no tdx_guest flag and no quote this is not a trust domain, or its kernel has "
    "no TDX guest support, and no TDX interface is to be expected",
    "see the `cpu` finding"};

#undef TDX_CCEL_PATH
#undef TDX_KERNEL_WAIT
#undef TDX_BAD_ENTRY_STATE

}  // namespace

// Hands out the whole table in its matching order. The span views the constant array, so it stays
// valid for the whole run.
std::span<const Trouble> troubles() { return kTroubles; }

// Returns the row kept outside the table, by reference to a constant with static storage.
const Trouble& followsFromCpu() { return kFollowsFromCpu; }

// Tells whether text fits symptom, reading each `...` as any run of characters, none included. The
// first piece must start the text and the last must end it; each piece between must occur, in
// order and without overlap, in what lies between. Example: `no quote within ... s...` has the
// pieces `no quote within `, ` s` and an empty end. For `no quote within 60 s, gave up`, the
// prefix matches, ` s` is found after `60`, and the empty last piece accepts `, gave up`.
bool matchesSymptom(std::string_view symptom, std::string_view text) {
  // The symptom is split again on every call; the pieces view its characters and are dropped when
  // the call returns.
  const std::vector<std::string_view> parts = pieces(symptom);
  // With no mark, the symptom is a fixed message and must equal the text exactly, as for `the PCK
  // certificate is revoked (pck_crl)`.
  if (parts.size() == 1) return text == symptom;
  // A symptom that starts with `...` has an empty first piece, which every text starts with.
  if (!text.starts_with(parts.front())) return false;
  // Dropping the matched prefix keeps later searches from reusing its characters.
  text.remove_prefix(parts.front().size());
  // Only the middle pieces are searched here. With exactly two pieces the loop does nothing, and
  // any text between the prefix and the suffix is accepted.
  for (std::size_t i = 1; i + 1 < parts.size(); ++i) {
    // Taking the earliest place of each middle piece leaves the longest remainder for the pieces
    // after it. No other placement could accept a text that this one rejects.
    const std::size_t at = text.find(parts[i]);
    if (at == std::string_view::npos) return false;
    // Cuts past the found piece, so the next piece and the end test see only the text after it.
    text.remove_prefix(at + parts[i].size());
  }
  // The end test runs on the remainder, so the last piece can never overlap the first or any
  // middle piece. An empty last piece, from a symptom ending in `...`, accepts whatever is left:
  // `get TDX quote: unable to get the ...` accepts `get TDX quote: unable to get the quote`.
  return text.ends_with(parts.back());
}

// Returns the first row whose symptom fits the text, or nullptr when none does; the pointer is
// into the constant table. Because the search stops at the first match, `get TDX quote: could not
// create report entry in configfs: mkdir /x: permission denied (as root)` gets the root-refused
// row. It does not get the catch-all `could not create report entry in configfs: ...` further
// down, which fits as well.
const Trouble* findTrouble(std::string_view text) {
  // Every row's symptom is split anew on each call and nothing is cached, so the cost grows with
  // the table's length and its number of marks.
  const auto* found = std::find_if(kTroubles.begin(), kTroubles.end(),
                                   [&](const Trouble& t) { return matchesSymptom(t.symptom, text); });
  // find_if gives end() when no row fits, and that is mapped to nullptr, the only not-found value
  // a caller sees.
  return found == kTroubles.end() ? nullptr : found;
}

// Renders the whole table, in matching order, as a three-column Markdown table. The symptom is set
// in backticks so its `...` marks show literally; the cause and the action follow as they stand.
std::string troubleshootingMarkdown() {
  // The header and the separator row that Markdown needs before any body row, each ending in a
  // newline.
  std::string out = "| what you see | what it means | what to do |\n|---|---|---|\n";
  for (const Trouble& t : kTroubles) {
    // Each cell is copied into a std::string because string_view cannot be joined with `+`. The
    // texts go between the `|` borders unchanged, so their own backticks render as code.
    out += "| `" + std::string(t.symptom) + "` | " + std::string(t.cause) + " | " + std::string(t.action) + " |\n";
  }
  return out;
}

}  // namespace tdx::check
