// One FUSE file system of the emulator: a libfuse low-level session mounted
// at a path and served on a thread of its own.
#ifndef TDX_EVIDENCE_EMULATOR_FUSE_SERVER_H_
#define TDX_EVIDENCE_EMULATOR_FUSE_SERVER_H_

#define FUSE_USE_VERSION 35
#include <fuse_lowlevel.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <tdx-evidence/error.h>

namespace tdx::emulator {

class FuseServer {
 public:
  // Mounts the file system that `ops` serve, with `userdata` handed to them
  // through fuse_req_userdata, at `mountpoint`: a directory, or a regular
  // file for a file system whose root is a file. `options` are FUSE mount
  // options ("allow_other,default_permissions"), or empty: then only the
  // mounting user may use it. Requests wait until start() is called.
  static Result<std::unique_ptr<FuseServer>> mount(const std::string& mountpoint, const fuse_lowlevel_ops& ops,
                                                   void* userdata, const std::string& options = "");
  ~FuseServer();
  FuseServer(const FuseServer&) = delete;
  FuseServer& operator=(const FuseServer&) = delete;

  // Serves requests on a new thread until stop().
  void start();

  // Unmounts the file system and waits for the serving thread to end. Fails
  // when the unmount fails or the thread does not end within seconds.
  Status stop();

 private:
  FuseServer(fuse_session* session, std::string mountpoint) : session_(session), mountpoint_(std::move(mountpoint)) {}

  fuse_session* session_;
  std::string mountpoint_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable ended_;
  bool done_ = false;
  bool stopped_ = false;
  bool abandoned_ = false;  // the thread did not end and still uses the session
};

// Whether the process that sent `req` is exiting: a close made by the
// kernel on its way out rather than by the program itself.
bool callerIsExiting(fuse_req_t req);

// Answers a read at `off` of `size` bytes from `content`.
void replyRead(fuse_req_t req, const std::vector<std::uint8_t>& content, size_t size, off_t off);

// Answers a readdir of at most `size` bytes from item number `off` on, the
// items being the directory's names (".", ".." included) and their status.
void replyDirectory(fuse_req_t req, const std::vector<std::pair<std::string, struct stat>>& items, size_t size,
                    off_t off);

}  // namespace tdx::emulator

#endif  // TDX_EVIDENCE_EMULATOR_FUSE_SERVER_H_
