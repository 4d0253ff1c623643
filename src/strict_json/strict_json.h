// The one reader of JSON documents that come from outside: the companion's
// attest documents and the verification's collateral. It refuses what
// parsers disagree on and words every refusal in this project's terms.
#ifndef TDX_EVIDENCE_STRICT_JSON_STRICT_JSON_H_
#define TDX_EVIDENCE_STRICT_JSON_STRICT_JSON_H_

#include <nlohmann/json.hpp>

#include <tdx-evidence/byte_reader.h>
#include <tdx-evidence/error.h>

namespace tdx {

// Parses the JSON document `bytes`, refusing one in which an object has a
// key twice: parsers differ in which of the two they keep, so that another
// reader of the same bytes might judge other values than the ones read here.
// Fails with
//   "not JSON at line L, column C: WHAT" for a syntax error: where the
//     parser stopped (both from 1, the column counting bytes) and what it
//     found, the text it last read quoted (quote()) rather than as it stands;
//   "not JSON: \"WHAT\"" for the parser's other refusals (a number too
//     large to hold), WHAT quoted;
//   "an object has the key \"KEY\" twice", KEY quoted (the first such key);
//   "cannot allocate memory" (ENOMEM) when memory runs out.
// No message carries the parser's own prefixes or a byte of the input
// unquoted.
Result<nlohmann::json> parseStrictJson(Bytes bytes);

}  // namespace tdx

#endif  // TDX_EVIDENCE_STRICT_JSON_STRICT_JSON_H_
