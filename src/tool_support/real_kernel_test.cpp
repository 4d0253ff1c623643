// The output file written through the real kernel, on real file systems.
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <ios>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"
#include "tool_support/input_limits.h"
#include "tool_support/kernel.h"
#include "tool_support/output_file.h"

namespace tdx {
namespace {

using testing::TempDir;

std::vector<std::uint8_t> bytesOf(std::string_view text) { return {text.begin(), text.end()}; }

class RealOutputFile : public ::testing::Test {
 protected:
  static Status replace(const std::string& path, std::string_view text, mode_t mode = 0644) {
    const std::vector<std::uint8_t> data = bytesOf(text);
    return writeOutputFile(realKernel(), path, data, mode);
  }

  TempDir dir_;
};

TEST_F(RealOutputFile, ReplacesWholeAndKeepsModeOwnerAndGroup) {
  const std::string path = dir_.file("out.json");
  testing::writeFile(path, std::string(5000, 'x'), 0640);
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(path.c_str(), 1234, 5678), 0);
  }
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);

  ASSERT_TRUE(replace(path, "new\n").ok());
  EXPECT_EQ(testing::readFile(path), "new\n");
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_gid, before.st_gid);
  // A new file was renamed over the old one, and nothing else is left.
  EXPECT_NE(after.st_ino, before.st_ino);
  EXPECT_EQ(testing::namesIn(dir_.path()), std::vector<std::string>{"out.json"});
}

TEST_F(RealOutputFile, CreatesUnderTheUmask) {
  const struct {
    mode_t umask;
    mode_t created;
  } cases[] = {{022, 0644}, {027, 0640}};
  for (const auto& c : cases) {
    const std::string path = dir_.file("new.json");
    const mode_t old = ::umask(c.umask);
    const Status s = replace(path, "doc\n");
    ::umask(old);
    ASSERT_TRUE(s.ok()) << s.error().message();
    EXPECT_EQ(testing::permissions(path), c.created) << std::oct << c.umask;
    EXPECT_EQ(testing::namesIn(dir_.path()), std::vector<std::string>{"new.json"});
    ASSERT_EQ(::unlink(path.c_str()), 0);
  }
}

// The link stays a link: what it points at is replaced, beside itself,
// even when it does not exist yet.
TEST_F(RealOutputFile, FollowsSymbolicLinksToTheirTarget) {
  ASSERT_EQ(::mkdir(dir_.file("real").c_str(), 0755), 0);
  const std::string target = dir_.file("real/target.json");
  const std::string link = dir_.file("link.json");
  ASSERT_EQ(::symlink("real/target.json", link.c_str()), 0);
  ASSERT_TRUE(replace(link, "first\n").ok());
  EXPECT_EQ(testing::readFile(target), "first\n");
  ASSERT_TRUE(replace(link, "second\n").ok());
  EXPECT_EQ(testing::readFile(target), "second\n");
  struct stat st {};
  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(testing::namesIn(dir_.file("real")), std::vector<std::string>{"target.json"});
}

// What is not a regular file is written in place, with the messages of an
// in-place write.
TEST_F(RealOutputFile, WritesInPlaceWhatIsNoRegularFile) {
  EXPECT_TRUE(replace("/dev/null", "doc\n").ok());
  const Status full = replace("/dev/full", "doc\n");
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error().message(), "write /dev/full: no space left on device");
  const Status dir = replace(dir_.path(), "doc\n");
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error().message(), "open " + dir_.path() + ": is a directory");
  const std::string missing = dir_.file("no/out.json");
  const Status noDir = replace(missing, "doc\n");
  ASSERT_FALSE(noDir.ok());
  EXPECT_EQ(noDir.error().message(), "open " + missing + ": no such file or directory");
}

// A path just under PATH_MAX: the new file's name is relative to the
// directory's descriptor, so the path's length is no reason to write in
// place.
TEST_F(RealOutputFile, ALongDirectoryPathIsReplacedWhole) {
  std::string dir = dir_.path();
  const std::string part(200, 'd');
  while (dir.size() + part.size() + 20 < PATH_MAX) {
    dir += "/" + part;
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  }
  const std::string path = dir + "/out.json";
  ASSERT_LT(path.size(), static_cast<std::size_t>(PATH_MAX));
  testing::writeFile(path, "old\n");
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  ASSERT_TRUE(replace(path, "new\n").ok());
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino);
  EXPECT_EQ(testing::readFile(path), "new\n");
  EXPECT_EQ(testing::namesIn(dir), std::vector<std::string>{"out.json"});
}

