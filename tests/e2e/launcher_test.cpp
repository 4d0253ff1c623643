// The launcher of the emulated trust domain as a harness or a user meets it:
// a signal that stops it stops the command, its death takes the command
// with it, and options are written either way the other tools take them.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <tdx-evidence/text.h>
#include "emulated_td.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace tdx::e2e {
namespace {

using std::chrono::milliseconds;

class Launcher : public ::testing::Test {
 protected:
  void SetUp() override { TDX_REQUIRE_EMULATED_TD(); }

  // Starts the launcher with a command that writes its pid to a file, then
  // waits, saying which signal ended the wait; returns the command's pid.
  pid_t startWaitingCommand(std::unique_ptr<testing::RunningProcess>& launcher) {
    const std::string pidFile = dir_.file("command.pid");
    ::unlink(pidFile.c_str());
    const std::string script =
        "for s in HUP INT TERM; do trap \"echo $s; exit 3\" $s; done; echo $$ >\"$1.new\"; mv \"$1.new\" \"$1\"; "
        "while :; do sleep 0.05; done";
    const std::vector<std::string> argv = {emulatorPath(), "--", "/bin/sh", "-c", script, "sh", pidFile};
    launcher = std::make_unique<testing::RunningProcess>(argv[0], argv, testing::ProcessOptions{});
    for (int i = 0; i < 1000; ++i) {
      if (const std::optional<std::string> pid = testing::readFile(pidFile); pid && !pid->empty()) {
        return std::stoi(*pid);
      }
      std::this_thread::sleep_for(milliseconds(10));
    }
    return -1;
  }

  // Kills the command should the launcher have left it running.
  void stopIfLeft(pid_t command) const {
    const std::optional<std::string> argv = testing::readFile("/proc/" + std::to_string(command) + "/cmdline");
    if (argv && argv->find(dir_.file("command.pid")) != std::string::npos) ::kill(command, SIGKILL);
  }

  testing::TempDir dir_;
};

TEST_F(Launcher, PassesAStoppingSignalOnToTheCommandAndWaitsForIt) {
  const std::pair<int, std::string> signals[] = {{SIGHUP, "HUP"}, {SIGINT, "INT"}, {SIGTERM, "TERM"}};
  for (const auto& [signal, name] : signals) {
    SCOPED_TRACE(name);
    std::unique_ptr<testing::RunningProcess> launcher;
    const pid_t command = startWaitingCommand(launcher);
    ASSERT_GT(command, 0) << "the command never started";
    ASSERT_EQ(::kill(launcher->pid(), signal), 0);
    const testing::ProcessResult r = launcher->finish(std::chrono::seconds(10));
    stopIfLeft(command);
    EXPECT_EQ(r.exitCode, 3) << r.err;
    EXPECT_EQ(r.out, name + "\n");
    EXPECT_EQ(r.err, "");
  }
}

// Whether `pid` is gone, or a zombie that nothing will run again.
bool ended(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  const std::optional<std::string> stat = testing::readFile("/proc/" + std::to_string(pid) + "/stat");
  return !stat || stat->find(") Z ") != std::string::npos;
}

TEST_F(Launcher, TakesTheCommandWithItWhenItIsKilled) {
  std::unique_ptr<testing::RunningProcess> launcher;
  const pid_t command = startWaitingCommand(launcher);
  ASSERT_GT(command, 0) << "the command never started";
  ASSERT_EQ(::kill(launcher->pid(), SIGKILL), 0);
  bool gone = false;
  for (int i = 0; i < 500 && !gone; ++i) {
    gone = ended(command);
    if (!gone) std::this_thread::sleep_for(milliseconds(10));
  }
  stopIfLeft(command);
  EXPECT_TRUE(gone) << "the command outlived its launcher";
  EXPECT_EQ(launcher->finish(std::chrono::seconds(10)).exitCode, 128 + SIGKILL);
}

TEST_F(Launcher, TakesAValueAfterTheEqualsSignOrAsTheNextArgument) {
  const std::string file = dir_.file("boot.bin");
  testing::writeFile(file, testing::readBytes(std::string(TDX_EVIDENCE_SOURCE_DIR) + "/samples/ccel.bin"));
  const std::string count =
      "wc -c </sys/firmware/acpi/tables/data/CCEL; test -e /sys/kernel/config/tsm/report || "
      "echo absent";
  for (const std::vector<std::string>& options :
       {std::vector<std::string>{"--ccel=" + file, "--root=absent"}, {"--ccel", file, "--root", "absent"}}) {
    SCOPED_TRACE(::testing::PrintToString(options));
    const TdRun run = runInTd(options, {"/bin/sh", "-c", count});
    EXPECT_EQ(run.result.exitCode, 0) << run.result.err;
    EXPECT_EQ(run.result.out, "65536\nabsent\n");
  }
}

TEST_F(Launcher, SaysInOneLineWhatIsWrongWithTheOptions) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--frobnicate", "--", "/bin/true"}, "unknown option --frobnicate"},
      {{"--ccel"}, "--ccel needs a value"},
      {{"--probe=yes"}, "--probe takes no value"},
      {{"--root", "tree", "--", "/bin/true"}, "invalid value \"tree\" for --root"},
      {{"--log=/dev/null"}, "no command given after --"},
      {{"run", "/bin/true"}, "unexpected argument \"run\""},
  };
  for (const auto& [args, why] : cases) {
    std::vector<std::string> argv = {emulatorPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    const testing::ProcessResult r = testing::runProcess(argv[0], argv);
    EXPECT_EQ(r.exitCode, 125);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "tdx-emulated-td: " + why + "; tdx-emulated-td --help lists the options\n");
  }
}

