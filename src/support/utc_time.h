// Unix times as the UTC form of RFC 3339 that Intel's collateral documents
// and the tools' texts use: "YYYY-MM-DDTHH:MM:SSZ".
#ifndef TDX_EVIDENCE_SUPPORT_UTC_TIME_H_
#define TDX_EVIDENCE_SUPPORT_UTC_TIME_H_

#include <cstdint>
#include <string>

namespace tdx {

// Unix seconds `t` (before 1970 too) as "YYYY-MM-DDTHH:MM:SSZ", the year in
// at least four digits.
std::string formatUtcTime(std::int64_t t);

}  // namespace tdx

#endif  // TDX_EVIDENCE_SUPPORT_UTC_TIME_H_
