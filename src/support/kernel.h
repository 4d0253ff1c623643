// The kernel, behind the handful of calls the tool makes.
//
// Every file, directory and device operation of the tool goes through a
// Kernel. realKernel() is the one implementation that calls the operating
// system; tests hand the components a fake instead.
#ifndef TDX_EVIDENCE_SUPPORT_KERNEL_H_
#define TDX_EVIDENCE_SUPPORT_KERNEL_H_

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include <tdx-evidence/byte_reader.h>
#include <tdx-evidence/error.h>

namespace tdx {

class Kernel {
 public:
  virtual ~Kernel() = default;

  // Whether `path`, its symbolic links followed, names a directory.
  // Fails with "stat PATH: TEXT" when its status cannot be had.
  virtual Result<bool> isDirectory(const std::string& path) = 0;

  // Creates the directory `path` with permission bits `mode` (as reduced by
  // the file-creation mask). Fails with "mkdir PATH: TEXT", keeping the
  // error number (EEXIST when the name is taken).
  virtual Status makeDirectory(const std::string& path, mode_t mode) = 0;

  // Removes the directory `path`. Fails with "remove PATH: TEXT".
  virtual Status removeDirectory(const std::string& path) = 0;

  // The whole content of the file at `path`, read to its end whatever size
  // the file reports. Fails with "open PATH: TEXT" or "read PATH: TEXT".
  virtual Result<std::vector<std::uint8_t>> readFile(const std::string& path) = 0;

  // Opens `path` for writing, creating it with `mode` (as reduced by the
  // file-creation mask) or truncating it, writes all of `data` and closes
  // it. Fails with "open PATH: TEXT", "write PATH: TEXT" or "close PATH:
  // TEXT"; when writing fails the write's error is reported even if closing
  // fails too.
  virtual Status writeFile(const std::string& path, Bytes data, mode_t mode) = 0;

  // Replaces the content of the file at `path` with `data` so that a reader
  // sees the old content or the new, never a mix, and a failure leaves the
  // file as it was. Where `path` (its symbolic links followed) is a regular
  // file we may write, or names nothing, `data` goes to a new file beside
  // it, which gets the old file's permission bits, owner and group (where we
  // may set them), or `mode` under the file-creation mask, and is renamed
  // over it. Anything else (a device, a FIFO, a directory, a file we may not
  // write, a directory in which no file can be made, a target that a rename
  // cannot replace) is written in place as writeFile does. A full or
  // failing device (ENOSPC, EDQUOT, EIO) never leads to the in-place write.
  // Fails with "OP PATH: TEXT", OP naming the step (create, write, chown,
  // chmod, close, rename, or writeFile's), PATH being `path`; the new file's
  // name is never shown. A pending interrupt (interruptSignal) fails it
  // before the rename with "interrupted by SIG".
  virtual Status replaceFile(const std::string& path, Bytes data, mode_t mode) = 0;

  // Opens a device with the given open(2) flags and returns its descriptor.
  // Fails with "open PATH: TEXT".
  virtual Result<int> openDevice(const std::string& path, int flags) = 0;

  // Issues ioctl `request` on `fd` with `arg` and returns the call's return
  // value. Fails with the bare description of the error number
  // (Error::fromErrno), keeping the number.
  virtual Result<int> ioctl(int fd, unsigned long request, void* arg) = 0;

  // Closes a descriptor from openDevice; a failed close is not reported.
  virtual void closeDevice(int fd) = 0;

  // A random unsigned 32-bit number from the kernel's generator.
  // Fails with "getrandom: TEXT".
  virtual Result<std::uint32_t> randomU32() = 0;

  // The signal that asked the run to stop (SIGINT, SIGTERM or SIGHUP), or 0.
  // A call that such a signal interrupts fails with EINTR and is not
  // retried; the caller then ends its work on the ordinary error path.
  virtual int interruptSignal() = 0;

  // Fails with "interrupted by SIGNAME" once a signal asked the run to stop.
  Status checkInterrupted();
};

// "interrupted by SIGINT" (SIGTERM, SIGHUP; "signal N" for another).
Error interruptedError(int signal);

// Makes SIGINT, SIGTERM and SIGHUP set the flag that realKernel()'s
// interruptSignal() reports, without restarting the call they interrupt,
// and ignores SIGPIPE, so that a write to a closed pipe fails with EPIPE.
// Called once by the entry, before any other work.
void installSignalHandlers();

// The kernel of the running system.
Kernel& realKernel();

}  // namespace tdx

#endif  // TDX_EVIDENCE_SUPPORT_KERNEL_H_
