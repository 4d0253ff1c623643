// An in-memory kernel for tests: the file system of fake_file_system.h with
// the attestation interfaces laid over it (a configfs TSM report tree, the
// TDX guest driver and its measurement registers, served by the kernel
// model of src/kernel_model/), scripted devices and random numbers, a
// record of every call, and failures injected at any call.
//
// Paths are plain strings compared as written ("/a/b", no "." or "..", no
// trailing "/"). Nothing is shared between instances and nothing is
// thread-safe.
#ifndef TDX_EVIDENCE_TESTING_FAKE_KERNEL_H_
#define TDX_EVIDENCE_TESTING_FAKE_KERNEL_H_

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kernel_model/faults.h"
#include "kernel_model/kernel_abi.h"
#include "kernel_model/measurement_registers.h"
#include "kernel_model/tdx_guest_driver.h"
#include "kernel_model/tsm_report_core.h"
#include "testing/fake_file_system.h"
#include "tool_support/kernel.h"

namespace tdx::testing {

// The Kernel operations, one per method.
enum class Op {
  kIsDirectory,
  kMakeDirectory,
  kRemoveDirectory,
  kReadFile,
  kWriteFile,
  kOpenDevice,
  kIoctl,
  kCloseDevice,
  kRandomU32,
  // The descriptor calls.
  kOpenAt,
  kCreateUnnamed,
  kDescriptorFlags,
  kStatusOf,
  kStatusAt,
  kDescriptorPath,
  kChangeOwner,
  kChangeMode,
  kTruncate,
  kAttribute,
  kSetAttribute,
  kRemoveAttribute,
  kWriteAll,
  kCloseFile,
  kRelease,
  kLinkAt,
  kRenameAt,
  kRemoveAt,
  kReadAll,
  kLock,
  kSync
};

// The method's name: "isDirectory", "makeDirectory", ...
std::string_view opName(Op op);

// One call as the fake saw it, recorded before it takes effect.
struct Call {
  Op op;
  // The path; for ioctl and closeDevice the path the descriptor was opened
  // with ("" for an unknown descriptor); "" for randomU32. For the
  // descriptor calls the full path of the name they work on (directory and
  // name joined; renameAt: the source), or of the descriptor's file; an
  // unnamed file shows as its directory's path.
  std::string path;
  // The descriptor given to ioctl, closeDevice and the descriptor calls,
  // returned by openDevice; -1 otherwise.
  int fd = -1;
  // makeDirectory, writeFile, createUnnamed and changeMode: the mode;
  // openDevice and openAt: the flags; ioctl: the request number;
  // changeOwner: the owner; 0 otherwise.
  unsigned long mode = 0;
  // writeFile and writeAll: the data given. ioctl: the argument record as it was on
  // entry, its size taken from the request number's size field (Linux
  // _IOC_SIZE; `arg` must point at that many bytes). readFile: the content
  // returned. Empty otherwise.
  std::vector<std::uint8_t> bytes;
  // The error number the call failed with, or 0; set once the call returns.
  int errnum = 0;
};

inline constexpr const char* kFakeTsmReportRoot = kernel_abi::kTsmReportRoot;
// The TDX guest driver's measurement registers, at their device path and
// through the misc class's link.
inline constexpr const char* kFakeMeasurements = kernel_abi::kMeasurementsDirectory;
inline constexpr const char* kFakeClassMeasurements = kernel_abi::kClassMeasurementsDirectory;

// The default quote of a report entry: "QUOTE" and the bytes of inblob.
std::vector<std::uint8_t> defaultTsmQuote(Bytes inblob);

// A configfs TSM report interface, served by the emulator's model of it
// (src/kernel_model/tsm_report_core.h) with the TDX provider.
struct TsmReportOptions {
  std::string root = kFakeTsmReportRoot;
  // "provider" of every entry.
  std::string provider = "tdx_guest\n";
  // The write counter of a fresh entry.
  std::uint64_t initialGeneration = 0;
  // The text of "generation" for a counter value.
  std::function<std::string(std::uint64_t)> generationText = [](std::uint64_t g) { return std::to_string(g) + "\n"; };
  // The host's quote of 64 bytes of report data, which the first read of
  // outblob after a commit of 64 bytes to inblob gives. Before any commit,
  // or after one of another length, that read fails with EINVAL, as the
  // kernel's does.
  std::function<std::vector<std::uint8_t>(Bytes inblob)> quote = defaultTsmQuote;
};

class FakeKernel final : public Kernel {
 public:
  // Handles one ioctl on a device: `arg` is the caller's pointer, whose
  // record the handler reads and writes as the driver would. Returns the
  // call's return value or an error (Error::fromErrno for a driver error).
  using IoctlHandler = std::function<Result<int>(unsigned long request, void* arg)>;

