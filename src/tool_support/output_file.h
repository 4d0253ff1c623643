// Writing the output file: the policy that decides, above the kernel's
// descriptor calls, whether a document replaces the file whole or goes
// through it in place.
#ifndef TDX_EVIDENCE_TOOL_SUPPORT_OUTPUT_FILE_H_
#define TDX_EVIDENCE_TOOL_SUPPORT_OUTPUT_FILE_H_

#include <sys/types.h>

#include <functional>
#include <string>

#include <tdx-evidence/byte_reader.h>
#include <tdx-evidence/error.h>
#include "tool_support/kernel.h"

namespace tdx {

// What the output step finds at the path, or on its way to the file.
enum class OutputFinding {
  kNothing,              // no file by that name
  kRegularFile,          // a regular file, at an entry checked to be it
  kFifoOrDevice,         // no regular file: a FIFO, a device (or a directory)
  kOwnOutputDescriptor,  // a magic link (/dev/stdout) to the process's own
                         // standard output or error, open to append
  kDanglingLink,         // a symbolic link to nothing, which the open follows
  kNoNewFilePossible,    // the directory makes no new file: no permission, a
                         // read-only mount, append-only or immutable
  kOwnerNotKeepable,     // the new file cannot take the old one's owner,
                         // group or access control list
  kMountedOver,          // a file mounted over the path
  kUnconfirmed,          // the entry changed at every look
  kCreationFailed,       // the new file failed otherwise (full, failing device)
};

enum class OutputWay {
  kReplace,  // a new file, renamed over the old one or linked where none is
  kInPlace,  // through the open of the checked entry with O_CREAT; a regular
             // file truncated
  kAppend,   // the same with O_APPEND, nothing truncated
  kRefuse,   // nothing written: the step fails
};

// The directory part of `path` ("." for a bare name, "/" for a name in
// the root), and its last part (empty where `path` ends in "/"), as written:
// the directory that the kernel resolves and the name looked up in it.
std::string directoryOf(const std::string& path);
std::string lastPartOf(const std::string& path);

// The one decision of the output step: how it writes what it found. Every
// in-place write (kInPlace, kAppend) goes through an open of the entry with
// O_CREAT, so that the kernel applies what it applies to a plain open
// (fs.protected_regular, fs.protected_fifos, permission bits); none through
// a descriptor that the step got otherwise.
OutputWay outputWayFor(OutputFinding finding);

// Makes `data` the content of the file at `path`, refusing whatever a plain
// open(path, O_WRONLY | O_CREAT | O_TRUNC, mode) refuses, with that open's
// error and nothing changed.
//
// A regular file (an existing one, its symbolic links and magic links
// followed by the kernel, or one that does not exist yet) is replaced
// whole: a new file in its directory, with the old file's owner, group,
// permission bits and access control list (or `mode` under the
// file-creation mask, and the directory's default ACL, for a new one), is
// renamed over it, so that a reader sees the old document or the new and a
// failure leaves the old one as it was. The document is written in place
// instead, decided before anything is written, as outputWayFor says: a
// target that is no regular file (a FIFO, a device), the process's own
// standard output or error named through a magic link while open to append
// (`--output /dev/stdout >> log`: appended to), a directory that makes no
// new file or a file whose owner, group or ACL the new one cannot keep, a
// file mounted over the path, and a path that changed at each of a few
// looks. A full or failing device never leads to the in-place write.
//
// Fails with "OP PATH: TEXT", OP naming the step (open, stat, create,
// chown, acl, chmod, truncate, write, link, close, rename), PATH being
// `path`; the new file's name is never shown. A signal that asked the run
// to stop (Kernel::interruptSignal) ends it before anything more is
// written, linked or renamed, with "interrupted by SIGNAME", and the new
// file is removed.
Status writeOutputFile(Kernel& kernel, const std::string& path, Bytes data, mode_t mode);

// Where a document made as it is written goes: each piece handed to it is
// written at once; it fails with the write's error ("write PATH: TEXT").
using DocumentSink = std::function<Status(Bytes piece)>;

// Makes the document that `make` writes, in pieces, to the sink it is given
// the content of the file at `path`, as writeOutputFile does with a whole
// one: the same decision, the same steps, the new file removed when
// writing fails. A failure of `make` (its own, or the sink's that it hands
// back) ends the step with that error and, where the document replaces the
// file, leaves the old one as it was; written in place (a FIFO, a device),
// what was written stays written.
Status writeOutputFileAsMade(Kernel& kernel, const std::string& path,
                             const std::function<Status(const DocumentSink&)>& make, mode_t mode);

// Opens `path` with the open(2) flags `flags` (and `mode`, for O_CREAT)
// for a run that keeps a file or a directory there across its life (the
// emulator's activity log, its PKI directory), following no symbolic link
// that another user could have made or changed: each component is looked
// at in the directory opened before it, and one that is a link is followed
// (by the kernel) only when it is the caller's or root's and stands in a
// directory that only they can change (owned by the caller or root, and
// writable by group or others only where sticky). The last component is
// opened with O_NOFOLLOW first, so that an O_CREAT open makes a new file
// there rather than what a link names. Whatever is not a link is as a
// plain open finds it; a file that is there is opened, never replaced.
//
// Fails with "PREFIX: a symbolic link of uid N, not followed", "PREFIX: a
// symbolic link in a directory that others can change, not followed", or
// "open PREFIX: TEXT" (ENOENT, ENOTDIR, the open's own refusal), PREFIX
// being the path up to the component at fault, shown as the kernel shows
// paths (Kernel::shownPath).
Result<Descriptor> openWithoutForeignLinks(Kernel& kernel, const std::string& path, int flags, mode_t mode);

}  // namespace tdx

#endif  // TDX_EVIDENCE_TOOL_SUPPORT_OUTPUT_FILE_H_
