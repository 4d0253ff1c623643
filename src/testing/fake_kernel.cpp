#include "testing/fake_kernel.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include "tool_support/input_limits.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <utility>

#include "kernel_model/activity_log.h"
#include "kernel_model/quote_host.h"
#include "kernel_model/tsm_report_provider.h"

namespace tdx::testing {
namespace {

std::string parentOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return path.substr(0, slash);
}

std::string baseName(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool isBelow(const std::string& path, const std::string& directory) {
  const std::string prefix = directory == "/" ? "/" : directory + "/";
  return path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0;
}

std::vector<std::uint8_t> toBytes(std::string_view text) { return {text.begin(), text.end()}; }

Call callOf(Op op, std::string path, int fd = -1, unsigned long mode = 0, std::vector<std::uint8_t> bytes = {}) {
  return Call{op, std::move(path), fd, mode, std::move(bytes), 0};
}

using kernel_abi::ioctlArgumentSize;

// A host whose quote is a function of the report data, answering at once.
class FunctionHost final : public emulator::QuoteHost {
 public:
  explicit FunctionHost(std::function<std::vector<std::uint8_t>(Bytes)> quote) : quote_(std::move(quote)) {}
  std::vector<std::uint8_t> quote(const std::optional<emulator::ReportDataBlock>& reportData) override {
    if (!reportData) return {};
    return quote_(*reportData);
  }

 private:
  std::function<std::vector<std::uint8_t>(Bytes)> quote_;
};

// The memory of the process itself: a fake's caller is the test.
class OwnMemory final : public emulator::TdxGuestDriver::CallerMemory {
 public:
  int read(std::uint64_t address, std::span<std::uint8_t> into) override {
    // The address is the caller's buffer, handed over as a number.
    std::memcpy(into.data(), reinterpret_cast<const void*>(address), into.size());  // NOLINT(performance-no-int-to-ptr)
    return 0;
  }
  int write(std::uint64_t address, Bytes from) override {
    std::memcpy(reinterpret_cast<void*>(address), from.data(), from.size());  // NOLINT(performance-no-int-to-ptr)
    return 0;
  }
};

// The wait of a held request; the fake's hosts answer at once.
constexpr std::chrono::milliseconds kProviderTimeout{30000};

}  // namespace

struct FakeKernel::ReportTree {
  ReportTree(TsmReportOptions o, const std::vector<emulator::Fault>& faults)
      : options(std::move(o)),
        host(options.quote),
        provider(host, kProviderTimeout, options.provider),
        core(modelOptions(options), faults, provider, log) {}

  static emulator::TsmReportOptions modelOptions(const TsmReportOptions& o) {
    emulator::TsmReportOptions m;
    m.initialGeneration = o.initialGeneration;
    m.generationText = o.generationText;
    return m;
  }

  TsmReportOptions options;
  emulator::ActivityLog log;
  FunctionHost host;
  emulator::TdxReportProvider provider;
  emulator::TsmReportCore core;
};

struct FakeKernel::GuestDevice {
  GuestDevice(const emulator::TdxGuestOptions& options, std::function<std::vector<std::uint8_t>(Bytes)> quote,
              const std::vector<emulator::Fault>& faults)
      : host(std::move(quote)), driver(options, faults, host, log) {}

  emulator::ActivityLog log;
  FunctionHost host;
  emulator::TdxGuestDriver driver;
};

struct FakeKernel::Registers {
  explicit Registers(const emulator::TdMeasurements& boot) : model(boot, log) {}

  emulator::ActivityLog log;
  emulator::MeasurementRegisters model;
};

FakeKernel::FakeKernel() = default;
FakeKernel::~FakeKernel() = default;
FakeKernel::FakeKernel(FakeKernel&&) noexcept = default;
FakeKernel& FakeKernel::operator=(FakeKernel&&) noexcept = default;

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
  }
  return "?";
}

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
  if (path.empty() || path == "/") return;
  if (const std::optional<TreePlace> place = placeOf(path)) {
    if (place->rest.empty()) tsm_->core.addEntry(place->entry);
    return;
  }
  addDirectory(parentOf(path), 0755);
  Node& node = nodes_[path];
  if (!node.directory) node = made(true, mode);
}

void FakeKernel::addFile(const std::string& path, std::vector<std::uint8_t> content, mode_t mode) {
  if (const std::optional<TreePlace> place = placeOf(path); place && attributeAt(*place)) {
    attributeContent_[path] = std::move(content);
    return;
  }
  addDirectory(parentOf(path));
  nodes_[path] = made(false, mode, std::move(content));
}

void FakeKernel::addFile(const std::string& path, std::string_view content, mode_t mode) {
  addFile(path, toBytes(content), mode);
}

