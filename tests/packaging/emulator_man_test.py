"""The man page of tdx-emulated-td renders without warnings, and the options
it documents are those of the executable's usage text and those that the
bash completion offers.

Usage: emulator_man_test.py MAN_PAGE MAN_PAGE_GZ TDX_EMULATED_TD COMPLETION_FILE
"""

import re
import sys
import unittest

import tdx_samples

MAN_PAGE = MAN_PAGE_GZ = EMULATOR = COMPLETION = None


def option_names(text):
    return {m for m in re.findall(r"--([a-z0-9][a-z0-9-]*)", text)}


class EmulatorManPage(unittest.TestCase):
    def test_renders_without_warnings(self):
        tdx_samples.check_man_page_renders(self, MAN_PAGE, MAN_PAGE_GZ, "tdx-emulated-td - run a command in an emulated Intel TDX trust domain")

    def test_documents_every_option_of_the_usage_text_and_the_completion(self):
        with open(MAN_PAGE) as f:
            lines = f.read().replace("\\-", "-").splitlines()
        # The heading line of each .TP item of OPTIONS.
        options = lines[lines.index(".SH OPTIONS"):lines.index(".SH EXIT STATUS")]
        documented = set()
        for i, line in enumerate(options[:-1]):
            if line == ".TP":
                documented |= option_names(options[i + 1])
        status, usage, err = tdx_samples.run([EMULATOR, "--help"])
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(documented, option_names(usage))
        script = 'source "$1"; COMP_WORDS=(tdx-emulated-td --); COMP_CWORD=1; _tdx_emulated_td; ' \
                 'printf "%s\\n" "${COMPREPLY[@]}"'
        status, out, err = tdx_samples.run(["bash", "-c", script, "bash", COMPLETION])
        self.assertEqual((status, err), (0, ""))
        completed = {word.rstrip("=")[2:] for word in out.split() if word != "--"}
        self.assertEqual(documented, completed)

    def test_completes_a_value_after_the_equals_sign_or_a_blank(self):
        for words, want in [("--root =", "absent dir file no-tsm"), ("--root", "absent dir file no-tsm"),
                            ("--ccel-fill", "ff zero"), ("--quote-version", "4 5"),
                            ("--device", "")]:
            script = 'source "$1"; COMP_WORDS=(tdx-emulated-td ' + words + ' ""); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); ' \
                     '_tdx_emulated_td; printf "%s\\n" "${COMPREPLY[@]}" | sort | xargs'
            status, out, err = tdx_samples.run(["bash", "-c", script, "bash", COMPLETION])
            self.assertEqual((status, err), (0, ""))
            got = out.split()
            if words == "--device":
                self.assertIn("--probe", got)
            else:
                self.assertEqual(" ".join(got), want, words)


if __name__ == "__main__":
    MAN_PAGE, MAN_PAGE_GZ, EMULATOR, COMPLETION = sys.argv[1:5]
    unittest.main(argv=sys.argv[:1], verbosity=2)
