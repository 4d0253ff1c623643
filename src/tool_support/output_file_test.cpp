// The decisions of the output step, on the fake kernel: which targets are
// replaced whole and which are written in place, which failures fall back
// to the in-place write and which never do, and what a failure leaves.
#include "tool_support/output_file.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tdx-evidence/text.h>
#include "testing/fake_kernel.h"
#include "tool_support/tool_text.h"

namespace tdx {
namespace {

using testing::FakeKernel;
using testing::Op;

const std::string kDir = "/d";
const std::string kOut = "/d/out";
const std::string kDoc = "{\"new\": 1}\n";
const std::string kOld = "{\"old\": 1}\n";

Status writeDoc(FakeKernel& kernel, const std::string& path = kOut) {
  return writeOutputFile(kernel, path, asBytes(kDoc), 0644);
}

bool called(const FakeKernel& kernel, Op op) { return !kernel.calls(op).empty(); }

// Every descriptor that was truncated or written came from an open with
// O_CREAT or from createUnnamed: none from a look (O_PATH).
void expectWritesThroughCreatingOpens(const FakeKernel& kernel) {
  std::vector<int> creating;
  for (const testing::Call& c : kernel.calls()) {
    if ((c.op == Op::kOpenAt && (c.mode & O_CREAT) != 0) || c.op == Op::kCreateUnnamed) creating.push_back(c.fd);
  }
  for (const testing::Call& c : kernel.calls()) {
    if (c.op != Op::kWriteAll && c.op != Op::kTruncate) continue;
    EXPECT_NE(std::find(creating.begin(), creating.end(), c.fd), creating.end())
        << opName(c.op) << " of fd " << c.fd << " that no creating open gave";
  }
}

// --- which targets are replaced whole, which go in place ---

enum class Outcome { kReplaced, kInPlace, kAppended };

struct Target {
  const char* name;
  std::function<void(FakeKernel&)> setup;  // after /d/out was made with kOld, 0640, owner 5:6
  Outcome outcome;
  std::string path = kOut;  // the output path
};

void PrintTo(const Target& t, std::ostream* os) { *os << t.name; }

class OutputTargets : public ::testing::TestWithParam<Target> {};

TEST_P(OutputTargets, AreReplacedOrWrittenInPlaceBeforeAnythingIsWritten) {
  const Target& t = GetParam();
  FakeKernel kernel;
  kernel.addFile(kOut, kOld, 0640);
  kernel.setOwner(kOut, 5, 6);
  t.setup(kernel);
  const std::optional<ino_t> before = kernel.inode(kOut);
  const Status s = writeDoc(kernel, t.path);
  ASSERT_TRUE(s.ok()) << s.error().message();
  expectWritesThroughCreatingOpens(kernel);
  // Nothing but the output is left in its directory, and no descriptor.
  EXPECT_EQ(kernel.list(kDir), std::vector<std::string>{kOut});
  EXPECT_TRUE(kernel.openFiles().empty());
  switch (t.outcome) {
    case Outcome::kReplaced:
      EXPECT_NE(kernel.inode(kOut), before);
      EXPECT_EQ(kernel.fileText(kOut), kDoc);
      break;
    case Outcome::kInPlace:
      EXPECT_EQ(kernel.inode(kOut), before);
      EXPECT_EQ(kernel.fileText(kOut), kDoc);
      // Decided before anything was written: the new file got no byte.
      EXPECT_EQ(kernel.calls(Op::kWriteAll).size(), 1u);
      break;
    case Outcome::kAppended:
      EXPECT_EQ(kernel.inode(kOut), before);
      EXPECT_EQ(kernel.fileText(kOut), kOld + kDoc);
      EXPECT_FALSE(called(kernel, Op::kTruncate));
      break;
  }
  // Either way the document keeps the old file's hands and bits.
  EXPECT_EQ(kernel.mode(kOut), 0640u);
  EXPECT_EQ(kernel.owner(kOut), std::make_pair(uid_t{5}, gid_t{6}));
}

INSTANTIATE_TEST_SUITE_P(
    Decisions, OutputTargets,
    ::testing::Values(
        Target{"RegularFileIsReplaced", [](FakeKernel&) {}, Outcome::kReplaced},
        Target{"WithoutUnnamedFilesAnExclusiveNameServes", [](FakeKernel& k) { k.makeUnnamedFiles(false); },
               Outcome::kReplaced},
        Target{"AFileMountedOverThePath", [](FakeKernel& k) { k.setMountRoot(kOut); }, Outcome::kInPlace},
        Target{"AnAppendOnlyDirectory", [](FakeKernel& k) { k.setAppendOnly(kDir); }, Outcome::kInPlace},
        Target{"NoPermissionForANewFile", [](FakeKernel& k) { k.fail(Op::kCreateUnnamed, "", EACCES); },
               Outcome::kInPlace},
        Target{"NoPermissionForAnExclusiveName",
               [](FakeKernel& k) {
                 k.makeUnnamedFiles(false);
                 k.failWithFlags(Op::kOpenAt, "", EACCES, O_EXCL);
               },
               Outcome::kInPlace},
        Target{"AReadOnlyDirectory", [](FakeKernel& k) { k.fail(Op::kCreateUnnamed, "", EROFS); }, Outcome::kInPlace},
        // Not root: the old owner cannot be given to the new file (EPERM).
        Target{"OwnerCannotBeKept", [](FakeKernel& k) { k.setIdentity(1000, 1000); }, Outcome::kInPlace},
        // A user namespace that maps no owner of the old file (EINVAL).
        Target{"OwnerUnmappedInAUserNamespace", [](FakeKernel& k) { k.fail(Op::kChangeOwner, "", EINVAL); },
               Outcome::kInPlace},
        Target{"AnAccessListThatCannotBeKept",
               [](FakeKernel& k) {
                 k.addAttribute(kOut, "system.posix_acl_access", "acl");
                 k.fail(Op::kSetAttribute, "", EPERM);
               },
               Outcome::kInPlace},
        // The process's standard output, open to append
        // (`>> /d/out`), named as /proc/self/fd/1.
        Target{"OwnOutputOpenToAppend",
               [](FakeKernel& k) {
                 k.addMagicLink("/proc/self/fd/1", kOut);
                 k.openStandard(1, kOut, true);
               },
               Outcome::kAppended, "/proc/self/fd/1"},
        // `1<> /d/out`, or a descriptor of another file.
        Target{"OwnOutputNotOpenToAppend",
               [](FakeKernel& k) {
                 k.addMagicLink("/proc/self/fd/1", kOut);
                 k.openStandard(1, kOut, false);
               },
               Outcome::kReplaced, "/proc/self/fd/1"},
        Target{"AMagicLinkToAnotherFile", [](FakeKernel& k) { k.addMagicLink("/proc/self/fd/3", kOut); },
               Outcome::kReplaced, "/proc/self/fd/3"},
        Target{"AMagicLinkInTheDirectoryPart", [](FakeKernel& k) { k.addMagicLink("/proc/self/cwd", kDir); },
               Outcome::kReplaced, "/proc/self/cwd/out"},
        Target{"AKernelWithoutOpenat2", [](FakeKernel& k) { k.takeResolveFlags(false); }, Outcome::kReplaced},
        Target{"AKernelWithoutOpenat2AndStandardOutputOpenToAppend",
               [](FakeKernel& k) {
                 k.takeResolveFlags(false);
                 k.addMagicLink("/proc/self/fd/1", kOut);
                 k.openStandard(1, kOut, true);
               },
               Outcome::kAppended, "/proc/self/fd/1"},
        // The entry turns into a link between the look and
        // the open of the checked entry (O_NOFOLLOW): looked
        // at again.
        Target{"TheEntryTurnsIntoALinkOnce", [](FakeKernel& k) { k.fail(Op::kOpenAt, kOut, ELOOP, 2); },
               Outcome::kReplaced},
        // The file the look found has no name that leads to
        // it at any look: the plain open's file, in place.
        Target{"TheFileIsNeverWhereItsNameLeads",
               [](FakeKernel& k) {
                 k.addMagicLink("/proc/self/fd/3", kOut);
                 k.nameDescriptorsBelow(kOut, kOut + " (deleted)");
               },
               Outcome::kInPlace, "/proc/self/fd/3"}),
    [](const ::testing::TestParamInfo<Target>& row) { return std::string(row.param.name); });

// The one decision, read as a table.
TEST(OutputWayFor, MapsEachFindingToOneWay) {
  const struct {
    OutputFinding finding;
    OutputWay way;
  } rows[] = {
      {OutputFinding::kNothing, OutputWay::kReplace},
      {OutputFinding::kRegularFile, OutputWay::kReplace},
      {OutputFinding::kFifoOrDevice, OutputWay::kInPlace},
      {OutputFinding::kOwnOutputDescriptor, OutputWay::kAppend},
      {OutputFinding::kDanglingLink, OutputWay::kInPlace},
      {OutputFinding::kNoNewFilePossible, OutputWay::kInPlace},
      {OutputFinding::kOwnerNotKeepable, OutputWay::kInPlace},
      {OutputFinding::kMountedOver, OutputWay::kInPlace},
      {OutputFinding::kUnconfirmed, OutputWay::kInPlace},
      {OutputFinding::kCreationFailed, OutputWay::kRefuse},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(outputWayFor(row.finding), row.way) << static_cast<int>(row.finding);
  }
}

// A directory's default ACL gives a new file entries that the old one did
// not have: the replacement has the old file's ACL exactly, or none.
TEST(OutputFile, TheReplacementHasTheOldFilesAccessListExactly) {
  for (const std::optional<std::string>& old : {std::optional<std::string>(), std::optional<std::string>("old acl")}) {
    SCOPED_TRACE(old.value_or("no ACL"));
    FakeKernel kernel;
    kernel.addFile(kOut, kOld, 0664);
    kernel.addAttribute(kDir, "system.posix_acl_default", "user:them:rw");
    if (old) kernel.addAttribute(kOut, "system.posix_acl_access", *old);
    const std::optional<ino_t> before = kernel.inode(kOut);
    ASSERT_TRUE(writeDoc(kernel).ok());
    EXPECT_NE(kernel.inode(kOut), before);
    EXPECT_EQ(kernel.attributeOf(kOut, "system.posix_acl_access"), old);
    EXPECT_EQ(kernel.mode(kOut), 0664u);
    // Before any byte of the document.
    const std::vector<std::string> trace = kernel.trace();
    const auto firstWrite =
        std::find_if(trace.begin(), trace.end(), [](const std::string& line) { return line.starts_with("writeAll"); });
    const auto access = std::find_if(trace.begin(), trace.end(), [](const std::string& line) {
      return line.starts_with("setAttribute") || line.starts_with("removeAttribute");
    });
    EXPECT_LT(access, firstWrite);
  }
  // A new file gets what the directory gives, as a plain open's would.
  FakeKernel kernel;
  kernel.addDirectory(kDir);
  kernel.addAttribute(kDir, "system.posix_acl_default", "user:them:rw");
  ASSERT_TRUE(writeDoc(kernel).ok());
  EXPECT_EQ(kernel.attributeOf(kOut, "system.posix_acl_access"), "user:them:rw");
}

// A signal while a new file is written: nothing is linked, the run fails.
TEST(OutputFile, ASignalDuringTheWriteOfANewFileLinksNothing) {
  FakeKernel kernel;
  kernel.addDirectory(kDir);
  kernel.onCall([&kernel](const testing::Call& c) {
    if (c.op == Op::kWriteAll) kernel.interrupt(SIGTERM);
  });
  const Status s = writeDoc(kernel);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "interrupted by SIGTERM");
  EXPECT_TRUE(kernel.list(kDir).empty());
  EXPECT_FALSE(called(kernel, Op::kLinkAt));
  EXPECT_TRUE(kernel.openFiles().empty());
}

// Another file takes the missing name after the look: the new file is not
// linked or renamed over it; the next look opens it with O_CREAT, as a
// plain open would, and replaces it only where that open is allowed.
TEST(OutputFile, AFileThatTakesTheNameMeanwhileIsLookedAtAgain) {
  FakeKernel kernel;
  kernel.addDirectory(kDir);
  bool planted = false;
  kernel.onCall([&](const testing::Call& c) {
    if (c.op == Op::kLinkAt && !planted) {
      planted = true;
      kernel.addFile(kOut, "theirs\n", 0666);
      kernel.setOwner(kOut, 7, 7);
    }
  });
  kernel.fail(Op::kOpenAt, kOut, EACCES, 3);  // fs.protected_regular at the second look's open
  const Status s = writeDoc(kernel);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "open /d/out: permission denied");
  EXPECT_EQ(kernel.fileText(kOut), "theirs\n");
  EXPECT_EQ(kernel.list(kDir), std::vector<std::string>{kOut});
  EXPECT_FALSE(called(kernel, Op::kRenameAt));
  EXPECT_TRUE(kernel.openFiles().empty());
}

