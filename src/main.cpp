// tdx-evidence: gathers and decodes Intel TDX attestation evidence.
#include <cstdio>
#include <string>
#include <vector>

#include "cli/run.h"
#include "support/kernel.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  const tdx::Status status = tdx::cli::run(args, tdx::realKernel());
  if (status.ok()) return 0;
  const std::string line = "error: " + status.error().message() + "\n";
  // Nothing more can be done when standard error cannot be written.
  static_cast<void>(std::fwrite(line.data(), 1, line.size(), stderr));
  return 1;
}
