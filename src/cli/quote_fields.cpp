#include "cli/quote_fields.h"

namespace tdx::cli {

Result<parsedQuotePayload> parseQuote(Bytes /*raw*/) { return Error("parse quote: not implemented"); }

}  // namespace tdx::cli
