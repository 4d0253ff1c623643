// The output step of a root run in directories that others can write, on
// the real kernel: it refuses what a plain open refuses, a directory
// swapped for a link redirects nothing, a descriptor named as a file is
// written through, and neither a file-size limit, a directory that keeps
// every name, nor a user namespace leaves anything behind or changes hands.
// parse-quote is the run: its output step is attest's.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tdx-evidence/error.h>
#include "emulated_td.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace tdx::e2e {
namespace {

// The user that plants files: nobody.
constexpr uid_t kOther = 65534;

const std::string kQuote = std::string(TDX_EVIDENCE_SOURCE_DIR) + "/samples/quote.bin";

// Fails under CI, else skips, when `why` is not empty.
#define TDX_REQUIRE(why)                                                 \
  do {                                                                   \
    const std::string tdxWhy = (why);                                    \
    if (!tdxWhy.empty()) {                                               \
      if (::tdx::e2e::runningInCi()) FAIL() << tdxWhy << " (CI is set)"; \
      GTEST_SKIP() << tdxWhy;                                            \
    }                                                                    \
  } while (false)

// A setting under /proc/sys, set for the test and put back after it.
class Sysctl {
 public:
  Sysctl(const std::string& name, const std::string& value) : path_("/proc/sys/" + name) {
    old_ = testing::readFile(path_);
    if (!old_) return;
    set_ = put(value + "\n") && testing::readFile(path_) == value + "\n";
  }
  ~Sysctl() {
    if (set_) static_cast<void>(put(*old_));
  }
  Sysctl(const Sysctl&) = delete;
  Sysctl& operator=(const Sysctl&) = delete;

  [[nodiscard]] bool set() const { return set_; }

 private:
  [[nodiscard]] bool put(const std::string& text) const {
    std::ofstream out(path_);
    out << text;
    return static_cast<bool>(out.flush());
  }

  std::string path_;
  std::optional<std::string> old_;
  bool set_ = false;
};

struct Identity {
  ino_t inode = 0;
  uid_t owner = 0;
  mode_t mode = 0;
};

Identity identity(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};
  return {st.st_ino, st.st_uid, st.st_mode & 07777};
}

// A process of the other user that runs `step` again and again until it is
// killed (when the object goes).
class OtherUsersLoop {
 public:
  explicit OtherUsersLoop(const std::function<void()>& step) : pid_(::fork()) {
    if (pid_ != 0) return;
    if (::setresgid(kOther, kOther, kOther) != 0 || ::setresuid(kOther, kOther, kOther) != 0) ::_exit(2);
    for (;;) step();
  }
  ~OtherUsersLoop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  OtherUsersLoop(const OtherUsersLoop&) = delete;
  OtherUsersLoop& operator=(const OtherUsersLoop&) = delete;

  [[nodiscard]] bool started() const { return pid_ > 0; }

 private:
  pid_t pid_;
};

