/*
 * Keeps the state behind a configfs TSM report directory: named entries, each with committed
 * inblob, generation and cached outblob, and open files keyed by handle, each tied to its entry by
 * name and serial. Writes collect in the file and reach the entry only at close through commit,
 * which bumps the generation. Reading outblob asks the provider for a quote of the committed
 * inblob and caches it for that generation, or returns a HeldQuote that answerHeld must finish
 * later. Options and fault words inject failures and a concurrent writer; each operation logs its
 * outcome.
 */
#include "kernel_model/tsm_report_core.h"

#include <algorithm>
#include <cerrno>
#include <utility>

#include <tdx-evidence/text.h>

namespace tdx::emulator {

namespace {

// What another writer commits to inblob.
constexpr std::uint8_t kOtherWriterByte = 0xee;

// The text's bytes with no terminator.
std::vector<std::uint8_t> bytesOf(std::string_view text) { return {text.begin(), text.end()}; }

}  // namespace

std::optional<TsmAttribute> tsmAttributeNamed(std::string_view name) {
  for (std::size_t i = 0; i < kTsmAttributes.size(); ++i) {
    // The index in kTsmAttributes is cast to the enum, so the enum's order must follow the
    // table's. An unknown name gives nullopt.
    if (kTsmAttributes[i].name == name) return static_cast<TsmAttribute>(i);
  }
  return std::nullopt;
}

// --- entries ---

TsmReportCore::Entry& TsmReportCore::made(const std::string& name) {
  // Creates or overwrites. The fresh serial detaches files still open on an earlier entry of the
  // same name, since entryOf compares serials.
  Entry& entry = entries_[name];
  entry = Entry{};
  entry.serial = nextSerial_++;
  entry.generation = options_.initialGeneration;
  return entry;
}

void TsmReportCore::addEntry(const std::string& name) {
  // Leaves an existing entry and its state untouched.
  if (!hasEntry(name)) made(name);
}

int TsmReportCore::makeDirectory(bool inRoot, const std::string& name, unsigned mode) {
  // Counts every call, failed ones included.
  ++mkdirCalls_;
  // The names taken first, then a fault, then a name that exists.
  const bool takenFirst = mkdirCalls_ <= options_.eexistAttempts;
  int err = 0;
  if (!inRoot)
    err = EPERM;  // a report entry holds attributes only
  else if (!takenFirst && faultErrno(FaultStep::kMkdir) != 0)
    err = faultErrno(FaultStep::kMkdir);
  else if (takenFirst || hasEntry(name))
    err = EEXIST;
  log_.add("mkdir " + name + " " + octalMode(mode), err);
  // Logged before the entry exists; the entry is made only on success.
  if (err == 0) made(name);
  return err;
}

int TsmReportCore::removeDirectory(bool inRoot, const std::string& name) {
  int err = 0;
  // A missing entry is reported before any rmdir fault. Erasing leaves open files whose entryOf
  // then returns null.
  if (!inRoot || !hasEntry(name))
    err = ENOENT;
  else if (faultErrno(FaultStep::kRmdir) != 0)
    err = faultErrno(FaultStep::kRmdir);
  log_.add("rmdir " + name, err);
  if (err == 0) entries_.erase(name);
  return err;
}

int TsmReportCore::refuseCreate(const std::string& directory, const std::string& name, unsigned mode) {
  // A root-level name is logged without a slash.
  const std::string dir = directory.empty() ? std::string() : directory + "/";
  log_.add("create " + dir + name + " " + octalMode(mode), EACCES);
  return EACCES;
}

int TsmReportCore::refuseNameChange(const std::string& directory, const std::string& name, std::string_view step) {
  // The VFS refuses both where the directory has no such operation.
  const std::string dir = directory.empty() ? std::string() : directory + "/";
  log_.add(std::string(step) + " " + dir + name, EPERM);
  return EPERM;
}

std::vector<std::string> TsmReportCore::entryNames() const {
  std::vector<std::string> names;
  // Names come out in the iteration order of entries_.
  for (const auto& [name, entry] : entries_) names.push_back(name);
  return names;
}

std::optional<std::uint64_t> TsmReportCore::generationOf(const std::string& entry) const {
  const auto it = entries_.find(entry);
  if (it == entries_.end()) return std::nullopt;
  return it->second.generation;
}

std::optional<std::vector<std::uint8_t>> TsmReportCore::peek(const std::string& entry, TsmAttribute attribute) const {
  const auto it = entries_.find(entry);
  if (it == entries_.end()) return std::nullopt;
  const Entry& e = it->second;
  // inblob is what was last committed or written by the other writer, and outblob is empty until a
  // quote is cached. Unlike open and read, peeking neither logs nor consults faults.
  if (attribute == TsmAttribute::kInblob) return e.inblob;
  if (attribute == TsmAttribute::kOutblob) return e.outblob.value_or(std::vector<std::uint8_t>{});
  return contentOf(e, attribute);
}

std::vector<std::uint8_t> TsmReportCore::contentOf(const Entry& entry, TsmAttribute attribute) const {
  switch (attribute) {
    // Only provider and generation have contents here; the other attributes read as empty, and
    // outblob goes through readOutblob.
    case TsmAttribute::kProvider: return bytesOf(provider_.text());
    case TsmAttribute::kGeneration: return bytesOf(options_.generationText(entry.generation));
    default: return {};
  }
}

// --- open files ---

TsmReportCore::Entry* TsmReportCore::entryOf(const File& file) {
  const auto it = entries_.find(file.entry);
  // Null when the entry was removed or replaced by a new one of the same name.
  return it == entries_.end() || it->second.serial != file.serial ? nullptr : &it->second;
}

const TsmReportCore::Entry* TsmReportCore::entryOf(const File& file) const {
  const auto it = entries_.find(file.entry);
  return it == entries_.end() || it->second.serial != file.serial ? nullptr : &it->second;
}

std::string TsmReportCore::pathOf(const File& file) const {
  // A removed entry shows as (removed)/attribute.
  return (entryOf(file) == nullptr ? std::string("(removed)") : file.entry) + "/" +
         std::string(infoOf(file.attribute).name);
}

TsmReportCore::Opened TsmReportCore::open(const std::string& entry, TsmAttribute attribute, FileAccess access) {
  const auto it = entries_.find(entry);
  // A missing entry is refused without a log line.
  if (it == entries_.end()) return {ENOENT, 0};
  Entry& e = it->second;
  const TsmAttributeInfo& info = infoOf(attribute);
  const std::string path = entry + "/" + std::string(info.name);
  File f;
  f.entry = entry;
  f.serial = e.serial;
  f.attribute = attribute;
  f.writing = access != FileAccess::kRead;

  if (f.writing) {
    int err = 0;
    // A read-write open also needs a readable attribute.
    if (!info.writable || (access == FileAccess::kReadWrite && !info.readable))
      err = EACCES;
    else if (attribute == TsmAttribute::kInblob)
      err = faultErrno(FaultStep::kInblobOpen);
    log_.add("open " + path + (access == FileAccess::kReadWrite ? " read-write" : " write"), err);
    if (err != 0) return {err, 0};
  } else {
    int err = 0;
    if (!info.readable) {
      err = EACCES;
    } else if (attribute == TsmAttribute::kGeneration) {
      // Read faults are stored in the file, not returned, so the open succeeds and every read of
      // it fails. generationReads_ counts generation opens and is passed with the fault lookup.
      f.readErrno = faultErrno(FaultStep::kGenerationRead, ++generationReads_);
    } else if (attribute == TsmAttribute::kOutblob) {
      f.readErrno = faultErrno(FaultStep::kOutblob);
    } else if (attribute == TsmAttribute::kProvider) {
      f.readErrno = faultErrno(FaultStep::kProvider);
    }
    log_.add("read " + path, err != 0 ? err : f.readErrno);
    if (err != 0) return {err, 0};
    // When reads of this attribute are configured as the trigger, another process fills inblob
    // with kTsmInblobMax bytes and commits at each such open. The bumped generation makes any
    // cached outblob stale.
    if (options_.otherWriterAt == info.name) {
      e.inblob.assign(kTsmInblobMax, kOtherWriterByte);
      e.committed = true;
      ++e.generation;
      log_.add("other-writer " + entry + " generation " + std::to_string(e.generation));
    }
  }
  // Handles only increase, so one is never reissued.
  const Handle id = nextHandle_++;
  files_[id] = std::move(f);
  return {0, id};
}

TsmReportCore::ReadReply TsmReportCore::read(Handle handle) {
  const auto it = files_.find(handle);
  // Write-only handles cannot be read.
  if (it == files_.end() || it->second.writing) return ReadReply::failed(EBADF);
  File& f = it->second;
  if (f.readErrno != 0) return ReadReply::failed(f.readErrno);
  if (!f.filled) {
    // configfs fills a file's buffer at its first read, not at its open.
    Entry* e = entryOf(f);
    if (e == nullptr) return ReadReply::failed(ENOENT);
    if (f.attribute == TsmAttribute::kOutblob) return readOutblob(handle, f, *e);
    f.content = contentOf(*e, f.attribute);
    f.filled = true;
  }
  // Content is fixed at the first read, so later reads of this handle return the same bytes even
  // after a commit.
  if (f.content.size() > kTsmOutblobMax) return ReadReply::failed(EFBIG);
  return ReadReply::of(f.content);
}

TsmReportCore::ReadReply TsmReportCore::readOutblob(Handle handle, File& f, Entry& e) {
  const std::string path = pathOf(f);
  // A quote made since the last commit is read again, not made anew.
  if (e.outblob && e.outblobGeneration == e.generation) return deliver(f, *e.outblob);

  // No report data at all is the core's refusal (tsm.c); the rest is the
  // provider's.
  const bool noData = !e.committed || e.inblob.empty();
  TsmReportProvider::Request request =
      noData ? TsmReportProvider::Request::refused(EINVAL) : provider_.request(e.inblob);
  if (request.errnum != 0) {
    log_.add("quote " + path, request.errnum);
    // Nothing is cached, so the next read asks again.
    return ReadReply::failed(request.errnum);
  }
  if (!request.hostDone) {
    log_.add("quote " + path, request.quote.size() > kTsmOutblobMax ? EFBIG : 0);
    // Cached even when too large: the log shows EFBIG, and deliver refuses it.
    e.outblob = request.quote;
    e.outblobGeneration = e.generation;
    return deliver(f, std::move(request.quote));
  }
  log_.add("hold " + path);
  HeldQuote held;
  held.handle = handle;
  held.quote = std::move(request.quote);
  // The generation at request time is kept, so a commit during the wait leaves the cached quote
  // stale for the next read.
  held.generation = e.generation;
  // The wait ends at whichever comes first. For example, hostDone 5 with timeout 3 gives until 3
  // and a timeout.
  held.timesOut = *request.hostDone > request.timeout;
  held.until = std::min(*request.hostDone, request.timeout);
  ReadReply reply;
  reply.held = std::move(held);
  return reply;
}

// The caller supplies the outcome of the wait; the checks run in the order interrupted, timed out,
// then file or entry gone.
TsmReportCore::ReadReply TsmReportCore::answerHeld(const HeldQuote& held, bool interrupted) {
  const auto f = files_.find(held.handle);
  Entry* e = f == files_.end() ? nullptr : entryOf(f->second);
  // A closed handle is logged with a placeholder path; an entry that is gone still shows
  // (removed).
  const std::string path = f == files_.end() ? std::string("(closed)/outblob") : pathOf(f->second);
  int err = 0;
  if (interrupted)
    err = EINTR;
  else if (held.timesOut)
    err = ETIMEDOUT;
  else if (e == nullptr)
    err = ENOENT;
  if (err != 0) {
    // No quote came of it: the next read asks again.
    log_.add((err == EINTR ? "interrupt " : err == ETIMEDOUT ? "timeout " : "quote ") + path, err);
    return ReadReply::failed(err);
  }
  // The provider is told of an answer only when a quote is delivered.
  provider_.answered();
  log_.add("quote " + path, held.quote.size() > kTsmOutblobMax ? EFBIG : 0);
  e->outblob = held.quote;
  e->outblobGeneration = held.generation;
  return deliver(f->second, held.quote);
}

TsmReportCore::ReadReply TsmReportCore::deliver(File& f, std::vector<std::uint8_t> made) {
  // Leaves the file unfilled, so each later read goes through readOutblob again.
  if (made.size() > kTsmOutblobMax) return ReadReply::failed(EFBIG);
  f.content = std::move(made);
  f.filled = true;
  return ReadReply::of(f.content);
}

int TsmReportCore::write(Handle handle, std::int64_t offset, Bytes data) {
  const auto it = files_.find(handle);
  if (it == files_.end() || !it->second.writing) return EBADF;
  File& f = it->second;
  // configfs commits at the close once any write was tried, even one that
  // failed.
  f.dirty = true;
  int err = 0;
  if (offset < 0)
    err = EINVAL;
  else if (faultErrno(FaultStep::kInblobWrite) != 0)
    err = faultErrno(FaultStep::kInblobWrite);
  else if (static_cast<std::uint64_t>(offset) > kTsmInblobMax ||
           data.size() > kTsmInblobMax - static_cast<std::size_t>(offset))
    err = EFBIG;
  log_.add("write " + pathOf(f) + " " + std::to_string(data.size()) + "@" + std::to_string(offset), err);
  if (err != 0) return err;
  const auto start = static_cast<std::size_t>(offset);
  // Writing past the end zero-fills the gap; writes go to the file's buffer, not the entry.
  if (f.written.size() < start + data.size()) f.written.resize(start + data.size());
  std::copy(data.begin(), data.end(), f.written.begin() + static_cast<std::ptrdiff_t>(start));
  return 0;
}

void TsmReportCore::commit(File& f) {
  f.dirty = false;
  Entry* e = entryOf(f);
  // If the entry is gone, the write is dropped, but dirty is still cleared.
  if (e == nullptr) return;
  // The whole buffer replaces inblob, even if it is empty, and the new generation outdates any
  // cached outblob.
  e->inblob = f.written;
  e->committed = true;
  ++e->generation;
  log_.add("commit " + f.entry + "/inblob " + (f.written.empty() ? std::string("empty") : toLowerHex(f.written)) +
           " generation " + std::to_string(e->generation));
}

int TsmReportCore::close(Handle handle, bool atExit) {
  const auto it = files_.find(handle);
  if (it == files_.end()) return EBADF;
  File& f = it->second;
  // Only closes of written files are of interest: that is where configfs
  // commits.
  if (!f.writing) return 0;
  const int err = faultErrno(FaultStep::kInblobClose);
  log_.add("close " + pathOf(f) + (atExit ? " at exit" : ""), err);
  if (err != 0) {
    f.dirty = false;  // the write is lost, as a failed commit would lose it
    return err;
  }
  // A second close of the same written handle finds dirty clear and commits nothing.
  if (f.dirty) commit(f);
  return 0;
}

}  // namespace tdx::emulator