TEST_F(RealOutputFile, LinksInALoopFailAsTheOpenDoes) {
  const std::string a = dir_.file("a");
  ASSERT_EQ(::symlink("b", a.c_str()), 0);
  ASSERT_EQ(::symlink("a", dir_.file("b").c_str()), 0);
  const Status s = replace(a, "doc\n");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "open " + a + ": too many levels of symbolic links");
}

// A file kept across a run (the emulator's activity log) is opened where
// the path leads, through the caller's own links, and never through a link
// that others could have changed; what is there is appended to.
TEST_F(RealOutputFile, KeptFilesFollowOnlyLinksThatNoOtherUserCanChange) {
  const auto append = [](const std::string& path) -> Status {
    Result<Descriptor> fd = openWithoutForeignLinks(realKernel(), path, O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (!fd.ok()) return fd.error();
    return realKernel().writeAll(fd->get(), bytesOf("b\n"));
  };
  const std::string target = dir_.file("target");
  testing::writeFile(target, "a\n", 0600);
  ASSERT_EQ(::symlink("target", dir_.file("own").c_str()), 0);
  ASSERT_EQ(::mkdir(dir_.file("sub").c_str(), 0755), 0);
  ASSERT_EQ(::symlink(dir_.path().c_str(), dir_.file("sub/up").c_str()), 0);
  const Status own = append(dir_.file("own"));
  ASSERT_TRUE(own.ok()) << own.error().message();
  const Status through = append(dir_.file("sub/up/target"));
  ASSERT_TRUE(through.ok()) << through.error().message();
  EXPECT_EQ(testing::readFile(target), "a\nb\nb\n");
  ASSERT_TRUE(append(dir_.file("sub/new")).ok());
  EXPECT_EQ(testing::readFile(dir_.file("sub/new")), "b\n");

  // The same links in a directory that others can write, without the
  // sticky bit that would keep them from replacing a link of the caller's.
  ASSERT_EQ(::chmod(dir_.file("sub").c_str(), 0777), 0);
  ASSERT_EQ(::symlink("../target", dir_.file("sub/link").c_str()), 0);
  const std::string changeable = ": a symbolic link in a directory that others can change, not followed";
  const Status last = append(dir_.file("sub/link"));
  ASSERT_FALSE(last.ok());
  EXPECT_EQ(last.error().message(), dir_.file("sub/link") + changeable);
  const Status inside = append(dir_.file("sub/up/target"));
  ASSERT_FALSE(inside.ok());
  EXPECT_EQ(inside.error().message(), dir_.file("sub/up") + changeable);
  ASSERT_EQ(::chmod(dir_.file("sub").c_str(), 01777), 0);
  EXPECT_TRUE(append(dir_.file("sub/link")).ok());
  EXPECT_EQ(testing::readFile(target), "a\nb\nb\nb\n");
  // The quoting kernel names the path as it names every path.
  const Result<Descriptor> missing =
      openWithoutForeignLinks(realKernelQuotingPaths(), dir_.file("none/x\ny"), O_WRONLY | O_CREAT, 0644);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "open \"" + dir_.file("none") + "\": no such file or directory");
}

// Without write permission on the directory no new file can be made, so
// the file is written in place; a file we may not write is never replaced.
TEST_F(RealOutputFile, PermissionsDecideAsForAnInPlaceWrite) {
  if (::geteuid() == 0) GTEST_SKIP() << "root may write anything";
  const std::string path = dir_.file("out.json");
  testing::writeFile(path, "old\n", 0644);
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0555), 0);
  const Status inPlace = replace(path, "new\n");
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  ASSERT_TRUE(inPlace.ok()) << inPlace.error().message();
  EXPECT_EQ(testing::readFile(path), "new\n");

  ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
  const Status refused = replace(path, "newer\n");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "open " + path + ": permission denied");
  EXPECT_EQ(testing::readFile(path), "new\n");
}

// With the entry's signal set-up, a reader that goes away makes the write
// fail with EPIPE instead of killing the process with SIGPIPE.
TEST_F(RealOutputFile, AFifoWhoseReaderWentFailsWithEpipe) {
  installSignalHandlers();
  const std::string fifo = dir_.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opening blocks until the writer comes; then a little is read, and the
  // reader goes while most of the document is still to be written.
  std::thread reader([&] {
    const int fd = ::open(fifo.c_str(), O_RDONLY);
    char buf[100];
    if (fd < 0) return;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    EXPECT_GT(n, 0);
    ::close(fd);
  });
  const Status s = replace(fifo, std::string(1 << 20, 'x'));
  reader.join();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "write " + fifo + ": broken pipe");
  for (const int signal : stoppingSignals()) static_cast<void>(std::signal(signal, SIG_DFL));
}

