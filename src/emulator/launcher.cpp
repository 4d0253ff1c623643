// The launcher of tdx-emulated-td, which runs a command inside an emulated
// Intel TDX trust domain.
//
// In a private mount namespace (of a user namespace of its own when not
// run as root) it mounts the emulated configfs TSM report tree on
// /sys/kernel/config/tsm/report and, if asked, the emulated TDX guest
// device on /dev/tdx_guest, shows the firmware's event log as the CCEL
// under /sys/firmware/acpi/tables, the measurement registers under
// /sys/devices/virtual/misc/tdx_guest/measurements and the tdx_guest flag
// in /proc/cpuinfo, runs the command there and exits with the command's
// status (128 + the signal number when a signal ended it). Every quote
// reports the RTMRs that the served log's events extend, and the
// extensions made since through the registers' files, and is signed
// through the run's test PKI. The command's standard streams are the
// launcher's own; the launcher writes to standard error only when it
// fails itself, and then exits with 125. Run with --help for the options.
#include "emulator/launcher.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include <tdx-evidence/text.h>
#include "emulated_platform/collateral_writer.h"
#include "emulated_platform/emulated_pki.h"
#include "emulator/ccel.h"
#include "emulator/configfs_root.h"
#include "emulator/emulator_options.h"
#include "emulator/fuse_server.h"
#include "emulator/measurements_fs.h"
#include "emulator/model_options.h"
#include "emulator/output_fs.h"
#include "emulator/sysfs_file.h"
#include "emulator/tdx_guest_device.h"
#include "emulator/trust_domain.h"
#include "emulator/tsm_report_fs.h"
#include "kernel_model/activity_log.h"
#include "kernel_model/measurement_registers.h"
#include "tool_support/input_limits.h"
#include "tool_support/kernel.h"
#include "tool_support/output_file.h"
#include "tool_support/tool_text.h"

namespace tdx::emulator {
namespace {

// The kernel's files are every process's, as in a guest: the kernel checks
// each access against the modes and owners they show. The report tree
// and the configfs root name themselves configfs in the mount table (as
// "fuse.configfs").
constexpr std::string_view kSharedMount = "allow_other,default_permissions";
constexpr std::string_view kReportTreeMount = "allow_other,default_permissions,fsname=configfs,subtype=configfs";

// What a usage error ends with, in place of the whole usage text.
constexpr std::string_view kSeeHelp = "; tdx-emulated-td --help lists the options";

int fail(int fd, const Error& error) {
  const std::string text = "tdx-emulated-td: " + error.message() + "\n";
  (void)!::write(fd, text.data(), text.size());
  return kLauncherFailure;
}

// The signals that the launcher passes on to the command, as a service
// manager or a test harness sends them to stop it. One that the launcher
// was started with ignored stays ignored, for the command too.
constexpr std::array kForwardedSignals = {SIGHUP, SIGINT, SIGTERM};

// The signals the launcher waits for while the command runs, blocked in
// every thread so that only sigwaitinfo takes them, and the mask before.
struct SignalWatch {
  sigset_t watched{};
  sigset_t original{};
};

SignalWatch blockForwardedSignals() {
  SignalWatch w;
  sigemptyset(&w.watched);
  for (const int signal : kForwardedSignals) {
    struct sigaction old {};
    if (::sigaction(signal, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    sigaddset(&w.watched, signal);
  }
  sigaddset(&w.watched, SIGCHLD);
  ::pthread_sigmask(SIG_BLOCK, &w.watched, &w.original);
  return w;
}

// Starts the command with `stderrFd` as its standard error and the signal
// mask `mask`. It gets SIGKILL when the launcher dies, so that no command
// runs on with its emulated files disconnected. Between fork and exec the
// child makes only async-signal-safe calls (the FUSE threads may run).
Result<pid_t> spawn(const std::vector<std::string>& command, int stderrFd, const sigset_t& mask) {
  std::vector<char*> argv(command.size() + 1, nullptr);
  std::transform(command.begin(), command.end(), argv.begin(),
                 [](const std::string& a) { return const_cast<char*>(a.c_str()); });
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return Error("pipe: " + errnoText(errno));
  const pid_t launcher = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int err = errno;
    ::close(report[0]);
    ::close(report[1]);
    return Error("fork: " + errnoText(err));
  }
  if (pid == 0) {
    ::close(report[0]);
    int err = 0;
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) err = errno;
    // The launcher may have died before the death signal was set.
    if (err == 0 && ::getppid() != launcher) ::_exit(kLauncherFailure);
    if (err == 0 && ::dup2(stderrFd, STDERR_FILENO) < 0) err = errno;
    if (err == 0) {
      ::pthread_sigmask(SIG_SETMASK, &mask, nullptr);
      ::execvp(argv[0], argv.data());
      err = errno;
    }
    (void)!::write(report[1], &err, sizeof err);
    ::_exit(kLauncherFailure);
  }
  ::close(report[1]);
  int err = 0;
  ssize_t n = 0;
  while ((n = ::read(report[0], &err, sizeof err)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof err)) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return Error("cannot run " + command[0] + ": " + errnoText(err));
  }
  return pid;
}

// Waits for the command, passing on to it each signal of `watch` but
// SIGCHLD; its exit status, or 128 + the signal that ended it.
int waitFor(pid_t pid, const SignalWatch& watch) {
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (done < 0 && errno != EINTR) return kLauncherFailure;
    siginfo_t info{};
    const int signal = ::sigwaitinfo(&watch.watched, &info);
    if (signal > 0 && signal != SIGCHLD) ::kill(pid, signal);
  }
}

