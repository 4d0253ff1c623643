"""The companion's man page renders without warnings, and the options it
documents for each subcommand are those the executable accepts and the bash
completion offers.

Usage: check_man_test.py MAN_PAGE MAN_PAGE_GZ TDX_EVIDENCE_CHECK_BINARY COMPLETION_FILE
"""

import re
import sys
import unittest

import tdx_samples

MAN_PAGE = MAN_PAGE_GZ = BINARY = COMPLETION = None
SUBCOMMANDS = ["guest", "evidence", "verify", "collateral", "log"]


def documented_options(source, subcommand):
    """The options listed under the subcommand's heading in OPTIONS."""
    options = source[source.index("\n.SH OPTIONS\n") : source.index("\n.SH EXIT STATUS\n")]
    start = options.index(".SS " + subcommand + "\n")
    end = options.find("\n.SS ", start + 1)
    block = options[start : end if end >= 0 else len(options)]
    return sorted(m.replace("\\-", "-") for m in re.findall(r"^\.BI? (\\-\\-[a-z0-9\\-]+)(?: |$)", block, re.M))


def completed_options(subcommand):
    words = f"tdx-evidence-check {subcommand} x --" if subcommand == "log" else f"tdx-evidence-check {subcommand} --"
    count = len(words.split()) - 1
    script = f'source "$1"; COMP_WORDS=({words}); COMP_CWORD={count}; ' \
             '_tdx_evidence_check; printf "%s\\n" "${COMPREPLY[@]}"'
    status, out, err = tdx_samples.run(["bash", "-c", script, "bash", COMPLETION])
    assert status == 0, err
    return sorted(out.split())


class CheckManPage(unittest.TestCase):
    def test_renders_without_warnings(self):
        tdx_samples.check_man_page_renders(
            self, MAN_PAGE, MAN_PAGE_GZ,
            "tdx-evidence-check - explain why a TDX guest gives no quote")

    def test_options_match_the_executable_and_the_completion(self):
        with open(MAN_PAGE) as f:
            source = f.read()
        for subcommand in SUBCOMMANDS:
            with self.subTest(subcommand=subcommand):
                documented = documented_options(source, subcommand)
                self.assertEqual(documented, completed_options(subcommand))
                for option in documented:
                    args = [BINARY, subcommand] + (["x"] if subcommand == "log" else []) + [option + "=x"]
                    _, _, err = tdx_samples.run(args)
                    self.assertNotIn("flag provided but not defined", err, option)

    def test_synopsis_names_what_the_usage_names(self):
        status, usage, _ = tdx_samples.run([BINARY, "--help"])
        self.assertEqual(status, 0)
        with open(MAN_PAGE) as f:
            source = f.read()
        synopsis = source[source.index(".SH SYNOPSIS") : source.index(".SH DESCRIPTION")].replace("\\-", "-")
        self.assertEqual(sorted(set(re.findall(r"--[a-z0-9-]+", synopsis))),
                         sorted(set(re.findall(r"--[a-z0-9-]+", usage)) - {"--help"}))


if __name__ == "__main__":
    MAN_PAGE, MAN_PAGE_GZ, BINARY, COMPLETION = sys.argv[1:5]
    unittest.main(argv=sys.argv[:1], verbosity=2)
