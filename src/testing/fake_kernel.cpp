/*
 * Runs the tests' fake kernel. A Kernel call here is first recorded by enter, which appends a Call
 * to calls_, shows it to the hooks and picks the first injected fault that hits it; only then is
 * the call routed. Paths under a pass-through prefix go to host(), paths below the report root go
 * to the configfs TSM report model in tsm_, the measurement files go to the register model, and
 * device descriptors go to the ioctl handlers in devices_. Everything else goes to fs_, including
 * the descriptor calls, though renames and removals below the report root are refused through the
 * model. Several calls write into calls_.back() after routing, so enter must run before any step
 * that fills in the record's bytes or descriptor. Failures pass through failed or bare, which call
 * finish with the error number before building the Error.
 */
#include "testing/fake_kernel.h"

#include <fcntl.h>
#include <sys/file.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <utility>

#include <tdx-evidence/text.h>
#include "kernel_model/activity_log.h"
#include "kernel_model/quote_host.h"
#include "kernel_model/tsm_report_provider.h"
#include "tool_support/input_limits.h"

namespace tdx::testing {
namespace {

// Copies the characters one per byte, so an embedded zero byte is kept rather than ending the
// text.
std::vector<std::uint8_t> toBytes(std::string_view text) { return {text.begin(), text.end()}; }

// The trailing field of the Call starts at 0. `mode` carries whichever number the op reports
// (flags, a mode, an ioctl request or an owner), and trace prints it in that op's format. An fd of
// -1 stands for no descriptor.
Call callOf(Op op, std::string path, int fd = -1, unsigned long mode = 0, std::vector<std::uint8_t> bytes = {}) {
  return Call{op, std::move(path), fd, mode, std::move(bytes), 0};
}

using kernel_abi::ioctlArgumentSize;

// A host whose quote is a function of the report data, answering at once.
class FunctionHost final : public emulator::QuoteHost {
 public:
  explicit FunctionHost(std::function<std::vector<std::uint8_t>(Bytes)> quote) : quote_(std::move(quote)) {}
  // Without report data the host answers with no bytes and the function is not called; otherwise
  // the function gets the report data block as bytes.
  std::vector<std::uint8_t> quote(const std::optional<emulator::ReportDataBlock>& reportData) override {
    if (!reportData) return {};
    return quote_(*reportData);
  }

 private:
  // Called on every request that carries report data, so it decides the whole quote.
  std::function<std::vector<std::uint8_t>(Bytes)> quote_;
};

// The memory of the process itself: a fake's caller is the test.
class OwnMemory final : public emulator::TdxGuestDriver::CallerMemory {
 public:
  // Treats the number as a pointer in this process and copies into.size() bytes from it, returning
  // 0. The driver hands it addresses it found inside an ioctl record, so those must point at that
  // many readable bytes of the test.
  int read(std::uint64_t address, std::span<std::uint8_t> into) override {
    // The address is the caller's buffer, handed over as a number.
    std::memcpy(into.data(), reinterpret_cast<const void*>(address), into.size());  // NOLINT(performance-no-int-to-ptr)
    return 0;
  }
  // The reverse copy, into the test's buffer at `address`; it returns 0 as read does.
  int write(std::uint64_t address, Bytes from) override {
    std::memcpy(reinterpret_cast<void*>(address), from.data(), from.size());  // NOLINT(performance-no-int-to-ptr)
    return 0;
  }
};

// The wait of a held request; the fake's hosts answer at once.
constexpr std::chrono::milliseconds kProviderTimeout{30000};

}  // namespace

// Members are built in declaration order, and the constructor depends on it. `options` comes first
// so that `host` can take options.quote after the move. `log` exists before `core`, which is given
// it. `host` is built before the `provider` that holds it, and `provider` before `core`.
struct FakeKernel::ReportTree {
  ReportTree(TsmReportOptions o, const std::vector<emulator::Fault>& faults)
      : options(std::move(o)),
        host(options.quote),
        provider(host, kProviderTimeout, options.provider),
        core(modelOptions(options), faults, provider, log) {}

  // Passes on only the initial generation and its text. The root, the quote and the provider
  // settings stay with the fake and its host.
  static emulator::TsmReportOptions modelOptions(const TsmReportOptions& o) {
    emulator::TsmReportOptions m;
    m.initialGeneration = o.initialGeneration;
    m.generationText = o.generationText;
    return m;
  }

  TsmReportOptions options;
  // Filled by the core's activity; tsmLog hands out its lines.
  emulator::ActivityLog log;
  FunctionHost host;
  emulator::TdxReportProvider provider;
  emulator::TsmReportCore core;
};

// As with ReportTree, `log` and `host` are declared before `driver`, so both are built by the time
// the driver is constructed with them.
struct FakeKernel::GuestDevice {
  GuestDevice(const emulator::TdxGuestOptions& options, std::function<std::vector<std::uint8_t>(Bytes)> quote,
              const std::vector<emulator::Fault>& faults)
      : host(std::move(quote)), driver(options, faults, host, log) {}

  emulator::ActivityLog log;
  FunctionHost host;
  emulator::TdxGuestDriver driver;
};

// `log` is declared before `model`, so the model is given an already built log.
struct FakeKernel::Registers {
  explicit Registers(const emulator::TdMeasurements& boot) : model(boot, log) {}