TEST(OutputFile, AMissingFileIsMadeWholeAndCreatedByNoOpen) {
  FakeKernel kernel;
  kernel.addDirectory(kDir);
  ASSERT_TRUE(writeDoc(kernel).ok());
  EXPECT_EQ(kernel.fileText(kOut), kDoc);
  EXPECT_EQ(kernel.mode(kOut), 0644u);
  EXPECT_EQ(kernel.list(kDir), std::vector<std::string>{kOut});
  // The unnamed file got the name itself: no stray name at any moment.
  for (const testing::Call& c : kernel.calls(Op::kOpenAt)) EXPECT_EQ(c.mode & O_CREAT, 0u) << c.path;
  ASSERT_EQ(kernel.calls(Op::kLinkAt).size(), 1u);
  EXPECT_EQ(kernel.calls(Op::kLinkAt)[0].path, kOut);
  EXPECT_TRUE(kernel.openFiles().empty());
}

TEST(OutputFile, NoRegularFileIsWrittenThroughAsItIs) {
  FakeKernel kernel;
  kernel.addSpecial("/dev/fifo");
  ASSERT_TRUE(writeDoc(kernel, "/dev/fifo").ok());
  EXPECT_FALSE(called(kernel, Op::kCreateUnnamed));
  EXPECT_FALSE(called(kernel, Op::kTruncate));
  EXPECT_EQ(kernel.calls(Op::kWriteAll).size(), 1u);
  EXPECT_TRUE(kernel.openFiles().empty());
}