TEST_F(Launcher, KeepsTheTestPkiInItsDirectoryAndRefusesAnUnsafeOne) {
  const std::string pki = dir_.file("pki");
  const std::string shown = "ls " + pki;
  const TdRun first = runInTd({"--pki-dir", pki}, {"/bin/sh", "-c", shown});
  EXPECT_EQ(first.result.exitCode, 0) << first.result.err;
  EXPECT_EQ(first.result.out,
            "pck-leaf.key\npck-leaf.pem\npck-platform-ca.key\npck-platform-ca.pem\nroot-ca.key\nroot-ca.pem\n"
            "tcb-signing.key\ntcb-signing.pem\n");
  EXPECT_EQ(testing::permissions(pki), 0700U);
  const std::optional<std::string> root = testing::readFile(pki + "/root-ca.pem");
  const TdRun second = runInTd({"--pki-dir=" + pki}, {"/bin/true"});
  EXPECT_EQ(second.result.exitCode, 0) << second.result.err;
  EXPECT_EQ(testing::readFile(pki + "/root-ca.pem"), root);

  ASSERT_EQ(::chmod(pki.c_str(), 0777), 0);
  const std::vector<std::string> argv = {emulatorPath(), "--pki-dir", pki, "--", "/bin/true"};
  const testing::ProcessResult r = testing::runProcess(argv[0], argv);
  EXPECT_EQ(r.exitCode, 125);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "tdx-emulated-td: --pki-dir: " + quote(pki) + ": mode 0777 lets group or others write it\n");
}

// Run as root, the launcher follows no link that another user placed in a
// directory that all can write: the activity log does not truncate or
// append to root's file, and the key directory is not root's private one.
// The look at each link comes before any open, so that fs.protected_symlinks,
// which would refuse the follow too, decides nothing here.
TEST_F(Launcher, FollowsNoOtherUsersLinkToTheLogOrTheKeys) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a link to another user";
  const std::string shared = dir_.file("shared");
  const std::string own = dir_.file("own");
  ASSERT_EQ(::mkdir(shared.c_str(), 01777), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  ASSERT_EQ(::mkdir(own.c_str(), 0700), 0);
  testing::writeFile(own + "/secret", "keep\n", 0600);
  const auto foreignLink = [&](const std::string& name, const std::string& target) {
    std::string link = shared + "/" + name;
    EXPECT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    EXPECT_EQ(::lchown(link.c_str(), 65534, 65534), 0);
    return link;
  };
  const std::string log = foreignLink("log", own + "/secret");
  const std::string keys = foreignLink("keys", own);
  const std::string through = foreignLink("dir", own);
  const struct {
    std::vector<std::string> options;
    std::string err;
  } cases[] = {
      {{"--log", log}, "--log: " + quote(log)},
      {{"--log", through + "/secret"}, "--log: " + quote(through)},
      {{"--pki-dir", keys}, "--pki-dir: " + quote(keys)},
      {{"--pki-dir", through + "/pki"}, "--pki-dir: " + quote(through)},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {emulatorPath()};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    argv.insert(argv.end(), {"--", "/bin/true"});
    const testing::ProcessResult r = testing::runProcess(argv[0], argv);
    EXPECT_EQ(r.exitCode, 125) << c.err;
    EXPECT_EQ(r.err, "tdx-emulated-td: " + c.err + ": a symbolic link of uid 65534, not followed\n");
    EXPECT_EQ(testing::readFile(own + "/secret"), "keep\n") << c.err;
    EXPECT_EQ(testing::namesIn(own), std::vector<std::string>{"secret"}) << c.err;
  }
  // A log of its own is appended to, not truncated.
  const std::string ownLog = own + "/activity.log";
  testing::writeFile(ownLog, "earlier\n", 0644);
  const std::vector<std::string> argv = {emulatorPath(), "--log", ownLog, "--", "/bin/true"};
  const testing::ProcessResult r = testing::runProcess(argv[0], argv);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(testing::readFile(ownLog)->starts_with("earlier\n")) << *testing::readFile(ownLog);
}

// A file name with a line break in it prints no second line: the cause
// quotes it as the rest of the message does.
TEST_F(Launcher, QuotesTheNamesInItsCauses) {
  const std::string forged = dir_.file("none\ntdx-emulated-td: forged");
  const std::vector<std::string> missing = {emulatorPath(), "--ccel", forged, "--", "/bin/true"};
  const testing::ProcessResult noLog = testing::runProcess(missing[0], missing);
  EXPECT_EQ(noLog.exitCode, 125);
  EXPECT_EQ(noLog.err, "tdx-emulated-td: --ccel: open " + quote(forged) + ": no such file or directory\n");
}

}  // namespace
}  // namespace tdx::e2e