  emulator::ActivityLog log;
  emulator::MeasurementRegisters model;
};

// Defined here, where ReportTree, GuestDevice and Registers are complete types, because the owning
// pointers to them need the complete types to destroy or move-assign them.
FakeKernel::FakeKernel() = default;
FakeKernel::~FakeKernel() = default;
FakeKernel::FakeKernel(FakeKernel&&) noexcept = default;
FakeKernel& FakeKernel::operator=(FakeKernel&&) noexcept = default;

// Gives the op names that trace prints first on each line. "?" covers a value outside the
// enumeration, which the switch does not name.
std::string_view opName(Op op) {
  switch (op) {
    case Op::kIsDirectory: return "isDirectory";
    case Op::kMakeDirectory: return "makeDirectory";
    case Op::kRemoveDirectory: return "removeDirectory";
    case Op::kReadFile: return "readFile";
    case Op::kWriteFile: return "writeFile";
    case Op::kOpenDevice: return "openDevice";
    case Op::kIoctl: return "ioctl";
    case Op::kCloseDevice: return "closeDevice";
    case Op::kRandomU32: return "randomU32";
    case Op::kOpenAt: return "openAt";
    case Op::kCreateUnnamed: return "createUnnamed";
    case Op::kDescriptorFlags: return "descriptorFlags";
    case Op::kStatusOf: return "statusOf";
    case Op::kStatusAt: return "statusAt";
    case Op::kDescriptorPath: return "descriptorPath";
    case Op::kChangeOwner: return "changeOwner";
    case Op::kChangeMode: return "changeMode";
    case Op::kTruncate: return "truncate";
    case Op::kAttribute: return "attribute";
    case Op::kSetAttribute: return "setAttribute";
    case Op::kRemoveAttribute: return "removeAttribute";
    case Op::kWriteAll: return "writeAll";
    case Op::kCloseFile: return "closeFile";
    case Op::kRelease: return "release";
    case Op::kLinkAt: return "linkAt";
    case Op::kRenameAt: return "renameAt";
    case Op::kRemoveAt: return "removeAt";
    case Op::kReadAll: return "readAll";
    case Op::kLock: return "lock";
    case Op::kSync: return "sync";
  }
  return "?";
}

// The quote is the five bytes of "QUOTE" followed by the inblob. For example, a 2-byte inblob
// gives 7 bytes, with the inblob at offsets 5 and 6.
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
  // The root exists from the start, so it and the empty path are skipped.
  if (path.empty() || path == "/") return;
  // Below the report root, a path one level down becomes a report entry in the model. A deeper
  // path is ignored, because the model holds attributes there and not directories.
  if (const std::optional<TreePlace> place = placeOf(path)) {
    if (place->rest.empty()) tsm_->core.addEntry(place->entry);
    return;
  }
  fs_.addDirectory(path, mode);
}

void FakeKernel::addFile(const std::string& path, std::vector<std::uint8_t> content, mode_t mode) {
  // An attribute of an existing entry is not a file node. Its bytes are kept as an override, which
  // file() and readAttribute return in place of the model's own content.
  if (const std::optional<TreePlace> place = placeOf(path); place && attributeAt(*place)) {
    attributeContent_[path] = std::move(content);
    return;
  }
  // The parent as this fake lays it out: a report entry, where it is one.
  addDirectory(parentOf(path));
  // putFile assumes the parent is present, which the addDirectory call just above provides.
  fs_.putFile(path, std::move(content), mode);
}

// Text is taken byte for byte, with no terminator added.
void FakeKernel::addFile(const std::string& path, std::string_view content, mode_t mode) {
  addFile(path, toBytes(content), mode);
}

// Drops the node, then every override at or below `path`, then whatever part of the report tree
// the path covered.
void FakeKernel::remove(const std::string& path) {
  fs_.remove(path);
  for (auto it = attributeContent_.begin(); it != attributeContent_.end();) {
    // erase returns the next iterator, so the loop can walk on while it deletes.
    it = it->first == path || isBelow(it->first, path) ? attributeContent_.erase(it) : std::next(it);
  }
  if (!tsm_) return;
  // The whole tree goes when the root or a directory above it goes.
  const std::string& removedDirectory = path;
  const std::string& root = tsm_->options.root;
  // Removing the root, or any directory above it, empties the model of all its entries.
  if (root == removedDirectory || isBelow(root, removedDirectory)) {
    for (const std::string& name : tsm_->core.entryNames()) tsm_->core.dropEntry(name);
  } else if (const std::optional<TreePlace> place = placeOf(path); place && place->rest.empty()) {
    // Removing a single entry path drops only that entry. Removing an attribute path leaves the
    // model as it is.
    tsm_->core.dropEntry(place->entry);
  }
}

bool FakeKernel::exists(const std::string& path) const {
  if (const std::optional<TreePlace> place = placeOf(path)) {
    // Inside the tree, existence is the model's: an entry exists when the model has it, and a
    // deeper path exists only when it names a known attribute of such an entry.
    return tsm_->core.hasEntry(place->entry) && (place->rest.empty() || attributeAt(*place));
  }
  return fs_.exists(path);
}

bool FakeKernel::isDirectoryNode(const std::string& path) const {
  // In the tree, only existing entries are directories; attributes are files.
  if (const std::optional<TreePlace> place = placeOf(path)) return place->rest.empty() && exists(path);
  return fs_.isDirectoryNode(path);
}

// Content is looked up in order. Below the report root, a test's override wins over the model's
// peek. A register file gives the model's current value. Otherwise the file-system node's bytes
// are returned, and a directory or a missing node gives nothing.
std::optional<std::vector<std::uint8_t>> FakeKernel::file(const std::string& path) const {
  if (const std::optional<TreePlace> place = placeOf(path)) {
    const std::optional<emulator::TsmAttribute> tsmAttribute = attributeAt(*place);
    if (!tsmAttribute) return std::nullopt;
    if (const auto given = attributeContent_.find(path); given != attributeContent_.end()) return given->second;
    return tsm_->core.peek(place->entry, *tsmAttribute);
  }
  if (const emulator::RegisterFile* reg = registerAt(path)) {
    const emulator::Measurement value = registers_->model.value(reg->reg);
    return std::vector<std::uint8_t>(value.begin(), value.end());
  }
  const FakeFileSystem::Node* node = fs_.nodeAt(path);
  if (node == nullptr || node->directory) return std::nullopt;
  return node->content;
}

std::optional<std::string> FakeKernel::fileText(const std::string& path) const {
  std::optional<std::vector<std::uint8_t>> content = file(path);
  if (!content) return std::nullopt;
  return std::string(content->begin(), content->end());
}

// Below the root, modes come from the model's fixed table: the attribute's own mode, or
// kTsmEntryMode for an entry. Nothing is returned when the path does not exist.
std::optional<mode_t> FakeKernel::mode(const std::string& path) const {
  if (const std::optional<TreePlace> place = placeOf(path)) {
    if (!exists(path)) return std::nullopt;
    const std::optional<emulator::TsmAttribute> tsmAttribute = attributeAt(*place);
    return tsmAttribute ? emulator::infoOf(*tsmAttribute).mode : emulator::kTsmEntryMode;
  }
  const FakeFileSystem::Node* node = fs_.nodeAt(path);
  if (node == nullptr) return std::nullopt;
  return node->mode;
}

