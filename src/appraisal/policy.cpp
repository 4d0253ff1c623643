// The reader of policy files: Intel's appraisal policy form with this
// project's additions. What each key means and which classes take it is
// kKeys; which keys exclude or need others is kKeyRules.
#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tdx-evidence/appraisal.h>
#include <tdx-evidence/text.h>
#include "appraisal/lists.h"
#include "strict_json/strict_json.h"
#include "verify/collateral.h"
#include "verify/tcb_levels.h"
#include "verify/x509.h"

namespace tdx::appraisal {
namespace {

// Turns a class into a one-bit mask, so a set of classes is a bitwise OR of these.
constexpr unsigned bit(policyClass c) { return 1U << static_cast<unsigned>(c); }
constexpr unsigned kTDClasses = bit(policyClass::TD10) | bit(policyClass::TD15);
constexpr unsigned kTcbClasses = bit(policyClass::Platform10) | bit(policyClass::Platform15) | bit(policyClass::TDQE);

// readTdReference handles Value, Mask, ReportData and Flag; readTcbReference handles the other
// five kinds. Each reader skips the rest, which checkKeys has already refused for the entry's
// class.
enum class keyKind : std::uint8_t {
  Value,       // hex of Size bytes, or a list of them
  Mask,        // hex of Size bytes
  ReportData,  // hex of Size bytes
  Flag,        // true or false
  Statuses,    // a TCB status or a list of them
  Seconds,     // a whole number of seconds
  Date,        // "YYYY-MM-DDTHH:MM:SSZ"
  Count,       // a whole number
  Advisories,  // a list of advisory IDs
};

// Classes is the bitmask of classes that may hold the key; Size is the byte count of the hex kinds
// and stays 0 for the others.
struct keySpec {
  std::string_view Name;
  keyKind Kind;
  // cppcheck-suppress unusedStructMember ; checkKeys reads it
  unsigned Classes;
  std::size_t Size = 0;
};

// Every key a reference may hold, in the order the TD's values are
// checked. The TD keys are those of Intel's TD classes (tdx_mrservicetd
// TD 1.5 alone), then this project's additions; the TCB keys those of
// Intel's TDX platform and TD QE classes, min_tcb_level_date this
// project's.
constexpr std::array kKeys = {
    keySpec{"tdx_attributes", keyKind::Value, kTDClasses, 8},
    keySpec{"tdx_attributes_mask", keyKind::Mask, kTDClasses, 8},
    keySpec{"tdx_xfam", keyKind::Value, kTDClasses, 8},
    keySpec{"tdx_xfam_mask", keyKind::Mask, kTDClasses, 8},
    keySpec{"tdx_mrtd", keyKind::Value, kTDClasses, 48},
    keySpec{"tdx_mrconfigid", keyKind::Value, kTDClasses, 48},
    keySpec{"tdx_mrowner", keyKind::Value, kTDClasses, 48},
    keySpec{"tdx_mrownerconfig", keyKind::Value, kTDClasses, 48},
    keySpec{"tdx_rtmr0", keyKind::Value, kTDClasses, 48},
    keySpec{"tdx_rtmr1", keyKind::Value, kTDClasses, 48},
    keySpec{"tdx_rtmr2", keyKind::Value, kTDClasses, 48},
    keySpec{"tdx_rtmr3", keyKind::Value, kTDClasses, 48},
    keySpec{"tdx_mrservicetd", keyKind::Value, bit(policyClass::TD15), 48},
    keySpec{"report_data", keyKind::ReportData, kTDClasses, 64},
    keySpec{"reject_debug", keyKind::Flag, kTDClasses},
    keySpec{"require_collateral", keyKind::Flag, kTDClasses},
    keySpec{"require_report_data", keyKind::Flag, kTDClasses},
    keySpec{"accepted_tcb_status", keyKind::Statuses, kTcbClasses},
    keySpec{"collateral_grace_period", keyKind::Seconds, kTcbClasses},
    keySpec{"platform_grace_period", keyKind::Seconds, kTcbClasses},
    keySpec{"min_tcb_level_date", keyKind::Date, kTcbClasses},
    keySpec{"min_eval_num", keyKind::Count, kTcbClasses},
    keySpec{"accepted_advisory_ids", keyKind::Advisories, kTcbClasses},
    keySpec{"rejected_advisory_ids", keyKind::Advisories, kTcbClasses},
};

// Which keys of a reference exclude or need others. Intel's rules first (as
// far as its published policy form states them), then this project's.
struct keyRule {
  // Excludes refuses both keys together; Needs refuses Key without Other; NeedsStatus refuses Key
  // unless accepted_tcb_status lists Other.
  enum kind : std::uint8_t { Excludes, Needs, NeedsStatus };
  std::string_view Key;
  kind Kind;
  std::string_view Other;  // a key, or for NeedsStatus a TCB status
  std::string_view Reason;
};
// The rules are tried in this order, and the first broken one is the error reported.
constexpr std::array kKeyRules = {
    keyRule{"platform_grace_period", keyRule::Excludes, "min_eval_num",
            "both bound how far behind its TCB a platform may be, one by time, the other by TCB evaluation"},
    keyRule{"accepted_advisory_ids", keyRule::Excludes, "rejected_advisory_ids",
            "a policy either lists the advisories it accepts or those it rejects"},
    keyRule{"platform_grace_period", keyRule::NeedsStatus, "OutOfDate",
            "the grace period is how long an OutOfDate TCB stays accepted"},
    keyRule{"tdx_attributes_mask", keyRule::Needs, "tdx_attributes", "a mask applies to the values it masks"},
    keyRule{"tdx_xfam_mask", keyRule::Needs, "tdx_xfam", "a mask applies to the values it masks"},
};

// The class_id text, after lowercasing, is compared with ID.
struct classSpec {
  std::string_view ID;
  policyClass Class;
};
constexpr std::array kClasses = {
    classSpec{kClassTD10, policyClass::TD10},
    classSpec{kClassTD15, policyClass::TD15},
    classSpec{kClassPlatform10, policyClass::Platform10},
    classSpec{kClassPlatform15, policyClass::Platform15},
    classSpec{kClassTDQE, policyClass::TDQE},
};

// The kind of a JSON value in words, used in "expected …, got …" messages.
std::string_view typeName(const jsonValue& v) {
  switch (v.kind()) {
    case jsonValue::Kind::kNull: return "null";
    case jsonValue::Kind::kFalse:
    case jsonValue::Kind::kTrue: return "a boolean";
    case jsonValue::Kind::kNumber: return "a number";
    case jsonValue::Kind::kString: return "a string";
    case jsonValue::Kind::kArray: return "a list";
    case jsonValue::Kind::kObject: return "an object";
  }
  // Reached only if kind() returns a value outside the listed cases.
  return "a value";
}

// Every message starts with the JSON path, for example "policy_array[0].reference: …".
Error at(const std::string& path, const std::string& what) { return Error(path + ": " + what); }

// For example "policy_array: expected a list of policies, got an object".
Error expected(const std::string& path, std::string_view what, const jsonValue& got) {
  return at(path, "expected " + std::string(what) + ", got " + std::string(typeName(got)));
}

// The members of `object`, each key one of `known`, refusing any other.
Status onlyKnownKeys(const std::string& path, const jsonValue& object, std::initializer_list<std::string_view> known) {
  // Members are checked in their order, and only the first unknown key is reported.
  for (const jsonMember& m : object.members()) {
    // cppcheck-suppress useStlAlgorithm ; the loop returns the first refusal it meets
    if (std::find(known.begin(), known.end(), m.key()) == known.end()) {
      return at(path, "unknown key " + quote(m.key()));
    }
  }
  return okStatus();
}

// Hex of exactly `size` bytes; decoding errors from decodeHexText keep their message, with the
// path put before it.
Result<std::vector<std::uint8_t>> readHex(const std::string& path, const jsonValue& v, std::size_t size) {
  if (!v.isString()) {
    return expected(path, "a hex string of " + std::to_string(size) + " bytes", v);
  }
  auto bytes = verify::decodeHexText(v.text());
  if (!bytes) {
    return at(path, bytes.error().message());
  }
  // For example, 47 bytes for tdx_mrtd give "47 bytes, expected 48".
  if (bytes->size() != size) {
    return at(path, std::to_string(bytes->size()) + " bytes, expected " + std::to_string(size));
  }
  return std::move(bytes).value();
}

// A string or a list of strings, as the list.
Result<std::vector<std::string>> readTexts(const std::string& path, const jsonValue& v, std::string_view what,
                                           bool single) {
  std::vector<std::string> out;
  // With `single`, a bare string is taken as a one-element list; advisory IDs pass false and must
  // be a list.
  if (single && v.isString()) {
    out.emplace_back(v.text());
    return out;
  }
  if (!v.isArray()) {
    return expected(path, what, v);
  }
  std::size_t i = 0;
  for (const jsonValue e : v.elements()) {
    // The element's index goes into the path of any error.
    const std::string where = path + "[" + std::to_string(i++) + "]";
    if (!e.isString()) {
      return expected(where, "a string", e);
    }
    out.emplace_back(e.text());
  }
  // An empty list is refused, since it would accept nothing.
  if (out.empty()) {
    return at(path, "an empty list accepts nothing");
  }
  return out;
}

// A count of seconds as int64. A value unsignedNumber does not give, or one above the int64
// maximum, is refused, so the cast below cannot overflow.
Result<std::int64_t> readSeconds(const std::string& path, const jsonValue& v, std::string_view what) {
  const std::optional<std::uint64_t> n = v.unsignedNumber();
  if (!n || *n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return expected(path, what, v);
  }
  return static_cast<std::int64_t>(*n);
}

// One reference object of a TD class.
Result<tdReference> readTdReference(const std::string& path, const jsonValue& object, policyClass cls) {
  tdReference out;
  out.Class = cls;
  // Keys are read in kKeys order, not the object's order, and keys that are absent are skipped.
  for (const keySpec& key : kKeys) {
    const std::optional<jsonValue> v = object.find(key.Name);
    if (!v) continue;
    const std::string where = path + "." + std::string(key.Name);
    switch (key.Kind) {
      case keyKind::Value: {
        valueReference ref;
        ref.Key = std::string(key.Name);
        if (v->isArray()) {
          std::size_t i = 0;
          for (const jsonValue e : v->elements()) {
            auto bytes = readHex(where + "[" + std::to_string(i++) + "]", e, key.Size);
            if (!bytes) return std::move(bytes).error();
            ref.Accepted.push_back(std::move(bytes).value());
          }
          // An empty list is refused, just as in readTexts.
          if (ref.Accepted.empty()) {
            return at(where, "an empty list accepts nothing");
          }
        } else if (v->isString()) {
          auto bytes = readHex(where, *v, key.Size);
          if (!bytes) return std::move(bytes).error();
          ref.Accepted.push_back(std::move(bytes).value());
        } else {
          return expected(where, "a hex string of " + std::to_string(key.Size) + " bytes or a list of them", *v);
        }
        out.Values.push_back(std::move(ref));
        break;
      }
      // The mask is applied to its value's reference.
      case keyKind::Mask: {
        auto bytes = readHex(where, *v, key.Size);
        if (!bytes) return std::move(bytes).error();
        // The mask follows its value in kKeys (a mask without its value
        // breaks a rule of kKeyRules).
        const std::string_view valueKey = key.Name.substr(0, key.Name.size() - std::string_view("_mask").size());
        for (valueReference& ref : out.Values) {
          if (ref.Key == valueKey) ref.Mask = *bytes;
        }
        break;
      }
      case keyKind::ReportData: {
        auto bytes = readHex(where, *v, key.Size);
        if (!bytes) return std::move(bytes).error();
        // readHex has already checked the length is 64, so the copy fills the array exactly.
        ByteArray<64> data{};
        std::copy(bytes->begin(), bytes->end(), data.begin());
        out.ReportData = data;
        break;
      }
      case keyKind::Flag: {
        // Only JSON true or false is accepted; a number or a string is refused.
        if (v->kind() != jsonValue::Kind::kTrue && v->kind() != jsonValue::Kind::kFalse) {
          return expected(where, "true or false", *v);
        }
        const bool flag = v->kind() == jsonValue::Kind::kTrue;
        if (key.Name == "reject_debug") out.RejectDebug = flag;
        if (key.Name == "require_collateral") out.RequireCollateral = flag;
        if (key.Name == "require_report_data") out.RequireReportData = flag;
        break;
      }
      default: break;
    }
  }
  return out;
}

// One reference object of a TDX platform class or the TD QE class.
Result<tcbReference> readTcbReference(const std::string& path, const jsonValue& object, policyClass cls) {
  tcbReference out;
  out.Class = cls;
  for (const keySpec& key : kKeys) {
    const std::optional<jsonValue> v = object.find(key.Name);
    if (!v) continue;
    const std::string where = path + "." + std::string(key.Name);
    switch (key.Kind) {
      case keyKind::Statuses: {
        // A single status string is allowed here, and the list is then checked status by status.
        auto statuses = readTexts(where, *v, "a TCB status or a list of them", true);
        if (!statuses) return std::move(statuses).error();
        for (const std::string& s : *statuses) {
          // cppcheck-suppress useStlAlgorithm ; the loop returns the first refusal it meets
          if (!verify::knownTcbStatus(s)) {
            return at(where, "unknown TCB status " + quote(s));
          }
        }
        // A list without UpToDate is refused, and so is any list naming Revoked.
        if (!contains(*statuses, verify::kUpToDate)) {
          return at(where, "UpToDate must be among the accepted statuses");
        }
        if (contains(*statuses, verify::kRevoked)) {
          return at(where, "Revoked is never accepted");
        }
        out.AcceptedTcbStatus = std::move(statuses).value();
        break;
      }
      case keyKind::Seconds: {
        auto seconds = readSeconds(where, *v, "a whole number of seconds");
        if (!seconds) return std::move(seconds).error();
        (key.Name == "collateral_grace_period" ? out.CollateralGracePeriod : out.PlatformGracePeriod) = *seconds;
        break;
      }
      case keyKind::Date: {
        if (!v->isString()) return expected(where, "a date (YYYY-MM-DDTHH:MM:SSZ)", *v);
        // Parse errors keep parseRFC3339's message, with the path put before it.
        auto t = parseRFC3339(v->text());
        if (!t) return at(where, t.error().message());
        out.MinTcbLevelDate = *t;
        break;
      }
      case keyKind::Count: {
        // Unlike the grace periods, any unsigned 64-bit number is kept here.
        const std::optional<std::uint64_t> n = v->unsignedNumber();
        if (!n) return expected(where, "a whole number", *v);
        out.MinEvalNum = *n;
        break;
      }
      case keyKind::Advisories: {
        auto ids = readTexts(where, *v, "a list of advisory IDs", false);
        if (!ids) return std::move(ids).error();
        (key.Name == "accepted_advisory_ids" ? out.AcceptedAdvisoryIDs : out.RejectedAdvisoryIDs) =
            std::move(ids).value();
        break;
      }
      default: break;
    }
  }
  // Every platform and TD QE reference must state its accepted statuses.
  if (out.AcceptedTcbStatus.empty()) {
    return at(path, "no accepted_tcb_status");
  }
  return out;
}

// The keys of `reference`: each known and of the entry's class.
Status checkKeys(const std::string& path, const jsonValue& reference, policyClass cls) {
  // Runs before the reader, so a key of the wrong class never reaches it. For example,
  // accepted_tcb_status in a TD 1.0 reference, or tdx_mrservicetd in one, is refused as "not a key
  // of the TD 1.0 class".
  for (const jsonMember& m : reference.members()) {
    const auto* key = std::find_if(kKeys.begin(), kKeys.end(), [&](const keySpec& k) { return k.Name == m.key(); });
    if (key == kKeys.end()) {
      return at(path, "unknown key " + quote(m.key()));
    }
    if ((key->Classes & bit(cls)) == 0) {
      return at(path + "." + std::string(m.key()), "not a key of the " + std::string(className(cls)) + " class");
    }
  }
  return okStatus();
}

// No rule of kKeyRules broken by `reference`, whose values have been read.
Status checkKeyRules(const std::string& path, const jsonValue& reference) {
  // Runs after the reader, so a badly formed value is reported before a broken rule.
  for (const keyRule& rule : kKeyRules) {
    const bool has = reference.find(rule.Key).has_value();
    const bool hasOther = reference.find(rule.Other).has_value();
    if (rule.Kind == keyRule::Excludes && has && hasOther) {
      return at(path, std::string(rule.Key) + " and " + std::string(rule.Other) +
                          " exclude each other: " + std::string(rule.Reason));
    }
    if (rule.Kind == keyRule::Needs && has && !hasOther) {
      return at(path, std::string(rule.Key) + " needs " + std::string(rule.Other) + ": " + std::string(rule.Reason));
    }
    // accepted_tcb_status may be a string or a list. platform_grace_period with ["UpToDate"] alone
    // is refused, while ["UpToDate", "OutOfDate"] passes.
    if (rule.Kind == keyRule::NeedsStatus && has) {
      const std::optional<jsonValue> statuses = reference.find("accepted_tcb_status");
      bool listed = false;
      if (statuses && statuses->isString()) listed = statuses->text() == rule.Other;
      if (statuses && statuses->isArray()) {
        for (const jsonValue e : statuses->elements()) listed = listed || (e.isString() && e.text() == rule.Other);
      }
      if (!listed) {
        return at(path, std::string(rule.Key) + " needs " + std::string(rule.Other) +
                            " among the accepted_tcb_status: " + std::string(rule.Reason));
      }
    }
  }
  return okStatus();
}

Result<policy> readPolicy(const jsonValue& root) {
  // The root may hold policy_array and nothing else.
  if (auto s = onlyKnownKeys("policy", root, {"policy_array"}); !s) return s.error();
  const std::optional<jsonValue> array = root.find("policy_array");
  if (!array) return Error("policy: no policy_array");
  if (!array->isArray()) return expected("policy_array", "a list of policies", *array);
  // An empty policy_array is refused.
  if (array->size() == 0) return at("policy_array", "an empty list accepts nothing");

  policy out;
  // One bit per class already read, used to refuse a class given twice.
  unsigned seen = 0;
  std::size_t i = 0;
  for (const jsonValue entry : array->elements()) {
    const std::string path = "policy_array[" + std::to_string(i++) + "]";
    if (!entry.isObject()) return expected(path, "an object", entry);
    if (auto s = onlyKnownKeys(path, entry, {"environment", "reference"}); !s) return s.error();
    const std::optional<jsonValue> environment = entry.find("environment");
    const std::optional<jsonValue> reference = entry.find("reference");
    if (!environment) return at(path, "no environment");
    if (!reference) return at(path, "no reference");
    if (!environment->isObject()) return expected(path + ".environment", "an object", *environment);
    if (!reference->isObject()) return expected(path + ".reference", "an object", *reference);
    if (auto s = onlyKnownKeys(path + ".environment", *environment, {"class_id", "description"}); !s) {
      return s.error();
    }
    const std::optional<jsonValue> classID = environment->find("class_id");
    const std::optional<jsonValue> description = environment->find("description");
    if (!classID) return at(path + ".environment", "no class_id");
    if (!classID->isString()) return expected(path + ".environment.class_id", "a class ID", *classID);
    if (description && !description->isString()) {
      return expected(path + ".environment.description", "a string", *description);
    }
    std::string id(classID->text());
    // ASCII letters are lowercased, so the class ID is matched whatever its case; the error below
    // still quotes the text as given.
    std::transform(id.begin(), id.end(), id.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; });
    const auto* cls = std::find_if(kClasses.begin(), kClasses.end(), [&](const classSpec& c) { return c.ID == id; });
    if (cls == kClasses.end()) {
      return at(path + ".environment.class_id", "unknown class ID " + quote(classID->text()));
    }
    // Each class may appear only once in policy_array.
    if ((seen & bit(cls->Class)) != 0) {
      return at(path + ".environment.class_id", "the " + std::string(className(cls->Class)) + " class a second time");
    }
    seen |= bit(cls->Class);
    const std::string referencePath = path + ".reference";
    if (auto s = checkKeys(referencePath, *reference, cls->Class); !s) return s.error();
    const std::string text = description ? std::string(description->text()) : std::string();
    // TD classes give tdReference values; the platform and TD QE classes give tcbReference values.
    if ((bit(cls->Class) & kTDClasses) != 0) {
      auto td = readTdReference(referencePath, *reference, cls->Class);
      if (!td) return std::move(td).error();
      if (auto s = checkKeyRules(referencePath, *reference); !s) return s.error();
      td->Description = text;
      out.TD.push_back(std::move(td).value());
    } else {
      auto tcb = readTcbReference(referencePath, *reference, cls->Class);
      if (!tcb) return std::move(tcb).error();
      if (auto s = checkKeyRules(referencePath, *reference); !s) return s.error();
      tcb->Description = text;
      // The TD QE reference is kept as one optional; the platform classes go into a list.
      if (cls->Class == policyClass::TDQE) {
        out.QE = std::move(tcb).value();
      } else {
        out.Platform.push_back(std::move(tcb).value());
      }
    }
  }
  // The policy-wide flags are fixed for a read policy: debug is rejected, collateral is needed
  // once any platform or TD QE reference exists, and report data is not required here.
  out.RejectDebug = true;
  out.RequireCollateral = !out.Platform.empty() || out.QE.has_value();
  out.RequireReportData = false;
  return out;
}

}  // namespace

