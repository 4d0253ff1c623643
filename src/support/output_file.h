// Writing the output file: the policy that decides, above the kernel's
// descriptor calls, whether a document replaces the file whole or goes
// through it in place.
#ifndef TDX_EVIDENCE_SUPPORT_OUTPUT_FILE_H_
#define TDX_EVIDENCE_SUPPORT_OUTPUT_FILE_H_

#include <sys/types.h>

#include <string>

#include <tdx-evidence/byte_reader.h>
#include <tdx-evidence/error.h>
#include "support/kernel.h"

namespace tdx {

// Makes `data` the content of the file at `path`, refusing whatever a plain
// open(path, O_WRONLY | O_CREAT | O_TRUNC, mode) refuses, with that open's
// error and nothing changed.
//
// A regular file (an existing one, its symbolic links followed by the
// kernel, or one that does not exist yet) is replaced whole: a new file in
// its directory, with the old file's owner, group and permission bits (or
// `mode` under the file-creation mask), is renamed over it, so that a
// reader sees the old document or the new and a failure leaves the old one
// as it was. The document is written in place instead, decided before
// anything is written, where a rename cannot serve: a target that is no
// regular file (a FIFO, a device), a descriptor of a process named as a
// file (/dev/stdout, /proc/self/fd/N: appended to, never truncated), a
// directory that makes no new file (no permission, append-only) or a file
// whose owner or group the new one cannot keep, a file mounted over the
// path, and a path that changed while it was looked at. A full or failing
// device never leads to the in-place write.
//
// Fails with "OP PATH: TEXT", OP naming the step (open, stat, create,
// chown, chmod, truncate, write, link, close, rename), PATH being `path`;
// the new file's name is never shown. A signal that asked the run to stop
// (Kernel::interruptSignal) ends it before anything more is written or
// renamed, with "interrupted by SIGNAME", and the new file is removed.
Status writeOutputFile(Kernel& kernel, const std::string& path, Bytes data, mode_t mode);

}  // namespace tdx

#endif  // TDX_EVIDENCE_SUPPORT_OUTPUT_FILE_H_