// A read that memory cannot hold fails like any other read: a sparse file
// that reports a size beyond the machine's memory.
TEST(ReadFile, MemoryRunningOutIsAReadError) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "AddressSanitizer aborts on an allocation this large";
#endif
  if (testing::readFile("/proc/sys/vm/overcommit_memory") == "1\n") GTEST_SKIP() << "memory is overcommitted";
  TempDir dir;
  const std::string path = dir.file("sparse");
  testing::writeFile(path, "");
  if (::truncate(path.c_str(), off_t{1} << 43) != 0) GTEST_SKIP() << "no 8 TiB sparse file here";
  const Result<std::vector<std::uint8_t>> r = realKernel().readFile(path, std::numeric_limits<std::uint64_t>::max());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "read " + path + ": cannot allocate memory");
}

// Reading stops one byte past the limit, whatever the file reports of its
// size: a file of exactly the limit is read, a longer one, a sparse one far
// beyond it (refused unread, by its size) and the endless /dev/zero are
// refused in one line.
TEST(ReadFile, StopsAtTheLimit) {
  TempDir dir;
  testing::writeFile(dir.file("at"), std::string(4096, 'a'));
  testing::writeFile(dir.file("over"), std::string(4097, 'a'));
  testing::writeFile(dir.file("sparse"), "");
  ASSERT_EQ(::truncate(dir.file("sparse").c_str(), off_t{1} << 40), 0);
  const Result<std::vector<std::uint8_t>> at = realKernel().readFile(dir.file("at"), 4096);
  ASSERT_TRUE(at.ok()) << at.error().message();
  EXPECT_EQ(at->size(), 4096U);
  for (const std::string& path : {dir.file("over"), dir.file("sparse"), std::string("/dev/zero")}) {
    const Result<std::vector<std::uint8_t>> r = realKernel().readFile(path, 4096);
    ASSERT_FALSE(r.ok()) << path;
    EXPECT_EQ(r.error().message(), "read " + path + ": larger than the limit of 4096 bytes");
    EXPECT_EQ(r.error().sysErrno(), EFBIG);
  }
  const Result<std::vector<std::uint8_t>> zero = realKernel().readFile("/dev/zero", kQuoteLimit);
  ASSERT_FALSE(zero.ok());
  EXPECT_EQ(zero.error().message(), "read /dev/zero: larger than the limit of 16 MiB");
}

// An endless stream read up to the event log's limit of 1 GiB under an
// address-space limit of 2 GiB: the read needs the limit and a constant, so
// it ends with the limit's message, not with memory running out (a buffer
// grown by copying needs one and a half times the limit).
TEST(ReadFile, AStreamUpToTheLimitNeedsOnlyTheLimit) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "AddressSanitizer reserves more address space than the limit";
#endif
  int result[2];
  ASSERT_EQ(::pipe(result), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const rlimit space{std::uint64_t{2} << 30, std::uint64_t{2} << 30};
    std::string message = "setrlimit failed";
    if (::setrlimit(RLIMIT_AS, &space) == 0) {
      const Result<std::vector<std::uint8_t>> r = realKernel().readFile("/dev/zero", kEventLogLimit);
      message = r.ok() ? "read" : r.error().message();
    }
    const ssize_t written = ::write(result[1], message.data(), message.size());
    ::_exit(written == static_cast<ssize_t>(message.size()) ? 0 : 1);
  }
  ::close(result[1]);
  std::string message;
  char piece[256];
  for (ssize_t n; (n = ::read(result[0], piece, sizeof piece)) > 0;) message.append(piece, static_cast<std::size_t>(n));
  ::close(result[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(message, "read /dev/zero: larger than the limit of 1 GiB");
}

TEST(ReadFile, LimitsAreNamedInTheirUnits) {
  EXPECT_EQ(limitText(kQuoteLimit), "16 MiB");
  EXPECT_EQ(limitText(kEventLogLimit), "1 GiB");
  EXPECT_EQ(limitText(kAttestDocumentLimit), "256 MiB");
  EXPECT_EQ(limitText(1000), "1000 bytes");
}

}  // namespace
}  // namespace tdx