// /dev/stdout, /proc/self/fd/N: the file behind the descriptor keeps its
// identity and what it held; the document is added at its end.
TEST(OutputFile, AProcessDescriptorNamedAsAFileIsAppendedTo) {
  FakeKernel kernel;
  kernel.addFile("/var/app.log", "earlier line\n");
  kernel.addMagicLink("/proc/self/fd/1", "/var/app.log");
  kernel.openStandard(1, "/var/app.log", true);
  const std::optional<ino_t> before = kernel.inode("/var/app.log");
  ASSERT_TRUE(writeDoc(kernel, "/proc/self/fd/1").ok());
  EXPECT_EQ(kernel.fileText("/var/app.log"), "earlier line\n" + kDoc);
  EXPECT_EQ(kernel.inode("/var/app.log"), before);
  EXPECT_EQ(kernel.list("/var"), std::vector<std::string>{"/var/app.log"});
  EXPECT_FALSE(called(kernel, Op::kCreateUnnamed));
  EXPECT_FALSE(called(kernel, Op::kTruncate));
}

// --- what the kernel refuses, the step refuses, and changes nothing ---

// A set-up of the fake and the message the step then fails with.
struct Refused {
  const char* name;
  std::function<void(FakeKernel&)> setup;
  std::string message;
};
using Failure = Refused;

