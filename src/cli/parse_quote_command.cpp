/*
 * Runs the parse-quote subcommand. It parses the flags into a local options record, reads the
 * quote file whole through the kernel under kQuoteLimit, decodes it with parseQuote and passes the
 * fields to writeJSON. Each step returns at its first failure, so writeJSON is reached only once a
 * quote has decoded.
 */
#include "cli/parse_quote_command.h"

#include <tdx-evidence/text.h>
#include "cli/json_output.h"
#include "cli/quote_fields.h"
#include "frontend/flags.h"
#include "tool_support/input_limits.h"
#include "tool_support/tool_text.h"

namespace tdx::cli {
namespace {

struct ParseQuoteOptions {
  std::string quoteFile;
  std::string output;
};

}  // namespace

Status runParseQuote(std::span<const std::string> args, Kernel& kernel) {
  ParseQuoteOptions opts;
  frontend::FlagSet flags = frontend::newFlagSet("parse-quote");
  flags.addString("quote-file", "", "path to a raw TDX quote file", &opts.quoteFile);
  flags.addString("output", "", "write JSON output to file", &opts.output);
  if (Status s = flags.parse(args); !s.ok()) return s;
  // Both flags default to empty text, so an empty value counts as not given and is rejected in the
  // same way as a missing flag.
  if (opts.quoteFile.empty()) return Error("missing required flag --quote-file");
  if (opts.output.empty()) return Error("missing required flag --output");

  Result<std::vector<std::uint8_t>> raw = kernel.readFile(opts.quoteFile, kQuoteLimit);
  if (!raw.ok()) return Error::wrap("read quote file " + quote(opts.quoteFile), std::move(raw).error());

  Result<parsedQuotePayload> payload = parseQuote(*raw);
  // parseQuote already prefixes "parse quote: " to its errors, so the error is passed on without a
  // second wrap.
  if (!payload.ok()) return std::move(payload).error();
  return writeJSON(kernel, opts.output, *payload);
}

}  // namespace tdx::cli
