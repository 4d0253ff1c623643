/*
 * Checks the fake kernel from the outside through its public calls: ordinary files and their
 * errors, pass-through to the real file system, injected faults at a chosen call and stage, the
 * TSM report entries, and device descriptors with the trace they leave.
 */
#include "testing/fake_kernel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <string>
#include <vector>

#include <tdx-evidence/text.h>
#include "testing/temp_dir.h"

namespace tdx::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Turns success into a fixed marker, so one string comparison checks both whether a call failed
// and how.
std::string messageOf(const Status& s) { return s.ok() ? "(no error)" : s.error().message(); }
template <typename T>
std::string messageOf(const Result<T>& r) {
  return r.ok() ? "(no error)" : r.error().message();
}

TEST(FakeKernelFiles, BehaveAsOrdinaryFiles) {
  FakeKernel kernel;
  kernel.addFile("/sys/firmware/acpi/tables/data/CCEL", "log");
  const Result<std::vector<std::uint8_t>> log = kernel.readFile("/sys/firmware/acpi/tables/data/CCEL");
  ASSERT_TRUE(log.ok());
  EXPECT_EQ(std::string(log->begin(), log->end()), "log");

  // Fails because "/out" does not exist yet, not because of the mode.
  EXPECT_EQ(messageOf(kernel.writeFile("/out/a.json", asBytes("{}"), 0600)),
            "open /out/a.json: no such file or directory");
  kernel.addDirectory("/out");
  ASSERT_TRUE(kernel.writeFile("/out/a.json", asBytes("{\"long\": 1}"), 0600).ok());
  // The second write's 0644 is ignored, since the file already exists.
  ASSERT_TRUE(kernel.writeFile("/out/a.json", asBytes("{}"), 0644).ok());
  EXPECT_EQ(kernel.fileText("/out/a.json"), "{}") << "a write truncates";
  EXPECT_EQ(kernel.mode("/out/a.json"), 0600u) << "an existing file keeps its mode";

  EXPECT_EQ(messageOf(kernel.readFile("/out")), "read /out: is a directory");
  EXPECT_EQ(messageOf(kernel.readFile("/missing")), "open /missing: no such file or directory");
  EXPECT_EQ(messageOf(kernel.writeFile("/out", asBytes(""), 0644)), "open /out: is a directory");
  // An ordinary directory must be empty to be removed, unlike a TSM entry.
  EXPECT_EQ(messageOf(kernel.removeDirectory("/out")), "remove /out: directory not empty");
  EXPECT_EQ(messageOf(kernel.isDirectory("/missing")), "stat /missing: no such file or directory");
  EXPECT_EQ(messageOf(kernel.makeDirectory("/out", 0700)), "mkdir /out: file exists");
  // Failed calls are still recorded, with their errno.
  EXPECT_EQ(kernel.calls().back().errnum, EEXIST);
  EXPECT_THAT(kernel.list("/out"), ElementsAre("/out/a.json"));
}

TEST(FakeKernelFiles, PassThroughReachesTheRealFileSystem) {
  TempDir dir;
  FakeKernel kernel;
  kernel.passThrough(dir.path());
  ASSERT_TRUE(kernel.writeFile(dir.file("x"), asBytes("real"), 0640).ok());
  EXPECT_EQ(readFile(dir.file("x")), "real");
  // The write went to disk, so the fake tree never sees the file.
  EXPECT_FALSE(kernel.exists(dir.file("x")));
  EXPECT_EQ(messageOf(kernel.readFile(dir.file("y"))), "open " + dir.file("y") + ": no such file or directory");
  EXPECT_EQ(kernel.calls().back().errnum, ENOENT);
}

TEST(FakeKernelFaults, FailTheChosenCallAtTheChosenStage) {
  FakeKernel kernel;
  kernel.addFile("/f", "content");
  // nth 2 fails only the second read of "/f"; the third read succeeds again.
  kernel.fail(Op::kReadFile, "/f", EIO, 2, "read");
  kernel.fail(Op::kWriteFile, "/w", EIO, 1, "write");
  kernel.fail(Op::kWriteFile, "/c", ENOSPC, 1, "close");
  kernel.fail(Op::kRandomU32, "", ENOSYS, 1);

  EXPECT_TRUE(kernel.readFile("/f").ok());
  EXPECT_EQ(messageOf(kernel.readFile("/f")), "read /f: input/output error");
  EXPECT_TRUE(kernel.readFile("/f").ok());

  EXPECT_EQ(messageOf(kernel.writeFile("/w", asBytes("data"), 0644)), "write /w: input/output error");
  // The write-stage fault left an empty file behind rather than no file.
  EXPECT_EQ(kernel.fileText("/w"), "") << "opened, so created, but nothing written";
  EXPECT_EQ(messageOf(kernel.writeFile("/c", asBytes("data"), 0644)), "close /c: no space left on device");
  // The close-stage fault still stored the data.
  EXPECT_EQ(kernel.fileText("/c"), "data");

  EXPECT_EQ(messageOf(kernel.randomU32()), "getrandom: function not implemented");
  kernel.scriptRandom({7});
  // Each scripted value comes out once, before the counter.
  EXPECT_EQ(*kernel.randomU32(), 7u);
  EXPECT_EQ(*kernel.randomU32(), 1u);
  EXPECT_EQ(*kernel.randomU32(), 2u);
}

