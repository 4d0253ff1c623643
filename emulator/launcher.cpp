// The launcher of tdx-emulated-td, which runs a command inside an emulated
// Intel TDX trust domain.
//
// In a private mount namespace (of a user namespace of its own when not
// run as root) it mounts the emulated configfs TSM report tree on
// /sys/kernel/config/tsm/report and, if asked, the emulated TDX guest
// device on /dev/tdx_guest, shows the firmware's event log as the CCEL
// under /sys/firmware/acpi/tables and the tdx_guest flag in /proc/cpuinfo,
// runs the command there and exits with the command's status (128 + the
// signal number when a signal ended it). Every quote reports the RTMRs
// that the served log's events extend. The command's standard streams are
// the launcher's own; the launcher writes to standard error only when it
// fails itself, and then exits with 125. Run with --help for the options.
#include "emulator/launcher.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <tdx-evidence/text.h>
#include "emulator/activity_log.h"
#include "emulator/ccel.h"
#include "emulator/emulator_options.h"
#include "emulator/fuse_server.h"
#include "emulator/output_fs.h"
#include "emulator/tdx_guest_device.h"
#include "emulator/trust_domain.h"
#include "emulator/tsm_report_fs.h"
#include "support/input_limits.h"
#include "support/kernel.h"
#include "support/tool_text.h"

namespace tdx::emulator {
namespace {

int fail(int fd, const Error& error) {
  const std::string text = "tdx-emulated-td: " + error.message() + "\n";
  (void)!::write(fd, text.data(), text.size());
  return kLauncherFailure;
}

Result<pid_t> spawn(const std::vector<std::string>& command, int stderrFd) {
  std::vector<char*> argv(command.size() + 1, nullptr);
  std::transform(command.begin(), command.end(), argv.begin(),
                 [](const std::string& a) { return const_cast<char*>(a.c_str()); });
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, stderrFd, STDERR_FILENO);
  pid_t pid = 0;
  const int err = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) return Error("cannot run " + command[0] + ": " + errnoText(err));
  return pid;
}

int waitFor(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return kLauncherFailure;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The CCEL as the firmware leaves it: the table and the log area.
struct BootLog {
  std::array<std::uint8_t, kCcelTableSize> table{};
  std::vector<std::uint8_t> area;
};

// Reads the log of --ccel (or takes the sample), and puts the replayed
// RTMR0 to RTMR2 into the options' measurements where none was given.
Result<BootLog> loadBootLog(EmulatorOptions& options) {
  std::vector<std::uint8_t> file;
  std::string name = "the built-in sample log";
  if (!options.ccelPath.empty()) {
    Result<std::vector<std::uint8_t>> read = realKernel().readFile(options.ccelPath, kEventLogLimit);
    if (!read.ok()) return Error::wrap("--ccel", read.error());
    file = std::move(read).value();
    name = quote(options.ccelPath);
  }
  const Bytes log = options.ccelPath.empty() ? builtInCcel() : Bytes(file);
  Result<std::array<replay::RegisterValue, 3>> rtmrs = replayBootRegisters(log);
  if (!rtmrs.ok()) return Error::wrap("cannot replay the event log " + name, rtmrs.error());
  for (std::size_t i = 0; i < rtmrs->size(); ++i) {
    if (!options.rtmrGiven[i]) options.measurements.rtmrs[i] = (*rtmrs)[i];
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
  if (!parsed.ok()) {
    (void)std::fputs(emulatorUsage().data(), stderr);
    return fail(STDERR_FILENO, parsed.error());
  }
  EmulatorOptions options = std::move(parsed).value();

  // The boot whose evidence the trust domain hands out: the CCEL, and the
  // RTMRs that its events extend (those not given on the command line).
  Result<BootLog> boot = loadBootLog(options);
  if (!boot.ok()) return fail(STDERR_FILENO, boot.error());
  Result<std::vector<std::uint8_t>> cpuinfo = realKernel().readFile("/proc/cpuinfo", kSystemTextLimit);
  if (!cpuinfo.ok()) return fail(STDERR_FILENO, cpuinfo.error());

  int logFd = -1;
  if (!options.logPath.empty()) {
    logFd = ::open(options.logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (logFd < 0) return fail(STDERR_FILENO, fileError("open", options.logPath, errno));
  }
  ActivityLog log(logFd);
  TsmReportFs reportTree(options, log);
  TdxGuestDevice device(options, log);
  OutputFs outputDir(options, log);
  for (const std::string& seed : options.outputSeeds) {
    struct stat st {};
    Result<std::vector<std::uint8_t>> content = realKernel().readFile(seed, kSystemTextLimit);
    if (!content.ok()) return fail(STDERR_FILENO, content.error());
    if (::stat(seed.c_str(), &st) != 0) return fail(STDERR_FILENO, fileError("stat", seed, errno));
    outputDir.seed(seed.substr(seed.rfind('/') + 1), std::move(content).value(), st.st_mode);
  }

  if (Status s = enterPrivateNamespaces(); !s.ok()) return fail(STDERR_FILENO, s.error());
  const std::string_view hostCpuinfo(reinterpret_cast<const char*>(cpuinfo->data()), cpuinfo->size());
  if (Status s = showCpuinfo(withTdxGuestFlag(hostCpuinfo)); !s.ok()) return fail(STDERR_FILENO, s.error());
  if (Status s = layOutSysKernel(options.root); !s.ok()) return fail(STDERR_FILENO, s.error());
  if (Status s = layOutFirmware(boot->table, boot->area); !s.ok()) return fail(STDERR_FILENO, s.error());
  const bool hasDevice = options.device != DeviceKind::kAbsent;
  if (Status s = layOutDev(hasDevice); !s.ok()) return fail(STDERR_FILENO, s.error());
  std::vector<std::unique_ptr<FuseServer>> servers;
  if (options.root == RootKind::kDirectory) {
    auto server = FuseServer::mount(std::string(kReportRoot), TsmReportFs::operations(), &reportTree);
    if (!server.ok()) return fail(STDERR_FILENO, server.error());
    servers.push_back(std::move(server).value());
  }
  if (hasDevice) {
    auto server = FuseServer::mount(std::string(kGuestDevice), TdxGuestDevice::operations(), &device);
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

  for (auto& server : servers) server->start();
  int status = 0;
  if (!options.probe) {
    Result<pid_t> child = spawn(options.command, commandStderr);
    if (!child.ok()) return fail(commandStderr, child.error());
    status = waitFor(*child);
  }
  reportTree.stopHolding();
  for (auto& server : servers) {
    if (Status s = server->stop(); !s.ok()) return fail(commandStderr, s.error());
  }
  for (const std::string& name : reportTree.entryNames()) log.add("left " + name);
  return status;
}

}  // namespace tdx::emulator
