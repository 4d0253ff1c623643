// Running the built executable as a process, for black-box tests.
#ifndef TDX_EVIDENCE_TESTING_PROCESS_H_
#define TDX_EVIDENCE_TESTING_PROCESS_H_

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