  FakeKernel();
  ~FakeKernel() override;
  FakeKernel(FakeKernel&&) noexcept;
  FakeKernel& operator=(FakeKernel&&) noexcept;

  // --- the file system ---

  // A fresh fake holds only the directory "/"; a missing path fails with
  // ENOENT, a directory read with "read PATH: is a directory" (EISDIR), a
  // write below a missing directory with "open PATH: no such file or
  // directory", and removeDirectory of a directory with entries (other
  // than a report entry) with ENOTEMPTY.

  // Creates the directory `path` and any missing parent (like mkdir -p).
  void addDirectory(const std::string& path, mode_t mode = 0755);
  // Creates or replaces a file with `content`, creating missing parents.
  // Also the way to change an attribute of a report entry from a test.
  void addFile(const std::string& path, std::vector<std::uint8_t> content, mode_t mode = 0644);
  void addFile(const std::string& path, std::string_view content, mode_t mode = 0644);
  // Creates a node that is no regular file (a FIFO, a device): it takes
  // writes and keeps nothing, and ftruncate fails on it with EINVAL.
  void addSpecial(const std::string& path, mode_t mode = 0666);
  // Creates a magic link as /proc/self/fd/N is one: opened plainly it
  // leads to `target` (which must exist); with RESOLVE_NO_MAGICLINKS the
  // open fails with ELOOP. The descriptor path of what it leads to is
  // `target`.
  void addMagicLink(const std::string& path, const std::string& target);
  // Gives the node at `path` the extended attribute `name`. A file made
  // in a directory that has "system.posix_acl_default" gets its value as
  // "system.posix_acl_access", as a directory's default ACL is inherited.
  void addAttribute(const std::string& path, const std::string& name, std::string_view value);
  // A node's extended attribute, or nothing where it has none.
  [[nodiscard]] std::optional<std::string> attributeOf(const std::string& path, const std::string& name) const;
  // Makes `fd` (0 to 2) a descriptor of the process's for the file at
  // `path`, as a shell's redirection leaves it (`>> path` with `append`).
  void openStandard(int fd, const std::string& path, bool append);
  // Whether openAt takes RESOLVE_* flags (true by default); without it a
  // call with any fails with ENOSYS, as on a kernel without openat2.
  void takeResolveFlags(bool on) { fs_.takeResolveFlags(on); }
  // Whether the messages show paths quoted, as realKernelQuotingPaths()
  // does (false by default: as realKernel() does).
  void quotePaths(bool on) { quotePaths_ = on; }
  // Removes a file or a directory with everything below it; nothing when
  // absent.
  void remove(const std::string& path);