void PrintTo(const Refused& r, std::ostream* os) { *os << r.name; }

class OutputRefusals : public ::testing::TestWithParam<Refused> {};

TEST_P(OutputRefusals, FailAsThePlainOpenAndChangeNothing) {
  const Refused& r = GetParam();
  FakeKernel kernel;
  kernel.addFile(kOut, kOld, 0640);
  kernel.addDirectory("/e");
  r.setup(kernel);
  const std::optional<std::string> before = kernel.fileText(kOut);
  const std::vector<std::string> listing = kernel.list(kDir);
  const Status s = writeDoc(kernel);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), r.message);
  EXPECT_EQ(kernel.fileText(kOut), before);
  EXPECT_EQ(kernel.list(kDir), listing);
  EXPECT_FALSE(called(kernel, Op::kWriteAll));
  EXPECT_TRUE(kernel.openFiles().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Decisions, OutputRefusals,
    ::testing::Values(
        // A walk the kernel refuses (fs.protected_symlinks on a planted
        // link, a directory without search permission).
        Refused{"TheWalkIsRefused", [](FakeKernel& k) { k.fail(Op::kOpenAt, kOut, EACCES, 1); },
                "open /d/out: permission denied"},
        // The O_CREAT open is refused (fs.protected_regular on another
        // user's file in a sticky directory, the file's permission bits).
        Refused{"TheCreatingOpenIsRefused", [](FakeKernel& k) { k.fail(Op::kOpenAt, kOut, EACCES, 2); },
                "open /d/out: permission denied"},
        Refused{"AnImmutableFile", [](FakeKernel& k) { k.setImmutable(kOut); }, "open /d/out: operation not permitted"},
        Refused{"AnAppendOnlyFile", [](FakeKernel& k) { k.setAppendOnly(kOut); },
                "open /d/out: operation not permitted"},
        Refused{"AReadOnlyMount", [](FakeKernel& k) { k.fail(Op::kOpenAt, kOut, EROFS, 2); },
                "open /d/out: read-only file system"},
        Refused{"ADirectory",
                [](FakeKernel& k) {
                  k.remove(kOut);
                  k.addDirectory(kOut);
                },
                "open /d/out: is a directory"},
        Refused{"AMissingDirectory", [](FakeKernel& k) { k.remove(kDir); }, "open /d/out: no such file or directory"},
        // The companion's and the emulator's kernel: the path quoted.
        Refused{"WhereTheKernelQuotesPaths",
                [](FakeKernel& k) {
                  k.quotePaths(true);
                  k.setImmutable(kOut);
                },
                "open \"/d/out\": operation not permitted"}),
    [](const ::testing::TestParamInfo<Refused>& row) { return std::string(row.param.name); });