void FakeKernel::remove(const std::string& path) {
  for (auto it = nodes_.begin(); it != nodes_.end();) {
    it = it->first == path || isBelow(it->first, path) ? nodes_.erase(it) : std::next(it);
  }
  for (auto it = attributeContent_.begin(); it != attributeContent_.end();) {
    it = it->first == path || isBelow(it->first, path) ? attributeContent_.erase(it) : std::next(it);
  }
  if (!tsm_) return;
  // The whole tree goes when the root or a directory above it goes.
  const std::string& removedDirectory = path;
  const std::string& root = tsm_->options.root;
  if (root == removedDirectory || isBelow(root, removedDirectory)) {
    for (const std::string& name : tsm_->core.entryNames()) tsm_->core.dropEntry(name);
  } else if (const std::optional<TreePlace> place = placeOf(path); place && place->rest.empty()) {
    tsm_->core.dropEntry(place->entry);
  }
}

bool FakeKernel::exists(const std::string& path) const {
  if (const std::optional<TreePlace> place = placeOf(path)) {
    return tsm_->core.hasEntry(place->entry) && (place->rest.empty() || attributeAt(*place));
  }
  return nodes_.contains(path);
}

bool FakeKernel::isDirectoryNode(const std::string& path) const {
  if (const std::optional<TreePlace> place = placeOf(path)) return place->rest.empty() && exists(path);
  const auto it = nodes_.find(path);
  return it != nodes_.end() && it->second.directory;
}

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
  if (const std::optional<TreePlace> place = placeOf(path)) {
    if (!exists(path)) return std::nullopt;
    const std::optional<emulator::TsmAttribute> tsmAttribute = attributeAt(*place);
    return tsmAttribute ? emulator::infoOf(*tsmAttribute).mode : emulator::kTsmEntryMode;
  }
  const auto it = nodes_.find(path);
  if (it == nodes_.end()) return std::nullopt;
  return it->second.mode;
}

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
  for (const auto& [path, node] : nodes_) {
    if (path != "/" && parentOf(path) == directory) out.push_back(path);
  }
  if (tsm_ && directory == tsm_->options.root && isDirectoryNode(directory)) {
    const std::vector<std::string> entries = tsmEntries();
    out.insert(out.end(), entries.begin(), entries.end());
    std::sort(out.begin(), out.end());
  }
  return out;
}

void FakeKernel::passThrough(std::string prefix) { passThrough_.push_back(std::move(prefix)); }

bool FakeKernel::passesThrough(const std::string& path) const {
  return std::any_of(passThrough_.begin(), passThrough_.end(),
                     [&](const std::string& prefix) { return path.compare(0, prefix.size(), prefix) == 0; });
}

int FakeKernel::parentError(const std::string& path) const {
  const std::string parent = parentOf(path);
  if (!exists(parent)) return ENOENT;
  return isDirectoryNode(parent) ? 0 : ENOTDIR;
}

// Writes a file that the caller checked may be written.
void FakeKernel::store(const std::string& path, Bytes data, mode_t mode) {
  nodes_.try_emplace(path, made(false, mode)).first->second.content.assign(data.begin(), data.end());
}

// --- configfs TSM report ---

void FakeKernel::enableTsmReport(TsmReportOptions options) {
  addDirectory(options.root);
  attributeContent_.clear();
  tsm_ = std::make_unique<ReportTree>(std::move(options), *modelFaults_);
}

std::vector<std::string> FakeKernel::tsmEntries() const {
  std::vector<std::string> out;
  if (!tsm_) return out;
  const std::vector<std::string> names = tsm_->core.entryNames();
  std::transform(names.begin(), names.end(), std::back_inserter(out),
                 [this](const std::string& name) { return tsm_->options.root + "/" + name; });
  return out;
}

std::vector<std::string> FakeKernel::tsmLog() const { return tsm_ ? tsm_->log.lines() : std::vector<std::string>{}; }

std::optional<FakeKernel::TreePlace> FakeKernel::placeOf(const std::string& path) const {
  if (!tsm_ || !isBelow(path, tsm_->options.root)) return std::nullopt;
  // Below a root that is no longer a directory lies nothing of the tree.
  const auto root = nodes_.find(tsm_->options.root);
  if (root == nodes_.end() || !root->second.directory) return std::nullopt;
  const std::string below = path.substr(tsm_->options.root.size() + 1);
  const std::size_t slash = below.find('/');
  if (slash == std::string::npos) return TreePlace{below, ""};
  return TreePlace{below.substr(0, slash), below.substr(slash + 1)};
}

std::optional<emulator::TsmAttribute> FakeKernel::attributeAt(const TreePlace& place) const {
  if (place.rest.empty() || !tsm_->core.hasEntry(place.entry)) return std::nullopt;
  return emulator::tsmAttributeNamed(place.rest);
}

int FakeKernel::refuseNameChange(const std::string& path, const TreePlace& place, std::string_view step) {
  if (!exists(path)) return ENOENT;
  if (place.rest.empty()) return tsm_->core.refuseNameChange("", place.entry, step);
  return tsm_->core.refuseNameChange(place.entry, place.rest, step);
}