  // A node's owner and group (nodes are made as the process's, see
  // setIdentity); chattr +a and +i; a mount over the node.
  void setOwner(const std::string& path, uid_t owner, gid_t group);
  void setAppendOnly(const std::string& path, bool on = true);
  void setImmutable(const std::string& path, bool on = true);
  void setMountRoot(const std::string& path, bool on = true);
  // The process's user and group (0 and 0 by default). A process other
  // than root may give its files only its own user and group: changeOwner
  // fails with EPERM otherwise.
  void setIdentity(uid_t uid, gid_t gid);
  // Whether createUnnamed makes files (true by default); without it fails
  // with EOPNOTSUPP, as on a FUSE file system.
  void makeUnnamedFiles(bool on) { fs_.makeUnnamedFiles(on); }
  // What descriptorPath gives for descriptors of files below `from`:
  // the path with `from` replaced by `to` (a kernel that names a file by
  // another way); by default the file's own path.
  void nameDescriptorsBelow(std::string from, std::string to);
  // A node's owner and group, and its identity (inode).
  [[nodiscard]] std::optional<std::pair<uid_t, gid_t>> owner(const std::string& path) const;
  [[nodiscard]] std::optional<ino_t> inode(const std::string& path) const;

  [[nodiscard]] bool exists(const std::string& path) const;
  [[nodiscard]] bool isDirectoryNode(const std::string& path) const;
  // A file's content, or nothing when `path` is not a file.
  [[nodiscard]] std::optional<std::vector<std::uint8_t>> file(const std::string& path) const;
  [[nodiscard]] std::optional<std::string> fileText(const std::string& path) const;
  // The mode a node was created with (no file-creation mask applies).
  [[nodiscard]] std::optional<mode_t> mode(const std::string& path) const;
  // The paths directly below a directory, sorted.
  [[nodiscard]] std::vector<std::string> list(const std::string& directory) const;

  // File operations (isDirectory, makeDirectory, removeDirectory,
  // readFile, writeFile; not the descriptor calls) on a path that starts
  // with `prefix` go to the real kernel (say, for a TempDir or the shared test data); they are still
  // recorded and can still be made to fail.
  void passThrough(std::string prefix);

  // --- configfs TSM report ---

  // Creates the root directory (and parents); what lies below it is the
  // kernel model of the report tree (src/kernel_model/tsm_report_core.h),
  // asking `options.quote` for quotes. The file operations below the root
  // go to the model: makeDirectory of a name in the root makes a report
  // entry, holding "inblob" (0200), "outblob", "provider" and "generation"
  // (0444), which removeDirectory removes with them; readFile is an open,
  // a read and a close, writeFile of "inblob" an open, a write of the whole
  // data and a close, which commits as configfs does. Beyond the kernel, for
  // tests: addDirectory of a name in the root makes an entry as another
  // process would, and addFile or writeFile of a read-only attribute gives
  // the reads of that attribute the content (until the next commit, for
  // "generation" and "outblob"). removeAt and renameAt in the report tree
  // fail with EPERM, as configfs has neither unlink nor rename. Calling it
  // again starts a model afresh.
  void enableTsmReport(TsmReportOptions options = {});
  // The report entries that exist now, as full paths.
  [[nodiscard]] std::vector<std::string> tsmEntries() const;
  // The model's activity log, as the emulated trust domain writes it.
  [[nodiscard]] std::vector<std::string> tsmLog() const;

  // --- measurement registers ---

  // The TDX guest driver's measurement registers of Linux 6.16 and later,
  // served by the kernel model of them (src/kernel_model/measurement_registers.h)
  // starting from `boot`: the directories kFakeMeasurements and
  // kFakeClassMeasurements (the fake knows no links), each holding the
  // files of emulator::kRegisterFiles, root's, of their modes. readFile of
  // a file gives the register's 48 bytes as they are now; writeFile of an
  // RTMR's file extends it with the 48 bytes given, and fails as the kernel
  // does: "write PATH: invalid argument" for any other size, "open PATH:
  // permission denied" for a register that is read-only or a process that
  // is not root (setIdentity). A removed file or directory is gone. The
  // registers' values are what the quotes and TD reports of a test should
  // report: give the model (measurementRegisters()) to addTdxGuestDevice's
  // options (TdxGuestOptions::registers) and read it in the quote
  // functions. Calling it again starts the registers afresh, with a new
  // model (a device given the earlier one must not be used after).
  void enableMeasurementRegisters(const emulator::TdMeasurements& boot = emulator::sampleMeasurements());
  // The model, or null before enableMeasurementRegisters.
  [[nodiscard]] emulator::MeasurementRegisters* measurementRegisters();
  // The model's activity log: its extensions and refused writes.
  [[nodiscard]] std::vector<std::string> measurementLog() const;

