/*
 * Starts an executable as a child process with an empty environment, standard input from
 * /dev/null, and its standard output and error on pipes, then collects both streams and its exit
 * status. The constructor forks and execs. finish() polls both pipes until each reaches end of
 * file, kills the child once the limit passes, and then reaps it. The destructor calls finish()
 * with a zero limit, so a child that was never finished is killed and reaped. runProcess and
 * runTool run both steps in one call, and toolPath picks the executable under test.
 */
#include "testing/process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <iterator>
#include <stdexcept>

namespace tdx::testing {

std::string toolPath() {
  // A non-empty environment variable wins over the compile-time path; an empty one counts as
  // unset.
  if (const char* env = std::getenv("TDX_EVIDENCE_BIN"); env != nullptr && *env != '\0') return env;
#ifdef TDX_EVIDENCE_BIN
  return TDX_EVIDENCE_BIN;
#else
  throw std::runtime_error("TDX_EVIDENCE_BIN is not set");
#endif
}

RunningProcess::RunningProcess(const std::string& path, const std::vector<std::string>& argv,
                               const ProcessOptions& options) {
  int outPipe[2];
  int errPipe[2];
  // O_CLOEXEC keeps the pipe ends out of the exec'd program: dup2 clears the flag only on the
  // copies placed at 1 and 2.
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  // The pointers refer into `argv`'s strings, which outlive execve. An empty `argv` gives just the
  // terminating null, so the program gets no argv[0].
  std::vector<char*> cargv;
  cargv.reserve(argv.size() + 1);
  std::transform(argv.begin(), argv.end(), std::back_inserter(cargv),
                 [](const std::string& a) { return const_cast<char*>(a.c_str()); });
  cargv.push_back(nullptr);
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    const int devNull = open("/dev/null", O_RDONLY);
    dup2(devNull, 0);
    dup2(outPipe[1], 1);
    dup2(errPipe[1], 2);
    umask(static_cast<mode_t>(options.umask));
    // Exit code 126 marks a directory that could not be entered, and 127 an exec that failed.
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
    char* noEnv[] = {nullptr};
    execve(path.c_str(), cargv.data(), noEnv);
    _exit(127);
  }
  // The parent must drop its write ends, or the reads would never see end of file.
  close(outPipe[1]);
  close(errPipe[1]);
  out_ = outPipe[0];
  err_ = errPipe[0];
}

RunningProcess::~RunningProcess() {
  if (pid_ > 0) (void)finish(std::chrono::milliseconds(0));
}

ProcessResult RunningProcess::finish(std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  // Only milliseconds::max() means no limit; any other value, including zero, sets a deadline.
  const bool unlimited = limit == std::chrono::milliseconds::max();
  const Clock::time_point deadline = unlimited ? Clock::time_point::max() : Clock::now() + limit;
  ProcessResult result;
  pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open = 2;
  bool killed = false;
  while (open > 0) {
    // Once killed, a process whose children keep its streams open is given
    // a few seconds more before the streams are abandoned.
    constexpr int kAfterKillMs = 10000;
    int timeout = killed ? kAfterKillMs : -1;
    if (!unlimited && !killed) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      // Clamping to 0..60000 keeps the timeout inside int, and wakes poll at least every minute to
      // recheck the deadline.
      timeout = static_cast<int>(std::clamp<long long>(left, 0, 60000));
    }
    const int ready = poll(fds, 2, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (ready == 0) {
      // A silent poll after the kill abandons the streams, even if something still holds them
      // open.
      if (killed) break;
      if (Clock::now() >= deadline) {
        kill(pid_, SIGKILL);
        killed = true;
      }
      continue;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[65536];
      // End of file, a hang-up or a read error all give n <= 0 and retire that stream.
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (const pollfd& fd : fds) {
    if (fd.fd >= 0) close(fd.fd);
  }
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  // A kill reports -1 even if the child had exited on its own. Otherwise SIGTERM, for example,
  // gives 128 + 15 = 143.
  result.exitCode = killed ? -1 : WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

ProcessResult runProcess(const std::string& path, const std::vector<std::string>& argv, const ProcessOptions& options) {
  // finish() sets pid_ to -1, so the temporary's destructor then does nothing.
  return RunningProcess(path, argv, options).finish();
}

ProcessResult runTool(const std::vector<std::string>& args, const ProcessOptions& options) {
  std::vector<std::string> argv{"tdx-evidence"};
  argv.insert(argv.end(), args.begin(), args.end());
  return runProcess(toolPath(), argv, options);
}

}  // namespace tdx::testing
