// Running the built executable as a process, for black-box tests.
#ifndef TDX_EVIDENCE_TESTING_PROCESS_H_
#define TDX_EVIDENCE_TESTING_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace tdx::testing {

struct ProcessResult {
  int exitCode = -1;  // exit status, or 128 + signal number
  std::string out;    // standard output
  std::string err;    // standard error
};

struct ProcessOptions {
  std::string cwd;  // working directory; empty: the test's own
  int umask = 022;
};

// A process started and not yet waited for, its output collected by
// finish(). Destroying it unfinished kills it.
class RunningProcess {
 public:
  RunningProcess(const std::string& path, const std::vector<std::string>& argv, const ProcessOptions& options);
  ~RunningProcess();
  RunningProcess(const RunningProcess&) = delete;
  RunningProcess& operator=(const RunningProcess&) = delete;

  [[nodiscard]] pid_t pid() const { return pid_; }

  // Collects the output until the process has closed both streams and
  // waits for it. When that takes longer than `limit`, kills it (SIGKILL)
  // and reports exit code -1 with what it wrote until then.
  ProcessResult finish(std::chrono::milliseconds limit = std::chrono::milliseconds::max());

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
};

// Runs `path` with the argument vector `argv` (argv[0] included, which may
// differ from `path`, or be absent altogether), standard input closed.
ProcessResult runProcess(const std::string& path, const std::vector<std::string>& argv,
                         const ProcessOptions& options = {});

// Runs the tdx-evidence executable under test with argv[0] "tdx-evidence"
// followed by `args`.
ProcessResult runTool(const std::vector<std::string>& args, const ProcessOptions& options = {});

// The path of the tdx-evidence executable under test.
std::string toolPath();

}  // namespace tdx::testing

#endif  // TDX_EVIDENCE_TESTING_PROCESS_H_