// A read of the whole file: an open, a read and a close, as the real
// kernel's readFile makes them.
Result<std::vector<std::uint8_t>> FakeKernel::readAttribute(const std::string& path, const TreePlace& place) {
  emulator::TsmReportCore& core = tsm_->core;
  if (!core.hasEntry(place.entry)) return failed("open", path, ENOENT);
  if (place.rest.empty()) return failed("read", path, EISDIR);
  const std::optional<emulator::TsmAttribute> tsmAttribute = attributeAt(place);
  if (!tsmAttribute) return failed("open", path, ENOENT);
  const emulator::TsmReportCore::Opened opened = core.open(place.entry, *tsmAttribute, emulator::FileAccess::kRead);
  if (opened.errnum != 0) return failed("open", path, opened.errnum);
  const emulator::TsmReportCore::ReadReply reply = core.read(opened.handle);
  std::vector<std::uint8_t> content = reply.content != nullptr ? *reply.content : std::vector<std::uint8_t>{};
  (void)core.close(opened.handle, false);
  core.release(opened.handle);
  // The fake's hosts answer at once: no read is ever held.
  if (reply.errnum != 0) return failed("read", path, reply.errnum);
  if (const auto given = attributeContent_.find(path); given != attributeContent_.end()) content = given->second;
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
  if (!tsmAttribute) return failed("open", path, core.refuseCreate(place.entry, place.rest, 0));
  if (!emulator::infoOf(*tsmAttribute).writable) {
    // A test's way to set what the attribute reads.
    attributeContent_[path].assign(data.begin(), data.end());
    return okStatus();
  }
  const emulator::TsmReportCore::Opened opened = core.open(place.entry, *tsmAttribute, emulator::FileAccess::kWrite);
  if (opened.errnum != 0) return failed("open", path, opened.errnum);
  const std::optional<std::uint64_t> before = core.generationOf(place.entry);
  const bool writeFails = fault && fault->stage == "write";
  // A write that fails was still tried: the close commits what was written
  // before it, nothing here.
  const int written = core.write(opened.handle, 0, writeFails ? Bytes() : data);
  // A close that fails commits nothing.
  const int closed = fault && !writeFails ? 0 : core.close(opened.handle, false);
  core.release(opened.handle);
  if (core.generationOf(place.entry) != before) {
    attributeContent_.erase(tsm_->options.root + "/" + place.entry + "/generation");
    attributeContent_.erase(tsm_->options.root + "/" + place.entry + "/outblob");
  }
  if (writeFails) return failWith(*fault, "write", path);
  if (fault) return failWith(*fault, "close", path);
  if (written != 0) return failed("write", path, written);
  if (closed != 0) return failed("close", path, closed);
  return okStatus();
}

// --- measurement registers ---

void FakeKernel::enableMeasurementRegisters(const emulator::TdMeasurements& boot) {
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

const emulator::RegisterFile* FakeKernel::registerAt(const std::string& path) const {
  const std::string directory = parentOf(path);
  if (!registers_ || !nodes_.contains(path) || (directory != kFakeMeasurements && directory != kFakeClassMeasurements))
    return nullptr;
  return emulator::registerFileNamed(baseName(path));
}

// As the kernel takes a write: the permission check at the open, kernfs's
// refusal of a read-only attribute, then the driver's of the data.
Status FakeKernel::writeRegister(const std::string& path, const emulator::RegisterFile& file, Bytes data,
                                 const std::optional<Injected>& fault) {
  emulator::MeasurementRegisters& model = registers_->model;
  if (uid_ != 0) return failed("open", path, EACCES);
  if (const int err = model.open(file, true); err != 0) return failed("open", path, err);
  if (fault && fault->stage == "write") return failWith(*fault, "write", path);
  if (!data.empty()) {
    if (const int err = model.write(file, data, 0); err != 0) return failed("write", path, err);
  }
  if (fault) return failWith(*fault, "close", path);
  return okStatus();
}

// --- devices and random numbers ---

void FakeKernel::addDevice(const std::string& path, IoctlHandler handler) { devices_[path] = std::move(handler); }

void FakeKernel::addTdxGuestDevice(const std::string& path, const emulator::TdxGuestOptions& options,
                                   std::function<std::vector<std::uint8_t>(Bytes reportData)> quote) {
  guestDevices_[path] = std::make_unique<GuestDevice>(options, std::move(quote), *modelFaults_);
  emulator::TdxGuestDriver& driver = guestDevices_[path]->driver;
  addDevice(path, [&driver](unsigned long request, void* arg) -> Result<int> {
    const std::size_t size = ioctlArgumentSize(request);
    auto* record = static_cast<std::uint8_t*>(arg);
    OwnMemory memory;
    const emulator::TdxGuestDriver::Reply reply =
        driver.ioctl(static_cast<unsigned>(request), Bytes(record, size), size, memory);
    if (reply.errnum != 0) return Error::fromErrno(reply.errnum);
    std::copy_n(reply.record.begin(), std::min(size, reply.record.size()), record);
    return reply.result;
  });
}

std::vector<std::string> FakeKernel::guestDeviceLog(const std::string& path) const {
  const auto guest = guestDevices_.find(path);
  return guest != guestDevices_.end() ? guest->second->log.lines() : std::vector<std::string>{};
}

std::vector<int> FakeKernel::openDescriptors() const {
  std::vector<int> out;
  for (const auto& [fd, path] : open_) out.push_back(fd);
  return out;
}

void FakeKernel::scriptRandom(std::vector<std::uint32_t> values) {
  random_.insert(random_.end(), values.begin(), values.end());
}

// --- failures and the record ---

void FakeKernel::fail(Op op, std::string path, int errnum, int nth, std::string stage) {
  faults_.push_back(Injected{op, std::move(path), errnum, nth, std::move(stage)});
}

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
      anywhere(Op::kCreateUnnamed, "");
      return failWithFlags(Op::kOpenAt, "", fault.errnum, O_CREAT | O_EXCL);
    case emulator::FaultStep::kOutputWrite: return anywhere(Op::kWriteAll, "");
    case emulator::FaultStep::kOutputClose: return anywhere(Op::kCloseFile, "");
  }
}

