// The launcher of tdx-emulated-td: lays out the emulated trust domain and
// runs a command in it (src/emulator/launcher.cpp tells how).
#ifndef TDX_EVIDENCE_EMULATOR_LAUNCHER_H_
#define TDX_EVIDENCE_EMULATOR_LAUNCHER_H_

#include <string>
#include <vector>

namespace tdx::emulator {

// Runs tdx-emulated-td with `args` (argv without the program name): prints
// the usage for --help, else parses the options, lays out the trust domain,
// runs the command after "--" (or only probes) and returns its exit status.
// Where the launcher itself fails it writes "tdx-emulated-td: MESSAGE" to
// standard error and returns kLauncherFailure. Exceptions (memory running
// out) pass through to the caller.
int run(const std::vector<std::string>& args);

// The exit status of a run whose trust domain could not be made.
inline constexpr int kLauncherFailure = 125;

}  // namespace tdx::emulator

#endif  // TDX_EVIDENCE_EMULATOR_LAUNCHER_H_