  // --- devices ---

  // openDevice of `path` succeeds (descriptors count up from 3) and each
  // ioctl on its descriptors goes to `handler`. Other paths fail to open
  // with ENOENT.
  void addDevice(const std::string& path, IoctlHandler handler);
  // A device at `path` answered by the kernel model of the TDX guest driver
  // (src/kernel_model/tdx_guest_driver.h) with `options`, whose host makes
  // quotes with `quote`; the quote request's buffer is read and written in
  // the caller's own memory. Its opens and closes reach the model too, and
  // the model's activity log is guestDeviceLog(path). Adding one at the
  // same path again starts a model afresh.
  void addTdxGuestDevice(const std::string& path, const emulator::TdxGuestOptions& options,
                         std::function<std::vector<std::uint8_t>(Bytes reportData)> quote = defaultTsmQuote);
  // The activity log of the guest driver's model at `path`, as the emulated
  // trust domain writes it; empty where none is.
  [[nodiscard]] std::vector<std::string> guestDeviceLog(const std::string& path) const;
  // Descriptors opened and not yet closed.
  [[nodiscard]] std::vector<int> openDescriptors() const;

  // --- random numbers ---

  // randomU32 returns these first, in order, then counts up from 1.
  void scriptRandom(std::vector<std::uint32_t> values);

  // --- signals ---

  // From now on interruptSignal() reports `signal` (0: none), as after one
  // of stoppingSignals(). A test raises it at a given moment from an onCall
  // hook. Queries of interruptSignal() are not recorded as calls.
  void interrupt(int signal) { interrupt_ = signal; }

  // --- failures ---

  // Makes calls of `op` on `path` ("" for every path) fail with `errnum`:
  // every such call when `nth` is 0, else only the nth of them (from 1).
  // File operations fail as the real kernel words it, "OP PATH: TEXT", OP
  // being `stage` or, when that is empty, the first step of the operation
  // ("stat", "mkdir", "remove", "open"); the descriptor calls with the bare
  // description of `errnum`, and with `flags` not 0 only calls whose flags
  // or mode hold all of them (openAt with O_EXCL). For writeFile a stage of "write"
  // leaves the file created and empty, "close" leaves the data written
  // (a report entry's inblob then commits as configfs does: see
  // enableTsmReport). ioctl fails with Error::fromErrno
  // before its handler runs, randomU32 with "getrandom: TEXT". The first
  // matching fault in the order added applies. closeDevice cannot fail.
  void fail(Op op, std::string path, int errnum, int nth = 0, std::string stage = "");
  void failWithFlags(Op op, std::string path, int errnum, unsigned long flags);
  // Makes a step of the fault words fail as the emulated trust domain does:
  // the configfs steps in the report tree's model and the device requests
  // in the guest driver's model (addTdxGuestDevice), which fail them as the
  // emulator does (a request of the step's type, whatever came before it;
  // a scripted device of addDevice sees none: fail Op::kIoctl for it), the
  // output steps at the new file's creation (createUnnamed and an openAt
  // with O_EXCL), at every writeAll, at every closeFile.
  void fail(const emulator::Fault& fault);

  // Runs `hook` at each call, after it is recorded and before it takes
  // effect: a test's way to change the file system (addFile, remove, ...)
  // at a given moment. A hook must not call the Kernel methods.
  void onCall(std::function<void(const Call&)> hook);

  // --- the record ---

  [[nodiscard]] const std::vector<Call>& calls() const { return calls_; }
  // The calls of one operation, in order.
  [[nodiscard]] std::vector<Call> calls(Op op) const;
  // One line per call: the method's name, then the path, then, where the
  // call has one, the mode in octal ("0700"), the open flags or request
  // number in hexadecimal ("0x101002", "0xc4405401"); writeFile adds the
  // byte count ("writeFile /p 0220 64 bytes"). A descriptor that was never
  // opened shows as "(fd N)" in place of the path.
  [[nodiscard]] std::vector<std::string> trace() const;
  void clearCalls() { calls_.clear(); }

