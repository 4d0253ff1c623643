// The file system of the tests' fake kernel, in memory: directories, files,
// special nodes and magic links with their owners, modes, attributes and
// flags, and the descriptor calls of the Kernel seam on them, as strict as
// Linux. It records nothing and injects no failure: FakeKernel
// (fake_kernel.h) does that around it, and lays the attestation interfaces
// over it.
//
// Paths are plain strings compared as written ("/a/b", no "." or "..", no
// trailing "/"). The descriptor calls fail with Error::fromErrno, the bare
// description of the error number.
#ifndef TDX_EVIDENCE_TESTING_FAKE_FILE_SYSTEM_H_
#define TDX_EVIDENCE_TESTING_FAKE_FILE_SYSTEM_H_

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tdx-evidence/byte_reader.h>
#include <tdx-evidence/error.h>
#include "tool_support/kernel.h"

namespace tdx::testing {

// The directory of `path` ("/" for a name in the root), and its last name.
std::string parentOf(const std::string& path);
std::string baseName(const std::string& path);
// Whether `path` lies below `directory`.
bool isBelow(const std::string& path, const std::string& directory);

class FakeFileSystem {
 public:
  struct Node {
    bool directory = false;
    mode_t mode = 0;
    std::vector<std::uint8_t> content;
    ino_t ino = 0;
    bool special = false;
    uid_t uid = 0;
    gid_t gid = 0;
    bool appendOnly = false;
    bool immutable = false;
    bool mountRoot = false;
    std::optional<std::string> magicTarget;
    std::map<std::string, std::vector<std::uint8_t>> attributes;
  };

  // --- the nodes, as a test lays them out ---

  // A fresh file system holds only the directory "/".
  void addDirectory(const std::string& path, mode_t mode = 0755);
  void addFile(const std::string& path, std::vector<std::uint8_t> content, mode_t mode = 0644);
  // The same where the parent directory is already there.
  void putFile(const std::string& path, std::vector<std::uint8_t> content, mode_t mode = 0644);
  void addSpecial(const std::string& path, mode_t mode = 0666);
  void addMagicLink(const std::string& path, const std::string& target);
  void addAttribute(const std::string& path, const std::string& name, std::string_view value);
  [[nodiscard]] std::optional<std::string> attributeOf(const std::string& path, const std::string& name) const;
  void openStandard(int fd, const std::string& path, bool append);
  void takeResolveFlags(bool on) { resolveFlags_ = on; }
  void remove(const std::string& path);
  void setOwner(const std::string& path, uid_t owner, gid_t group);
  void setAppendOnly(const std::string& path, bool on);
  void setImmutable(const std::string& path, bool on);
  void setMountRoot(const std::string& path, bool on);
  void setIdentity(uid_t uid, gid_t gid);
  [[nodiscard]] uid_t uid() const { return uid_; }
  void makeUnnamedFiles(bool on) { unnamedFiles_ = on; }
  void nameDescriptorsBelow(std::string from, std::string to);
  [[nodiscard]] std::optional<std::pair<uid_t, gid_t>> owner(const std::string& path) const;
  [[nodiscard]] std::optional<ino_t> inode(const std::string& path) const;

  // The node at `path`, or null.
  [[nodiscard]] Node* nodeAt(const std::string& path);
  [[nodiscard]] const Node* nodeAt(const std::string& path) const;
  [[nodiscard]] bool exists(const std::string& path) const { return nodes_.contains(path); }
  [[nodiscard]] bool isDirectoryNode(const std::string& path) const;
  // The paths directly below a directory, sorted.
  [[nodiscard]] std::vector<std::string> list(const std::string& directory) const;
  // ENOENT or ENOTDIR when `path` cannot be created for its parent, else 0.
  [[nodiscard]] int parentError(const std::string& path) const;
  // Makes the directory `path` (its parent exists), or a file of `data`,
  // made or replaced.
  void makeDirectoryNode(const std::string& path, mode_t mode) { nodes_[path] = made(true, mode); }
  void store(const std::string& path, Bytes data, mode_t mode);
  // Opened for writing, so created or truncated, but nothing written.
  void truncateOrCreate(const std::string& path, mode_t mode);

  // --- descriptors ---

  // A descriptor number, counting up from 3 for files and devices alike.
  int newDescriptor() { return nextFd_++; }
  // The path a descriptor of a file was opened by, "" for none.
  [[nodiscard]] std::string descriptorName(int fd) const;
  // The full path of `name` in `dirFd`; EBADF or ENOTDIR when `dirFd` is no
  // directory descriptor. Paths relative to kWorkingDirectory are taken
  // from "/"; "." is the directory itself.
  [[nodiscard]] Result<std::string> joined(int dirFd, const std::string& name) const;
  // Descriptors of files and directories open now, but the standard ones.
  [[nodiscard]] std::vector<int> openFiles() const;

