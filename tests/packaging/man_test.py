"""The man page renders without warnings, and what it documents matches the
executable and the bash completion: the synopsis is the usage text, and each
subcommand's options are the ones the executable accepts and the completion
offers.

Usage: man_test.py MAN_PAGE MAN_PAGE_GZ TDX_EVIDENCE_BINARY COMPLETION_FILE
"""

import re
import subprocess
import sys
import unittest

import tdx_samples

MAN_PAGE = MAN_PAGE_GZ = BINARY = COMPLETION = None


def render(page):
    """The page as plain text, without overstriking."""
    p = subprocess.run(["groff", "-man", "-Tutf8", "-P-cbou", page], capture_output=True, check=True,
                       env={"GROFF_NO_SGR": "1", "PATH": "/usr/bin:/bin"})
    return p.stdout.decode()


def section(text, heading, next_heading):
    return text[text.index("\n" + heading + "\n") : text.index("\n" + next_heading + "\n")]


def documented_options(source, subcommand):
    """The options listed under the subcommand's heading in OPTIONS."""
    options = section(source, ".SH OPTIONS", ".SH OUTPUT")
    start = options.index(".SS " + subcommand.replace("-", "\\-") + "\n")
    end = options.find("\n.SS ", start + 1)
    block = options[start : end if end >= 0 else len(options)]
    return sorted(m.replace("\\-", "-") for m in re.findall(r"^\.BI (\\-\\-[a-z\\-]+) ", block, re.M))


def completed_options(subcommand):
    script = f'source "$1"; COMP_WORDS=(tdx-evidence {subcommand} --); COMP_CWORD=2; ' \
             '_tdx_evidence; printf "%s\\n" "${COMPREPLY[@]}"'
    status, out, err = tdx_samples.run(["bash", "-c", script, "bash", COMPLETION])
    assert status == 0, err
    return sorted(out.split())


class ManPage(unittest.TestCase):
    def test_renders_without_warnings(self):
        tdx_samples.check_man_page_renders(self, MAN_PAGE, MAN_PAGE_GZ, "tdx-evidence - gather and decode Intel TDX attestation evidence")

    def test_synopsis_is_the_usage_text(self):
        synopsis = section(render(MAN_PAGE), "SYNOPSIS", "DESCRIPTION")
        # The page sets placeholders in italics where the usage text has <...>.
        words = " ".join(synopsis.split()[1:])
        status, _, err = tdx_samples.run(["tdx-evidence"], executable=BINARY)
        self.assertEqual((status, err), (1, tdx_samples.usage_text("tdx-evidence")))
        usage = " ".join(err.splitlines()[2:])
        self.assertEqual(words, " ".join(re.sub(r"<([a-z]+)>", r"\1", usage).split()))

    def test_options_match_the_executable_and_the_completion(self):
        for subcommand in ["attest", "parse-quote"]:
            with self.subTest(subcommand=subcommand):
                with open(MAN_PAGE) as f:
                    documented = documented_options(f.read(), subcommand)
                self.assertEqual(documented, completed_options(subcommand))
                for option in documented:
                    _, _, err = tdx_samples.run([BINARY, subcommand, option + "="])
                    self.assertNotIn("flag provided but not defined", err, option)


if __name__ == "__main__":
    MAN_PAGE, MAN_PAGE_GZ, BINARY, COMPLETION = sys.argv[1:5]
    unittest.main(argv=sys.argv[:1], verbosity=2)