  // --- Kernel ---

  Result<bool> isDirectory(const std::string& path) override;
  Status makeDirectory(const std::string& path, mode_t mode) override;
  Status removeDirectory(const std::string& path) override;
  Result<std::vector<std::uint8_t>> readFile(const std::string& path, std::uint64_t limit) override;
  Status writeFile(const std::string& path, Bytes data, mode_t mode) override;
  Result<int> openDevice(const std::string& path, int flags) override;
  Result<int> ioctl(int fd, unsigned long request, void* arg) override;
  void closeDevice(int fd) override;
  Result<std::uint32_t> randomU32() override;
  int interruptSignal() override;
  uid_t effectiveUser() override { return fs_.uid(); }
  std::string shownPath(const std::string& path) override;
  // Descriptors of files count up with the devices'. Paths relative to
  // kWorkingDirectory are taken from "/". A name is joined to its
  // directory as written ("." is the directory itself).
  Result<int> openAt(int dirFd, const std::string& name, int flags, mode_t mode, std::uint64_t resolve) override;
  Result<int> createUnnamed(int dirFd, mode_t mode) override;
  // Descriptors opened with O_APPEND show it; the access mode is that of
  // the open.
  Result<int> descriptorFlags(int fd) override;
  Result<FileStatus> statusOf(int fd) override;
  Result<FileStatus> statusAt(int dirFd, const std::string& name) override;
  Result<std::string> descriptorPath(int fd) override;
  Status changeOwner(int fd, uid_t owner, gid_t group) override;
  Status changeMode(int fd, mode_t mode) override;
  Status truncate(int fd) override;
  Result<std::vector<std::uint8_t>> attribute(int fd, const std::string& name) override;
  Status setAttribute(int fd, const std::string& name, Bytes value) override;
  Status removeAttribute(int fd, const std::string& name) override;
  Status writeAll(int fd, Bytes data) override;
  Status closeFile(int fd) override;
  void release(int fd) override;
  // Links only unnamed files (EINVAL otherwise, where Linux would add a
  // second name).
  Status linkAt(int fd, int dirFd, const std::string& name) override;
  Status renameAt(int dirFd, const std::string& from, const std::string& to) override;
  Status removeAt(int dirFd, const std::string& name) override;

  // readAll reads from the descriptor's offset and fails with EBADF on one
  // opened with O_PATH or for writing only, EISDIR on a directory; a node
  // that is no regular file reads as empty.
  Result<std::vector<std::uint8_t>> readAll(int fd, const std::string& path, std::uint64_t limit) override;
  // A lock that another open of the file holds and that conflicts cannot be
  // waited for in a fake that runs one thread: the call fails with
  // EWOULDBLOCK (EINTR once a signal asked the run to stop), as the wait
  // would never end. EBADF on a descriptor opened with O_PATH, as Linux.
  Status lock(int fd, bool exclusive) override;
  // EBADF on a descriptor opened with O_PATH, EINVAL on a node that is no
  // regular file or directory (a FIFO), as Linux. Every sync is counted.
  Status sync(int fd) override;

  // The lock that a descriptor holds on the node at `path`: true for an
  // exclusive one, false for a shared one, nothing when none holds one.
  [[nodiscard]] std::optional<bool> lockOn(const std::string& path) const;
  // The bytes of the node at `path` that the last sync of a descriptor of
  // it saw: what survives a crash. Nothing when none was synced.
  [[nodiscard]] std::optional<std::vector<std::uint8_t>> syncedContent(const std::string& path) const;

  // Descriptors of files and directories open now, but the standard ones
  // of openStandard.
  [[nodiscard]] std::vector<int> openFiles() const;

