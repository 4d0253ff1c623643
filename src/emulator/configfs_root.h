// configfs mounted with no subsystem of its own, as /sys/kernel/config is
// on a kernel before Linux 6.7 or without CONFIG_TSM_REPORTS: an empty
// directory, root's and of mode 0755, in which mkdir fails with EPERM, as a
// FUSE file system that names itself configfs.
#ifndef TDX_EVIDENCE_EMULATOR_CONFIGFS_ROOT_H_
#define TDX_EVIDENCE_EMULATOR_CONFIGFS_ROOT_H_

#include <ctime>

#include "emulator/fuse_server.h"

namespace tdx::emulator {

class ConfigfsRoot {
 public:
  ConfigfsRoot();

  // The FUSE operations; their userdata is a ConfigfsRoot.
  static const fuse_lowlevel_ops& operations();

 private:
  // The status of the root directory of the ConfigfsRoot of `req`.
  static struct stat root(fuse_req_t req);

  timespec mounted_{};
};

// Answers a statfs as configfs does (simple_statfs): nothing counted, a
// page as the block size, names of up to 255 bytes.
void replyConfigfsStatfs(fuse_req_t req);

}  // namespace tdx::emulator

#endif  // TDX_EVIDENCE_EMULATOR_CONFIGFS_ROOT_H_