// An existing entry lists one path per attribute in kTsmAttributes, sorted. An attribute path or a
// missing entry lists nothing.
std::vector<std::string> FakeKernel::list(const std::string& directory) const {
  std::vector<std::string> out;
  if (const std::optional<TreePlace> place = placeOf(directory)) {
    if (place->rest.empty() && exists(directory)) {
      std::transform(emulator::kTsmAttributes.begin(), emulator::kTsmAttributes.end(), std::back_inserter(out),
                     [&](const emulator::TsmAttributeInfo& a) { return directory + "/" + std::string(a.name); });
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  out = fs_.list(directory);
  // The report root merges its file-system children with the model's entries, then sorts the
  // whole, so entries appear among the ordinary files in name order.
  if (tsm_ && directory == tsm_->options.root && isDirectoryNode(directory)) {
    const std::vector<std::string> entries = tsmEntries();
    out.insert(out.end(), entries.begin(), entries.end());
    std::sort(out.begin(), out.end());
  }
  return out;
}

// Prefixes are compared as plain text. For example, a prefix "/sys" also passes "/system/x", since
// no "/" boundary is checked.
void FakeKernel::passThrough(std::string prefix) { passThrough_.push_back(std::move(prefix)); }

bool FakeKernel::passesThrough(const std::string& path) const {
  return std::any_of(passThrough_.begin(), passThrough_.end(),
                     [&](const std::string& prefix) { return path.compare(0, prefix.size(), prefix) == 0; });
}

// Uses this fake's own exists and isDirectoryNode, so a report entry counts as a directory parent.
// With entry e, "root/e/x" gives 0.
int FakeKernel::parentError(const std::string& path) const {
  const std::string parent = parentOf(path);
  if (!exists(parent)) return ENOENT;
  return isDirectoryNode(parent) ? 0 : ENOTDIR;
}

// --- configfs TSM report ---

void FakeKernel::enableTsmReport(TsmReportOptions options) {
  // The root is laid out in fs_ because placeOf requires fs_ to hold the root as a directory. Old
  // overrides are cleared before the new tree replaces the old one.
  addDirectory(options.root);
  attributeContent_.clear();
  // The tree's models are built with the model faults gathered so far by fail(const Fault&).
  tsm_ = std::make_unique<ReportTree>(std::move(options), *modelFaults_);
}

std::vector<std::string> FakeKernel::tsmEntries() const {
  std::vector<std::string> out;
  // Without a report tree there are no entries, so the list is empty.
  if (!tsm_) return out;
  const std::vector<std::string> names = tsm_->core.entryNames();
  std::transform(names.begin(), names.end(), std::back_inserter(out),
                 [this](const std::string& name) { return tsm_->options.root + "/" + name; });
  return out;
}

std::vector<std::string> FakeKernel::tsmLog() const { return tsm_ ? tsm_->log.lines() : std::vector<std::string>{}; }

std::optional<FakeKernel::TreePlace> FakeKernel::placeOf(const std::string& path) const {
  // Without a tree, or for a path outside it, nothing is returned and the caller falls back to the
  // ordinary file system.
  if (!tsm_ || !isBelow(path, tsm_->options.root)) return std::nullopt;
  // Below a root that is no longer a directory lies nothing of the tree.
  if (!fs_.isDirectoryNode(tsm_->options.root)) return std::nullopt;
  // Skips the root and the slash after it. With root "/r", "/r/e1/inblob" gives entry "e1" and
  // rest "inblob", and "/r/e1" gives rest "". A rest may hold further slashes and then names no
  // attribute.
  const std::string below = path.substr(tsm_->options.root.size() + 1);
  const std::size_t slash = below.find('/');
  if (slash == std::string::npos) return TreePlace{below, ""};
  return TreePlace{below.substr(0, slash), below.substr(slash + 1)};
}

std::optional<emulator::TsmAttribute> FakeKernel::attributeAt(const TreePlace& place) const {
  // Nothing is returned for the entry itself or for an unknown entry; otherwise the name is looked
  // up, and an unknown name also gives nothing.
  if (place.rest.empty() || !tsm_->core.hasEntry(place.entry)) return std::nullopt;
  return emulator::tsmAttributeNamed(place.rest);
}

// Returns an error number for bare. ENOENT is returned when the path is absent; otherwise the
// model decides. An entry is passed with an empty parent, and an attribute under its entry.
int FakeKernel::refuseNameChange(const std::string& path, const TreePlace& place, std::string_view step) {
  if (!exists(path)) return ENOENT;
  if (place.rest.empty()) return tsm_->core.refuseNameChange("", place.entry, step);
  return tsm_->core.refuseNameChange(place.entry, place.rest, step);
}

// A read of the whole file: an open, a read and a close, as the real
// kernel's readFile makes them.
Result<std::vector<std::uint8_t>> FakeKernel::readAttribute(const std::string& path, const TreePlace& place) {
  emulator::TsmReportCore& core = tsm_->core;
  // The errors follow the kernel's order: a missing entry fails at the open, and an entry itself
  // opens as a directory and fails at the read with EISDIR.
  if (!core.hasEntry(place.entry)) return failed("open", path, ENOENT);
  if (place.rest.empty()) return failed("read", path, EISDIR);
  const std::optional<emulator::TsmAttribute> tsmAttribute = attributeAt(place);
  if (!tsmAttribute) return failed("open", path, ENOENT);
  const emulator::TsmReportCore::Opened opened = core.open(place.entry, *tsmAttribute, emulator::FileAccess::kRead);
  if (opened.errnum != 0) return failed("open", path, opened.errnum);
  const emulator::TsmReportCore::ReadReply reply = core.read(opened.handle);
  // A reply without content reads as empty.
  std::vector<std::uint8_t> content = reply.content != nullptr ? *reply.content : std::vector<std::uint8_t>{};
  (void)core.close(opened.handle, false);
  core.release(opened.handle);
  // The fake's hosts answer at once: no read is ever held.
  if (reply.errnum != 0) return failed("read", path, reply.errnum);
  // The override is applied after the model read, so the model still sees and logs the read. Only
  // the bytes handed back are replaced.
  if (const auto given = attributeContent_.find(path); given != attributeContent_.end()) content = given->second;
  // The readFile call entered before this step is the last record, so its bytes show what was
  // read.
  calls_.back().bytes = content;
  return content;
}

// A write of the whole file: an open, one write and a close, which commits
// inblob as configfs does. `fault` is the call's injected one, at its
// "write" or "close" stage.
Status FakeKernel::writeAttribute(const std::string& path, const TreePlace& place, Bytes data,
                                  const std::optional<Injected>& fault) {
  emulator::TsmReportCore& core = tsm_->core;
  if (!core.hasEntry(place.entry)) return failed("open", path, ENOENT);
  if (place.rest.empty()) return failed("open", path, EISDIR);
  const std::optional<emulator::TsmAttribute> tsmAttribute = attributeAt(place);
  // An unknown attribute name is reported as the model's refusal to create that file in the entry.
  if (!tsmAttribute) return failed("open", path, core.refuseCreate(place.entry, place.rest, 0));
  // A read-only attribute never reaches the model. The bytes become the override that later reads
  // return, and the call succeeds, even when a fault was injected for the write or close stage.
  if (!emulator::infoOf(*tsmAttribute).writable) {
    // A test's way to set what the attribute reads.
    attributeContent_[path].assign(data.begin(), data.end());
    return okStatus();
  }
  const emulator::TsmReportCore::Opened opened = core.open(place.entry, *tsmAttribute, emulator::FileAccess::kWrite);
  if (opened.errnum != 0) return failed("open", path, opened.errnum);
  // The generation is noted now so that a commit by the close below can be detected.
  const std::optional<std::uint64_t> before = core.generationOf(place.entry);
  const bool writeFails = fault && fault->stage == "write";
  // A write that fails was still tried: the close commits what was written
  // before it, nothing here.
  const int written = core.write(opened.handle, 0, writeFails ? Bytes() : data);
  // A close that fails commits nothing.
  const int closed = fault && !writeFails ? 0 : core.close(opened.handle, false);
  core.release(opened.handle);
  // A commit that moved the generation makes the generation and outblob overrides stale. Dropping
  // them lets reads show the model's new values.
  if (core.generationOf(place.entry) != before) {
    attributeContent_.erase(tsm_->options.root + "/" + place.entry + "/generation");
    attributeContent_.erase(tsm_->options.root + "/" + place.entry + "/outblob");
  }
  // Injected faults are reported before the model's own errors, with the write stage ahead of any
  // other stage.
  if (writeFails) return failWith(*fault, "write", path);
  if (fault) return failWith(*fault, "close", path);
  if (written != 0) return failed("write", path, written);
  if (closed != 0) return failed("close", path, closed);
  return okStatus();
}

// --- measurement registers ---

void FakeKernel::enableMeasurementRegisters(const emulator::TdMeasurements& boot) {
  // The register model is set before the placeholder files are added. registerAt needs both the
  // model and the file node, and it reads the value from the model.
  registers_ = std::make_unique<Registers>(boot);
  for (const std::string directory : {kFakeMeasurements, kFakeClassMeasurements}) {
    addDirectory(directory);
    for (const emulator::RegisterFile& f : emulator::kRegisterFiles) {
      // The content is the model's, read at each readFile.
      addFile(directory + "/" + std::string(f.name), std::vector<std::uint8_t>{}, f.mode);
    }
  }
}

emulator::MeasurementRegisters* FakeKernel::measurementRegisters() { return registers_ ? &registers_->model : nullptr; }

std::vector<std::string> FakeKernel::measurementLog() const {
  return registers_ ? registers_->log.lines() : std::vector<std::string>{};
}

// A register path needs a node in fs_, so remove() of the file turns it back into nothing. The
// parent must be one of the two measurement directories, and the name must match a register file;
// otherwise null is returned.
const emulator::RegisterFile* FakeKernel::registerAt(const std::string& path) const {
  const std::string directory = parentOf(path);
  if (!registers_ || !fs_.exists(path) || (directory != kFakeMeasurements && directory != kFakeClassMeasurements))
    return nullptr;
  return emulator::registerFileNamed(baseName(path));
}

// As the kernel takes a write: the permission check at the open, kernfs's
// refusal of a read-only attribute, then the driver's of the data.
Status FakeKernel::writeRegister(const std::string& path, const emulator::RegisterFile& file, Bytes data,
                                 const std::optional<Injected>& fault) {
  emulator::MeasurementRegisters& model = registers_->model;
  // Any identity other than root gets EACCES, whatever the file's mode. That identity is the one
  // set through setIdentity.
  if (fs_.uid() != 0) return failed("open", path, EACCES);
  if (const int err = model.open(file, true); err != 0) return failed("open", path, err);
  // A write-stage fault strikes after the model's open and before any data reaches it.
  if (fault && fault->stage == "write") return failWith(*fault, "write", path);
  // Empty data skips the model's write, as a write of no bytes would.
  if (!data.empty()) {
    if (const int err = model.write(file, data, 0); err != 0) return failed("write", path, err);
  }
  // A remaining fault is taken as a close-stage one, after the data was written.
  if (fault) return failWith(*fault, "close", path);
  return okStatus();
}

// --- devices and random numbers ---

void FakeKernel::addDevice(const std::string& path, IoctlHandler handler) { devices_[path] = std::move(handler); }

// The handler holds the driver by reference. The GuestDevice lives on the heap under
// guestDevices_, so moving the map or the fake does not move it. A second call for the same path
// replaces the device and then the handler.
void FakeKernel::addTdxGuestDevice(const std::string& path, const emulator::TdxGuestOptions& options,
                                   std::function<std::vector<std::uint8_t>(Bytes reportData)> quote) {
  guestDevices_[path] = std::make_unique<GuestDevice>(options, std::move(quote), *modelFaults_);
  emulator::TdxGuestDriver& driver = guestDevices_[path]->driver;
  addDevice(path, [&driver](unsigned long request, void* arg) -> Result<int> {
    // The record's size is decoded from the request. The driver sees that many bytes at `arg`, and
    // at most that many of its reply are copied back.
    const std::size_t size = ioctlArgumentSize(request);
    auto* record = static_cast<std::uint8_t*>(arg);
    // Lets the driver follow addresses inside the record into this process's memory.
    OwnMemory memory;
    const emulator::TdxGuestDriver::Reply reply =
        driver.ioctl(static_cast<unsigned>(request), Bytes(record, size), size, memory);
    // A driver error returns the bare errno; the record is not copied back.
    if (reply.errnum != 0) return Error::fromErrno(reply.errnum);
    std::copy_n(reply.record.begin(), std::min(size, reply.record.size()), record);
    return reply.result;
  });
}

std::vector<std::string> FakeKernel::guestDeviceLog(const std::string& path) const {
  const auto guest = guestDevices_.find(path);
  return guest != guestDevices_.end() ? guest->second->log.lines() : std::vector<std::string>{};
}

// Only device descriptors are in open_; file descriptors are listed by openFiles.
std::vector<int> FakeKernel::openDescriptors() const {
  std::vector<int> out;
  for (const auto& [fd, path] : open_) out.push_back(fd);
  return out;
}

// Values are appended to the queue, which randomU32 drains from the front before falling back to
// its counter.
void FakeKernel::scriptRandom(std::vector<std::uint32_t> values) {
  random_.insert(random_.end(), values.begin(), values.end());
}

// --- failures and the record ---

void FakeKernel::fail(Op op, std::string path, int errnum, int nth, std::string stage) {
  // An nth of 0 hits every matching call. An nth of n hits only the n-th matching call, counting
  // from 1, because enter increments `seen` before comparing.
  faults_.push_back(Injected{op, std::move(path), errnum, nth, std::move(stage)});
}

// Steps inside the modelled drivers are handed to the models. Output steps become injected faults
// with an empty path, so they hit the matching descriptor call whatever its path.
void FakeKernel::fail(const emulator::Fault& fault) {
  const auto inModel = [&] { modelFaults_->push_back(fault); };
  const auto anywhere = [&](Op op, std::string stage, int nth = 0) {
    faults_.push_back(Injected{op, "", fault.errnum, nth, std::move(stage)});
  };
  switch (fault.step) {
    case emulator::FaultStep::kMkdir:
    case emulator::FaultStep::kGenerationRead:
    case emulator::FaultStep::kInblobOpen:
    case emulator::FaultStep::kInblobWrite:
    case emulator::FaultStep::kInblobClose:
    case emulator::FaultStep::kOutblob:
    case emulator::FaultStep::kProvider:
    case emulator::FaultStep::kRmdir:
    case emulator::FaultStep::kReportIoctl:
    case emulator::FaultStep::kQuoteIoctl: return inModel();
    case emulator::FaultStep::kOutputCreate:
      // Output creation is refused both ways the tool may create it: as an unnamed file, or by an
      // openAt with O_CREAT and O_EXCL.
      anywhere(Op::kCreateUnnamed, "");
      return failWithFlags(Op::kOpenAt, "", fault.errnum, O_CREAT | O_EXCL);
    case emulator::FaultStep::kOutputWrite: return anywhere(Op::kWriteAll, "");
    case emulator::FaultStep::kOutputClose: return anywhere(Op::kCloseFile, "");
  }
}

void FakeKernel::failWithFlags(Op op, std::string path, int errnum, unsigned long flags) {
  // Only openAt calls whose flags include all of `flags` are hit.
  faults_.push_back(Injected{op, std::move(path), errnum, 0, "", 0, flags});
}

// A hook sees each call after it is recorded and before faults are matched.
void FakeKernel::onCall(std::function<void(const Call&)> hook) { hooks_.push_back(std::move(hook)); }

// Every bit of fault.flags must be set in call.mode. For example, flags O_CREAT|O_EXCL do not hit
// a call with O_WRONLY|O_CREAT, and flags of 0 match any call. An empty fault path matches any
// path.
bool FakeKernel::hits(const Injected& fault, const Call& call) {
  if (fault.op != call.op) return false;
  if ((call.mode & fault.flags) != fault.flags) return false;
  return fault.path.empty() || fault.path == call.path;
}

std::optional<FakeKernel::Injected> FakeKernel::enter(Call call) {
  calls_.push_back(std::move(call));
  // A copy is kept so that it stays valid for the hooks even if calls_ grows and reallocates while
  // they run.
  const Call recorded = calls_.back();
  for (const auto& hook : hooks_) hook(recorded);
  std::optional<Injected> hit;
  // Each matching fault's count advances, even after an earlier fault was chosen, so later faults
  // still count every match. The first one in insertion order wins.
  for (Injected& fault : faults_) {
    if (!hits(fault, recorded)) continue;
    ++fault.seen;
    if (!hit && (fault.nth == 0 || fault.nth == fault.seen)) hit = fault;
  }
  return hit;
}

// A stage given with the fault overrides the stage the call would name.
Error FakeKernel::failWith(const Injected& fault, std::string_view defaultStage, const std::string& path) {
  return failed(fault.stage.empty() ? defaultStage : std::string_view(fault.stage), path, fault.errnum);
}

Error FakeKernel::failed(std::string_view op, const std::string& path, int errnum) {
  finish(errnum);
  return fileError(op, shownPath(path), errnum);
}

// With quotePaths_ set, failure messages show the path quoted.
std::string FakeKernel::shownPath(const std::string& path) { return quotePaths_ ? quote(path) : path; }

std::vector<Call> FakeKernel::calls(Op op) const {
  std::vector<Call> out;
  std::copy_if(calls_.begin(), calls_.end(), std::back_inserter(out), [op](const Call& c) { return c.op == op; });
  return out;
}

// Produces one line per call. For example, a makeDirectory of "/x" with mode 0755 prints
// "makeDirectory /x 0755", and a writeAll on descriptor 5 with no known name and 3 bytes prints
// "writeAll (fd 5) 3 bytes". randomU32 prints its name alone.
std::vector<std::string> FakeKernel::trace() const {
  std::vector<std::string> out;
  for (const Call& call : calls_) {
    std::string line(opName(call.op));
    if (call.op != Op::kRandomU32) {
      line += ' ';
      if (call.path.empty() && call.fd >= 0) {
        line += "(fd ";
        line += std::to_string(call.fd);
        line += ')';
      } else {
        line += call.path;
      }
    }
    // 32 bytes hold the longest " 0x" or octal form of an unsigned long with room to spare.
    char number[32] = {};
    switch (call.op) {
      case Op::kMakeDirectory:
      case Op::kWriteFile:
      case Op::kCreateUnnamed:
      case Op::kChangeMode: static_cast<void>(std::snprintf(number, sizeof number, " %04lo", call.mode)); break;
      case Op::kOpenDevice:
      case Op::kOpenAt:
      case Op::kIoctl: static_cast<void>(std::snprintf(number, sizeof number, " 0x%lx", call.mode)); break;
      case Op::kChangeOwner: static_cast<void>(std::snprintf(number, sizeof number, " %lu", call.mode)); break;
      default: break;
    }
    line += number;
    if (call.op == Op::kWriteFile || call.op == Op::kWriteAll) {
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
  // Each call checks in a fixed order: the injected fault, then pass-through, then the report
  // tree, then fs_.
  if (std::optional<Injected> fault = enter(callOf(Op::kIsDirectory, path))) return failWith(*fault, "stat", path);
  if (passesThrough(path)) return noted(host().isDirectory(path));
  if (placeOf(path)) {
    if (!exists(path)) return failed("stat", path, ENOENT);
    return isDirectoryNode(path);
  }
  if (!fs_.exists(path)) return failed("stat", path, ENOENT);
  return fs_.isDirectoryNode(path);
}

Status FakeKernel::makeDirectory(const std::string& path, mode_t mode) {
  if (std::optional<Injected> fault = enter(callOf(Op::kMakeDirectory, path, -1, mode))) {
    return failWith(*fault, "mkdir", path);
  }
  if (passesThrough(path)) return noted(host().makeDirectory(path, mode));
  if (const std::optional<TreePlace> place = placeOf(path)) {
    int err = 0;
    // A new entry is made through the model. Deeper paths need their parent to be an existing
    // entry. The model is then asked with only the base name, and it decides whether configfs lets
    // the directory be made.
    if (place->rest.empty())
      err = tsm_->core.makeDirectory(true, place->entry, mode);
    else if (!isDirectoryNode(parentOf(path)))
      err = exists(parentOf(path)) ? ENOTDIR : ENOENT;
    else
      err = tsm_->core.makeDirectory(false, baseName(path), mode);
    if (err != 0) return failed("mkdir", path, err);
    return okStatus();
  }
  // EEXIST takes precedence over a missing or non-directory parent.
  if (const int err = exists(path) ? EEXIST : parentError(path); err != 0) return failed("mkdir", path, err);
  fs_.makeDirectoryNode(path, mode);
  return okStatus();
}

Status FakeKernel::removeDirectory(const std::string& path) {
  if (std::optional<Injected> fault = enter(callOf(Op::kRemoveDirectory, path)))
    return failWith(*fault, "remove", path);
  if (passesThrough(path)) return noted(host().removeDirectory(path));
  // An entry is removed through the model first. remove() then drops its overrides and whatever
  // fs_ holds.
  if (const std::optional<TreePlace> place = placeOf(path); place && place->rest.empty()) {
    // An entry goes away with its attributes.
    if (const int err = tsm_->core.removeDirectory(true, place->entry); err != 0) return failed("remove", path, err);
    remove(path);
    return okStatus();
  }
  if (!exists(path)) return failed("remove", path, ENOENT);
  if (!isDirectoryNode(path)) return failed("remove", path, ENOTDIR);
  // Uses this fake's list, so the report root with live entries counts as not empty.
  if (!list(path).empty()) return failed("remove", path, ENOTEMPTY);
  remove(path);
  return okStatus();
}

Result<std::vector<std::uint8_t>> FakeKernel::readFile(const std::string& path, std::uint64_t limit) {
  if (std::optional<Injected> fault = enter(callOf(Op::kReadFile, path))) return failWith(*fault, "open", path);
  if (passesThrough(path)) {
    Result<std::vector<std::uint8_t>> content = noted(host().readFile(path, limit));
    // Passed-through reads are recorded with their bytes like local ones.
    if (content.ok()) calls_.back().bytes = *content;
    return content;
  }
  if (const std::optional<TreePlace> place = placeOf(path)) {
    Result<std::vector<std::uint8_t>> content = readAttribute(path, *place);
    // The limit is checked after the model's read, so the model still logs it. Exactly `limit`
    // bytes pass; for example, with a limit of 4, 5 bytes fail.
    if (content.ok() && content->size() > limit) return tooLargeError(shownPath(path), limit);
    return content;
  }
  if (const emulator::RegisterFile* reg = registerAt(path)) {
    const emulator::Measurement value = registers_->model.value(reg->reg);
    // A register file's node takes the model's current value before it is read like any other
    // file.
    fs_.nodeAt(path)->content.assign(value.begin(), value.end());
  }
  const FakeFileSystem::Node* node = fs_.nodeAt(path);
  if (node == nullptr) return failed("open", path, ENOENT);
  if (node->directory) return failed("read", path, EISDIR);
  if (node->content.size() > limit) return tooLargeError(shownPath(path), limit);
  calls_.back().bytes = node->content;
  return node->content;
}

Status FakeKernel::writeFile(const std::string& path, Bytes data, mode_t mode) {
  std::optional<Injected> fault = enter(callOf(Op::kWriteFile, path, -1, mode, {data.begin(), data.end()}));
  // A fault with no stage, or the "open" stage, fails before anything is touched.
  if (fault && (fault->stage.empty() || fault->stage == "open")) return failWith(*fault, "open", path);
  if (passesThrough(path)) {
    // A passed-through write fails at its open for a fault of any stage.
    if (fault) return failWith(*fault, "open", path);
    return noted(host().writeFile(path, data, mode));
  }
  if (const std::optional<TreePlace> place = placeOf(path)) return writeAttribute(path, *place, data, fault);
  if (const emulator::RegisterFile* reg = registerAt(path)) return writeRegister(path, *reg, data, fault);
  if (const int err = isDirectoryNode(path) ? EISDIR : parentError(path); err != 0) return failed("open", path, err);
  if (fault && fault->stage == "write") {
    // Opened, so created or truncated, but nothing written.
    fs_.truncateOrCreate(path, mode);
    return failWith(*fault, "write", path);
  }
  // The data is stored before a close-stage fault is reported, so the file keeps the new bytes
  // even though the call failed.
  fs_.store(path, data, mode);
  if (fault) return failWith(*fault, "close", path);
  return okStatus();
}

Result<int> FakeKernel::openDevice(const std::string& path, int flags) {
  if (std::optional<Injected> fault = enter(callOf(Op::kOpenDevice, path, -1, static_cast<unsigned long>(flags)))) {
    return failWith(*fault, "open", path);
  }
  if (!devices_.contains(path)) return failed("open", path, ENOENT);
  if (const auto guest = guestDevices_.find(path); guest != guestDevices_.end()) {
    guest->second->driver.open(static_cast<unsigned>(flags));
  }
  // Device numbers come from fs_'s counter, so they never collide with file descriptors.
  const int fd = fs_.newDescriptor();
  open_[fd] = path;
  calls_.back().fd = fd;
  return fd;
}

Result<int> FakeKernel::ioctl(int fd, unsigned long request, void* arg) {
  const auto open = open_.find(fd);
  // An unknown descriptor is recorded with an empty path.
  const std::string path = open == open_.end() ? "" : open->second;
  std::vector<std::uint8_t> record;
  if (arg != nullptr) {
    const auto* p = static_cast<const std::uint8_t*>(arg);
    // The record bytes are copied from `arg` before the handler runs, so the call record shows
    // what went in.
    record.assign(p, p + ioctlArgumentSize(request));
  }
  if (std::optional<Injected> fault = enter(callOf(Op::kIoctl, path, fd, request, std::move(record)))) {
    finish(fault->errnum);
    return Error::fromErrno(fault->errnum);
  }
  int err = 0;
  if (open == open_.end()) {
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
  if (open == open_.end()) return;
  if (const auto guest = guestDevices_.find(open->second); guest != guestDevices_.end()) {
    guest->second->driver.close(false);
  }
  open_.erase(open);
}

int FakeKernel::interruptSignal() { return interrupt_; }

Result<std::uint32_t> FakeKernel::randomU32() {
  if (std::optional<Injected> fault = enter(callOf(Op::kRandomU32, ""))) {
    finish(fault->errnum);
    return Error("getrandom: " + errnoText(fault->errnum)).withErrno(fault->errnum);
  }
  // Once the script is used up, values count up from nextRandom_.
  if (random_.empty()) return nextRandom_++;
  const std::uint32_t value = random_.front();
  random_.pop_front();
  return value;
}

// --- the file system's setters and descriptor calls ---

void FakeKernel::addSpecial(const std::string& path, mode_t mode) { fs_.addSpecial(path, mode); }
// These setters and getters go straight to fs_. They are test layout and inspection, not Kernel
// calls, so nothing is recorded and no fault is checked.
void FakeKernel::addMagicLink(const std::string& path, const std::string& target) { fs_.addMagicLink(path, target); }
void FakeKernel::addAttribute(const std::string& path, const std::string& name, std::string_view value) {
  fs_.addAttribute(path, name, value);
}
std::optional<std::string> FakeKernel::attributeOf(const std::string& path, const std::string& name) const {
  return fs_.attributeOf(path, name);
}
void FakeKernel::openStandard(int fd, const std::string& path, bool append) { fs_.openStandard(fd, path, append); }
void FakeKernel::setOwner(const std::string& path, uid_t owner, gid_t group) { fs_.setOwner(path, owner, group); }
void FakeKernel::setAppendOnly(const std::string& path, bool on) { fs_.setAppendOnly(path, on); }
void FakeKernel::setImmutable(const std::string& path, bool on) { fs_.setImmutable(path, on); }
void FakeKernel::setMountRoot(const std::string& path, bool on) { fs_.setMountRoot(path, on); }
void FakeKernel::setIdentity(uid_t uid, gid_t gid) { fs_.setIdentity(uid, gid); }
void FakeKernel::nameDescriptorsBelow(std::string from, std::string to) {
  fs_.nameDescriptorsBelow(std::move(from), std::move(to));
}
std::optional<std::pair<uid_t, gid_t>> FakeKernel::owner(const std::string& path) const { return fs_.owner(path); }
std::optional<ino_t> FakeKernel::inode(const std::string& path) const { return fs_.inode(path); }
std::vector<int> FakeKernel::openFiles() const { return fs_.openFiles(); }

Error FakeKernel::bare(int errnum) {
  finish(errnum);
  return Error::fromErrno(errnum);
}

// An injected fault here returns only its errno; any stage given with the fault is not used for
// these descriptor calls.
std::optional<Error> FakeKernel::enterCall(Op op, std::string path, int fd, unsigned long mode,
                                           std::vector<std::uint8_t> bytes) {
  if (std::optional<Injected> fault = enter(callOf(op, std::move(path), fd, mode, std::move(bytes)))) {
    return bare(fault->errnum);
  }
  return std::nullopt;
}

// The call's descriptor, where it opened one.
Result<int> FakeKernel::noteOpened(Result<int> fd) {
  // A descriptor that was opened is written back into its call record, so trace can print it.
  if (fd.ok()) calls_.back().fd = *fd;
  return noted(std::move(fd));
}

Result<int> FakeKernel::openAt(int dirFd, const std::string& name, int flags, mode_t mode, std::uint64_t resolve) {
  // The record names the joined path. When dirFd is no directory descriptor, the raw name is
  // recorded instead and fs_ reports the error.
  const Result<std::string> path = fs_.joined(dirFd, name);
  if (std::optional<Error> e =
          enterCall(Op::kOpenAt, path.ok() ? *path : name, dirFd, static_cast<unsigned long>(flags))) {
    return *e;
  }
  return noteOpened(fs_.openAt(dirFd, name, flags, mode, resolve));
}

Result<int> FakeKernel::createUnnamed(int dirFd, mode_t mode) {
  const Result<std::string> dir = fs_.joined(dirFd, ".");
  // The record names the directory that the unnamed file is made in.
  if (std::optional<Error> e = enterCall(Op::kCreateUnnamed, dir.ok() ? *dir : "", dirFd, mode)) return *e;
  return noteOpened(fs_.createUnnamed(dirFd, mode));
}

Result<int> FakeKernel::descriptorFlags(int fd) {
  // Descriptor calls name their record by the path the descriptor was opened by, empty when there
  // is none, and otherwise pass straight to fs_.
  if (std::optional<Error> e = enterCall(Op::kDescriptorFlags, fs_.descriptorName(fd), fd)) return *e;
  return noted(fs_.descriptorFlags(fd));
}

Result<FileStatus> FakeKernel::statusOf(int fd) {
  if (std::optional<Error> e = enterCall(Op::kStatusOf, fs_.descriptorName(fd), fd)) return *e;
  return noted(fs_.statusOf(fd));
}

Result<FileStatus> FakeKernel::statusAt(int dirFd, const std::string& name) {
  const Result<std::string> path = fs_.joined(dirFd, name);
  if (std::optional<Error> e = enterCall(Op::kStatusAt, path.ok() ? *path : name, dirFd)) return *e;
  return noted(fs_.statusAt(dirFd, name));
}

Result<std::string> FakeKernel::descriptorPath(int fd) {
  if (std::optional<Error> e = enterCall(Op::kDescriptorPath, fs_.descriptorName(fd), fd)) return *e;
  return noted(fs_.descriptorPath(fd));
}

Status FakeKernel::changeOwner(int fd, uid_t owner, gid_t group) {
  if (std::optional<Error> e = enterCall(Op::kChangeOwner, fs_.descriptorName(fd), fd, owner)) return *e;
  return noted(fs_.changeOwner(fd, owner, group));
}

Status FakeKernel::changeMode(int fd, mode_t mode) {
  if (std::optional<Error> e = enterCall(Op::kChangeMode, fs_.descriptorName(fd), fd, mode)) return *e;
  return noted(fs_.changeMode(fd, mode));
}

Status FakeKernel::truncate(int fd) {
  if (std::optional<Error> e = enterCall(Op::kTruncate, fs_.descriptorName(fd), fd)) return *e;
  return noted(fs_.truncate(fd));
}

Result<std::vector<std::uint8_t>> FakeKernel::attribute(int fd, const std::string& name) {
  if (std::optional<Error> e = enterCall(Op::kAttribute, fs_.descriptorName(fd), fd)) return *e;
  return noted(fs_.attribute(fd, name));
}

Status FakeKernel::setAttribute(int fd, const std::string& name, Bytes value) {
  if (std::optional<Error> e =
          enterCall(Op::kSetAttribute, fs_.descriptorName(fd), fd, 0, {value.begin(), value.end()})) {
    return *e;
  }
  return noted(fs_.setAttribute(fd, name, value));
}

Status FakeKernel::removeAttribute(int fd, const std::string& name) {
  if (std::optional<Error> e = enterCall(Op::kRemoveAttribute, fs_.descriptorName(fd), fd)) return *e;
  return noted(fs_.removeAttribute(fd, name));
}

Status FakeKernel::writeAll(int fd, Bytes data) {
  if (std::optional<Error> e = enterCall(Op::kWriteAll, fs_.descriptorName(fd), fd, 0, {data.begin(), data.end()})) {
    return *e;
  }
  return noted(fs_.writeAll(fd, data));
}

Status FakeKernel::closeFile(int fd) {
  const std::string name = fs_.descriptorName(fd);
  if (std::optional<Error> e = enterCall(Op::kCloseFile, name, fd)) {
    // A close that fails still frees the descriptor.
    if (!name.empty()) release(fd);
    return *e;
  }
  return noted(fs_.closeFile(fd));
}

Result<std::vector<std::uint8_t>> FakeKernel::readAll(int fd, const std::string& path, std::uint64_t limit) {
  if (std::optional<Error> e = enterCall(Op::kReadAll, fs_.descriptorName(fd), fd)) {
    // The injected errno is reported as a read error on the caller's path.
    return fileError("read", path, e->sysErrno());
  }
  // A pending interrupt makes fs_ fail with EINTR, which is reported as an interruption by the
  // signal held in interrupt_.
  Result<std::vector<std::uint8_t>> content = fs_.readAll(fd, limit, interrupt_ != 0);
  if (!content.ok()) {
    const int err = content.error().sysErrno();
    if (err == EINTR) return interruptedError(interrupt_);
    if (err == EFBIG) return tooLargeError(path, limit);
    return failed("read", path, err);
  }
  calls_.back().bytes = *content;
  return content;
}

Status FakeKernel::lock(int fd, bool exclusive) {
  if (std::optional<Error> e =
          enterCall(Op::kLock, fs_.descriptorName(fd), fd, static_cast<unsigned long>(exclusive ? LOCK_EX : LOCK_SH))) {
    return *e;
  }
  Status locked = fs_.lock(fd, exclusive);
  // The wait that a conflicting lock would start ends with the signal that
  // asked the run to stop.
  if (!locked.ok() && locked.error().sysErrno() == EWOULDBLOCK && interrupt_ != 0) return bare(EINTR);
  return noted(std::move(locked));
}

Status FakeKernel::sync(int fd) {
  if (std::optional<Error> e = enterCall(Op::kSync, fs_.descriptorName(fd), fd)) return *e;
  return noted(fs_.sync(fd));
}

std::optional<bool> FakeKernel::lockOn(const std::string& path) const { return fs_.lockOn(path); }

std::optional<std::vector<std::uint8_t>> FakeKernel::syncedContent(const std::string& path) const {
  return fs_.syncedContent(path);
}

void FakeKernel::release(int fd) {
  (void)enter(callOf(Op::kRelease, fs_.descriptorName(fd), fd));
  fs_.release(fd);
}

Status FakeKernel::linkAt(int fd, int dirFd, const std::string& name) {
  const Result<std::string> path = fs_.joined(dirFd, name);
  // The record carries the descriptor of the file being linked, not dirFd.
  if (std::optional<Error> e = enterCall(Op::kLinkAt, path.ok() ? *path : name, fd)) return *e;
  return noted(fs_.linkAt(fd, dirFd, name));
}

Status FakeKernel::renameAt(int dirFd, const std::string& from, const std::string& to) {
  const Result<std::string> source = fs_.joined(dirFd, from);
  if (std::optional<Error> e = enterCall(Op::kRenameAt, source.ok() ? *source : from, dirFd)) return *e;
  if (source.ok()) {
    // A rename from inside the report tree never reaches fs_; the model's refusal, or ENOENT, is
    // returned.
    if (const std::optional<TreePlace> place = placeOf(*source))
      return bare(refuseNameChange(*source, *place, "rename"));
  }
  return noted(fs_.renameAt(dirFd, from, to));
}

Status FakeKernel::removeAt(int dirFd, const std::string& name) {
  const Result<std::string> path = fs_.joined(dirFd, name);
  if (std::optional<Error> e = enterCall(Op::kRemoveAt, path.ok() ? *path : name, dirFd)) return *e;
  if (path.ok()) {
    if (const std::optional<TreePlace> place = placeOf(*path)) {
      // An entry is a directory, which unlink refuses before asking configfs.
      if (place->rest.empty() && exists(*path)) return bare(EISDIR);
      return bare(refuseNameChange(*path, *place, "unlink"));
    }
  }
  return noted(fs_.removeAt(dirFd, name));
}

}  // namespace tdx::testing