 private:
  struct Injected {
    Op op;
    std::string path;  // "" for every path
    int errnum;
    int nth;
    std::string stage;
    int seen = 0;
    unsigned long flags = 0;
  };
  // The report tree's model and the parts it keeps references to.
  struct ReportTree;
  // A place below the report tree's root: an entry's name, and the rest of
  // the path below the entry ("" for the entry itself).
  struct TreePlace {
    std::string entry;
    std::string rest;
  };
  // Where `path` lies in the report tree, or none when it lies outside.
  [[nodiscard]] std::optional<TreePlace> placeOf(const std::string& path) const;
  [[nodiscard]] std::optional<emulator::TsmAttribute> attributeAt(const TreePlace& place) const;
  // The report tree's part of the Kernel calls.
  Result<std::vector<std::uint8_t>> readAttribute(const std::string& path, const TreePlace& place);
  Status writeAttribute(const std::string& path, const TreePlace& place, Bytes data,
                        const std::optional<Injected>& fault);
  // `step` ("unlink" or "rename") of `path` in the report tree: ENOENT
  // where nothing is, else the model's refusal.
  int refuseNameChange(const std::string& path, const TreePlace& place, std::string_view step);
  struct GuestDevice;
  struct Registers;
  // The register file at `path`, or null where none is.
  [[nodiscard]] const emulator::RegisterFile* registerAt(const std::string& path) const;
  Status writeRegister(const std::string& path, const emulator::RegisterFile& file, Bytes data,
                       const std::optional<Injected>& fault);

  // Records the call, runs the hooks and returns the matching fault, if any.
  std::optional<Injected> enter(Call call);
  [[nodiscard]] static bool hits(const Injected& fault, const Call& call);
  void finish(int errnum) { calls_.back().errnum = errnum; }
  // Notes the error number of a result that another party produced.
  template <typename T>
  Result<T> noted(Result<T> result) {
    if (!result.ok()) finish(result.error().sysErrno());
    return result;
  }
  Error failWith(const Injected& fault, std::string_view defaultStage, const std::string& path);
  [[nodiscard]] bool passesThrough(const std::string& path) const;
  // The kernel that a passed-through path reaches, its messages as this
  // fake's.
  [[nodiscard]] Kernel& host() const { return quotePaths_ ? realKernelQuotingPaths() : realKernel(); }
  // ENOENT or ENOTDIR when `path` cannot be created for its parent, else 0.
  [[nodiscard]] int parentError(const std::string& path) const;
  // Notes `errnum` on the call and returns "OP PATH: TEXT".
  Error failed(std::string_view op, const std::string& path, int errnum);
  // Records a descriptor call; an injected fault fails it with the bare
  // description of its error number.
  std::optional<Error> enterCall(Op op, std::string path, int fd, unsigned long mode = 0,
                                 std::vector<std::uint8_t> bytes = {});
  Error bare(int errnum);
  // Notes a descriptor that the call opened, or its error number.
  Result<int> noteOpened(Result<int> fd);

  FakeFileSystem fs_;
  bool quotePaths_ = false;
  std::vector<std::string> passThrough_;
  std::unique_ptr<ReportTree> tsm_;
  // The fault words that the models (the report tree, the guest drivers)
  // fail; where the models find them when the fake is moved.
  std::unique_ptr<std::vector<emulator::Fault>> modelFaults_ = std::make_unique<std::vector<emulator::Fault>>();
  // What a test put in attributes, by path.
  std::map<std::string, std::vector<std::uint8_t>> attributeContent_;
  std::map<std::string, IoctlHandler> devices_;
  std::map<std::string, std::unique_ptr<GuestDevice>> guestDevices_;
  std::unique_ptr<Registers> registers_;
  std::map<int, std::string> open_;
  std::deque<std::uint32_t> random_;
  std::uint32_t nextRandom_ = 1;
  int interrupt_ = 0;
  std::vector<Injected> faults_;
  std::vector<std::function<void(const Call&)>> hooks_;
  std::vector<Call> calls_;
};

}  // namespace tdx::testing

#endif  // TDX_EVIDENCE_TESTING_FAKE_KERNEL_H_
