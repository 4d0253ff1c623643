#include "emulator/fuse_server.h"

#include <sys/mount.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>

#include <tdx-evidence/text.h>

namespace tdx::emulator {

Result<std::unique_ptr<FuseServer>> FuseServer::mount(const std::string& mountpoint, const fuse_lowlevel_ops& ops,
                                                      void* userdata, const std::string& options) {
  char program[] = "tdx-emulated-td";
  char dashO[] = "-o";
  std::string optionText = options;
  char* argv[] = {program, dashO, optionText.data(), nullptr};
  fuse_args args = FUSE_ARGS_INIT(options.empty() ? 1 : 3, argv);
  fuse_session* session = fuse_session_new(&args, &ops, sizeof ops, userdata);
  fuse_opt_free_args(&args);
  if (session == nullptr) return Error("fuse_session_new failed for " + mountpoint);
  if (fuse_session_mount(session, mountpoint.c_str()) != 0) {
    fuse_session_destroy(session);
    return Error("cannot mount a FUSE file system on " + mountpoint);
  }
  return std::unique_ptr<FuseServer>(new FuseServer(session, mountpoint));
}

FuseServer::~FuseServer() {
  if (!stopped_) (void)stop();
  if (!abandoned_) fuse_session_destroy(session_);
}

void FuseServer::start() {
  thread_ = std::thread([this] {
    fuse_session_loop(session_);
    const std::lock_guard<std::mutex> lock(mutex_);
    done_ = true;
    ended_.notify_all();
  });
}

Status FuseServer::stop() {
  stopped_ = true;
  fuse_session_exit(session_);
  // Detaching the last mount ends the connection: the kernel aborts it and
  // the loop's read of /dev/fuse returns ENODEV.
  if (::umount2(mountpoint_.c_str(), MNT_DETACH) != 0) return fileError("umount", quote(mountpoint_), errno);
  if (thread_.joinable()) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!ended_.wait_for(lock, std::chrono::seconds(10), [this] { return done_; })) {
      thread_.detach();
      abandoned_ = true;
      return Error("the FUSE server of " + mountpoint_ + " did not stop");
    }
    lock.unlock();
    thread_.join();
  }
  // The connection is gone already; this only releases what the mount kept.
  fuse_session_unmount(session_);
  return okStatus();
}

bool callerIsExiting(fuse_req_t req) {
  const fuse_ctx* ctx = fuse_req_ctx(req);
  std::ifstream in("/proc/" + std::to_string(ctx->pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name, field 2, stands in parentheses and may hold blanks;
  // the fields after it are numbers: state, ppid, pgrp, session, tty_nr,
  // tpgid and then the task flags.
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream fields(stat.substr(close + 1));
  std::string state;
  long long skip = 0;
  unsigned long flags = 0;
  fields >> state >> skip >> skip >> skip >> skip >> skip >> flags;
  constexpr unsigned long kPfExiting = 0x4;  // PF_EXITING in include/linux/sched.h
  return fields && (flags & kPfExiting) != 0;
}

void replyRead(fuse_req_t req, const std::vector<std::uint8_t>& content, size_t size, off_t off) {
  const auto start = static_cast<std::size_t>(off);
  if (start >= content.size()) return (void)fuse_reply_buf(req, nullptr, 0);
  fuse_reply_buf(req, reinterpret_cast<const char*>(content.data() + start), std::min(size, content.size() - start));
}

void replyDirectory(fuse_req_t req, const std::vector<std::pair<std::string, struct stat>>& items, size_t size,
                    off_t off) {
  // Offsets are item numbers: item i is followed by offset i + 1.
  std::vector<char> buf(size);
  std::size_t used = 0;
  for (std::size_t i = off < 0 ? 0 : static_cast<std::size_t>(off); i < items.size(); ++i) {
    const std::size_t need = fuse_add_direntry(req, buf.data() + used, size - used, items[i].first.c_str(),
                                               &items[i].second, static_cast<off_t>(i + 1));
    if (need > size - used) break;
    used += need;
  }
  fuse_reply_buf(req, buf.data(), used);
}

}  // namespace tdx::emulator