// The CCEL as the firmware leaves it: the table and the log area.
struct BootLog {
  std::array<std::uint8_t, kCcelTableSize> table{};
  std::vector<std::uint8_t> area;
};

// Reads the log of --ccel (or takes the sample), and puts the replayed
// RTMRs into the options' measurements where none was given.
Result<BootLog> loadBootLog(EmulatorOptions& options) {
  std::vector<std::uint8_t> file;
  std::string name = "the built-in sample log";
  if (!options.ccelPath.empty()) {
    Result<std::vector<std::uint8_t>> read = realKernelQuotingPaths().readFile(options.ccelPath, kEventLogLimit);
    if (!read.ok()) return Error::wrap("--ccel", read.error());
    file = std::move(read).value();
    name = quote(options.ccelPath);
  }
  const Bytes log = options.ccelPath.empty() ? builtInCcel() : Bytes(file);
  Result<std::array<std::optional<replay::RegisterValue>, 4>> rtmrs =
      replayBootRegisters(log, !options.rtmrGiven.back());
  if (!rtmrs.ok()) return Error::wrap("cannot replay the event log " + name, rtmrs.error());
  for (std::size_t i = 0; i < rtmrs->size(); ++i) {
    if (!options.rtmrGiven.at(i) && (*rtmrs)[i]) options.measurements.rtmrs.at(i) = *(*rtmrs)[i];
  }
  BootLog boot;
  boot.area = logArea(log, options.ccelFill);
  boot.table = ccelTable(boot.area.size(), kLogAreaStart);
  return boot;
}

}  // namespace

