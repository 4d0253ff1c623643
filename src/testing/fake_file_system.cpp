/*
 * An in-memory model of a Linux file system for tests. It keeps a map from absolute path to node
 * and a map from descriptor number to open-file record, and each record finds its node by inode
 * number through nodeOf. Tests seed the tree with the add and set helpers. The code under test
 * then calls openAt, writeAll, readAll, renameAt and the rest, which resolve names through
 * joined() and fail with errno values for missing, immutable, append-only or mount-root nodes.
 * Unnamed files live in a separate map until linkAt names them or their last descriptor closes.
 * Afterwards tests inspect owner, inode, lockOn, syncedContent and openFiles.
 */
#include "testing/fake_file_system.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <utility>

namespace tdx::testing {

// Used for both files and directories: "/a/b" gives "/a", while "/a" and a bare "a" both give "/".
std::string parentOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return path.substr(0, slash);
}

// Everything after the last slash: "/a/b" gives "b", and a trailing slash gives "".
std::string baseName(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Strictly below: with directory "/a" the prefix is "/a/", so "/a/b" matches but "/a" and "/ab" do
// not; with "/" any path longer than "/" matches.
bool isBelow(const std::string& path, const std::string& directory) {
  const std::string prefix = directory == "/" ? "/" : directory + "/";
  return path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0;
}

// --- the nodes ---

void FakeFileSystem::addDirectory(const std::string& path, mode_t mode) {
  // Recurses first, so missing ancestors are created with 0755 before the directory itself. A
  // directory already there keeps its mode and inode; any other node at the path is replaced.
  if (path.empty() || path == "/") return;
  addDirectory(parentOf(path), 0755);
  Node& node = nodes_[path];
  if (!node.directory) node = made(true, mode);
}

// Creates the parents, then replaces whatever is at the path with a new node and a new inode.
void FakeFileSystem::addFile(const std::string& path, std::vector<std::uint8_t> content, mode_t mode) {
  addDirectory(parentOf(path));
  putFile(path, std::move(content), mode);
}

// Unlike addFile, this creates no parents, so the caller must have made them.
void FakeFileSystem::putFile(const std::string& path, std::vector<std::uint8_t> content, mode_t mode) {
  nodes_[path] = made(false, mode, std::move(content));
}

// Erases the path and every node below it; erase returns the next iterator, so the loop stays
// valid while it removes entries.
void FakeFileSystem::remove(const std::string& path) {
  for (auto it = nodes_.begin(); it != nodes_.end();) {
    it = it->first == path || isBelow(it->first, path) ? nodes_.erase(it) : std::next(it);
  }
}

// The pointer stays valid until that map entry is erased.
FakeFileSystem::Node* FakeFileSystem::nodeAt(const std::string& path) {
  const auto it = nodes_.find(path);
  return it == nodes_.end() ? nullptr : &it->second;
}

const FakeFileSystem::Node* FakeFileSystem::nodeAt(const std::string& path) const {
  const auto it = nodes_.find(path);
  return it == nodes_.end() ? nullptr : &it->second;
}

bool FakeFileSystem::isDirectoryNode(const std::string& path) const {
  const Node* found = nodeAt(path);
  return found != nullptr && found->directory;
}

// Returns the full paths of the direct children in map order. "/" is skipped because parentOf("/")
// is "/" and would otherwise list the root as its own child.
std::vector<std::string> FakeFileSystem::list(const std::string& directory) const {
  std::vector<std::string> out;
  for (const auto& [path, found] : nodes_) {
    if (path != "/" && parentOf(path) == directory) out.push_back(path);
  }
  return out;
}

// 0 when the parent is an existing directory, ENOENT when it is absent, and ENOTDIR when it is
// some other node.
int FakeFileSystem::parentError(const std::string& path) const {
  const std::string parent = parentOf(path);
  if (!exists(parent)) return ENOENT;
  return isDirectoryNode(parent) ? 0 : ENOTDIR;
}

// An existing node keeps its inode, mode and owner, and only its content changes. made() runs
// before try_emplace, so an inode number is used up even when the path already exists.
void FakeFileSystem::store(const std::string& path, Bytes data, mode_t mode) {
  nodes_.try_emplace(path, made(false, mode)).first->second.content.assign(data.begin(), data.end());
}

void FakeFileSystem::truncateOrCreate(const std::string& path, mode_t mode) {
  nodes_.try_emplace(path, made(false, mode)).first->second.content.clear();
}

// "" for a descriptor that is not open.
std::string FakeFileSystem::descriptorName(int fd) const {
  const auto it = files_.find(fd);
  return it == files_.end() ? "" : it->second.path;
}

// --- nodes and descriptors ---

std::map<std::string, FakeFileSystem::Node> FakeFileSystem::rootOnly() {
  // The root is the only node at construction and has inode 1.
  Node root;
  root.directory = true;
  root.mode = 0755;
  root.ino = 1;
  return {{"/", root}};
}

// Stamps the identity set by setIdentity and takes a fresh inode number on every call.
FakeFileSystem::Node FakeFileSystem::made(bool directory, mode_t mode, std::vector<std::uint8_t> content) {
  Node node;
  node.directory = directory;
  node.mode = mode;
  node.content = std::move(content);
  node.ino = nextIno_++;
  node.uid = uid_;
  node.gid = gid_;
  return node;
}

// A special node reports as a FIFO. Writes to it are dropped, reads return nothing, and truncate
// and sync fail with EINVAL.
void FakeFileSystem::addSpecial(const std::string& path, mode_t mode) {
  addDirectory(parentOf(path));
  Node node = made(false, mode);
  node.special = true;
  nodes_[path] = std::move(node);
}

// The parent's default ACL, if it has one, becomes the new node's access ACL byte for byte.
// nodes_.at throws std::out_of_range if dir is absent, so callers check parentError first.
FakeFileSystem::Node FakeFileSystem::created(const std::string& dir, mode_t mode) {
  Node node = made(false, mode);
  const std::map<std::string, std::vector<std::uint8_t>>& inherited = nodes_.at(dir).attributes;
  if (const auto acl = inherited.find("system.posix_acl_default"); acl != inherited.end()) {
    node.attributes["system.posix_acl_access"] = acl->second;
  }
  return node;
}

// Throws std::out_of_range if no node exists at the path.
void FakeFileSystem::addAttribute(const std::string& path, const std::string& name, std::string_view value) {
  nodes_.at(path).attributes[name] = std::vector<std::uint8_t>(value.begin(), value.end());
}

// nullopt when either the path or the attribute name is absent.
std::optional<std::string> FakeFileSystem::attributeOf(const std::string& path, const std::string& name) const {
  const auto it = nodes_.find(path);
  if (it == nodes_.end()) return std::nullopt;
  const auto found = it->second.attributes.find(name);
  if (found == it->second.attributes.end()) return std::nullopt;
  return std::string(found->second.begin(), found->second.end());
}

// Records a readable or writable standard stream at a fixed descriptor number; openFiles leaves
// descriptors 0 to 2 out.
void FakeFileSystem::openStandard(int fd, const std::string& path, bool append) {
  files_[fd] = OpenFile{nodes_.at(path).ino, path, false, append, true};
}

// Reports as a symlink. openAt follows it one level to the target unless O_PATH and O_NOFOLLOW are
// both given.
void FakeFileSystem::addMagicLink(const std::string& path, const std::string& target) {
  addDirectory(parentOf(path));
  Node node = made(false, 0700);
  node.magicTarget = target;
  nodes_[path] = std::move(node);
}

void FakeFileSystem::setOwner(const std::string& path, uid_t owner, gid_t group) {
  Node& node = nodes_.at(path);
  node.uid = owner;
  node.gid = group;
}

void FakeFileSystem::setAppendOnly(const std::string& path, bool on) { nodes_.at(path).appendOnly = on; }
void FakeFileSystem::setImmutable(const std::string& path, bool on) { nodes_.at(path).immutable = on; }
void FakeFileSystem::setMountRoot(const std::string& path, bool on) { nodes_.at(path).mountRoot = on; }

// Applies to nodes made afterwards and to the checks in changeOwner and changeMode, where uid 0
// skips the ownership checks.
void FakeFileSystem::setIdentity(uid_t uid, gid_t gid) {
  uid_ = uid;
  gid_ = gid;
}

// Pairs are tried in insertion order by plain prefix, so "/a" also rewrites "/ab/x" to the target
// followed by "b/x".
void FakeFileSystem::nameDescriptorsBelow(std::string from, std::string to) {
  descriptorNames_.emplace_back(std::move(from), std::move(to));
}

std::optional<std::pair<uid_t, gid_t>> FakeFileSystem::owner(const std::string& path) const {
  const auto it = nodes_.find(path);
  if (it == nodes_.end()) return std::nullopt;
  return std::make_pair(it->second.uid, it->second.gid);
}

std::optional<ino_t> FakeFileSystem::inode(const std::string& path) const {
  const auto it = nodes_.find(path);
  if (it == nodes_.end()) return std::nullopt;
  return it->second.ino;
}

std::vector<int> FakeFileSystem::openFiles() const {
  std::vector<int> out;
  for (const auto& [fd, open] : files_) {
    if (fd > 2) out.push_back(fd);
  }
  return out;
}

// Shares one lookup with the const overload; the cast only drops the const the delegation added.
FakeFileSystem::Node* FakeFileSystem::nodeOf(const OpenFile& file) {
  return const_cast<Node*>(std::as_const(*this).nodeOf(file));
}

// Unnamed files are checked first, then every named node is scanned for the inode. After removeAt
// the scan finds nothing, so calls on a descriptor still open to that node fail with EBADF.
const FakeFileSystem::Node* FakeFileSystem::nodeOf(const OpenFile& file) const {
  if (const auto it = unnamed_.find(file.ino); it != unnamed_.end()) return &it->second;
  for (const auto& [path, node] : nodes_) {
    if (node.ino == file.ino) return &node;
  }
  return nullptr;
}

// Only entries of unnamed_ are erased, so named nodes outlive their descriptors.
void FakeFileSystem::dropIfUnheld(ino_t ino) {
  // An unnamed file that no descriptor holds any more is gone.
  if (std::none_of(files_.begin(), files_.end(), [&](const auto& f) { return f.second.ino == ino; })) {
    unnamed_.erase(ino);
  }
}

// kWorkingDirectory means "/". An absolute name ignores the base, but dirFd is still validated
// first, and "" or "." give the base itself. For example, a descriptor on "/a" with name "b" gives
// "/a/b". No ".." or "//" is collapsed.
Result<std::string> FakeFileSystem::joined(int dirFd, const std::string& name) const {
  std::string base = "/";
  if (dirFd != kWorkingDirectory) {
    const auto it = files_.find(dirFd);
    if (it == files_.end()) return Error::fromErrno(EBADF);
    const Node* dir = nodeOf(it->second);
    if (dir == nullptr || !dir->directory) return Error::fromErrno(ENOTDIR);
    base = it->second.path;
  }
  if (name.starts_with('/')) return name;
  if (name.empty() || name == ".") return base;
  return base == "/" ? "/" + name : base + "/" + name;
}

// The type is chosen in order: directory, magic link, special, then regular. Every node reports
// device 1, so device and inode together identify a node.
FileStatus FakeFileSystem::statusOfNode(const Node& node) {
  FileStatus st;
  const mode_t type = node.directory ? S_IFDIR : node.magicTarget ? S_IFLNK : node.special ? S_IFIFO : S_IFREG;
  st.mode = type | (node.mode & 07777);
  st.owner = node.uid;
  st.group = node.gid;
  st.device = 1;
  st.inode = node.ino;
  st.appendOnly = node.appendOnly;
  st.immutable = node.immutable;
  st.mountRoot = node.mountRoot;
  return st;
}

// Any resolve flags fail with ENOSYS while resolveFlags_ is off, which lets tests take the path
// where openat2 is unavailable.
Result<int> FakeFileSystem::openAt(int dirFd, const std::string& name, int flags, mode_t mode, std::uint64_t resolve) {
  Result<std::string> path = joined(dirFd, name);
  if (!path.ok()) return Error::fromErrno(path.error().sysErrno());
  if (resolve != 0 && !resolveFlags_) return Error::fromErrno(ENOSYS);
  std::string target = *path;
  // O_PATH with O_NOFOLLOW opens the link itself, as Linux does.
  const bool linkItself = (flags & O_PATH) != 0 && (flags & O_NOFOLLOW) != 0;
  if (const auto it = nodes_.find(target); it != nodes_.end() && it->second.magicTarget && !linkItself) {
    if ((resolve & RESOLVE_NO_MAGICLINKS) != 0 || (flags & O_NOFOLLOW) != 0) return Error::fromErrno(ELOOP);
    target = *it->second.magicTarget;
  }
  // True for both O_WRONLY and O_RDWR.
  const bool writing = (flags & O_ACCMODE) != O_RDONLY;
  auto it = nodes_.find(target);
  if (it == nodes_.end()) {
    // A missing target without O_CREAT, or with O_PATH, gives the parent's error if there is one,
    // else ENOENT.
    if ((flags & O_CREAT) == 0 || (flags & O_PATH) != 0)
      return Error::fromErrno(parentError(target) != 0 ? parentError(target) : ENOENT);
    if (const int err = parentError(target); err != 0) return Error::fromErrno(err);
    // Only an immutable parent blocks creation; an append-only parent still allows it.
    if (nodes_.at(parentOf(target)).immutable) return Error::fromErrno(EPERM);
    // The requested mode is stored as given, with no umask applied.
    it = nodes_.emplace(target, created(parentOf(target), mode)).first;
  } else {
    Node& node = it->second;
    // ENOTDIR is checked before EEXIST, so O_DIRECTORY|O_CREAT|O_EXCL on an existing file reports
    // ENOTDIR.
    if ((flags & O_DIRECTORY) != 0 && !node.directory) return Error::fromErrno(ENOTDIR);
    if ((flags & O_CREAT) != 0 && (flags & O_EXCL) != 0) return Error::fromErrno(EEXIST);
    // O_PATH descriptors skip every write check and truncation. O_TRUNC on a special node leaves
    // its (empty) content alone.
    if ((flags & O_PATH) == 0 && writing) {
      if (node.directory) return Error::fromErrno(EISDIR);
      if (node.immutable || (node.appendOnly && (flags & O_APPEND) == 0)) return Error::fromErrno(EPERM);
      if ((flags & O_TRUNC) != 0 && !node.special) node.content.clear();
    }
  }
  // The offset starts at 0. The record is readable unless the mode is O_WRONLY, so an O_RDWR
  // descriptor both reads and writes.
  const int fd = newDescriptor();
  files_[fd] = OpenFile{it->second.ino, target, (flags & O_PATH) != 0,          (flags & O_APPEND) != 0,
                        writing,        0,      (flags & O_ACCMODE) != O_WRONLY};
  return fd;
}

// Works like O_TMPFILE. The node lives in unnamed_ under its inode, and the descriptor's path
// stays the directory until linkAt gives the node a name.
Result<int> FakeFileSystem::createUnnamed(int dirFd, mode_t mode) {
  Result<std::string> dir = joined(dirFd, ".");
  if (!dir.ok()) return Error::fromErrno(dir.error().sysErrno());
  if (!unnamedFiles_) return Error::fromErrno(EOPNOTSUPP);
  if (nodes_.at(*dir).immutable) return Error::fromErrno(EPERM);
  Node node = created(*dir, mode);
  const ino_t ino = node.ino;
  unnamed_.emplace(ino, std::move(node));
  const int fd = newDescriptor();
  files_[fd] = OpenFile{ino, *dir, false, false, true};
  return fd;
}

// A writable descriptor reports O_WRONLY even when it was opened O_RDWR, because writable is
// tested before readable.
Result<int> FakeFileSystem::descriptorFlags(int fd) const {
  const auto it = files_.find(fd);
  if (it == files_.end()) return Error::fromErrno(EBADF);
  const OpenFile& open = it->second;
  return (open.pathOnly ? O_PATH : open.writable ? O_WRONLY : O_RDONLY) | (open.append ? O_APPEND : 0);
}

// EBADF also covers a descriptor whose node has since been removed.
Result<FileStatus> FakeFileSystem::statusOf(int fd) const {
  const auto it = files_.find(fd);
  const Node* node = it == files_.end() ? nullptr : nodeOf(it->second);
  if (node == nullptr) return Error::fromErrno(EBADF);
  return statusOfNode(*node);
}

// The magic link itself is not followed here, so such a path reports S_IFLNK.
Result<FileStatus> FakeFileSystem::statusAt(int dirFd, const std::string& name) const {
  Result<std::string> path = joined(dirFd, name);
  if (!path.ok()) return Error::fromErrno(path.error().sysErrno());
  const auto it = nodes_.find(*path);
  if (it == nodes_.end()) return Error::fromErrno(parentError(*path) != 0 ? parentError(*path) : ENOENT);
  return statusOfNode(it->second);
}

Result<std::string> FakeFileSystem::descriptorPath(int fd) const {
  const auto it = files_.find(fd);
  if (it == files_.end()) return Error::fromErrno(EBADF);
  std::string path = it->second.path;
  for (const auto& [from, to] : descriptorNames_) {
    if (path.starts_with(from)) return to + path.substr(from.size());
  }
  return path;
}

// A non-root identity may only set the owner and group to its own uid and gid; the node's current
// owner is not checked.
Status FakeFileSystem::changeOwner(int fd, uid_t owner, gid_t group) {
  const auto it = files_.find(fd);
  Node* node = it == files_.end() ? nullptr : nodeOf(it->second);
  if (node == nullptr) return Error::fromErrno(EBADF);
  if (uid_ != 0 && (owner != uid_ || group != gid_)) return Error::fromErrno(EPERM);
  if (node->immutable || node->appendOnly) return Error::fromErrno(EPERM);
  node->uid = owner;
  node->gid = group;
  return okStatus();
}

// A non-root identity must own the node. Only the permission and special bits are kept.
Status FakeFileSystem::changeMode(int fd, mode_t mode) {
  const auto it = files_.find(fd);
  Node* node = it == files_.end() ? nullptr : nodeOf(it->second);
  if (node == nullptr) return Error::fromErrno(EBADF);
  if (uid_ != 0 && node->uid != uid_) return Error::fromErrno(EPERM);
  if (node->immutable || node->appendOnly) return Error::fromErrno(EPERM);
  node->mode = mode & 07777;
  return okStatus();
}

// Errors follow in order: EBADF for an unknown, vanished or O_PATH descriptor, then EINVAL for one
// that is read-only, special or a directory, then EPERM for a flagged node.
Status FakeFileSystem::truncate(int fd) {
  const auto it = files_.find(fd);
  Node* node = it == files_.end() ? nullptr : nodeOf(it->second);
  if (node == nullptr || it->second.pathOnly) return Error::fromErrno(EBADF);
  if (!it->second.writable || node->special || node->directory) return Error::fromErrno(EINVAL);
  if (node->appendOnly || node->immutable) return Error::fromErrno(EPERM);
  node->content.clear();
  return okStatus();
}

// O_PATH descriptors get EBADF, and an absent name gets ENODATA.
Result<std::vector<std::uint8_t>> FakeFileSystem::attribute(int fd, const std::string& name) {
  const auto it = files_.find(fd);
  Node* node = it == files_.end() || it->second.pathOnly ? nullptr : nodeOf(it->second);
  if (node == nullptr) return Error::fromErrno(EBADF);
  const auto found = node->attributes.find(name);
  if (found == node->attributes.end()) return Error::fromErrno(ENODATA);
  return found->second;
}

Status FakeFileSystem::setAttribute(int fd, const std::string& name, Bytes value) {
  const auto it = files_.find(fd);
  Node* node = it == files_.end() || it->second.pathOnly ? nullptr : nodeOf(it->second);
  if (node == nullptr) return Error::fromErrno(EBADF);
  node->attributes[name] = std::vector<std::uint8_t>(value.begin(), value.end());
  return okStatus();
}

Status FakeFileSystem::removeAttribute(int fd, const std::string& name) {
  const auto it = files_.find(fd);
  Node* node = it == files_.end() || it->second.pathOnly ? nullptr : nodeOf(it->second);
  if (node == nullptr) return Error::fromErrno(EBADF);
  if (node->attributes.erase(name) == 0) return Error::fromErrno(ENODATA);
  return okStatus();
}

// For example, with 10 bytes of content and offset 4, writing 3 bytes overwrites bytes 4 to 6 and
// leaves the offset at 7. At offset 12, writing 2 bytes grows the content to 14 and zero-fills
// bytes 10 and 11.
Status FakeFileSystem::writeAll(int fd, Bytes data) {
  const auto it = files_.find(fd);
  Node* node = it == files_.end() ? nullptr : nodeOf(it->second);
  if (node == nullptr || it->second.pathOnly || !it->second.writable) return Error::fromErrno(EBADF);
  // A node that is no regular file keeps nothing; a file opened to append
  // grows; any other is written at the descriptor's offset.
  if (node->special) return okStatus();
  OpenFile& open = it->second;
  const std::size_t at = open.append ? node->content.size() : open.offset;
  if (node->content.size() < at + data.size()) node->content.resize(at + data.size());
  std::copy(data.begin(), data.end(), node->content.begin() + static_cast<std::ptrdiff_t>(at));
  open.offset = at + data.size();
  return okStatus();
}

// Unlike release, an unknown descriptor is an error here.
Status FakeFileSystem::closeFile(int fd) {
  const auto it = files_.find(fd);
  if (it == files_.end()) return Error::fromErrno(EBADF);
  const ino_t ino = it->second.ino;
  files_.erase(it);
  dropIfUnheld(ino);
  return okStatus();
}

// Ignores an unknown descriptor, so it can run unconditionally during cleanup.
void FakeFileSystem::release(int fd) {
  const auto it = files_.find(fd);
  if (it == files_.end()) return;
  const ino_t ino = it->second.ino;
  files_.erase(it);
  dropIfUnheld(ino);
}

// Only an unnamed file can be linked. The node moves into nodes_ with its inode, so the descriptor
// keeps finding it, and the descriptor's path becomes the new name. EEXIST is checked before the
// parent.
Status FakeFileSystem::linkAt(int fd, int dirFd, const std::string& name) {
  Result<std::string> path = joined(dirFd, name);
  if (!path.ok()) return Error::fromErrno(path.error().sysErrno());
  const auto it = files_.find(fd);
  if (it == files_.end()) return Error::fromErrno(EBADF);
  const auto unnamed = unnamed_.find(it->second.ino);
  if (unnamed == unnamed_.end()) return Error::fromErrno(EINVAL);
  if (exists(*path)) return Error::fromErrno(EEXIST);
  if (const int err = parentError(*path); err != 0) return Error::fromErrno(err);
  if (nodes_.at(parentOf(*path)).immutable) return Error::fromErrno(EPERM);
  nodes_.emplace(*path, std::move(unnamed->second));
  unnamed_.erase(unnamed);
  it->second.path = *path;
  return okStatus();
}

// An existing target is replaced unless it is a directory, a mount root or flagged, and the
// source's directory must not be flagged. The node keeps its inode, so descriptors still find it;
// those opened at exactly the source path take the new path, and paths below a moved directory are
// not rewritten.
Status FakeFileSystem::renameAt(int dirFd, const std::string& from, const std::string& to) {
  Result<std::string> source = joined(dirFd, from);
  Result<std::string> target = joined(dirFd, to);
  if (!source.ok()) return Error::fromErrno(source.error().sysErrno());
  const auto it = nodes_.find(*source);
  if (it == nodes_.end()) return Error::fromErrno(ENOENT);
  const Node& dir = nodes_.at(parentOf(*source));
  if (dir.appendOnly || dir.immutable) return Error::fromErrno(EPERM);
  if (const auto old = nodes_.find(*target); old != nodes_.end()) {
    if (old->second.directory) return Error::fromErrno(EISDIR);
    if (old->second.mountRoot) return Error::fromErrno(EBUSY);
    if (old->second.appendOnly || old->second.immutable) return Error::fromErrno(EPERM);
  }
  Node node = std::move(it->second);
  nodes_.erase(it);
  nodes_[*target] = std::move(node);
  for (auto& [fd, open] : files_) {
    if (open.path == *source) open.path = *target;
  }
  return okStatus();
}

// The node is erased at once even if descriptors still hold it.
Status FakeFileSystem::removeAt(int dirFd, const std::string& name) {
  Result<std::string> path = joined(dirFd, name);
  if (!path.ok()) return Error::fromErrno(path.error().sysErrno());
  const auto it = nodes_.find(*path);
  if (it == nodes_.end()) return Error::fromErrno(ENOENT);
  if (it->second.directory) return Error::fromErrno(EISDIR);
  const Node& dir = nodes_.at(parentOf(*path));
  if (dir.appendOnly || dir.immutable || it->second.appendOnly || it->second.immutable) return Error::fromErrno(EPERM);
  if (it->second.mountRoot) return Error::fromErrno(EBUSY);
  nodes_.erase(it);
  return okStatus();
}

// Reads from the offset to the end, and limit bounds the remaining bytes. With 100 bytes at offset
// 40, a limit of 50 gives EFBIG, while a limit of 60 returns 60 bytes and moves the offset to 100.
// Setting stopped produces EINTR.
Result<std::vector<std::uint8_t>> FakeFileSystem::readAll(int fd, std::uint64_t limit, bool stopped) {
  const auto it = files_.find(fd);
  Node* node = it == files_.end() ? nullptr : nodeOf(it->second);
  if (node == nullptr || it->second.pathOnly || !it->second.readable) return Error::fromErrno(EBADF);
  if (node->directory) return Error::fromErrno(EISDIR);
  if (stopped) return Error::fromErrno(EINTR);
  if (node->special) return std::vector<std::uint8_t>{};
  OpenFile& open = it->second;
  const std::size_t from = std::min(open.offset, node->content.size());
  if (node->content.size() - from > limit) return Error::fromErrno(EFBIG);
  std::vector<std::uint8_t> content(node->content.begin() + static_cast<std::ptrdiff_t>(from), node->content.end());
  open.offset = node->content.size();
  return content;
}

// Never blocks. An exclusive request conflicts with any lock another descriptor holds on the
// inode, and a shared request conflicts only with an exclusive one. Locking the same descriptor
// again simply replaces its lock kind.
Status FakeFileSystem::lock(int fd, bool exclusive) {
  const auto it = files_.find(fd);
  if (it == files_.end() || it->second.pathOnly) return Error::fromErrno(EBADF);
  const ino_t ino = it->second.ino;
  const bool conflict = std::any_of(files_.begin(), files_.end(), [&](const auto& f) {
    return f.first != fd && f.second.ino == ino && f.second.lock != 0 && (exclusive || f.second.lock == LOCK_EX);
  });
  if (conflict) return Error::fromErrno(EWOULDBLOCK);
  it->second.lock = exclusive ? LOCK_EX : LOCK_SH;
  return okStatus();
}

// Snapshots the current content under the inode; syncedContent later shows what a crash would have
// kept.
Status FakeFileSystem::sync(int fd) {
  const auto it = files_.find(fd);
  Node* node = it == files_.end() ? nullptr : nodeOf(it->second);
  if (node == nullptr || it->second.pathOnly) return Error::fromErrno(EBADF);
  if (node->special) return Error::fromErrno(EINVAL);
  synced_[node->ino] = node->content;
  return okStatus();
}

// Reports the lock of the first descriptor found holding one: true for exclusive, false for
// shared, nullopt when there is no lock.
std::optional<bool> FakeFileSystem::lockOn(const std::string& path) const {
  const auto node = nodes_.find(path);
  if (node == nodes_.end()) return std::nullopt;
  for (const auto& [fd, open] : files_) {
    if (open.ino == node->second.ino && open.lock != 0) return open.lock == LOCK_EX;
  }
  return std::nullopt;
}

// Looks the snapshot up by inode, so it follows the node across renameAt and linkAt.
std::optional<std::vector<std::uint8_t>> FakeFileSystem::syncedContent(const std::string& path) const {
  const auto node = nodes_.find(path);
  if (node == nodes_.end()) return std::nullopt;
  const auto it = synced_.find(node->second.ino);
  if (it == synced_.end()) return std::nullopt;
  return it->second;
}

}  // namespace tdx::testing
