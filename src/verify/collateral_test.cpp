// The collateral reader and its two documents: the real collateral reads,
// and each fault of shape is reported with the field at fault.
#include "verify/collateral.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/temp_dir.h"

namespace tdx::verify {
namespace {

using Json = nlohmann::ordered_json;

// Dereferences the read result directly, so every test here depends on the shared sample file
// being present and readable.
std::string realText() {
  return *testing::readFile(testing::sharedTestData() + "/collateral/tdx_quote_a.collateral.json");
}

// Passes the text's bytes to parseCollateral unchanged, so each case controls every byte the
// parser sees, including invalid UTF-8 and control bytes.
Result<collateral> parse(const std::string& text) {
  return parseCollateral(Bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Checks that the three signed texts are kept exactly as they appear in the file, and that the
// inner TCB info and QE identity documents parse from those kept texts into the expected fields.
TEST(Collateral, ReadsTheRealCollateralKeepingTheSignedText) {
  const Json real = Json::parse(realText());
  const Result<collateral> c = parse(realText());
  ASSERT_TRUE(c.ok()) << c.error().message();
  // The expected values come from a separate JSON parse of the raw file, so any reserialising of
  // the inner documents would fail these checks.
  EXPECT_EQ(c->TcbInfo, real["tcb_info"].get<std::string>());
  EXPECT_EQ(c->QeIdentity, real["qe_identity"].get<std::string>());
  EXPECT_EQ(c->RootCaCrl, real["root_ca_crl"].get<std::string>());

  // The inner documents are parsed in a second step from the kept texts, not from the outer JSON
  // object.
  const Result<tcbInfoDocument> info = parseTcbInfo(c->TcbInfo);
  ASSERT_TRUE(info.ok()) << info.error().message();
  EXPECT_EQ(info->ID, "TDX");
  EXPECT_EQ(info->Version, 3u);
  // FMSPC arrives as hex text in the document and is expected here as its six decoded bytes.
  EXPECT_EQ(info->FMSPC, (std::array<std::uint8_t, 6>{0xb0, 0xc0, 0x6f, 0, 0, 0}));
  EXPECT_EQ(info->Window.IssueDate, 1750328163);  // 2025-06-19T10:16:03Z
  ASSERT_EQ(info->TcbLevels.size(), 2u);
  EXPECT_EQ(info->TcbLevels[1].PCESVN, 5);
  EXPECT_EQ(info->TcbLevels[1].Result.Status, "OutOfDate");
  EXPECT_EQ(info->TcbLevels[1].Result.AdvisoryIDs.size(), 14u);
  EXPECT_EQ(info->TcbLevels[0].TDXComponents[2], 2);
  ASSERT_EQ(info->TdxModuleIdentities.size(), 2u);
  EXPECT_EQ(info->TdxModuleIdentities[1].ID, "TDX_01");
  EXPECT_EQ(info->TdxModuleIdentities[1].TcbLevels[1].ISVSVN, 2);
  EXPECT_TRUE(info->TdxModule.has_value());

  const Result<qeIdentityDocument> qe = parseQeIdentity(c->QeIdentity);
  ASSERT_TRUE(qe.ok()) << qe.error().message();
  EXPECT_EQ(qe->ID, "TD_QE");
  EXPECT_EQ(qe->MiscSelectMask, 0xffffffffu);
  EXPECT_EQ(qe->Attributes[0], 0x11);
  EXPECT_EQ(qe->AttributesMask[0], 0xfb);
  EXPECT_EQ(qe->ISVProdID, 2);
  EXPECT_EQ(qe->TcbLevels.at(0).ISVSVN, 4);
}

// Each bad collateral file with its whole message: the field at fault, or
// the place and the kind of a syntax error, in this project's words, every
// byte of the file that the message shows quoted.
TEST(Collateral, NamesTheFieldAtFault) {
  // Each shape fault starts from the real file and changes one thing, so the expected message
  // points at that change alone.
  const Json real = Json::parse(realText());
  struct fault {
    const char* name;
    std::string text;
    const char* message;
  };
  // Dropping or retyping one field in a copy of the real JSON keeps every other field valid.
  Json missing = real;
  missing.erase("pck_crl_issuer_chain");
  Json number = real;
  number["root_ca_crl"] = 5;
  // A second root CA CRL before the real one: parsers differ in which of
  // the two they keep.
  const std::string twoCrls = "{\"root_ca_crl\": \"\"," + realText().substr(1);
  const fault kCases[] = {
      {"a missing field", missing.dump(), "pck_crl_issuer_chain: missing"},
      {"a field that is not a text", number.dump(), "root_ca_crl: not a text"},
      {"an array", "[]", "not a JSON object"},
      {"empty", "",
       "not JSON at line 1, column 1: syntax error while parsing value - unexpected end of input; expected '[', '{', "
       "or a literal"},
      {"cut off", "{\"tcb_info\":\n ",
       "not JSON at line 2, column 2: syntax error while parsing value - unexpected end of input; expected '[', '{', "
       "or a literal"},
      {"a byte that is not UTF-8", "{\"tcb_info\": \"\xff\"}",
       "not JSON at line 1, column 15: syntax error while parsing value - invalid string: ill-formed UTF-8 byte; last "
       "read: \"\\\"\\xff\""},
      {"a number too large", "{\"tcb_info\": 1e999}", "not JSON: \"number overflow parsing '1e999'\""},
      {"a field twice", twoCrls, "an object has the key \"root_ca_crl\" twice"},
      {"a key twice that holds a terminal escape", R"({"\u001b[2J": "", "\u001b[2J": ""})",
       "an object has the key \"\\x1b[2J\" twice"},
      {"a key cut by a control byte after a C1 escape", "{\"\xc2\x9bK\x01\": \"\"}",
       "not JSON at line 1, column 6: syntax error while parsing object key - invalid string: control character "
       "U+0001 (SOH) must be escaped to \\u0001; last read: \"\\\"\\u009bK<U+0001>\"; expected string literal"},
  };
  // ASSERT_FALSE ends the test at the first case that parses, before error() could be read from a
  // successful result.
  for (const fault& f : kCases) {
    const Result<collateral> c = parse(f.text);
    ASSERT_FALSE(c.ok()) << f.name;
    EXPECT_EQ(c.error().message(), f.message) << f.name;
  }
}

// Faults are set inside the inner documents, and each message must give the path down to the bad
// value, array indexes included, such as tcbLevels[1].tcb.pcesvn.
TEST(Collateral, DocumentFaultsNameTheirPath) {
  // The inner document is a JSON text held inside the outer file, so reaching it as an object
  // takes two parses.
  const Json info = Json::parse(Json::parse(realText())["tcb_info"].get<std::string>());
  const Json qe = Json::parse(Json::parse(realText())["qe_identity"].get<std::string>());
  struct fault {
    const char* name;
    // Chooses which inner document the change applies to and which parser reads it.
    bool tcbInfo;
    std::function<void(Json&)> change;
    const char* message;
  };
  const fault kCases[] = {
      {"no tcbLevels", true, [](Json& j) { j.erase("tcbLevels"); }, "tcbLevels: missing"},
      {"FMSPC of 5 bytes", true, [](Json& j) { j["fmspc"] = "B0C06F0000"; }, "fmspc: not 6 bytes of hex"},
      {"FMSPC not hex", true, [](Json& j) { j["fmspc"] = "B0C06F00000G"; }, "fmspc: not 6 bytes of hex"},
      {"a PCESVN out of range", true, [](Json& j) { j["tcbLevels"][1]["tcb"]["pcesvn"] = 65536; },
       "tcbLevels[1].tcb.pcesvn: not a whole number from 0 to 65535"},
      {"a negative SVN", true, [](Json& j) { j["tcbLevels"][0]["tcb"]["sgxtcbcomponents"][3]["svn"] = -1; },
       "tcbLevels[0].tcb.sgxtcbcomponents[3].svn: not a whole number from 0 to 255"},
      {"15 TDX components", true, [](Json& j) { j["tcbLevels"][0]["tcb"]["tdxtcbcomponents"].erase(15); },
       "tcbLevels[0].tcb.tdxtcbcomponents: 15 components, not 16"},
      {"an advisory ID that is a number", true, [](Json& j) { j["tcbLevels"][1]["advisoryIDs"][2] = 115; },
       "tcbLevels[1].advisoryIDs[2]: not a text"},
      {"a module identity without levels", true, [](Json& j) { j["tdxModuleIdentities"][0].erase("tcbLevels"); },
       "tdxModuleIdentities[0].tcbLevels: missing"},
      {"a date without its zone", true, [](Json& j) { j["nextUpdate"] = "2025-07-19T10:16:03"; },
       "nextUpdate: not an RFC 3339 time such as 2026-01-31T12:00:00Z: \"2025-07-19T10:16:03\""},
      {"a date that ends in a terminal escape", true, [](Json& j) { j["nextUpdate"] = "2025-07-19T10:16:03Z\x1b[2J"; },
       "nextUpdate: not an RFC 3339 time such as 2026-01-31T12:00:00Z: \"2025-07-19T10:16:03Z\\x1b[2J\""},
      {"a 30th of February", true, [](Json& j) { j["issueDate"] = "2025-02-30T00:00:00Z"; },
       "issueDate: not an RFC 3339 time such as 2026-01-31T12:00:00Z: \"2025-02-30T00:00:00Z\""},
      {"QE MISCSELECT of 3 bytes", false, [](Json& j) { j["miscselect"] = "000000"; },
       "miscselect: not 4 bytes of hex"},
      {"QE level without a status", false, [](Json& j) { j["tcbLevels"][0].erase("tcbStatus"); },
       "tcbLevels[0].tcbStatus: missing"},
      {"QE ISVPRODID a text", false, [](Json& j) { j["isvprodid"] = "2"; },
       "isvprodid: not a whole number from 0 to 65535"},
  };
  for (const fault& f : kCases) {
    // Copies the unchanged document for each case, so one case's change never carries into the
    // next.
    Json doc = f.tcbInfo ? info : qe;
    f.change(doc);
    const std::string text = doc.dump();
    const std::string message =
        f.tcbInfo ? parseTcbInfo(text).error().message() : parseQeIdentity(text).error().message();
    EXPECT_EQ(message, f.message) << f.name;
  }
}

}  // namespace
}  // namespace tdx::verify