void FakeKernel::failWithFlags(Op op, std::string path, int errnum, unsigned long flags) {
  faults_.push_back(Injected{op, std::move(path), errnum, 0, "", 0, flags});
}

void FakeKernel::onCall(std::function<void(const Call&)> hook) { hooks_.push_back(std::move(hook)); }

bool FakeKernel::hits(const Injected& fault, const Call& call) {
  if (fault.op != call.op) return false;
  if ((call.mode & fault.flags) != fault.flags) return false;
  return fault.path.empty() || fault.path == call.path;
}

std::optional<FakeKernel::Injected> FakeKernel::enter(Call call) {
  calls_.push_back(std::move(call));
  const Call recorded = calls_.back();
  for (const auto& hook : hooks_) hook(recorded);
  std::optional<Injected> hit;
  for (Injected& fault : faults_) {
    if (!hits(fault, recorded)) continue;
    ++fault.seen;
    if (!hit && (fault.nth == 0 || fault.nth == fault.seen)) hit = fault;
  }
  return hit;
}

Error FakeKernel::failWith(const Injected& fault, std::string_view defaultStage, const std::string& path) {
  return failed(fault.stage.empty() ? defaultStage : std::string_view(fault.stage), path, fault.errnum);
}

Error FakeKernel::failed(std::string_view op, const std::string& path, int errnum) {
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
  if (std::optional<Injected> fault = enter(callOf(Op::kIsDirectory, path))) return failWith(*fault, "stat", path);
  if (passesThrough(path)) return noted(realKernel().isDirectory(path));
  if (placeOf(path)) {
    if (!exists(path)) return failed("stat", path, ENOENT);
    return isDirectoryNode(path);
  }
  const auto it = nodes_.find(path);
  if (it == nodes_.end()) return failed("stat", path, ENOENT);
  return it->second.directory;
}

Status FakeKernel::makeDirectory(const std::string& path, mode_t mode) {
  if (std::optional<Injected> fault = enter(callOf(Op::kMakeDirectory, path, -1, mode))) {
    return failWith(*fault, "mkdir", path);
  }
  if (passesThrough(path)) return noted(realKernel().makeDirectory(path, mode));
  if (const std::optional<TreePlace> place = placeOf(path)) {
    int err = 0;
    if (place->rest.empty())
      err = tsm_->core.makeDirectory(true, place->entry, mode);
    else if (!isDirectoryNode(parentOf(path)))
      err = exists(parentOf(path)) ? ENOTDIR : ENOENT;
    else
      err = tsm_->core.makeDirectory(false, baseName(path), mode);
    if (err != 0) return failed("mkdir", path, err);
    return okStatus();
  }
  if (const int err = exists(path) ? EEXIST : parentError(path); err != 0) return failed("mkdir", path, err);
  nodes_[path] = made(true, mode);
  return okStatus();
}

Status FakeKernel::removeDirectory(const std::string& path) {
  if (std::optional<Injected> fault = enter(callOf(Op::kRemoveDirectory, path)))
    return failWith(*fault, "remove", path);
  if (passesThrough(path)) return noted(realKernel().removeDirectory(path));
  if (const std::optional<TreePlace> place = placeOf(path); place && place->rest.empty()) {
    // An entry goes away with its attributes.
    if (const int err = tsm_->core.removeDirectory(true, place->entry); err != 0) return failed("remove", path, err);
    remove(path);
    return okStatus();
  }
  if (!exists(path)) return failed("remove", path, ENOENT);
  if (!isDirectoryNode(path)) return failed("remove", path, ENOTDIR);
  if (!list(path).empty()) return failed("remove", path, ENOTEMPTY);
  remove(path);
  return okStatus();
}

Result<std::vector<std::uint8_t>> FakeKernel::readFile(const std::string& path, std::uint64_t limit) {
  if (std::optional<Injected> fault = enter(callOf(Op::kReadFile, path))) return failWith(*fault, "open", path);
  if (passesThrough(path)) {
    Result<std::vector<std::uint8_t>> content = noted(realKernel().readFile(path, limit));
    if (content.ok()) calls_.back().bytes = *content;
    return content;
  }
  if (const std::optional<TreePlace> place = placeOf(path)) {
    Result<std::vector<std::uint8_t>> content = readAttribute(path, *place);
    if (content.ok() && content->size() > limit) return tooLargeError(path, limit);
    return content;
  }
  if (const emulator::RegisterFile* reg = registerAt(path)) {
    const emulator::Measurement value = registers_->model.value(reg->reg);
    nodes_.at(path).content.assign(value.begin(), value.end());
  }
  const auto it = nodes_.find(path);
  if (it == nodes_.end()) return failed("open", path, ENOENT);
  if (it->second.directory) return failed("read", path, EISDIR);
  if (it->second.content.size() > limit) return tooLargeError(path, limit);
  calls_.back().bytes = it->second.content;
  return it->second.content;
}