  // The descriptor calls of the Kernel seam (tool_support/kernel.h).
  Result<int> openAt(int dirFd, const std::string& name, int flags, mode_t mode, std::uint64_t resolve);
  Result<int> createUnnamed(int dirFd, mode_t mode);
  Result<int> descriptorFlags(int fd) const;
  Result<FileStatus> statusOf(int fd) const;
  Result<FileStatus> statusAt(int dirFd, const std::string& name) const;
  Result<std::string> descriptorPath(int fd) const;
  Status changeOwner(int fd, uid_t owner, gid_t group);
  Status changeMode(int fd, mode_t mode);
  Status truncate(int fd);
  Result<std::vector<std::uint8_t>> attribute(int fd, const std::string& name);
  Status setAttribute(int fd, const std::string& name, Bytes value);
  Status removeAttribute(int fd, const std::string& name);
  Status writeAll(int fd, Bytes data);
  Status closeFile(int fd);
  void release(int fd);
  Status linkAt(int fd, int dirFd, const std::string& name);
  Status renameAt(int dirFd, const std::string& from, const std::string& to);
  Status removeAt(int dirFd, const std::string& name);
  // Reads from the descriptor's offset to the end. EBADF on a descriptor
  // opened with O_PATH or for writing only, EISDIR on a directory; then,
  // where `stopped` (a signal asked the run to stop), EINTR; a node that is
  // no regular file reads as empty; EFBIG where more than `limit` bytes
  // remain.
  Result<std::vector<std::uint8_t>> readAll(int fd, std::uint64_t limit, bool stopped);
  // flock(2), which cannot wait in a file system that runs one thread: a
  // lock that another open of the file holds and that conflicts fails with
  // EWOULDBLOCK. EBADF on a descriptor opened with O_PATH.
  Status lock(int fd, bool exclusive);
  // fsync(2): keeps the node's bytes as what survives a crash. EBADF on a
  // descriptor opened with O_PATH, EINVAL on a node that is no regular file
  // or directory (a FIFO).
  Status sync(int fd);

  // The lock that a descriptor holds on the node at `path`: true for an
  // exclusive one, false for a shared one, nothing when none holds one.
  [[nodiscard]] std::optional<bool> lockOn(const std::string& path) const;
  // The bytes of the node at `path` that the last sync of a descriptor of
  // it saw. Nothing when none was synced.
  [[nodiscard]] std::optional<std::vector<std::uint8_t>> syncedContent(const std::string& path) const;

 private:
  // A descriptor of a file or directory: the inode it holds, the path it
  // was opened by, and how.
  struct OpenFile {
    ino_t ino = 0;
    std::string path;  // the named node's path; the directory's for an unnamed file
    bool pathOnly = false;
    bool append = false;
    bool writable = false;
    std::size_t offset = 0;
    bool readable = false;
    int lock = 0;  // 0: none, LOCK_SH or LOCK_EX
  };

  // A file system that holds only "/", of inode 1.
  // cppcheck-suppress unusedPrivateFunction ; the default member initializer of nodes_ calls it
  static std::map<std::string, Node> rootOnly();
  // A node with a fresh inode number, made as the process's.
  Node made(bool directory, mode_t mode, std::vector<std::uint8_t> content = {});
  // A new file in the directory `dir`, made by an open or createUnnamed:
  // it inherits the directory's default ACL.
  Node created(const std::string& dir, mode_t mode);
  // The node that a descriptor holds, or null (EBADF).
  Node* nodeOf(const OpenFile& file);
  const Node* nodeOf(const OpenFile& file) const;
  // Forgets an unnamed file that no descriptor holds any more.
  void dropIfUnheld(ino_t ino);
  static FileStatus statusOfNode(const Node& node);

  std::map<std::string, Node> nodes_ = rootOnly();
  std::map<ino_t, Node> unnamed_;
  std::map<ino_t, std::vector<std::uint8_t>> synced_;
  std::map<int, OpenFile> files_;
  std::vector<std::pair<std::string, std::string>> descriptorNames_;
  ino_t nextIno_ = 2;
  int nextFd_ = 3;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  bool unnamedFiles_ = true;
  bool resolveFlags_ = true;
};

}  // namespace tdx::testing

#endif  // TDX_EVIDENCE_TESTING_FAKE_FILE_SYSTEM_H_
