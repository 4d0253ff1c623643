// A read-only file of sysfs, such as an ACPI table under
// /sys/firmware/acpi/tables, as a FUSE file system whose root is the file:
// root's, of the mode given, its size that of its content, and refused for
// writing with EACCES whoever asks, as sysfs refuses an attribute that has
// no write operation. It shows the time it was made.
#ifndef TDX_EVIDENCE_EMULATOR_SYSFS_FILE_H_
#define TDX_EVIDENCE_EMULATOR_SYSFS_FILE_H_

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <vector>

#include <tdx-evidence/byte_reader.h>
#include "emulator/fuse_server.h"

namespace tdx::emulator {

class SysfsFile {
 public:
  SysfsFile(Bytes content, mode_t mode);

  // The FUSE operations; their userdata is a SysfsFile.
  static const fuse_lowlevel_ops& operations();

 private:
  static SysfsFile& of(fuse_req_t req);
  [[nodiscard]] struct stat attributes() const;

  std::vector<std::uint8_t> content_;
  mode_t mode_;
  timespec made_{};
};

}  // namespace tdx::emulator

#endif  // TDX_EVIDENCE_EMULATOR_SYSFS_FILE_H_
