// The policy reader: one policy of every class and key built in code, read
// whole, then broken once per case with the whole message compared.
#include <cctype>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <tdx-evidence/appraisal.h>
#include <tdx-evidence/text.h>

namespace tdx::appraisal {
namespace {

using json = nlohmann::ordered_json;

// Repeats one digit size * 2 times, so hexOf(48, 'a') is 96 characters, the hex text of a 48-byte
// value; hexOf(47, '0') is 94 characters and reads as 47 bytes.
std::string hexOf(std::size_t size, char digit) {
  std::string out(size * 2, digit);
  return out;
}

// Every key of every class, each with a value of its own.
json samplePolicy() {
  // tdx_mrtd is a two-element list so the allow-list form is read, tdx_rtmr0 uses upper-case
  // digits, and report_data is 64 bytes where the measurements are 48.
  json td10{{"tdx_attributes", "0000001000000000"},
            {"tdx_attributes_mask", "ffffffff00000000"},
            {"tdx_xfam", "e71a060000000000"},
            {"tdx_mrtd", json::array({hexOf(48, 'a'), hexOf(48, 'b')})},
            {"tdx_mrconfigid", hexOf(48, '0')},
            {"tdx_mrowner", hexOf(48, '0')},
            {"tdx_mrownerconfig", hexOf(48, '0')},
            {"tdx_rtmr0", hexOf(48, 'C')},
            {"tdx_rtmr1", hexOf(48, '1')},
            {"tdx_rtmr2", hexOf(48, '2')},
            {"tdx_rtmr3", hexOf(48, '3')},
            {"report_data", hexOf(64, '5')},
            {"reject_debug", false},
            {"require_collateral", true},
            {"require_report_data", true}};
  // tdx_mrservicetd is written before tdx_xfam, yet the reader is expected to list tdx_xfam first,
  // so Values follow the reader's own key order and not the text's; tdx_xfam_mask is here so that
  // erasing tdx_xfam breaks the rule that a mask needs its value.
  json td15{
      {"tdx_mrservicetd", hexOf(48, '9')}, {"tdx_xfam", "e71a060000000000"}, {"tdx_xfam_mask", "ffffffffffffffff"}};
  // OutOfDate is accepted because platform_grace_period requires it; the grace periods are
  // seconds, 86400 being one day and 2592000 thirty days.
  json platform{{"accepted_tcb_status", json::array({"UpToDate", "OutOfDate"})},
                {"collateral_grace_period", 86400},
                {"platform_grace_period", 2592000},
                {"min_tcb_level_date", "2024-03-13T00:00:00Z"},
                {"accepted_advisory_ids", json::array({"INTEL-SA-00837"})}};
  // A single string stands for a one-status list; min_eval_num and rejected_advisory_ids are used
  // here and not on the platform, so the sample keeps both exclusion rules and adding the other
  // key of a pair breaks exactly one.
  json qe{{"accepted_tcb_status", "UpToDate"}, {"min_eval_num", 17}, {"rejected_advisory_ids", json::array({"X"})}};
  const auto entry = [](std::string_view id, json reference) {
    return json{{"environment", {{"class_id", id}, {"description", "sample"}}}, {"reference", std::move(reference)}};
  };
  // The order fixes the indices the td, td15, platform and qe helpers use: 0 TD 1.0, 1 TD 1.5, 2
  // the platform, 3 the TD QE.
  return json{{"policy_array", json::array({entry(kClassTD10, td10), entry(kClassTD15, td15),
                                            entry(kClassPlatform10, platform), entry(kClassTDQE, qe)})}};
}

Result<policy> read(const std::string& text) { return parsePolicy(asBytes(text)); }

TEST(PolicyTest, ReadsEveryKeyOfEveryClass) {
  // ordered_json dumps keys in insertion order, so the text keeps the order samplePolicy wrote.
  const auto p = read(samplePolicy().dump());
  ASSERT_TRUE(p.ok()) << p.error().message();
  // TD holds the TD 1.0 and TD 1.5 entries in policy_array order; the platform and TD QE entries
  // go to their own fields.
  ASSERT_EQ(p->TD.size(), 2U);
  const tdReference& td = p->TD[0];
  EXPECT_EQ(td.Class, policyClass::TD10);
  EXPECT_EQ(td.Description, "sample");
  std::vector<std::string> keys;
  // Of the fifteen TD 1.0 keys, ten become Values: the mask joins its value's entry, and
  // report_data and the three flags get fields of their own.
  for (const valueReference& v : td.Values) keys.push_back(v.Key);
  EXPECT_EQ(keys, (std::vector<std::string>{"tdx_attributes", "tdx_xfam", "tdx_mrtd", "tdx_mrconfigid", "tdx_mrowner",
                                            "tdx_mrownerconfig", "tdx_rtmr0", "tdx_rtmr1", "tdx_rtmr2", "tdx_rtmr3"}));
  // Values[0] is tdx_attributes and carries tdx_attributes_mask as its Mask; tdx_xfam had no mask
  // in TD 1.0, so its Mask is empty.
  EXPECT_EQ(toLowerHex(td.Values[0].Mask), "ffffffff00000000");
  EXPECT_TRUE(td.Values[1].Mask.empty());
  // Values[2] is tdx_mrtd, whose list becomes Accepted, one entry per listed value in order.
  ASSERT_EQ(td.Values[2].Accepted.size(), 2U);
  EXPECT_EQ(toLowerHex(td.Values[2].Accepted[1]), hexOf(48, 'b'));
  EXPECT_EQ(toLowerHex(td.Values[6].Accepted[0]), hexOf(48, 'c'));  // hex of either case
  ASSERT_TRUE(td.ReportData.has_value());
  EXPECT_EQ(toLowerHex(*td.ReportData), hexOf(64, '5'));
  EXPECT_EQ(td.RejectDebug, false);
  EXPECT_EQ(td.RequireCollateral, true);
  EXPECT_EQ(td.RequireReportData, true);
  // In TD 1.5 the mask is folded into tdx_xfam, so Values[0] and Values[1] are its only two
  // entries.
  EXPECT_EQ(p->TD[1].Class, policyClass::TD15);
  EXPECT_EQ(p->TD[1].Values[0].Key, "tdx_xfam");
  EXPECT_EQ(p->TD[1].Values[1].Key, "tdx_mrservicetd");
  // A flag the reference leaves out stays unset rather than false, so an explicit false can be
  // told from an absent one.
  EXPECT_FALSE(p->TD[1].RejectDebug.has_value());

  ASSERT_EQ(p->Platform.size(), 1U);
  const tcbReference& platform = p->Platform[0];
  EXPECT_EQ(platform.AcceptedTcbStatus, (std::vector<std::string>{"UpToDate", "OutOfDate"}));
  EXPECT_EQ(platform.CollateralGracePeriod, 86400);
  EXPECT_EQ(platform.PlatformGracePeriod, 2592000);
  // min_tcb_level_date is kept as whole seconds since the Unix epoch.
  EXPECT_EQ(platform.MinTcbLevelDate, 1710288000);
  EXPECT_EQ(platform.AcceptedAdvisoryIDs, (std::vector<std::string>{"INTEL-SA-00837"}));
  // QE is optional, one entry at most, while Platform is a list.
  ASSERT_TRUE(p->QE.has_value());
  EXPECT_EQ(p->QE->AcceptedTcbStatus, (std::vector<std::string>{"UpToDate"}));
  EXPECT_EQ(p->QE->MinEvalNum, 17U);
  EXPECT_EQ(p->QE->RejectedAdvisoryIDs, (std::vector<std::string>{"X"}));

  // The policy-wide flags are not copied from the TD 1.0 reference: RejectDebug is true though the
  // reference sets reject_debug false, and RequireReportData is false though the reference asks
  // for it.
  EXPECT_TRUE(p->RejectDebug);
  EXPECT_TRUE(p->RequireCollateral);
  EXPECT_FALSE(p->RequireReportData);
}

// The ID hashes the file's exact bytes, so changing only whitespace or key order gives a new ID.
TEST(PolicyTest, IdIsTheSha256OfTheFileAndCollateralIsRequiredWithAPlatformPart) {
  // sha256 of these exact bytes (printf '%s' TEXT | sha256sum).
  const std::string text =
      R"({"policy_array":[{"environment":{"class_id":"a1e4ee9c-a12e-48ac-bed0-e3f89297f687"},"reference":{}}]})";
  const auto p = read(text);
  ASSERT_TRUE(p.ok()) << p.error().message();
  EXPECT_EQ(p->ID, "sha256:30f348e34d097a86da061a4bd86064a5c8ac285012e1c6ef4e28ce482e7d9a72");
  // With no platform entry RequireCollateral is false, and a read policy still rejects debug,
  // unlike defaultPolicy, where both are false.
  EXPECT_FALSE(p->RequireCollateral);
  EXPECT_TRUE(p->RejectDebug);
  // defaultPolicy comes from no file, so its ID is a fixed name rather than a hash.
  const policy d = defaultPolicy();
  EXPECT_EQ(d.ID, "default");
  EXPECT_FALSE(d.RejectDebug);
  EXPECT_FALSE(d.RequireCollateral);
}

TEST(PolicyTest, ClassIdsAreReadInEitherCase) {
  json p = samplePolicy();
  std::string upper(kClassTD10);
  // The cast to unsigned char keeps std::toupper defined for every char value.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  p["policy_array"][0]["environment"]["class_id"] = upper;
  const auto read_ = read(p.dump());
  ASSERT_TRUE(read_.ok()) << read_.error().message();
  EXPECT_EQ(read_->TD[0].Class, policyClass::TD10);
}

// Name becomes the test's name, Break changes a fresh sample in place, and Message is the whole
// error text expected back.
struct refusal {
  const char* Name;
  std::function<void(json&)> Break;
  const char* Message;
};

json& td(json& p) { return p["policy_array"][0]["reference"]; }
json& td15(json& p) { return p["policy_array"][1]["reference"]; }
json& platform(json& p) { return p["policy_array"][2]["reference"]; }
json& qe(json& p) { return p["policy_array"][3]["reference"]; }

// Each case breaks one thing in an otherwise valid sample, so the refusal can only come from that
// break, and Message is compared whole: a path such as policy_array[2].reference.key, then the
// fault. A control character in a key is escaped in the message, so "tdx\x1b" is quoted as
// tdx\x1b. A negative and a fractional grace period give the same "got a number" text. A status is
// a string or a list, and an advisory field is only a list.
const refusal kRefusals[] = {
    // The form.
    {"unknown top key", [](json& p) { p["policy_id"] = "x"; }, "policy: unknown key \"policy_id\""},
    {"no policy_array", [](json& p) { p.erase("policy_array"); }, "policy: no policy_array"},
    {"policy_array not a list", [](json& p) { p["policy_array"] = json::object(); },
     "policy_array: expected a list of policies, got an object"},
    {"empty policy_array", [](json& p) { p["policy_array"] = json::array(); },
     "policy_array: an empty list accepts nothing"},
    {"entry not an object", [](json& p) { p["policy_array"][1] = 3; },
     "policy_array[1]: expected an object, got a number"},
    {"unknown entry key", [](json& p) { p["policy_array"][1]["extra"] = true; },
     "policy_array[1]: unknown key \"extra\""},
    {"no environment", [](json& p) { p["policy_array"][1].erase("environment"); }, "policy_array[1]: no environment"},
    {"no reference", [](json& p) { p["policy_array"][2].erase("reference"); }, "policy_array[2]: no reference"},
    {"reference not an object", [](json& p) { p["policy_array"][2]["reference"] = json::array(); },
     "policy_array[2].reference: expected an object, got a list"},
    {"unknown environment key", [](json& p) { p["policy_array"][0]["environment"]["version"] = 1; },
     "policy_array[0].environment: unknown key \"version\""},
    {"no class_id", [](json& p) { p["policy_array"][0]["environment"].erase("class_id"); },
     "policy_array[0].environment: no class_id"},
    {"class_id a number", [](json& p) { p["policy_array"][0]["environment"]["class_id"] = 7; },
     "policy_array[0].environment.class_id: expected a class ID, got a number"},
    {"description a number", [](json& p) { p["policy_array"][0]["environment"]["description"] = 7; },
     "policy_array[0].environment.description: expected a string, got a number"},
    {"unknown class",
     [](json& p) { p["policy_array"][3]["environment"]["class_id"] = "3123ec35-8d38-4ea5-87a5-d6c48b567570"; },
     "policy_array[3].environment.class_id: unknown class ID \"3123ec35-8d38-4ea5-87a5-d6c48b567570\""},
    {"a class twice", [](json& p) { p["policy_array"][1]["environment"]["class_id"] = kClassTD10; },
     "policy_array[1].environment.class_id: the TD 1.0 class a second time"},
    // Keys.
    {"unknown TD key", [](json& p) { td(p)["tdx_mrtdd"] = hexOf(48, 'a'); },
     "policy_array[0].reference: unknown key \"tdx_mrtdd\""},
    {"unknown key quoted", [](json& p) { td(p)["tdx\x1b"] = 1; },
     "policy_array[0].reference: unknown key \"tdx\\x1b\""},
    {"TD 1.5 key in TD 1.0", [](json& p) { td(p)["tdx_mrservicetd"] = hexOf(48, 'a'); },
     "policy_array[0].reference.tdx_mrservicetd: not a key of the TD 1.0 class"},
    {"platform key in a TD class", [](json& p) { td(p)["min_eval_num"] = 3; },
     "policy_array[0].reference.min_eval_num: not a key of the TD 1.0 class"},
    {"TD key in the platform", [](json& p) { platform(p)["tdx_mrtd"] = hexOf(48, 'a'); },
     "policy_array[2].reference.tdx_mrtd: not a key of the TDX platform 1.0 class"},
    {"our addition in the TD QE", [](json& p) { qe(p)["reject_debug"] = true; },
     "policy_array[3].reference.reject_debug: not a key of the TD QE class"},
    // Types and lengths.
    {"measurement a number", [](json& p) { td(p)["tdx_rtmr1"] = 1; },
     "policy_array[0].reference.tdx_rtmr1: expected a hex string of 48 bytes or a list of them, got a number"},
    {"measurement short", [](json& p) { td(p)["tdx_mrowner"] = hexOf(47, '0'); },
     "policy_array[0].reference.tdx_mrowner: 47 bytes, expected 48"},
    {"measurement not hex", [](json& p) { td(p)["tdx_mrowner"] = hexOf(47, '0') + "0g"; },
     "policy_array[0].reference.tdx_mrowner: not hex"},
    {"list element short", [](json& p) { td(p)["tdx_mrtd"][1] = hexOf(49, 'b'); },
     "policy_array[0].reference.tdx_mrtd[1]: 49 bytes, expected 48"},
    {"list element a list", [](json& p) { td(p)["tdx_mrtd"][0] = json::array(); },
     "policy_array[0].reference.tdx_mrtd[0]: expected a hex string of 48 bytes, got a list"},
    {"empty allow-list", [](json& p) { td(p)["tdx_mrtd"] = json::array(); },
     "policy_array[0].reference.tdx_mrtd: an empty list accepts nothing"},
    {"attributes of 48 bytes", [](json& p) { td(p)["tdx_attributes"] = hexOf(48, '0'); },
     "policy_array[0].reference.tdx_attributes: 48 bytes, expected 8"},
    {"mask a list", [](json& p) { td(p)["tdx_attributes_mask"] = json::array({hexOf(8, 'f')}); },
     "policy_array[0].reference.tdx_attributes_mask: expected a hex string of 8 bytes, got a list"},
    {"report_data a list", [](json& p) { td(p)["report_data"] = json::array({hexOf(64, '0')}); },
     "policy_array[0].reference.report_data: expected a hex string of 64 bytes, got a list"},
    {"report_data short", [](json& p) { td(p)["report_data"] = hexOf(32, '0'); },
     "policy_array[0].reference.report_data: 32 bytes, expected 64"},
    {"flag a string", [](json& p) { td(p)["reject_debug"] = "false"; },
     "policy_array[0].reference.reject_debug: expected true or false, got a string"},
    {"statuses a number", [](json& p) { platform(p)["accepted_tcb_status"] = 1; },
     "policy_array[2].reference.accepted_tcb_status: expected a TCB status or a list of them, got a number"},
    {"status element a number", [](json& p) { platform(p)["accepted_tcb_status"][1] = 1; },
     "policy_array[2].reference.accepted_tcb_status[1]: expected a string, got a number"},
    {"unknown status", [](json& p) { platform(p)["accepted_tcb_status"][1] = "OutofDate"; },
     "policy_array[2].reference.accepted_tcb_status: unknown TCB status \"OutofDate\""},
    {"UpToDate missing", [](json& p) { qe(p)["accepted_tcb_status"] = "SWHardeningNeeded"; },
     "policy_array[3].reference.accepted_tcb_status: UpToDate must be among the accepted statuses"},
    {"Revoked accepted",
     [](json& p) {
       // UpToDate is kept so the rule that UpToDate must be accepted holds and only the Revoked
       // rule can fail.
       qe(p)["accepted_tcb_status"] = json::array({"UpToDate", "Revoked"});
     },
     "policy_array[3].reference.accepted_tcb_status: Revoked is never accepted"},
    {"no accepted_tcb_status", [](json& p) { qe(p).erase("accepted_tcb_status"); },
     "policy_array[3].reference: no accepted_tcb_status"},
    {"negative seconds", [](json& p) { platform(p)["collateral_grace_period"] = -1; },
     "policy_array[2].reference.collateral_grace_period: expected a whole number of seconds, got a number"},
    {"fractional seconds", [](json& p) { platform(p)["collateral_grace_period"] = 1.5; },
     "policy_array[2].reference.collateral_grace_period: expected a whole number of seconds, got a number"},
    {"seconds a string", [](json& p) { platform(p)["platform_grace_period"] = "30d"; },
     "policy_array[2].reference.platform_grace_period: expected a whole number of seconds, got a string"},
    {"date not a date", [](json& p) { platform(p)["min_tcb_level_date"] = "2024-03-13"; },
     "policy_array[2].reference.min_tcb_level_date: not an RFC 3339 time such as 2026-01-31T12:00:00Z: \"2024-03-13\""},
    {"eval num a string", [](json& p) { qe(p)["min_eval_num"] = "17"; },
     "policy_array[3].reference.min_eval_num: expected a whole number, got a string"},
    {"advisories a string", [](json& p) { platform(p)["accepted_advisory_ids"] = "INTEL-SA-00837"; },
     "policy_array[2].reference.accepted_advisory_ids: expected a list of advisory IDs, got a string"},
    // Keys that exclude or need others.
    {"grace period and eval num", [](json& p) { platform(p)["min_eval_num"] = 17; },
     "policy_array[2].reference: platform_grace_period and min_eval_num exclude each other: both bound how far "
     "behind its TCB a platform may be, one by time, the other by TCB evaluation"},
    {"both advisory lists", [](json& p) { qe(p)["accepted_advisory_ids"] = json::array({"Y"}); },
     "policy_array[3].reference: accepted_advisory_ids and rejected_advisory_ids exclude each other: a policy "
     "either lists the advisories it accepts or those it rejects"},
    {"grace period without OutOfDate", [](json& p) { platform(p)["accepted_tcb_status"] = "UpToDate"; },
     "policy_array[2].reference: platform_grace_period needs OutOfDate among the accepted_tcb_status: the grace "
     "period is how long an OutOfDate TCB stays accepted"},
    {"mask without its value", [](json& p) { td15(p).erase("tdx_xfam"); },
     "policy_array[1].reference: tdx_xfam_mask needs tdx_xfam: a mask applies to the values it masks"},
};

class PolicyRefusalTest : public testing::TestWithParam<refusal> {};

// The sample is rebuilt for each case, so one case's break never carries into another.
TEST_P(PolicyRefusalTest, RefusedNamingTheFault) {
  json p = samplePolicy();
  GetParam().Break(p);
  const auto result = read(p.dump());
  // ASSERT stops the test before error() is read on a result that succeeded.
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(), GetParam().Message);
}

// Test names may hold only letters, digits and underscores, so every other character of Name
// becomes '_', e.g. "TD 1.5 key in TD 1.0" becomes TD_1_5_key_in_TD_1_0.
INSTANTIATE_TEST_SUITE_P(Cases, PolicyRefusalTest, testing::ValuesIn(kRefusals),
                         [](const testing::TestParamInfo<refusal>& param) {
                           std::string name;
                           for (const char c : std::string(param.param.Name)) {
                             name += std::isalnum(static_cast<unsigned char>(c)) != 0 ? c : '_';
                           }
                           return name;
                         });

// Duplicate keys are refused before any policy rule, without a path: the repeated policy_array is
// reported, not the empty list, and the doubled class_id is reported before "x" is judged as a
// class. A JSON array at the top is refused as not an object.
TEST(PolicyTest, RefusesAKeyTwiceAndWhatIsNotJson) {
  EXPECT_EQ(read(R"({"policy_array":[],"policy_array":[]})").error().message(),
            "an object has the key \"policy_array\" twice");
  EXPECT_EQ(read(R"({"policy_array":[{"environment":{"class_id":"x","class_id":"y"}}]})").error().message(),
            "an object has the key \"class_id\" twice");
  EXPECT_EQ(read("[]").error().message(), "not a JSON object");
}

}  // namespace
}  // namespace tdx::appraisal
