/*
 * Checks FlagSet::parse case by case: each case runs a fresh set of attest's two text options and
 * compares the error message and both targets with what the case expects.
 */
#include "frontend/flags.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tdx::frontend {
namespace {

struct Parsed {
  // Compared with each case's error, so success is checked as an empty message.
  std::string error;  // empty on success
  std::string output;
  std::string reportDataText;
};

Parsed parseAttestLike(const std::vector<std::string>& args) {
  Parsed p;
  FlagSet flags = newFlagSet("attest");
  flags.addString("report-data", "", "hex-encoded report data, up to 64 bytes", &p.reportDataText);
  // The default "dflt" lets a case tell an untouched option from one set to an empty value.
  flags.addString("output", "dflt", "write JSON output to file", &p.output);
  const Status s = flags.parse(args);
  if (!s.ok()) p.error = s.error().message();
  return p;
}

struct FlagCase {
  std::vector<std::string> args;
  std::string error;
  std::string output;
  std::string reportDataText;
};

TEST(FlagSet, ParsingRules) {
  // Each case gives the arguments, the expected error, and the expected output and report-data
  // values. Among them: "--report-data --output out.json" takes "--output" as the value and leaves
  // "out.json" over; arguments after a non-option, even "--bogus", are not parsed; and an error
  // after "--output a" still leaves output at "a", since values are written as they are met.
  const std::vector<FlagCase> cases = {
      {{}, "", "dflt", ""},
      {{"-output", "a"}, "", "a", ""},
      {{"--output", "a"}, "", "a", ""},
      {{"--output=a=b"}, "", "a=b", ""},
      {{"--output="}, "", "", ""},
      {{"-output=", "x"}, "", "", ""},
      {{"--output", ""}, "", "", ""},
      {{"--report-data", "--output", "out.json"}, "", "dflt", "--output"},
      {{"--output", "a", "--output", "b"}, "", "b", ""},
      {{"--", "--output", "a"}, "", "dflt", ""},
      {{"-", "--output", "a"}, "", "dflt", ""},
      {{"00", "--output", "a"}, "", "dflt", ""},
      {{"--output", "a", "left", "--bogus"}, "", "a", ""},
      {{"--output"}, "flag needs an argument: -output", "dflt", ""},
      {{"--Output", "a"}, "flag provided but not defined: -Output", "dflt", ""},
      {{"--bogus=1"}, "flag provided but not defined: -bogus", "dflt", ""},
      {{"-quote-file", "q"}, "flag provided but not defined: -quote-file", "dflt", ""},
      {{"---output", "a"}, "bad flag syntax: ---output", "dflt", ""},
      {{"-=x"}, "bad flag syntax: -=x", "dflt", ""},
      {{"--="}, "bad flag syntax: --=", "dflt", ""},
      {{"-h"}, kHelpRequested, "dflt", ""},
      {{"--help"}, kHelpRequested, "dflt", ""},
      {{"--help=yes"}, kHelpRequested, "dflt", ""},
      {{"--output", "a", "--bogus", "--output", "b"}, "flag provided but not defined: -bogus", "a", ""},
      // Bytes that are not UTF-8 pass through unchanged, in names and values.
      {{"--\xff"}, "flag provided but not defined: -\xff", "dflt", ""},
      {{"--output", "\xff\xc3"}, "", "\xff\xc3", ""},
      {{"--output=\xc0\xaf"}, "", "\xc0\xaf", ""},
  };
  for (const FlagCase& c : cases) {
    std::string label;
    // Brackets around each argument make empty arguments visible in a failure message.
    for (const std::string& a : c.args) label += "[" + a + "]";
    const Parsed p = parseAttestLike(c.args);
    EXPECT_EQ(p.error, c.error) << label;
    EXPECT_EQ(p.output, c.output) << label;
    EXPECT_EQ(p.reportDataText, c.reportDataText) << label;
  }
}

}  // namespace
}  // namespace tdx::frontend

namespace tdx::frontend {
namespace {

TEST(FlagSet, SwitchesTakeNoValueButTrueOrFalse) {
  // Each case maps arguments to the switch's value, followed by the log value when one is set, or
  // to "error: " and the message.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{}, "false"},
      {{"--repair"}, "true"},
      {{"-repair", "--log", "x"}, "true x"},
      {{"--repair", "--repair=false"}, "false"},
      {{"--repair=true"}, "true"},
      {{"--repair=yes"}, "error: invalid boolean value \"yes\" for -repair"},
  };
  for (const auto& [args, expected] : cases) {
    // Starts true so the cases show that addBool resets it to false.
    bool repair = true;
    std::string log;
    FlagSet flags = newFlagSet("show");
    flags.addBool("repair", "", &repair);
    // The text option after the switch shows that a switch never takes the next argument as its
    // value.
    flags.addString("log", "", "", &log);
    const Status s = flags.parse(args);
    const std::string got = s.ok() ? std::string(repair ? "true" : "false") + (log.empty() ? "" : " " + log)
                                   : "error: " + s.error().message();
    EXPECT_EQ(got, expected);
  }
}

}  // namespace
}  // namespace tdx::frontend