// Whether the other user may open `path` for writing.
bool otherUserMayWrite(const std::string& path) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setresgid(kOther, kOther, kOther) != 0 || ::setresuid(kOther, kOther, kOther) != 0) ::_exit(2);
    ::_exit(::open(path.c_str(), O_WRONLY) >= 0 ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// How long each race runs.
constexpr auto kRaceTime = std::chrono::seconds(2);

class OutputSafety : public ::testing::Test {
 protected:
  void SetUp() override {
    TDX_REQUIRE(::geteuid() == 0 ? "" : "the output step's protections are root's: run as root");
    const std::string fresh = dir_.file("document.json");
    const testing::ProcessResult r = parseQuote(fresh);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    document_ = testing::readFile(fresh).value_or("");
    ASSERT_EQ(::unlink(fresh.c_str()), 0);
  }

  static testing::ProcessResult parseQuote(const std::string& output) {
    return testing::runTool({"parse-quote", "--quote-file", kQuote, "--output", output});
  }

  // Runs the tool's parse-quote after `script` in a shell ("$@" is the
  // tool's command line).
  static testing::ProcessResult parseQuoteAfter(const std::string& script, const std::string& output) {
    return testing::runProcess("/bin/sh", {"/bin/sh", "-c", script, "sh", testing::toolPath(), "parse-quote",
                                           "--quote-file", kQuote, "--output", output});
  }

  static std::string quoted(const std::string& path) { return "\"" + path + "\""; }

  static std::string writeFailure(const std::string& path, int errnum) {
    return "error: write output file " + quoted(path) + ": write " + path + ": " + errnoText(errnum) + "\n";
  }

  static std::string refusal(const std::string& path, int errnum) {
    return "error: write output file " + quoted(path) + ": open " + path + ": " + errnoText(errnum) + "\n";
  }

  testing::TempDir dir_;
  std::string document_;
};

// With fs.protected_symlinks and fs.protected_regular on, a plain open by
// root refuses another user's link and another user's file in a sticky
// directory that anyone may write. The tool refuses exactly those, with
// the open's error, and changes nothing; what the open allows, it writes.
TEST_F(OutputSafety, RefusesWhatAPlainOpenRefuses) {
  const Sysctl symlinks("fs/protected_symlinks", "1");
  const Sysctl regular("fs/protected_regular", "1");
  TDX_REQUIRE(symlinks.set() && regular.set() ? "" : "fs.protected_symlinks or fs.protected_regular cannot be set");
  // Two alike sticky directories: one for the plain open, one for the tool.
  const auto plant = [&](const std::string& name) {
    std::string sticky = dir_.file(name);
    EXPECT_EQ(::mkdir(sticky.c_str(), 0), 0);
    EXPECT_EQ(::chmod(sticky.c_str(), 01777), 0);
    const std::string rootFile = dir_.file(name + "-root.json");
    testing::writeFile(rootFile, "root's\n", 0600);
    EXPECT_EQ(::symlink(rootFile.c_str(), (sticky + "/link.json").c_str()), 0);
    EXPECT_EQ(::lchown((sticky + "/link.json").c_str(), kOther, kOther), 0);
    testing::writeFile(sticky + "/theirs.json", "theirs\n", 0666);
    EXPECT_EQ(::chown((sticky + "/theirs.json").c_str(), kOther, kOther), 0);
    EXPECT_EQ(::chmod((sticky + "/theirs.json").c_str(), 0666), 0);
    testing::writeFile(sticky + "/mine.json", "mine\n", 0644);
    return sticky;
  };
  const std::string plainDir = plant("plain");
  const std::string toolDir = plant("tool");
  const struct {
    const char* name;
    bool refused;  // by the plain open, which the test checks first
  } cases[] = {{"link.json", true}, {"theirs.json", true}, {"mine.json", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = ::open((plainDir + "/" + c.name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int plainErrno = errno;
    if (fd >= 0) ::close(fd);
    ASSERT_EQ(fd < 0, c.refused) << errnoText(plainErrno);

    const std::string path = toolDir + "/" + c.name;
    const Identity before = identity(path);
    // Root cannot read through the planted link either: its target is
    // checked below.
    const std::optional<std::string> content = testing::readFile(path);
    const testing::ProcessResult r = parseQuote(path);
    if (c.refused) {
      EXPECT_EQ(r.exitCode, 1);
      EXPECT_EQ(r.err, refusal(path, plainErrno));
      EXPECT_EQ(testing::readFile(path), content);
      EXPECT_EQ(identity(path).inode, before.inode);
      EXPECT_EQ(identity(path).owner, before.owner);
    } else {
      EXPECT_EQ(r.exitCode, 0) << r.err;
      EXPECT_EQ(testing::readFile(path), document_);
    }
  }
  EXPECT_EQ(testing::readFile(dir_.file("tool-root.json")), "root's\n");
  EXPECT_EQ(testing::namesIn(toolDir), (std::vector<std::string>{"link.json", "mine.json", "theirs.json"}));
}

// The other user links their own file and their own FIFO to the output
// path in a sticky directory and removes the link again, over and over,
// while root writes the path. With fs.protected_regular and
// fs.protected_fifos on, a plain open by root refuses to write to either of
// them: the tool never writes into them either, whenever the entry comes or
// goes, and each run either writes root's own file or is refused as the
// plain open is.
TEST_F(OutputSafety, TheLinkProtectionsHoldWhileTheEntryComesAndGoes) {
  const Sysctl regular("fs/protected_regular", "1");
  const Sysctl fifos("fs/protected_fifos", "1");
  TDX_REQUIRE(regular.set() && fifos.set() ? "" : "fs.protected_regular or fs.protected_fifos cannot be set");
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  const std::string sticky = dir_.file("sticky");
  ASSERT_EQ(::mkdir(sticky.c_str(), 0), 0);
  ASSERT_EQ(::chmod(sticky.c_str(), 01777), 0);
  const std::string theirs = sticky + "/.theirs";
  const std::string fifo = sticky + "/.fifo";
  testing::writeFile(theirs, "theirs\n", 0666);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
  for (const std::string& p : {theirs, fifo}) {
    ASSERT_EQ(::chown(p.c_str(), kOther, kOther), 0);
    ASSERT_EQ(::chmod(p.c_str(), 0666), 0);
  }
  // Held open for reading, so that an open for writing does not wait; what
  // reaches the FIFO stays in it.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  const std::array<std::string, 2> outputs{sticky + "/out.json", sticky + "/pipe.json"};
  const OtherUsersLoop linker([&] {
    for (std::size_t i = 0; i < outputs.size(); ++i) {
      if (::link(i == 0 ? theirs.c_str() : fifo.c_str(), outputs[i].c_str()) == 0) ::unlink(outputs[i].c_str());
    }
  });
  ASSERT_TRUE(linker.started());
  std::size_t runs = 0;
  std::size_t refused = 0;
  const auto end = std::chrono::steady_clock::now() + kRaceTime;
  while (std::chrono::steady_clock::now() < end) {
    const std::string& out = outputs[runs % outputs.size()];
    const testing::ProcessResult r = parseQuote(out);
    ++runs;
    if (r.exitCode != 0) {
      ++refused;
      EXPECT_EQ(r.err, refusal(out, EACCES));
    }
    // Root's own file, when the run made one, goes: the race goes on.
    if (identity(out).owner == 0) static_cast<void>(::unlink(out.c_str()));
  }
  char byte = 0;
  const ssize_t inFifo = ::read(reader, &byte, 1);
  ::close(reader);
  EXPECT_EQ(testing::readFile(theirs), "theirs\n") << runs << " runs, " << refused << " refused";
  EXPECT_LT(inFifo, 1) << "the document reached the other user's FIFO; " << runs << " runs";
  EXPECT_GT(runs, refused);
}

// The other user exchanges their file at the output path with their link
// to another of their files, over and over, in a directory they own (no
// sticky bit: links are followed). A plain open by root never fails there,
// and no run of the tool fails either: a look that finds a link where a
// file was looks again.
TEST_F(OutputSafety, ANameRacedAgainstALinkFailsNoRun) {
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  const std::string home = dir_.file("home");
  ASSERT_EQ(::mkdir(home.c_str(), 0755), 0);
  const std::string out = home + "/out.json";
  const std::string link = home + "/link.json";
  const std::string target = home + "/target.json";
  testing::writeFile(out, "{\"earlier\": 1}\n", 0644);
  testing::writeFile(target, "{\"earlier\": 2}\n", 0644);
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  for (const std::string& p : {home, out, target}) ASSERT_EQ(::chown(p.c_str(), kOther, kOther), 0);
  ASSERT_EQ(::lchown(link.c_str(), kOther, kOther), 0);
  const OtherUsersLoop exchanger([&] {
    static_cast<void>(::syscall(SYS_renameat2, AT_FDCWD, out.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE));
  });
  ASSERT_TRUE(exchanger.started());
  int runs = 0;
  std::vector<std::string> failures;
  const auto end = std::chrono::steady_clock::now() + kRaceTime;
  while (std::chrono::steady_clock::now() < end) {
    const testing::ProcessResult r = parseQuote(out);
    ++runs;
    if (r.exitCode != 0) failures.push_back(r.err);
  }
  EXPECT_TRUE(failures.empty()) << failures.size() << " of " << runs << " runs failed, the first: " << failures[0];
}

// A user owns home and home/d, and exchanges d with a link to a directory
// only root may enter while root writes home/d/out.json again and again.
// No new file is ever left behind, in either directory; the user's file
// keeps its owner and mode; and whatever reaches the root-only directory
// (through the link, as a plain open's would) is root's, not writable by
// others, and a whole document.
TEST_F(OutputSafety, ADirectorySwappedForALinkRedirectsNothing) {
  const std::string home = dir_.file("home");
  const std::string d = home + "/d";
  const std::string swap = home + "/swap";
  const std::string rootOnly = dir_.file("root-only");
  ASSERT_EQ(::mkdir(home.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(rootOnly.c_str(), 0700), 0);
  ASSERT_EQ(::symlink(rootOnly.c_str(), swap.c_str()), 0);
  const std::string out = d + "/out.json";
  testing::writeFile(out, "theirs\n", 0666);
  for (const std::string& p : {home, d, out}) ASSERT_EQ(::chown(p.c_str(), kOther, kOther), 0);
  ASSERT_EQ(::chmod(out.c_str(), 0666), 0);
  ASSERT_EQ(::lchown(swap.c_str(), kOther, kOther), 0);

  // The user must reach home: the scratch directory is root's, 0700.
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  const pid_t swapper = ::fork();
  ASSERT_GE(swapper, 0);
  if (swapper == 0) {
    if (::setresgid(kOther, kOther, kOther) != 0 || ::setresuid(kOther, kOther, kOther) != 0) ::_exit(2);
    for (;;) ::syscall(SYS_renameat2, AT_FDCWD, d.c_str(), AT_FDCWD, swap.c_str(), RENAME_EXCHANGE);
  }
  // The swapping has begun once d is seen as a link.
  bool swapping = false;
  for (int i = 0; i < 100000 && !swapping; ++i) {
    struct stat seen {};
    swapping = ::lstat(d.c_str(), &seen) == 0 && S_ISLNK(seen.st_mode);
  }
  EXPECT_TRUE(swapping) << "the user's exchange never took place";
  int runs = 0;
  int succeeded = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (std::chrono::steady_clock::now() < end) {
    const testing::ProcessResult r = parseQuote(out);
    ++runs;
    if (r.exitCode == 0) ++succeeded;
  }
  ::kill(swapper, SIGKILL);
  ::waitpid(swapper, nullptr, 0);
  struct stat st {};
  ASSERT_EQ(::lstat(d.c_str(), &st), 0);
  if (S_ISLNK(st.st_mode)) {
    ASSERT_EQ(::syscall(SYS_renameat2, AT_FDCWD, d.c_str(), AT_FDCWD, swap.c_str(), RENAME_EXCHANGE), 0);
  }
  EXPECT_GT(succeeded, 0) << runs << " runs";

  EXPECT_EQ(testing::namesIn(d), std::vector<std::string>{"out.json"}) << runs << " runs";
  const Identity theirs = identity(out);
  EXPECT_EQ(theirs.owner, kOther);
  EXPECT_EQ(theirs.mode, 0666u);
  const std::optional<std::string> left = testing::readFile(out);
  EXPECT_TRUE(left == "theirs\n" || left == document_);
  for (const std::string& name : testing::namesIn(rootOnly)) {
    SCOPED_TRACE(name);
    EXPECT_EQ(name, "out.json");
    std::string landedPath = rootOnly + "/";
    landedPath += name;
    const Identity landed = identity(landedPath);
    EXPECT_EQ(landed.owner, 0u);
    EXPECT_EQ(landed.mode & 022, 0u);
    EXPECT_EQ(testing::readFile(landedPath), document_);
  }
}

// Standard output named as the output file: the document goes through the
// file behind the descriptor, appended to what it holds; never a rename
// over it, and never a new file named after a deleted one.
TEST_F(OutputSafety, StandardOutputNamedAsTheOutputIsWrittenThrough) {
  const std::string log = dir_.file("app.log");
  testing::writeFile(log, "earlier line\n");
  const Identity before = identity(log);
  const testing::ProcessResult appended = parseQuoteAfter("exec \"$@\" >>" + log, "/dev/stdout");
  EXPECT_EQ(appended.exitCode, 0) << appended.err;
  EXPECT_EQ(testing::readFile(log), "earlier line\n" + document_);
  EXPECT_EQ(identity(log).inode, before.inode);

  const std::string gone = dir_.file("gone.json");
  const testing::ProcessResult deleted =
      parseQuoteAfter("exec >" + gone + " && rm " + gone + " && exec \"$@\"", "/dev/stdout");
  EXPECT_EQ(deleted.exitCode, 0) << deleted.err;
  EXPECT_EQ(testing::namesIn(dir_.path()), std::vector<std::string>{"app.log"});
}

// A magic link leads to a regular file that is no standard output open to
// append: a link through /proc/self/root, a descriptor opened for reading,
// standard output opened for reading and writing (`1<>`). The file is
// replaced whole and holds one document, not the earlier one and the new.
TEST_F(OutputSafety, OnlyAStandardOutputOpenToAppendIsAppendedTo) {
  const std::string file = dir_.file("earlier.json");
  const std::string viaRoot = dir_.file("via-root.json");
  ASSERT_EQ(::symlink(("/proc/self/root" + file).c_str(), viaRoot.c_str()), 0);
  const struct {
    const char* name;
    std::string script;
    std::string output;
  } cases[] = {
      {"a link through /proc/self/root", "exec \"$@\"", viaRoot},
      {"a descriptor opened for reading", "exec \"$@\" 3<" + file, "/proc/self/fd/3"},
      {"standard output opened for reading and writing", "exec \"$@\" 1<>" + file, "/dev/stdout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::writeFile(file, "{\"earlier\": 1}\n");
    const testing::ProcessResult r = parseQuoteAfter(c.script, c.output);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(testing::readFile(file), document_);
  }
}

// With standard output closed, /dev/stdout names nothing: the run fails as
// the plain open does (no such file), and no file of the tool's stands in.
TEST_F(OutputSafety, WithStandardOutputClosedDevStdoutNamesNothing) {
  const testing::ProcessResult r = parseQuoteAfter("exec \"$@\" >&-", "/dev/stdout");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, refusal("/dev/stdout", ENOENT));
}

// A directory's default ACL (setfacl -d) gives each new file in it the
// entries it names; the replacement of an existing file gets the old
// file's access instead, exactly: no entry the old file lacked.
TEST_F(OutputSafety, ADirectorysDefaultAclGivesTheReplacementNothing) {
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  const std::string dir = dir_.file("shared");
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  const std::string out = dir + "/out.json";
  testing::writeFile(out, "{\"earlier\": 1}\n", 0664);
  ASSERT_EQ(::chmod(out.c_str(), 0664), 0);
  const testing::ProcessResult set =
      testing::runProcess("/usr/bin/setfacl", {"setfacl", "-d", "-m", "u:nobody:rw", dir});
  TDX_REQUIRE(set.exitCode == 0 ? "" : "setfacl -d is refused here: " + set.err);
  ASSERT_FALSE(otherUserMayWrite(out));
  const testing::ProcessResult r = parseQuote(out);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(testing::readFile(out), document_);
  EXPECT_EQ(identity(out).mode, 0664u);
  EXPECT_FALSE(otherUserMayWrite(out));
  EXPECT_LT(::getxattr(out.c_str(), "system.posix_acl_access", nullptr, 0), 0);
  EXPECT_EQ(errno, ENODATA);
}

// Under `ulimit -f 0` the write fails with EFBIG (SIGXFSZ is ignored): one
// message, status 1, the earlier document kept and no new file left.
TEST_F(OutputSafety, AFileSizeLimitFailsTheWriteAndLeavesNothing) {
  const std::string out = dir_.file("out.json");
  testing::writeFile(out, "{\"earlier\": 1}\n");
  const std::string absent = dir_.file("absent.json");
  for (const std::string& path : {out, absent}) {
    SCOPED_TRACE(path);
    const testing::ProcessResult r = parseQuoteAfter("ulimit -f 0 && exec \"$@\"", path);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, writeFailure(path, EFBIG));
  }
  EXPECT_EQ(testing::readFile(out), "{\"earlier\": 1}\n");
  EXPECT_EQ(testing::namesIn(dir_.path()), std::vector<std::string>{"out.json"});
}

// A magic link in the directory part (/proc/self/cwd) is followed as the
// plain open follows it, and the document there is replaced whole as
// anywhere: a failed write keeps the earlier one.
TEST_F(OutputSafety, AMagicLinkInTheDirectoryPartKeepsTheDocumentWhole) {
  const std::string out = dir_.file("out.json");
  testing::writeFile(out, "{\"earlier\": 1}\n");
  const std::string viaCwd = "/proc/self/cwd/out.json";
  const testing::ProcessResult r = parseQuoteAfter("cd " + dir_.path() + " && ulimit -f 0 && exec \"$@\"", viaCwd);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, writeFailure(viaCwd, EFBIG));
  EXPECT_EQ(testing::readFile(out), "{\"earlier\": 1}\n");
  EXPECT_EQ(testing::namesIn(dir_.path()), std::vector<std::string>{"out.json"});
}

// An append-only directory (chattr +a) takes new names but lets none be
// renamed over or removed: the document goes into the file in place, and no
// new file is left there.
TEST_F(OutputSafety, AnAppendOnlyDirectoryIsWrittenInPlace) {
  const std::string dir = dir_.file("append-only");
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  const std::string out = dir + "/out.json";
  testing::writeFile(out, "{\"earlier\": 1}\n");
  const Identity before = identity(out);
  const testing::ProcessResult set = testing::runProcess("/usr/bin/chattr", {"chattr", "+a", dir});
  TDX_REQUIRE(set.exitCode == 0 ? "" : "chattr +a is refused here: " + set.err);
  const testing::ProcessResult r = parseQuote(out);
  const std::vector<std::string> names = testing::namesIn(dir);
  EXPECT_EQ(testing::runProcess("/usr/bin/chattr", {"chattr", "-a", dir}).exitCode, 0);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(names, std::vector<std::string>{"out.json"});
  EXPECT_EQ(testing::readFile(out), document_);
  EXPECT_EQ(identity(out).inode, before.inode);
}

// In a user namespace that maps no owner of the old file (unshare -U -r),
// the new file cannot be given that owner (EINVAL): the document goes into
// the file in place, as a plain open's would, and keeps its hands.
TEST_F(OutputSafety, AUserNamespaceThatMapsNoOwnerWritesInPlace) {
  const std::string out = dir_.file("out.json");
  testing::writeFile(out, "{\"earlier\": 1}\n", 0666);
  ASSERT_EQ(::chown(out.c_str(), 1234, 1234), 0);
  ASSERT_EQ(::chmod(out.c_str(), 0666), 0);
  const Identity before = identity(out);
  const testing::ProcessResult probe = testing::runProcess("/usr/bin/unshare", {"unshare", "-U", "-r", "/bin/true"});
  TDX_REQUIRE(probe.exitCode == 0 ? "" : "no user namespace here: " + probe.err);
  const testing::ProcessResult r = testing::runProcess(
      "/usr/bin/unshare",
      {"unshare", "-U", "-r", testing::toolPath(), "parse-quote", "--quote-file", kQuote, "--output", out});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(testing::readFile(out), document_);
  const Identity after = identity(out);
  EXPECT_EQ(after.inode, before.inode);
  EXPECT_EQ(after.owner, 1234u);
  EXPECT_EQ(testing::namesIn(dir_.path()), std::vector<std::string>{"out.json"});
}

}  // namespace
}  // namespace tdx::e2e