TEST(FakeKernelTsmReport, EntriesCountWritesAndGoAway) {
  FakeKernel kernel;
  TsmReportOptions options;
  options.initialGeneration = 4;
  kernel.enableTsmReport(options);
  const std::string entry = std::string(kFakeTsmReportRoot) + "/entry1";
  ASSERT_TRUE(kernel.makeDirectory(entry, 0700).ok());
  // The entry starts at the configured generation, 4, without a commit.
  EXPECT_EQ(kernel.fileText(entry + "/generation"), "4\n");
  EXPECT_EQ(kernel.fileText(entry + "/provider"), "tdx_guest\n");
  // fileText reads the node directly, so the empty outblob shows without readFile's 64-byte check.
  EXPECT_EQ(kernel.fileText(entry + "/outblob"), "");

  const std::array<std::uint8_t, 2> inblob{1, 2};
  // Mode 0220 matches the mode makeDirectory gives inblob.
  ASSERT_TRUE(kernel.writeFile(entry + "/inblob", inblob, 0220).ok());
  EXPECT_EQ(kernel.fileText(entry + "/generation"), "5\n");
  // The two-byte commit already rewrote outblob in the tree; reading it through readFile would
  // still be refused for not being 64 bytes.
  EXPECT_EQ(kernel.file(entry + "/outblob"), defaultTsmQuote(inblob));
  ASSERT_TRUE(kernel.writeFile(entry + "/privlevel", asBytes("0"), 0220).ok());
  EXPECT_EQ(kernel.fileText(entry + "/generation"), "6\n");

  EXPECT_THAT(kernel.tsmEntries(), ElementsAre(entry));
  // An entry is removed together with its attribute files.
  ASSERT_TRUE(kernel.removeDirectory(entry).ok());
  EXPECT_THAT(kernel.tsmEntries(), IsEmpty());
  EXPECT_THAT(kernel.list(kFakeTsmReportRoot), IsEmpty());
}

TEST(FakeKernelDevices, RecordArgumentsAndDescriptors) {
  FakeKernel kernel;
  // The failed open is recorded too, which is why the trace lists openDevice twice.
  EXPECT_EQ(messageOf(kernel.openDevice("/dev/x", 2)), "open /dev/x: no such file or directory");
  kernel.addDevice("/dev/x", [](unsigned long, void* arg) -> Result<int> {
    // Writes into the argument, so the check below can tell the recorded bytes were taken before
    // the handler ran.
    static_cast<std::uint8_t*>(arg)[0] = 9;
    return 5;
  });
  const Result<int> fd = kernel.openDevice("/dev/x", 2);
  ASSERT_TRUE(fd.ok());
  std::array<std::uint8_t, 3> arg{1, 2, 3};
  // Size field 3: _IOWR('X', 1, char[3]).
  EXPECT_EQ(*kernel.ioctl(*fd, 0xC0035801, arg.data()), 5);
  EXPECT_EQ(arg[0], 9);
  // The record still holds 1, 2, 3, the argument as it was before the handler changed its first
  // byte.
  EXPECT_THAT(kernel.calls(Op::kIoctl)[0].bytes, ElementsAre(1, 2, 3));
  EXPECT_THAT(kernel.openDescriptors(), ElementsAre(*fd));
  kernel.closeDevice(*fd);
  EXPECT_THAT(kernel.openDescriptors(), IsEmpty());
  // The closed descriptor gives EBADF, whose message names no path.
  EXPECT_EQ(messageOf(kernel.ioctl(*fd, 0xC0035801, arg.data())), "bad file descriptor");
  // The last ioctl has no path because its descriptor was closed, so the trace shows the
  // descriptor instead.
  EXPECT_THAT(kernel.trace(), ElementsAre("openDevice /dev/x 0x2", "openDevice /dev/x 0x2", "ioctl /dev/x 0xc0035801",
                                          "closeDevice /dev/x", "ioctl (fd 3) 0xc0035801"));
}

}  // namespace
}  // namespace tdx::testing
