// The directory /sys/devices/virtual/misc/tdx_guest/measurements as a FUSE
// file system whose root is the directory: a thin adapter over the
// registers of measurement_registers.h. Its files are root's, of the
// modes the kernel gives them, each of the 48 bytes it holds; the
// directory is root's, 0755. The kernel's permission check (the mount's
// default_permissions) keeps other users from writing.
#ifndef TDX_EVIDENCE_EMULATOR_MEASUREMENTS_FS_H_
#define TDX_EVIDENCE_EMULATOR_MEASUREMENTS_FS_H_

#include <sys/stat.h>

#include <ctime>

#include "emulator/fuse_server.h"
#include "kernel_model/measurement_registers.h"

namespace tdx::emulator {

class MeasurementsFs {
 public:
  // Keeps a reference to `registers`.
  explicit MeasurementsFs(MeasurementRegisters& registers);

  // The FUSE operations; their userdata is a MeasurementsFs.
  static const fuse_lowlevel_ops& operations();

 private:
  static MeasurementsFs& of(fuse_req_t req);
  // The register file of inode `ino`, or null (the root, or none).
  static const RegisterFile* fileOf(fuse_ino_t ino);
  [[nodiscard]] struct stat rootAttributes() const;
  [[nodiscard]] struct stat fileAttributes(const RegisterFile& file) const;
  void getattr(fuse_req_t req, fuse_ino_t ino) const;
  void lookup(fuse_req_t req, fuse_ino_t parent, const char* name) const;
  void readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off) const;

  MeasurementRegisters& registers_;
  timespec made_{};
};

}  // namespace tdx::emulator

#endif  // TDX_EVIDENCE_EMULATOR_MEASUREMENTS_FS_H_
