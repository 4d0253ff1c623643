/*
 * Stands in for the kernel with an in-memory file tree, a configfs TSM report tree, scripted
 * devices and scripted random numbers, while recording every call and failing the ones a test
 * chooses. Each public Kernel method first passes its Call to enter, which logs it, runs the hooks
 * and returns the injected fault that applies; only when none does does the method act, either on
 * the real kernel for a pass-through path or on nodes_. TSM entries live both in entries_
 * (generation and last inblob) and as attribute files in nodes_, and commit keeps the two in step.
 */
#include "testing/fake_kernel.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <iterator>
#include <utility>

namespace tdx::testing {
namespace {

// Yields the directory part, with "/" for top-level and slash-free paths: "/a/b" gives "/a", while
// "/a" and "a" both give "/".
std::string parentOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return path.substr(0, slash);
}

// Yields what follows the last slash, or the whole path when it has none: "/a/b" gives "b".
std::string baseName(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Requires a slash right after the directory and at least one character past it, so "/a/b" is
// below "/a" but "/ab" and "/a" itself are not; for "/" the prefix is just "/".
bool isBelow(const std::string& path, const std::string& directory) {
  const std::string prefix = directory == "/" ? "/" : directory + "/";
  return path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0;
}

// Copies the characters one to one into bytes, with no terminator.
std::vector<std::uint8_t> toBytes(std::string_view text) { return {text.begin(), text.end()}; }

// Leaves the errno field at zero; a failing call gets its errno later.
Call callOf(Op op, std::string path, int fd = -1, unsigned long mode = 0, std::vector<std::uint8_t> bytes = {}) {
  return Call{op, std::move(path), fd, mode, std::move(bytes), 0};
}

// The report data a TDX provider takes: exactly this many bytes.
constexpr std::size_t kReportDataSize = 64;

// The argument size that a Linux ioctl request number encodes (_IOC_SIZE).
std::size_t ioctlArgumentSize(unsigned long request) { return (request >> 16) & 0x3FFF; }

}  // namespace

// The "?" fallback covers a value outside the enumerators, since the switch has no default.
std::string_view opName(Op op) {
  switch (op) {
    case Op::kIsDirectory: return "isDirectory";
    case Op::kMakeDirectory: return "makeDirectory";
    case Op::kRemoveDirectory: return "removeDirectory";
    case Op::kReadFile: return "readFile";
    case Op::kWriteFile: return "writeFile";
    case Op::kReplaceFile: return "replaceFile";
    case Op::kOpenDevice: return "openDevice";
    case Op::kIoctl: return "ioctl";
    case Op::kCloseDevice: return "closeDevice";
    case Op::kRandomU32: return "randomU32";
  }
  return "?";
}

// Yields the five bytes "QUOTE" followed by inblob unchanged, so two inblob bytes make a
// seven-byte quote.
std::vector<std::uint8_t> defaultTsmQuote(Bytes inblob) {
  // Sized up front: GCC 12 at -O3 misreads an insert at the end of a small
  // vector as an out-of-bounds copy.
  constexpr std::string_view kPrefix = "QUOTE";
  std::vector<std::uint8_t> quote(kPrefix.size() + inblob.size());
  std::copy(kPrefix.begin(), kPrefix.end(), quote.begin());
  std::copy(inblob.begin(), inblob.end(), quote.begin() + static_cast<std::ptrdiff_t>(kPrefix.size()));
  return quote;
}

// --- the file system ---

void FakeKernel::addDirectory(const std::string& path, mode_t mode) {
  // Ends the recursion, since parentOf keeps climbing until it reaches "/".
  if (path.empty() || path == "/") return;
  // Creates every missing ancestor first, each with mode 0755.
  addDirectory(parentOf(path), 0755);
  Node& node = nodes_[path];
  // An existing directory keeps its mode; a file at the path, or a node that operator[] just
  // default-made, becomes a directory with the given mode and no content.
  if (!node.directory) node = Node{true, mode, {}};
}

void FakeKernel::addFile(const std::string& path, std::vector<std::uint8_t> content, mode_t mode) {
  // Makes the missing directories above the file; the file then replaces any node at the path,
  // keeping none of its old mode.
  addDirectory(parentOf(path));
  nodes_[path] = Node{false, mode, std::move(content)};
}

void FakeKernel::addFile(const std::string& path, std::string_view content, mode_t mode) {
  addFile(path, toBytes(content), mode);
}

void FakeKernel::remove(const std::string& path) {
  for (auto it = nodes_.begin(); it != nodes_.end();) {
    // Drops the path itself and everything below it; the erase-or-advance form keeps the iterator
    // valid.
    it = it->first == path || isBelow(it->first, path) ? nodes_.erase(it) : std::next(it);
  }
  // Also forgets any TSM entry at or below the path, so a removed entry no longer shows in
  // tsmEntries.
  for (auto it = entries_.begin(); it != entries_.end();) {
    it = it->first == path || isBelow(it->first, path) ? entries_.erase(it) : std::next(it);
  }
}

bool FakeKernel::exists(const std::string& path) const { return nodes_.contains(path); }

bool FakeKernel::isDirectoryNode(const std::string& path) const {
  const auto it = nodes_.find(path);
  return it != nodes_.end() && it->second.directory;
}

std::optional<std::vector<std::uint8_t>> FakeKernel::file(const std::string& path) const {
  const auto it = nodes_.find(path);
  if (it == nodes_.end() || it->second.directory) return std::nullopt;
  return it->second.content;
}

std::optional<std::string> FakeKernel::fileText(const std::string& path) const {
  std::optional<std::vector<std::uint8_t>> content = file(path);
  if (!content) return std::nullopt;
  return std::string(content->begin(), content->end());
}

std::optional<mode_t> FakeKernel::mode(const std::string& path) const {
  const auto it = nodes_.find(path);
  if (it == nodes_.end()) return std::nullopt;
  return it->second.mode;
}

std::vector<std::string> FakeKernel::list(const std::string& directory) const {
  std::vector<std::string> out;
  for (const auto& [path, node] : nodes_) {
    // Keeps only direct children, as full paths; the root is skipped because parentOf("/") is "/"
    // itself.
    if (path != "/" && parentOf(path) == directory) out.push_back(path);
  }
  return out;
}

void FakeKernel::passThrough(std::string prefix) { passThrough_.push_back(std::move(prefix)); }

bool FakeKernel::passesThrough(const std::string& path) const {
  // A plain string-prefix test, so prefix "/tmp/x" also matches "/tmp/xy".
  return std::any_of(passThrough_.begin(), passThrough_.end(),
                     [&](const std::string& prefix) { return path.compare(0, prefix.size(), prefix) == 0; });
}

int FakeKernel::parentError(const std::string& path) const {
  const std::string parent = parentOf(path);
  // A missing parent gives ENOENT and a parent that is a file gives ENOTDIR, as open and mkdir
  // report them.
  if (!exists(parent)) return ENOENT;
  return isDirectoryNode(parent) ? 0 : ENOTDIR;
}

// --- configfs TSM report ---

void FakeKernel::enableTsmReport(TsmReportOptions options) {
  // Creates the root and its ancestors before the options take effect, so mkdir of an entry finds
  // its parent.
  addDirectory(options.root);
  tsm_ = std::move(options);
}

std::vector<std::string> FakeKernel::tsmEntries() const {
  std::vector<std::string> out;
  for (const auto& [path, entry] : entries_) out.push_back(path);
  return out;
}

std::optional<std::string> FakeKernel::entryOf(const std::string& attributePath) const {
  const std::string entry = parentOf(attributePath);
  // Only a direct child of a TSM entry counts as its attribute.
  if (!entries_.contains(entry)) return std::nullopt;
  return entry;
}

// Writes a file that the caller checked may be written.
void FakeKernel::store(const std::string& path, Bytes data, mode_t mode) {
  // try_emplace leaves an existing node, and so its mode, in place; only a new file takes the
  // given mode. The content is then replaced whole, so a write truncates.
  nodes_.try_emplace(path, Node{false, mode, {}}).first->second.content.assign(data.begin(), data.end());
}

void FakeKernel::commit(const std::string& entry, Bytes data) {
  // operator[] makes an entry if none exists; writeFile only calls this for an entry that entryOf
  // found.
  Entry& e = entries_[entry];
  // Replaces the last committed inblob, which readFile checks before it hands out outblob.
  e.inblob.emplace(data.begin(), data.end());
  ++e.generation;
  // Every commit, even of no bytes, raises the generation by one and rewrites both derived files:
  // with initial generation 4, the first commit makes generation read as the text generationText
  // gives for 5 and outblob the quote of the new data.
  nodes_[entry + "/generation"].content = toBytes(tsm_->generationText(e.generation));
  nodes_[entry + "/outblob"].content = tsm_->quote(data);
}

// --- devices and random numbers ---

void FakeKernel::addDevice(const std::string& path, IoctlHandler handler) { devices_[path] = std::move(handler); }

std::vector<int> FakeKernel::openDescriptors() const {
  std::vector<int> out;
  for (const auto& [fd, path] : open_) out.push_back(fd);
  return out;
}

void FakeKernel::scriptRandom(std::vector<std::uint32_t> values) {
  // Appends, so values scripted in several calls come out in the order they were given.
  random_.insert(random_.end(), values.begin(), values.end());
}

// --- failures and the record ---

void FakeKernel::fail(Op op, std::string path, int errnum, int nth, std::string stage) {
  faults_.push_back(Injected{op, std::move(path), errnum, nth, std::move(stage)});
}

void FakeKernel::fail(const emulator::Fault& fault) {
  // Entry faults match by attribute name inside any entry directly under the report root, or by
  // the entry directory itself when the part is empty.
  const auto inEntry = [&](Op op, std::string part, std::string stage, int nth = 0) {
    faults_.push_back(Injected{op, std::move(part), fault.errnum, nth, std::move(stage), true});
  };
  // These match any path and fail only the nth matching call, or every one when nth is 0.
  const auto anywhere = [&](Op op, std::string stage, int nth = 0) {
    faults_.push_back(Injected{op, "", fault.errnum, nth, std::move(stage)});
  };
  switch (fault.step) {
    case emulator::FaultStep::kMkdir: return inEntry(Op::kMakeDirectory, "", "mkdir");
    case emulator::FaultStep::kGenerationRead:
      return inEntry(Op::kReadFile, "generation", "read", static_cast<int>(fault.nth));
    case emulator::FaultStep::kInblobOpen: return inEntry(Op::kWriteFile, "inblob", "open");
    case emulator::FaultStep::kInblobWrite: return inEntry(Op::kWriteFile, "inblob", "write");
    case emulator::FaultStep::kInblobClose: return inEntry(Op::kWriteFile, "inblob", "close");
    case emulator::FaultStep::kOutblob: return inEntry(Op::kReadFile, "outblob", "read");
    case emulator::FaultStep::kProvider: return inEntry(Op::kReadFile, "provider", "read");
    case emulator::FaultStep::kRmdir: return inEntry(Op::kRemoveDirectory, "", "remove");
    // The first ioctl after the fault is armed fails for a report fault and the second for a quote
    // fault; each Injected counts only the calls it matches.
    case emulator::FaultStep::kReportIoctl: return anywhere(Op::kIoctl, "", 1);
    case emulator::FaultStep::kQuoteIoctl: return anywhere(Op::kIoctl, "", 2);
    case emulator::FaultStep::kOutputCreate: return anywhere(Op::kReplaceFile, "create");
    case emulator::FaultStep::kOutputWrite: return anywhere(Op::kReplaceFile, "write");
    case emulator::FaultStep::kOutputClose: return anywhere(Op::kReplaceFile, "close");
  }
}

void FakeKernel::onCall(std::function<void(const Call&)> hook) { hooks_.push_back(std::move(hook)); }

bool FakeKernel::hits(const Injected& fault, const Call& call) const {
  if (fault.op != call.op) return false;
  // A plain fault matches by exact path; an empty path matches every call of the op.
  if (!fault.inEntry) return fault.path.empty() || fault.path == call.path;
  // Falls back to the default root, so entry faults still match before enableTsmReport.
  const std::string root = tsm_ ? tsm_->root : std::string(kFakeTsmReportRoot);
  if (fault.path.empty()) return parentOf(call.path) == root;
  // For "/root/e/inblob", the base name is "inblob" and its grandparent is "/root", so a fault on
  // "inblob" hits it.
  return baseName(call.path) == fault.path && parentOf(parentOf(call.path)) == root;
}

std::optional<FakeKernel::Injected> FakeKernel::enter(Call call) {
  calls_.push_back(std::move(call));
  // A copy is handed to the hooks, so a hook that calls back into the kernel, growing calls_,
  // can't pull the argument out from under the others.
  const Call recorded = calls_.back();
  for (const auto& hook : hooks_) hook(recorded);
  std::optional<Injected> hit;
  for (Injected& fault : faults_) {
    if (!hits(fault, recorded)) continue;
    // Every matching fault counts the call, even when an earlier fault already won, so each
    // fault's nth stays relative to its own matches.
    ++fault.seen;
    // The first fault in arming order whose turn it is wins; nth 0 fires on every match.
    if (!hit && (fault.nth == 0 || fault.nth == fault.seen)) hit = fault;
  }
  return hit;
}

Error FakeKernel::failWith(const Injected& fault, std::string_view defaultStage, const std::string& path) {
  // A fault's own stage names the step that failed in the message; without one the caller's
  // default step is used.
  return failed(fault.stage.empty() ? defaultStage : std::string_view(fault.stage), path, fault.errnum);
}

Error FakeKernel::failed(std::string_view op, const std::string& path, int errnum) {
  // Records the errno on the last call before building the error, as test checks on
  // calls().back().errnum rely on.
  finish(errnum);
  return fileError(op, path, errnum);
}

std::vector<Call> FakeKernel::calls(Op op) const {
  std::vector<Call> out;
  std::copy_if(calls_.begin(), calls_.end(), std::back_inserter(out), [op](const Call& c) { return c.op == op; });
  return out;
}

std::vector<std::string> FakeKernel::trace() const {
  std::vector<std::string> out;
  for (const Call& call : calls_) {
    std::string line(opName(call.op));
    if (call.op != Op::kRandomU32) {
      line += ' ';
      // A call with no path but a descriptor, as ioctl on a closed descriptor is, shows as "(fd
      // 3)".
      if (call.path.empty() && call.fd >= 0) {
        line += "(fd ";
        line += std::to_string(call.fd);
        line += ')';
      } else {
        line += call.path;
      }
    }
    char number[32] = {};
    switch (call.op) {
      case Op::kMakeDirectory:
      case Op::kWriteFile:
      // Modes print as four octal digits, so 0600 shows as " 0600".
      case Op::kReplaceFile: static_cast<void>(std::snprintf(number, sizeof number, " %04lo", call.mode)); break;
      case Op::kOpenDevice:
      // openDevice flags and ioctl request numbers print in hex, so request 0xC0035801 shows as "
      // 0xc0035801".
      case Op::kIoctl: static_cast<void>(std::snprintf(number, sizeof number, " 0x%lx", call.mode)); break;
      default: break;
    }
    line += number;
    if (call.op == Op::kWriteFile || call.op == Op::kReplaceFile) {
      line += ' ';
      line += std::to_string(call.bytes.size());
      line += " bytes";
    }
    out.push_back(std::move(line));
  }
  return out;
}

// --- Kernel ---

Result<bool> FakeKernel::isDirectory(const std::string& path) {
  // An injected fault takes precedence over pass-through, so real paths can fail too.
  if (std::optional<Injected> fault = enter(callOf(Op::kIsDirectory, path))) return failWith(*fault, "stat", path);
  if (passesThrough(path)) return noted(realKernel().isDirectory(path));
  const auto it = nodes_.find(path);
  if (it == nodes_.end()) return failed("stat", path, ENOENT);
  return it->second.directory;
}

Status FakeKernel::makeDirectory(const std::string& path, mode_t mode) {
  if (std::optional<Injected> fault = enter(callOf(Op::kMakeDirectory, path, -1, mode))) {
    return failWith(*fault, "mkdir", path);
  }
  if (passesThrough(path)) return noted(realKernel().makeDirectory(path, mode));
  // An existing path gives EEXIST before the parent is checked.
  if (const int err = exists(path) ? EEXIST : parentError(path); err != 0) return failed("mkdir", path, err);
  nodes_[path] = Node{true, mode, {}};
  // A directory made directly under the report root becomes an entry with its attribute files:
  // inblob write-only (0220), the others read-only (0444), outblob empty until the first commit.
  if (tsm_ && parentOf(path) == tsm_->root) {
    entries_[path] = Entry{tsm_->initialGeneration, std::nullopt};
    nodes_[path + "/inblob"] = Node{false, 0220, {}};
    nodes_[path + "/outblob"] = Node{false, 0444, {}};
    nodes_[path + "/provider"] = Node{false, 0444, toBytes(tsm_->provider)};
    nodes_[path + "/generation"] = Node{false, 0444, toBytes(tsm_->generationText(tsm_->initialGeneration))};
  }
  return okStatus();
}

Status FakeKernel::removeDirectory(const std::string& path) {
  if (std::optional<Injected> fault = enter(callOf(Op::kRemoveDirectory, path)))
    return failWith(*fault, "remove", path);
  if (passesThrough(path)) return noted(realKernel().removeDirectory(path));
  if (!exists(path)) return failed("remove", path, ENOENT);
  if (!isDirectoryNode(path)) return failed("remove", path, ENOTDIR);
  // An entry directory goes away with its attribute files, as configfs removes them; any other
  // directory must be empty.
  if (!entries_.contains(path) && !list(path).empty()) return failed("remove", path, ENOTEMPTY);
  remove(path);
  return okStatus();
}

Result<std::vector<std::uint8_t>> FakeKernel::readFile(const std::string& path) {
  if (std::optional<Injected> fault = enter(callOf(Op::kReadFile, path))) return failWith(*fault, "open", path);
  if (passesThrough(path)) {
    Result<std::vector<std::uint8_t>> content = noted(realKernel().readFile(path));
    // Records what was read, so tests can see the bytes of real reads as well.
    if (content.ok()) calls_.back().bytes = *content;
    return content;
  }
  const auto it = nodes_.find(path);
  if (it == nodes_.end()) return failed("open", path, ENOENT);
  if (it->second.directory) return failed("read", path, EISDIR);
  if (const std::optional<std::string> entry = entryOf(path); entry && baseName(path) == "outblob") {
    // No quote without report data: the kernel wants a commit of 64 bytes.
    const std::optional<std::vector<std::uint8_t>>& inblob = entries_[*entry].inblob;
    // Yields EINVAL for an entry that never had a commit or whose last commit was not exactly 64
    // bytes, such as the empty commit of a failed write.
    if (!inblob || inblob->size() != kReportDataSize) return failed("read", path, EINVAL);
  }
  calls_.back().bytes = it->second.content;
  return it->second.content;
}

Status FakeKernel::writeFile(const std::string& path, Bytes data, mode_t mode) {
  std::optional<Injected> fault = enter(callOf(Op::kWriteFile, path, -1, mode, {data.begin(), data.end()}));
  // A fault with no stage, or with stage "open", fails before anything changes, for fake and real
  // paths alike.
  if (fault && (fault->stage.empty() || fault->stage == "open")) return failWith(*fault, "open", path);
  if (passesThrough(path)) {
    // A real path can't be failed half-way, so any other stage fails here too, before the real
    // write, though the message still names the fault's stage.
    if (fault) return failWith(*fault, "open", path);
    return noted(realKernel().writeFile(path, data, mode));
  }
  // Writing to a directory gives EISDIR; otherwise the parent must exist and be a directory.
  if (const int err = isDirectoryNode(path) ? EISDIR : parentError(path); err != 0) return failed("open", path, err);
  // configfs commits inblob at its close once a write was tried, even one
  // that failed; a close that fails commits nothing.
  const std::optional<std::string> entry = tsm_ && baseName(path) == "inblob" ? entryOf(path) : std::nullopt;
  if (fault && fault->stage == "write") {
    // Opened, so created or truncated, but nothing written.
    nodes_.try_emplace(path, Node{false, mode, {}}).first->second.content.clear();
    // An inblob write that fails still commits, with no bytes, which raises the generation.
    if (entry) commit(*entry, {});
    return failWith(*fault, "write", path);
  }
  store(path, data, mode);
  // With a close fault the data stays in the file, but no commit happens.
  if (fault) return failWith(*fault, "close", path);
  if (entry) commit(*entry, data);
  return okStatus();
}

Status FakeKernel::replaceFile(const std::string& path, Bytes data, mode_t mode) {
  std::optional<Injected> fault = enter(callOf(Op::kReplaceFile, path, -1, mode, {data.begin(), data.end()}));
  // A pending interrupt signal fails the call with EINTR before any fault or file work.
  if (interrupt_ != 0) {
    finish(EINTR);
    return interruptedError(interrupt_);
  }
  // Whatever step fails, the file is left as it was.
  if (fault) return failWith(*fault, "create", path);
  if (passesThrough(path)) return noted(realKernel().replaceFile(path, data, mode));
  // No new file can be made where the path's directory is missing, so the
  // write falls back to the path itself, and fails as its open does.
  if (const int err = isDirectoryNode(path) ? EISDIR : parentError(path); err != 0) return failed("open", path, err);
  const std::optional<mode_t> old = this->mode(path);
  // An existing file keeps its mode; only a new file takes the given one.
  store(path, data, old.value_or(mode));
  return okStatus();
}

Result<int> FakeKernel::openDevice(const std::string& path, int flags) {
  // The flags travel in the call's mode field, which trace prints in hex.
  if (std::optional<Injected> fault = enter(callOf(Op::kOpenDevice, path, -1, static_cast<unsigned long>(flags)))) {
    return failWith(*fault, "open", path);
  }
  if (!devices_.contains(path)) return failed("open", path, ENOENT);
  // Descriptors are handed out in rising order and never reused.
  const int fd = nextFd_++;
  open_[fd] = path;
  // Attaches the new descriptor to the openDevice call just recorded.
  calls_.back().fd = fd;
  return fd;
}

Result<int> FakeKernel::ioctl(int fd, unsigned long request, void* arg) {
  const auto open = open_.find(fd);
  const std::string path = open == open_.end() ? "" : open->second;
  std::vector<std::uint8_t> record;
  if (arg != nullptr) {
    const auto* p = static_cast<const std::uint8_t*>(arg);
    // Copies the argument's encoded size before the handler runs, so the record holds the input
    // rather than what the handler writes back; request 0xC0035801 copies 3 bytes.
    record.assign(p, p + ioctlArgumentSize(request));
  }
  if (std::optional<Injected> fault = enter(callOf(Op::kIoctl, path, fd, request, std::move(record)))) {
    // An injected ioctl fault yields the bare errno error, with no operation or path in the
    // message.
    finish(fault->errnum);
    return Error::fromErrno(fault->errnum);
  }
  int err = 0;
  if (open == open_.end()) {
    // An unknown or closed descriptor gives EBADF; a device path without a handler gives ENOTTY.
    err = EBADF;
  } else if (!devices_.contains(path) || !devices_[path]) {
    err = ENOTTY;
  }
  if (err != 0) {
    finish(err);
    return Error::fromErrno(err);
  }
  return noted(devices_[path](request, arg));
}

void FakeKernel::closeDevice(int fd) {
  const auto open = open_.find(fd);
  (void)enter(callOf(Op::kCloseDevice, open == open_.end() ? "" : open->second, fd));
  if (open != open_.end()) open_.erase(open);
}

int FakeKernel::interruptSignal() { return interrupt_; }

Result<std::uint32_t> FakeKernel::randomU32() {
  if (std::optional<Injected> fault = enter(callOf(Op::kRandomU32, ""))) {
    finish(fault->errnum);
    return Error("getrandom: " + errnoText(fault->errnum)).withErrno(fault->errnum);
  }
  // Once the scripted values run out, a counter takes over that scripted values do not advance; in
  // the test it yields 1 and then 2.
  if (random_.empty()) return nextRandom_++;
  const std::uint32_t value = random_.front();
  random_.pop_front();
  return value;
}

}  // namespace tdx::testing
