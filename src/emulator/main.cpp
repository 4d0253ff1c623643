// tdx-emulated-td: runs a command inside an emulated Intel TDX trust domain.
#include <cstdio>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "emulator/launcher.h"

int main(int argc, char** argv) {
  // The launcher's failures come back as its exit status; an exception that
  // still gets here (memory running out) ends the run the same way, never
  // with an abort.
  try {
    return tdx::emulator::run(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::bad_alloc&) {
    // A literal: building a message could run out of memory again.
    static_cast<void>(std::fputs("tdx-emulated-td: cannot allocate memory\n", stderr));
  } catch (const std::exception& e) {
    const std::string line = std::string("tdx-emulated-td: internal error: ") + e.what() + "\n";
    static_cast<void>(std::fwrite(line.data(), 1, line.size(), stderr));
  }
  return tdx::emulator::kLauncherFailure;
}
