// The parse-quote subcommand.
#ifndef TDX_EVIDENCE_CLI_PARSE_QUOTE_COMMAND_H_
#define TDX_EVIDENCE_CLI_PARSE_QUOTE_COMMAND_H_

#include <span>
#include <string>

#include <tdx-evidence/error.h>
#include "tool_support/kernel.h"

namespace tdx::cli {

// parse-quote --quote-file PATH --output FILE: reads the quote file whole,
// decodes it and writes its measurement fields as one JSON document. The
// output file is opened last, so a failed run leaves it untouched.
Status runParseQuote(std::span<const std::string> args, Kernel& kernel);

}  // namespace tdx::cli

#endif  // TDX_EVIDENCE_CLI_PARSE_QUOTE_COMMAND_H_
