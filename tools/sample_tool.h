// The command line of the sample generators: OUTPUT, --corpus DIRECTORY or
// --help.
#ifndef TDX_EVIDENCE_TOOLS_SAMPLE_TOOL_H_
#define TDX_EVIDENCE_TOOLS_SAMPLE_TOOL_H_

#include <cstdio>
#include <exception>
#include <functional>
#include <string>
#include <vector>

namespace tdx::tools {

// Runs a generator named `name`: `writeSample` for `name OUTPUT`,
// `writeCorpus` for `name --corpus DIRECTORY`; each returns whether it
// wrote everything. --help (or -h) prints the usage to standard output and
// succeeds; any other argument that starts with "-" is refused, so that no
// option is ever taken for a file name (write ./-x for a file named -x).
// Returns the exit status: 0, 1 when writing failed, 2 for a usage error.
inline int runSampleTool(const char* name, int argc, char** argv,
                         const std::function<bool(const std::string&)>& writeSample,
                         const std::function<bool(const std::string&)>& writeCorpus) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  const std::string usage = std::string("usage: ") + name + " OUTPUT | " + name + " --corpus DIRECTORY\n";
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
    static_cast<void>(std::fputs(usage.c_str(), stdout));
    return 0;
  }
  try {
    if (args.size() == 1 && !args[0].starts_with("-")) return writeSample(args[0]) ? 0 : 1;
    if (args.size() == 2 && args[0] == "--corpus" && !args[1].starts_with("-")) return writeCorpus(args[1]) ? 0 : 1;
  } catch (const std::exception& e) {
    static_cast<void>(std::fprintf(stderr, "%s: %s\n", name, e.what()));
    return 1;
  }
  static_cast<void>(std::fputs(usage.c_str(), stderr));
  return 2;
}

}  // namespace tdx::tools

#endif  // TDX_EVIDENCE_TOOLS_SAMPLE_TOOL_H_