// The class names used in error messages.
std::string_view className(policyClass c) {
  switch (c) {
    case policyClass::TD10: return "TD 1.0";
    case policyClass::TD15: return "TD 1.5";
    case policyClass::Platform10: return "TDX platform 1.0";
    case policyClass::Platform15: return "TDX platform 1.5";
    case policyClass::TDQE: return "TD QE";
  }
  return "unknown";
}

// A value-initialized policy; what it holds comes from the struct's own member defaults.
policy defaultPolicy() { return policy{}; }

Result<policy> parsePolicy(Bytes json) {
  // The whole parse runs inside catchOutOfMemory.
  return catchOutOfMemory([&]() -> Result<policy> {
    auto document = parseStrictJson(json);
    if (!document) return std::move(document).error();
    auto read = readPolicy(document->root());
    if (!read) return std::move(read).error();
    // The ID is the SHA-256 of the input exactly as given, so any change to a byte, whitespace
    // included, gives a new ID, even when the policy reads the same.
    const std::array<Bytes, 1> parts = {json};
    auto digest = verify::x509::sha256(parts);
    if (!digest) return std::move(digest).error();
    // Set only after the policy has been read, so a refused file never gets an ID.
    read->ID = "sha256:" + toLowerHex(*digest);
    return read;
  });
}

}  // namespace tdx::appraisal