int run(const std::vector<std::string>& args) {
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
    (void)std::fputs(emulatorUsage().data(), stdout);
    return 0;
  }
  Result<EmulatorOptions> parsed = parseEmulatorOptions(args);
  if (!parsed.ok()) return fail(STDERR_FILENO, Error(parsed.error().message() + std::string(kSeeHelp)));
  EmulatorOptions options = std::move(parsed).value();

  // The boot whose evidence the trust domain hands out: the CCEL, and the
  // RTMRs that its events extend (those not given on the command line).
  Result<BootLog> boot = loadBootLog(options);
  if (!boot.ok()) return fail(STDERR_FILENO, boot.error());
  // The test PKI, made now or loaded from --pki-dir before the namespaces
  // are entered, as the caller's own; every quote is signed through it,
  // and the collateral for it is written before the command runs, so that
  // the command can hand it to a verifier.
  const std::time_t now = std::time(nullptr);
  Result<EmulatedPki> pki = obtainPki({.dir = options.pkiDir, .platform = options.platform, .now = now});
  if (!pki.ok()) {
    return fail(STDERR_FILENO, options.pkiDir.empty() ? pki.error() : Error::wrap("--pki-dir", pki.error()));
  }
  if (Status s = signQuotesWith(options, *pki, options.platform); !s.ok()) return fail(STDERR_FILENO, s.error());
  if (!options.collateralOut.empty()) {
    const Status written = writeCollateral(realKernelQuotingPaths(), options.collateralOut, *pki, options.platform,
                                           emulatedTd(options.measurements),
                                           {.tcbStatus = options.tcbStatus, .revokePck = options.revokePck}, now);
    if (!written.ok()) return fail(STDERR_FILENO, Error::wrap("--collateral-out", written.error()));
  }
  Result<std::vector<std::uint8_t>> cpuinfo = realKernelQuotingPaths().readFile("/proc/cpuinfo", kSystemTextLimit);
  if (!cpuinfo.ok()) return fail(STDERR_FILENO, cpuinfo.error());

  // The activity log: a new file, or one that is there appended to, never
  // one that another user's link leads to.
  int logFd = -1;
  if (!options.logPath.empty()) {
    Result<Descriptor> opened = openWithoutForeignLinks(realKernelQuotingPaths(), options.logPath,
                                                        O_WRONLY | O_CREAT | O_APPEND | O_NOCTTY, 0644);
    if (!opened.ok()) return fail(STDERR_FILENO, Error::wrap("--log", opened.error()));
    logFd = opened->take();
  }
  ActivityLog log(logFd);
  MeasurementRegisters registers(options.measurements, log);
  MeasurementsFs measurements(registers);
  TsmReportFs reportTree(options, registers, log);
  ConfigfsRoot configfsRoot;
  TdxGuestDevice device(options, registers, log);
  // Read-only and readable by root alone (0400), as in sysfs.
  SysfsFile tableFile(boot->table, 0400);
  SysfsFile areaFile(boot->area, 0400);
  OutputFs outputDir(options, log);
  for (const std::string& seed : options.outputSeeds) {
    struct stat st {};
    Result<std::vector<std::uint8_t>> content = realKernelQuotingPaths().readFile(seed, kSystemTextLimit);
    if (!content.ok()) return fail(STDERR_FILENO, content.error());
    if (::stat(seed.c_str(), &st) != 0) return fail(STDERR_FILENO, fileError("stat", quote(seed), errno));
    outputDir.seed(seed.substr(seed.rfind('/') + 1), std::move(content).value(), st.st_mode);
  }

  if (Status s = enterPrivateNamespaces(); !s.ok()) return fail(STDERR_FILENO, s.error());
  const std::string_view hostCpuinfo(reinterpret_cast<const char*>(cpuinfo->data()), cpuinfo->size());
  if (Status s = showCpuinfo(withTdxGuestFlag(hostCpuinfo)); !s.ok()) return fail(STDERR_FILENO, s.error());
  if (Status s = layOutSysKernel(options.root); !s.ok()) return fail(STDERR_FILENO, s.error());
  if (Status s = layOutFirmware(); !s.ok()) return fail(STDERR_FILENO, s.error());
  if (Status s = layOutMiscDevice(!options.noMeasurements); !s.ok()) return fail(STDERR_FILENO, s.error());
  const bool hasDevice = options.device != DeviceKind::kAbsent;
  if (Status s = layOutDev(hasDevice); !s.ok()) return fail(STDERR_FILENO, s.error());
  std::vector<std::unique_ptr<FuseServer>> servers;
  if (options.root == RootKind::kNoTsm) {
    auto server = FuseServer::mount(std::string(kConfigfsRoot), ConfigfsRoot::operations(), &configfsRoot,
                                    std::string(kReportTreeMount));
    if (!server.ok()) return fail(STDERR_FILENO, server.error());
    servers.push_back(std::move(server).value());
  }
  if (options.root == RootKind::kDirectory) {
    auto server = FuseServer::mount(std::string(kReportRoot), TsmReportFs::operations(), &reportTree,
                                    std::string(kReportTreeMount));
    if (!server.ok()) return fail(STDERR_FILENO, server.error());
    servers.push_back(std::move(server).value());
  }
  if (hasDevice) {
    auto server =
        FuseServer::mount(std::string(kGuestDevice), TdxGuestDevice::operations(), &device, std::string(kSharedMount));
    if (!server.ok()) return fail(STDERR_FILENO, server.error());
    servers.push_back(std::move(server).value());
  }
  for (const auto& [path, file] : {std::pair{kCcelTable, &tableFile}, std::pair{kCcelData, &areaFile}}) {
    auto server = FuseServer::mount(std::string(path), SysfsFile::operations(), file, std::string(kSharedMount));
    if (!server.ok()) return fail(STDERR_FILENO, server.error());
    servers.push_back(std::move(server).value());
  }
  if (!options.noMeasurements) {
    auto server = FuseServer::mount(std::string(kMeasurements), MeasurementsFs::operations(), &measurements,
                                    std::string(kSharedMount));
    if (!server.ok()) return fail(STDERR_FILENO, server.error());
    servers.push_back(std::move(server).value());
  }
  if (!options.outputDir.empty()) {
    auto server = FuseServer::mount(options.outputDir, OutputFs::operations(), &outputDir);
    if (!server.ok()) return fail(STDERR_FILENO, server.error());
    servers.push_back(std::move(server).value());
  }
  if (Status s = dropFuseNode(); !s.ok()) return fail(STDERR_FILENO, s.error());

  // While a command runs it owns standard error: libfuse's own complaints
  // (and the sanitizers' reports) go to the activity log, where a test sees
  // them, and the launcher's go to the original stream.
  int commandStderr = STDERR_FILENO;
  if (!options.probe) {
    commandStderr = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    if (commandStderr < 0) return fail(STDERR_FILENO, Error("dup: " + errnoText(errno)));
    const int quiet = logFd >= 0 ? logFd : ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (quiet >= 0) ::dup2(quiet, STDERR_FILENO);
  }

  // The serving threads start with the forwarded signals blocked, so that
  // the launcher's wait alone takes them.
  const SignalWatch watch = blockForwardedSignals();
  for (auto& server : servers) server->start();
  int status = 0;
  if (!options.probe) {
    Result<pid_t> child = spawn(options.command, commandStderr, watch.original);
    if (!child.ok()) return fail(commandStderr, child.error());
    status = waitFor(*child, watch);
  }
  reportTree.stopHolding();
  for (auto& server : servers) {
    if (Status s = server->stop(); !s.ok()) return fail(commandStderr, s.error());
  }
  for (const std::string& name : reportTree.entryNames()) log.add("left " + name);
  return status;
}

}  // namespace tdx::emulator