// --- failures that never fall back: the old document stays whole ---

class OutputFailures : public ::testing::TestWithParam<Failure> {};

TEST_P(OutputFailures, KeepTheOldDocumentAndLeaveNoNewFile) {
  const Failure& f = GetParam();
  FakeKernel kernel;
  kernel.addFile(kOut, kOld, 0640);
  f.setup(kernel);
  const Status s = writeDoc(kernel);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), f.message);
  EXPECT_EQ(kernel.fileText(kOut), kOld);
  EXPECT_EQ(kernel.mode(kOut), 0640u);
  EXPECT_EQ(kernel.list(kDir), std::vector<std::string>{kOut});
  EXPECT_TRUE(kernel.openFiles().empty());
  EXPECT_FALSE(called(kernel, Op::kTruncate));
}

INSTANTIATE_TEST_SUITE_P(
    Decisions, OutputFailures,
    ::testing::Values(
        Failure{"FullAtCreation", [](FakeKernel& k) { k.fail(Op::kCreateUnnamed, "", ENOSPC); },
                "create /d/out: no space left on device"},
        Failure{"QuotaAtCreation", [](FakeKernel& k) { k.fail(Op::kCreateUnnamed, "", EDQUOT); },
                "create /d/out: disk quota exceeded"},
        Failure{"FailingDeviceAtCreation", [](FakeKernel& k) { k.fail(Op::kCreateUnnamed, "", EIO); },
                "create /d/out: input/output error"},
        // A reason not named for the in-place write is none.
        Failure{"NameTooLongAtCreation", [](FakeKernel& k) { k.fail(Op::kCreateUnnamed, "", ENAMETOOLONG); },
                "create /d/out: file name too long"},
        Failure{"FullAtTheExclusiveName",
                [](FakeKernel& k) {
                  k.makeUnnamedFiles(false);
                  k.failWithFlags(Op::kOpenAt, "", ENOSPC, O_EXCL);
                },
                "create /d/out: no space left on device"},
        Failure{"FullAtTheWrite", [](FakeKernel& k) { k.fail(Op::kWriteAll, "", ENOSPC); },
                "write /d/out: no space left on device"},
        Failure{"BeyondTheFileSizeLimit", [](FakeKernel& k) { k.fail(Op::kWriteAll, "", EFBIG); },
                "write /d/out: file too large"},
        Failure{"TheNamedFileFailsToWrite",
                [](FakeKernel& k) {
                  k.makeUnnamedFiles(false);
                  k.fail(Op::kWriteAll, "", EIO);
                },
                "write /d/out: input/output error"},
        Failure{"CloseReportsALateError", [](FakeKernel& k) { k.fail(Op::kCloseFile, "", EIO); },
                "close /d/out: input/output error"},
        Failure{"LinkFails", [](FakeKernel& k) { k.fail(Op::kLinkAt, "", EIO); }, "link /d/out: input/output error"},
        Failure{"RenameFails", [](FakeKernel& k) { k.fail(Op::kRenameAt, "", EIO); },
                "rename /d/out: input/output error"},
        Failure{"ChownFailsOtherwise", [](FakeKernel& k) { k.fail(Op::kChangeOwner, "", EIO); },
                "chown /d/out: input/output error"},
        Failure{"ASignalBeforeTheRename",
                [](FakeKernel& k) {
                  k.onCall([&k](const testing::Call& c) {
                    if (c.op == Op::kCloseFile) k.interrupt(SIGUSR1);
                  });
                },
                "interrupted by SIGUSR1"},
        Failure{"ASignalCutsTheWriteShort",
                [](FakeKernel& k) {
                  k.fail(Op::kWriteAll, "", EINTR);
                  k.onCall([&k](const testing::Call& c) {
                    if (c.op == Op::kWriteAll) k.interrupt(SIGXCPU);
                  });
                },
                "interrupted by SIGXCPU"}),
    [](const ::testing::TestParamInfo<Failure>& row) { return std::string(row.param.name); });

// A new file that cannot be removed after a failed rename: both messages,
// the removal's first.
TEST(OutputFile, AFailedRemovalComesBeforeTheStepsError) {
  FakeKernel kernel;
  kernel.addFile(kOut, kOld);
  kernel.fail(Op::kRenameAt, "", EIO);
  kernel.fail(Op::kRemoveAt, "", EBUSY);
  const Status s = writeDoc(kernel);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "remove /d/out: device or resource busy; rename /d/out: input/output error");
  EXPECT_EQ(kernel.fileText(kOut), kOld);
}

}  // namespace
}  // namespace tdx