Status FakeKernel::writeFile(const std::string& path, Bytes data, mode_t mode) {
  std::optional<Injected> fault = enter(callOf(Op::kWriteFile, path, -1, mode, {data.begin(), data.end()}));
  if (fault && (fault->stage.empty() || fault->stage == "open")) return failWith(*fault, "open", path);
  if (passesThrough(path)) {
    if (fault) return failWith(*fault, "open", path);
    return noted(realKernel().writeFile(path, data, mode));
  }
  if (const std::optional<TreePlace> place = placeOf(path)) return writeAttribute(path, *place, data, fault);
  if (const emulator::RegisterFile* reg = registerAt(path)) return writeRegister(path, *reg, data, fault);
  if (const int err = isDirectoryNode(path) ? EISDIR : parentError(path); err != 0) return failed("open", path, err);
  if (fault && fault->stage == "write") {
    // Opened, so created or truncated, but nothing written.
    nodes_.try_emplace(path, made(false, mode)).first->second.content.clear();
    return failWith(*fault, "write", path);
  }
  store(path, data, mode);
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
  const int fd = nextFd_++;
  open_[fd] = path;
  calls_.back().fd = fd;
  return fd;
}

Result<int> FakeKernel::ioctl(int fd, unsigned long request, void* arg) {
  const auto open = open_.find(fd);
  const std::string path = open == open_.end() ? "" : open->second;
  std::vector<std::uint8_t> record;
  if (arg != nullptr) {
    const auto* p = static_cast<const std::uint8_t*>(arg);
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
  if (random_.empty()) return nextRandom_++;
  const std::uint32_t value = random_.front();
  random_.pop_front();
  return value;
}

// --- nodes and descriptors ---

std::map<std::string, FakeKernel::Node> FakeKernel::rootOnly() {
  Node root;
  root.directory = true;
  root.mode = 0755;
  root.ino = 1;
  return {{"/", root}};
}

FakeKernel::Node FakeKernel::made(bool directory, mode_t mode, std::vector<std::uint8_t> content) {
  Node node;
  node.directory = directory;
  node.mode = mode;
  node.content = std::move(content);
  node.ino = nextIno_++;
  node.uid = uid_;
  node.gid = gid_;
  return node;
}

void FakeKernel::addSpecial(const std::string& path, mode_t mode) {
  addDirectory(parentOf(path));
  Node node = made(false, mode);
  node.special = true;
  nodes_[path] = std::move(node);
}

FakeKernel::Node FakeKernel::created(const std::string& dir, mode_t mode) {
  Node node = made(false, mode);
  const std::map<std::string, std::vector<std::uint8_t>>& inherited = nodes_.at(dir).attributes;
  if (const auto acl = inherited.find("system.posix_acl_default"); acl != inherited.end()) {
    node.attributes["system.posix_acl_access"] = acl->second;
  }
  return node;
}

void FakeKernel::addAttribute(const std::string& path, const std::string& name, std::string_view value) {
  nodes_.at(path).attributes[name] = std::vector<std::uint8_t>(value.begin(), value.end());
}

std::optional<std::string> FakeKernel::attributeOf(const std::string& path, const std::string& name) const {
  const auto it = nodes_.find(path);
  if (it == nodes_.end()) return std::nullopt;
  const auto found = it->second.attributes.find(name);
  if (found == it->second.attributes.end()) return std::nullopt;
  return std::string(found->second.begin(), found->second.end());
}

void FakeKernel::openStandard(int fd, const std::string& path, bool append) {
  files_[fd] = OpenFile{nodes_.at(path).ino, path, false, append, true};
}

void FakeKernel::addMagicLink(const std::string& path, const std::string& target) {
  addDirectory(parentOf(path));
  Node node = made(false, 0700);
  node.magicTarget = target;
  nodes_[path] = std::move(node);
}

void FakeKernel::setOwner(const std::string& path, uid_t owner, gid_t group) {
  Node& node = nodes_.at(path);
  node.uid = owner;
  node.gid = group;
}

void FakeKernel::setAppendOnly(const std::string& path, bool on) { nodes_.at(path).appendOnly = on; }
void FakeKernel::setImmutable(const std::string& path, bool on) { nodes_.at(path).immutable = on; }
void FakeKernel::setMountRoot(const std::string& path, bool on) { nodes_.at(path).mountRoot = on; }

void FakeKernel::setIdentity(uid_t uid, gid_t gid) {
  uid_ = uid;
  gid_ = gid;
}

void FakeKernel::nameDescriptorsBelow(std::string from, std::string to) {
  descriptorNames_.emplace_back(std::move(from), std::move(to));
}

std::optional<std::pair<uid_t, gid_t>> FakeKernel::owner(const std::string& path) const {
  const auto it = nodes_.find(path);
  if (it == nodes_.end()) return std::nullopt;
  return std::make_pair(it->second.uid, it->second.gid);
}

std::optional<ino_t> FakeKernel::inode(const std::string& path) const {
  const auto it = nodes_.find(path);
  if (it == nodes_.end()) return std::nullopt;
  return it->second.ino;
}

std::vector<int> FakeKernel::openFiles() const {
  std::vector<int> out;
  for (const auto& [fd, open] : files_) {
    if (fd > 2) out.push_back(fd);
  }
  return out;
}

FakeKernel::Node* FakeKernel::nodeOf(const OpenFile& file) {
  if (const auto it = unnamed_.find(file.ino); it != unnamed_.end()) return &it->second;
  for (auto& [path, node] : nodes_) {
    if (node.ino == file.ino) return &node;
  }
  return nullptr;
}

Result<std::string> FakeKernel::joined(int dirFd, const std::string& name) {
  std::string base = "/";
  if (dirFd != kWorkingDirectory) {
    const auto it = files_.find(dirFd);
    if (it == files_.end()) return bare(EBADF);
    const Node* dir = nodeOf(it->second);
    if (dir == nullptr || !dir->directory) return bare(ENOTDIR);
    base = it->second.path;
  }
  if (name.starts_with('/')) return name;
  if (name.empty() || name == ".") return base;
  return base == "/" ? "/" + name : base + "/" + name;
}

Error FakeKernel::bare(int errnum) {
  finish(errnum);
  return Error::fromErrno(errnum);
}

std::optional<Error> FakeKernel::enterCall(Op op, std::string path, int fd, unsigned long mode,
                                           std::vector<std::uint8_t> bytes) {
  if (std::optional<Injected> fault = enter(callOf(op, std::move(path), fd, mode, std::move(bytes)))) {
    return bare(fault->errnum);
  }
  return std::nullopt;
}

FileStatus FakeKernel::statusOfNode(const Node& node) {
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

Result<int> FakeKernel::openAt(int dirFd, const std::string& name, int flags, mode_t mode, std::uint64_t resolve) {
  Result<std::string> path = joined(dirFd, name);
  const std::string shown = path.ok() ? *path : name;
  if (std::optional<Error> e = enterCall(Op::kOpenAt, shown, dirFd, static_cast<unsigned long>(flags))) return *e;
  if (!path.ok()) return bare(path.error().sysErrno());
  if (resolve != 0 && !resolveFlags_) return bare(ENOSYS);
  std::string target = *path;
  if (const auto it = nodes_.find(target); it != nodes_.end() && it->second.magicTarget) {
    if ((resolve & RESOLVE_NO_MAGICLINKS) != 0 || (flags & O_NOFOLLOW) != 0) return bare(ELOOP);
    target = *it->second.magicTarget;
  }
  const bool writing = (flags & O_ACCMODE) != O_RDONLY;
  auto it = nodes_.find(target);
  if (it == nodes_.end()) {
    if ((flags & O_CREAT) == 0 || (flags & O_PATH) != 0)
      return bare(parentError(target) != 0 ? parentError(target) : ENOENT);
    if (const int err = parentError(target); err != 0) return bare(err);
    if (nodes_.at(parentOf(target)).immutable) return bare(EPERM);
    it = nodes_.emplace(target, created(parentOf(target), mode)).first;
  } else {
    Node& node = it->second;
    if ((flags & O_DIRECTORY) != 0 && !node.directory) return bare(ENOTDIR);
    if ((flags & O_CREAT) != 0 && (flags & O_EXCL) != 0) return bare(EEXIST);
    if ((flags & O_PATH) == 0 && writing) {
      if (node.directory) return bare(EISDIR);
      if (node.immutable || (node.appendOnly && (flags & O_APPEND) == 0)) return bare(EPERM);
      if ((flags & O_TRUNC) != 0 && !node.special) node.content.clear();
    }
  }
  const int fd = nextFd_++;
  files_[fd] = OpenFile{it->second.ino, target, (flags & O_PATH) != 0, (flags & O_APPEND) != 0, writing};
  calls_.back().fd = fd;
  return fd;
}

Result<int> FakeKernel::createUnnamed(int dirFd, mode_t mode) {
  Result<std::string> dir = joined(dirFd, ".");
  if (std::optional<Error> e = enterCall(Op::kCreateUnnamed, dir.ok() ? *dir : "", dirFd, mode)) return *e;
  if (!dir.ok()) return bare(dir.error().sysErrno());
  if (!unnamedFiles_) return bare(EOPNOTSUPP);
  if (nodes_.at(*dir).immutable) return bare(EPERM);
  Node node = created(*dir, mode);
  const ino_t ino = node.ino;
  unnamed_.emplace(ino, std::move(node));
  const int fd = nextFd_++;
  files_[fd] = OpenFile{ino, *dir, false, false, true};
  calls_.back().fd = fd;
  return fd;
}

Result<int> FakeKernel::descriptorFlags(int fd) {
  const auto it = files_.find(fd);
  if (std::optional<Error> e = enterCall(Op::kDescriptorFlags, it == files_.end() ? "" : it->second.path, fd)) {
    return *e;
  }
  if (it == files_.end()) return bare(EBADF);
  const OpenFile& open = it->second;
  return (open.pathOnly ? O_PATH : open.writable ? O_WRONLY : O_RDONLY) | (open.append ? O_APPEND : 0);
}

Result<FileStatus> FakeKernel::statusOf(int fd) {
  const auto it = files_.find(fd);
  const std::string shown = it == files_.end() ? "" : it->second.path;
  if (std::optional<Error> e = enterCall(Op::kStatusOf, shown, fd)) return *e;
  const Node* node = it == files_.end() ? nullptr : nodeOf(it->second);
  if (node == nullptr) return bare(EBADF);
  return statusOfNode(*node);
}

Result<FileStatus> FakeKernel::statusAt(int dirFd, const std::string& name) {
  Result<std::string> path = joined(dirFd, name);
  if (std::optional<Error> e = enterCall(Op::kStatusAt, path.ok() ? *path : name, dirFd)) return *e;
  if (!path.ok()) return bare(path.error().sysErrno());
  const auto it = nodes_.find(*path);
  if (it == nodes_.end()) return bare(parentError(*path) != 0 ? parentError(*path) : ENOENT);
  return statusOfNode(it->second);
}

Result<std::string> FakeKernel::descriptorPath(int fd) {
  const auto it = files_.find(fd);
  if (std::optional<Error> e = enterCall(Op::kDescriptorPath, it == files_.end() ? "" : it->second.path, fd)) {
    return *e;
  }
  if (it == files_.end()) return bare(EBADF);
  std::string path = it->second.path;
  for (const auto& [from, to] : descriptorNames_) {
    if (path.starts_with(from)) return to + path.substr(from.size());
  }
  return path;
}

Status FakeKernel::changeOwner(int fd, uid_t owner, gid_t group) {
  const auto it = files_.find(fd);
  if (std::optional<Error> e = enterCall(Op::kChangeOwner, it == files_.end() ? "" : it->second.path, fd, owner)) {
    return *e;
  }
  Node* node = it == files_.end() ? nullptr : nodeOf(it->second);
  if (node == nullptr) return bare(EBADF);
  if (uid_ != 0 && (owner != uid_ || group != gid_)) return bare(EPERM);
  if (node->immutable || node->appendOnly) return bare(EPERM);
  node->uid = owner;
  node->gid = group;
  return okStatus();
}

Status FakeKernel::changeMode(int fd, mode_t mode) {
  const auto it = files_.find(fd);
  if (std::optional<Error> e = enterCall(Op::kChangeMode, it == files_.end() ? "" : it->second.path, fd, mode)) {
    return *e;
  }
  Node* node = it == files_.end() ? nullptr : nodeOf(it->second);
  if (node == nullptr) return bare(EBADF);
  if (uid_ != 0 && node->uid != uid_) return bare(EPERM);
  if (node->immutable || node->appendOnly) return bare(EPERM);
  node->mode = mode & 07777;
  return okStatus();
}

Status FakeKernel::truncate(int fd) {
  const auto it = files_.find(fd);
  if (std::optional<Error> e = enterCall(Op::kTruncate, it == files_.end() ? "" : it->second.path, fd)) return *e;
  Node* node = it == files_.end() ? nullptr : nodeOf(it->second);
  if (node == nullptr || it->second.pathOnly) return bare(EBADF);
  if (!it->second.writable || node->special || node->directory) return bare(EINVAL);
  if (node->appendOnly || node->immutable) return bare(EPERM);
  node->content.clear();
  return okStatus();
}

Result<std::vector<std::uint8_t>> FakeKernel::attribute(int fd, const std::string& name) {
  const auto it = files_.find(fd);
  if (std::optional<Error> e = enterCall(Op::kAttribute, it == files_.end() ? "" : it->second.path, fd)) return *e;
  Node* node = it == files_.end() || it->second.pathOnly ? nullptr : nodeOf(it->second);
  if (node == nullptr) return bare(EBADF);
  const auto found = node->attributes.find(name);
  if (found == node->attributes.end()) return bare(ENODATA);
  return found->second;
}

Status FakeKernel::setAttribute(int fd, const std::string& name, Bytes value) {
  const auto it = files_.find(fd);
  if (std::optional<Error> e = enterCall(Op::kSetAttribute, it == files_.end() ? "" : it->second.path, fd, 0,
                                         {value.begin(), value.end()})) {
    return *e;
  }
  Node* node = it == files_.end() || it->second.pathOnly ? nullptr : nodeOf(it->second);
  if (node == nullptr) return bare(EBADF);
  node->attributes[name] = std::vector<std::uint8_t>(value.begin(), value.end());
  return okStatus();
}

Status FakeKernel::removeAttribute(int fd, const std::string& name) {
  const auto it = files_.find(fd);
  if (std::optional<Error> e = enterCall(Op::kRemoveAttribute, it == files_.end() ? "" : it->second.path, fd)) {
    return *e;
  }
  Node* node = it == files_.end() || it->second.pathOnly ? nullptr : nodeOf(it->second);
  if (node == nullptr) return bare(EBADF);
  if (node->attributes.erase(name) == 0) return bare(ENODATA);
  return okStatus();
}

Status FakeKernel::writeAll(int fd, Bytes data) {
  const auto it = files_.find(fd);
  if (std::optional<Error> e =
          enterCall(Op::kWriteAll, it == files_.end() ? "" : it->second.path, fd, 0, {data.begin(), data.end()})) {
    return *e;
  }
  Node* node = it == files_.end() ? nullptr : nodeOf(it->second);
  if (node == nullptr || it->second.pathOnly || !it->second.writable) return bare(EBADF);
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

Status FakeKernel::closeFile(int fd) {
  const auto it = files_.find(fd);
  if (std::optional<Error> e = enterCall(Op::kCloseFile, it == files_.end() ? "" : it->second.path, fd)) {
    if (it != files_.end()) release(fd);
    return *e;
  }
  if (it == files_.end()) return bare(EBADF);
  const ino_t ino = it->second.ino;
  files_.erase(it);
  // An unnamed file that no descriptor holds any more is gone.
  if (std::none_of(files_.begin(), files_.end(), [&](const auto& f) { return f.second.ino == ino; }))
    unnamed_.erase(ino);
  return okStatus();
}

void FakeKernel::release(int fd) {
  const auto it = files_.find(fd);
  (void)enter(callOf(Op::kRelease, it == files_.end() ? "" : it->second.path, fd));
  if (it == files_.end()) return;
  const ino_t ino = it->second.ino;
  files_.erase(it);
  if (std::none_of(files_.begin(), files_.end(), [&](const auto& f) { return f.second.ino == ino; }))
    unnamed_.erase(ino);
}

Status FakeKernel::linkAt(int fd, int dirFd, const std::string& name) {
  Result<std::string> path = joined(dirFd, name);
  if (std::optional<Error> e = enterCall(Op::kLinkAt, path.ok() ? *path : name, fd)) return *e;
  if (!path.ok()) return bare(path.error().sysErrno());
  const auto it = files_.find(fd);
  if (it == files_.end()) return bare(EBADF);
  const auto unnamed = unnamed_.find(it->second.ino);
  if (unnamed == unnamed_.end()) return bare(EINVAL);
  if (exists(*path)) return bare(EEXIST);
  if (const int err = parentError(*path); err != 0) return bare(err);
  if (nodes_.at(parentOf(*path)).immutable) return bare(EPERM);
  nodes_.emplace(*path, std::move(unnamed->second));
  unnamed_.erase(unnamed);
  it->second.path = *path;
  return okStatus();
}

Status FakeKernel::renameAt(int dirFd, const std::string& from, const std::string& to) {
  Result<std::string> source = joined(dirFd, from);
  Result<std::string> target = joined(dirFd, to);
  if (std::optional<Error> e = enterCall(Op::kRenameAt, source.ok() ? *source : from, dirFd)) return *e;
  if (!source.ok()) return bare(source.error().sysErrno());
  if (const std::optional<TreePlace> place = placeOf(*source)) return bare(refuseNameChange(*source, *place, "rename"));
  const auto it = nodes_.find(*source);
  if (it == nodes_.end()) return bare(ENOENT);
  const Node& dir = nodes_.at(parentOf(*source));
  if (dir.appendOnly || dir.immutable) return bare(EPERM);
  if (const auto old = nodes_.find(*target); old != nodes_.end()) {
    if (old->second.directory) return bare(EISDIR);
    if (old->second.mountRoot) return bare(EBUSY);
    if (old->second.appendOnly || old->second.immutable) return bare(EPERM);
  }
  Node node = std::move(it->second);
  nodes_.erase(it);
  nodes_[*target] = std::move(node);
  for (auto& [fd, open] : files_) {
    if (open.path == *source) open.path = *target;
  }
  return okStatus();
}

Status FakeKernel::removeAt(int dirFd, const std::string& name) {
  Result<std::string> path = joined(dirFd, name);
  if (std::optional<Error> e = enterCall(Op::kRemoveAt, path.ok() ? *path : name, dirFd)) return *e;
  if (!path.ok()) return bare(path.error().sysErrno());
  if (const std::optional<TreePlace> place = placeOf(*path)) {
    // An entry is a directory, which unlink refuses before asking configfs.
    if (place->rest.empty() && exists(*path)) return bare(EISDIR);
    return bare(refuseNameChange(*path, *place, "unlink"));
  }
  const auto it = nodes_.find(*path);
  if (it == nodes_.end()) return bare(ENOENT);
  if (it->second.directory) return bare(EISDIR);
  const Node& dir = nodes_.at(parentOf(*path));
  if (dir.appendOnly || dir.immutable || it->second.appendOnly || it->second.immutable) return bare(EPERM);
  if (it->second.mountRoot) return bare(EBUSY);
  nodes_.erase(it);
  return okStatus();
}

}  // namespace tdx::testing
