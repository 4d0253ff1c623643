// What the policy reader and the appraisal both ask of a list of texts.
#ifndef TDX_EVIDENCE_APPRAISAL_LISTS_H_
#define TDX_EVIDENCE_APPRAISAL_LISTS_H_

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace tdx::appraisal {

// Whether `s` is one of `list`'s texts.
inline bool contains(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

}  // namespace tdx::appraisal

#endif  // TDX_EVIDENCE_APPRAISAL_LISTS_H_
