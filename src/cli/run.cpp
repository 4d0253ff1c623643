#include "cli/run.h"

#include <tdx-evidence/text.h>
#include "cli/attest_command.h"
#include "cli/parse_quote_command.h"
#include "tool_support/tool_text.h"

namespace tdx::cli {

Error usageError(std::string_view message, std::string_view program) {
  std::string text(message);
  text += "\nusage:\n  ";
  text += program;
  text += " attest --report-data <hex> --output <file> [--ccel-event-log <path>]\n  ";
  text += program;
  text += " parse-quote --quote-file <path> --output <file>";
  return Error(std::move(text));
}

Status run(std::span<const std::string> args, Kernel& kernel) {
  // With no argument at all there is no program name either; the usage
  // lines then name the tool by its installed name. Linux hands a program
  // started with an empty argument list a single empty argument 0, so an
  // empty name alone counts as none. Followed by a subcommand word, an
  // empty argument 0 is a name as invoked and stands as it is.
  const bool noProgramName = args.empty() || (args.size() == 1 && args[0].empty());
  const std::string_view program = noProgramName ? std::string_view("tdx-evidence") : std::string_view(args[0]);
  if (args.size() < 2) {
    return usageError("missing subcommand: expected 'attest' or 'parse-quote'", program);
  }
  const std::string& subcommand = args[1];
  const std::span<const std::string> rest = args.subspan(2);
  if (subcommand == "attest") return runAttest(rest, kernel);
  if (subcommand == "parse-quote") return runParseQuote(rest, kernel);
  return usageError("unknown subcommand " + quote(subcommand) + ": expected 'attest' or 'parse-quote'", program);
}

}  // namespace tdx::cli
