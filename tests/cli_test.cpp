// The executable seen from outside: exit status, standard error, standard
// output and the files left behind.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/process.h"
#include "testing/temp_dir.h"

namespace tdx {
namespace {

using testing::ProcessResult;
using testing::runProcess;
using testing::runTool;
using testing::TempDir;

std::string usage(const std::string& program) {
  return "usage:\n  " + program + " attest --report-data <hex> --output <file> [--ccel-event-log <path>]\n  " +
         program + " parse-quote --quote-file <path> --output <file>\n";
}

void expectFailure(const ProcessResult& r, const std::string& stderrText) {
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, stderrText);
  EXPECT_EQ(r.out, "");
}

TEST(Dispatch, MissingSubcommandNamesTheProgramAsInvoked) {
  expectFailure(runProcess(testing::toolPath(), {"./bin/my tool"}),
                "error: missing subcommand: expected 'attest' or 'parse-quote'\n" + usage("./bin/my tool"));
}

TEST(Dispatch, EmptyArgumentListFails) {
  expectFailure(runProcess(testing::toolPath(), {}),
                "error: missing subcommand: expected 'attest' or 'parse-quote'\n" + usage("tdx-evidence"));
}

// An empty argument 0 alone is what Linux makes of an empty argument list;
// before a subcommand word it is a name as invoked, and stands as it is.
TEST(Dispatch, EmptyProgramNameStandsBeforeAWord) {
  expectFailure(runProcess(testing::toolPath(), {""}),
                "error: missing subcommand: expected 'attest' or 'parse-quote'\n" + usage("tdx-evidence"));
  expectFailure(runProcess(testing::toolPath(), {"", "bogus"}),
                "error: unknown subcommand \"bogus\": expected 'attest' or 'parse-quote'\n" + usage(""));
}

TEST(Dispatch, UnknownSubcommandIsQuoted) {
  struct Case {
    std::string arg;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"", R"("")"},
      {"Attest", R"("Attest")"},
      {"attest ", R"("attest ")"},
      {"parse\nquote", R"("parse\nquote")"},
      {"a\xff", R"("a\xff")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"-h", R"("-h")"},
      {"--help", R"("--help")"},
      {"--output", R"("--output")"},
      {"pars", R"("pars")"},
  };
  for (const Case& c : cases) {
    expectFailure(runTool({c.arg, "attest"}), "error: unknown subcommand " + c.shown +
                                                  ": expected 'attest' or 'parse-quote'\n" + usage("tdx-evidence"));
  }
}

// One case per error path of the options; the texts belong to the unit
// tests of the flag set (flags_test) and of attest (attest_command_test), so
// that here a case shows the path taken by its start. parse-quote's required
// flags have no unit test of their own and are written out whole.
struct CommandCase {
  std::vector<std::string> args;
  std::string start;  // of the message, after "error: "
};

TEST(Options, ErrorsAndRequiredFlags) {
  const std::vector<CommandCase> cases = {
      {{"attest", "--report-data"}, "flag needs an argument: "},
      {{"attest", "--bogus=1"}, "flag provided but not defined: "},
      {{"attest", "--quote-file", "q"}, "flag provided but not defined: "},
      {{"attest", "---output"}, "bad flag syntax: "},
      {{"attest", "-h"}, "help requested"},
      {{"attest"}, "missing required flag "},
      {{"attest", "--report-data", "zz"}, "missing required flag "},
      // An empty value is no value: the flag counts as missing.
      {{"attest", "--report-data=", "--output", "o.json"}, "missing required flag --report-data"},
      {{"parse-quote", "--report-data", "00"}, "flag provided but not defined: "},
      {{"parse-quote", "--help"}, "help requested"},
      {{"parse-quote"}, "missing required flag --quote-file"},
      {{"parse-quote", "--output", "o.json"}, "missing required flag --quote-file"},
      {{"parse-quote", "--quote-file", "/no/such/quote"}, "missing required flag --output"},
      {{"parse-quote", "-quote-file="}, "missing required flag --quote-file"},
  };
  TempDir dir;
  for (const CommandCase& c : cases) {
    SCOPED_TRACE(c.args.size() > 1 ? c.args[0] + " " + c.args[1] : c.args[0]);
    const ProcessResult r = runTool(c.args, {.cwd = dir.path()});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.err.starts_with("error: " + c.start)) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(testing::exists(dir.file("o.json")));
}

TEST(Options, FailingRunsLeaveAnExistingOutputFileUntouched) {
  TempDir dir;
  const std::string out = dir.file("out.json");
  testing::writeFile(out, "previous", 0600);
  const std::vector<std::vector<std::string>> runs = {
      {"attest", "--report-data", "zz", "--output", out},
      {"attest", "--output", out, "--bogus"},
      {"parse-quote", "--quote-file", dir.file("missing"), "--output", out},
      {"parse-quote", "--quote-file", dir.path(), "--output", out},
  };
  for (const auto& args : runs) {
    const ProcessResult r = runTool(args);
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_EQ(testing::readFile(out), "previous");
    EXPECT_EQ(testing::permissions(out), 0600u);
  }
}

TEST(ParseQuoteFile, UnreadableQuoteFileIsReportedWithItsPath) {
  TempDir dir;
  const std::string missing = dir.file("missing.bin");
  expectFailure(runTool({"parse-quote", "--quote-file", missing, "--output", dir.file("o.json")}),
                "error: read quote file \"" + missing + "\": open " + missing + ": no such file or directory\n");
  expectFailure(runTool({"parse-quote", "--quote-file", dir.path(), "--output", dir.file("o.json")}),
                "error: read quote file \"" + dir.path() + "\": read " + dir.path() + ": is a directory\n");
  EXPECT_FALSE(testing::exists(dir.file("o.json")));
}

}  // namespace
}  // namespace tdx
