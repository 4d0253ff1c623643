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

#include "support/byte_reader.h"
#include "support/error.h"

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
};

// The kernel of the running system.
Kernel& realKernel();

}  // namespace tdx

#endif  // TDX_EVIDENCE_SUPPORT_KERNEL_H_
