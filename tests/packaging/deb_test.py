"""Builds the Debian packages with cpack, checks their metadata and contents,
unpacks them into a scratch root with `dpkg -x` and uses what was installed:
the binaries run, the man pages render, the completions complete. Where
lintian is installed, it reports no error on any package. The emulator's
package, tdx-evidence-emulator, is made where the build has the emulator.

Usage: deb_test.py CPACK_COMMAND CPACK_CONFIG emulator|no-emulator
"""

import gzip
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import tdx_samples

CPACK = CONFIG = None
WITH_EMULATOR = False

RUNTIME_FILES = {
    "usr/bin/tdx-evidence",
    "usr/share/man/man1/tdx-evidence.1.gz",
    "usr/share/bash-completion/completions/tdx-evidence",
    "usr/share/doc/tdx-evidence/README.md",
    "usr/share/doc/tdx-evidence/attest.schema.json",
    "usr/share/doc/tdx-evidence/parse-quote.schema.json",
    "usr/share/doc/tdx-evidence/copyright",
    "usr/share/doc/tdx-evidence/changelog.gz",
    "usr/bin/tdx-evidence-check",
    "usr/share/man/man1/tdx-evidence-check.1.gz",
    "usr/share/bash-completion/completions/tdx-evidence-check",
    "usr/share/doc/tdx-evidence/check-findings.schema.json",
    "usr/share/doc/tdx-evidence/check-log.schema.json",
    "usr/bin/tdx-evidence-measure",
    "usr/share/man/man1/tdx-evidence-measure.1.gz",
    "usr/share/bash-completion/completions/tdx-evidence-measure",
}

EMULATOR_FILES = {
    "usr/bin/tdx-emulated-td",
    "usr/share/man/man1/tdx-emulated-td.1.gz",
    "usr/share/bash-completion/completions/tdx-emulated-td",
    "usr/share/doc/tdx-evidence-emulator/copyright",
    "usr/share/doc/tdx-evidence-emulator/changelog.gz",
}


def needed(binary):
    """The shared libraries an ELF file names (DT_NEEDED), but the C library's
    dynamic loader, which comes with it."""
    dynamic = subprocess.run(["readelf", "-dW", binary], capture_output=True, text=True, check=True).stdout
    names = (line.split("[")[1].rstrip("]") for line in dynamic.splitlines() if "(NEEDED)" in line)
    return sorted(n for n in names if not n.startswith("ld-linux"))


def files_under(root):
    found = set()
    for directory, _, names in os.walk(root):
        for name in names:
            found.add(os.path.relpath(os.path.join(directory, name), root))
    return found


class DebianPackages(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory()
        out = os.path.join(cls.scratch.name, "out")
        status, stdout, stderr = tdx_samples.run([CPACK, "-G", "DEB", "--config", CONFIG, "-B", out])
        if status != 0:
            raise AssertionError(f"cpack failed:\n{stdout}{stderr}")
        debs = sorted(n for n in os.listdir(out) if n.endswith(".deb"))
        cls.debs = {n.split("_")[0]: os.path.join(out, n) for n in debs}
        cls.roots = {}
        for package, deb in cls.debs.items():
            root = os.path.join(cls.scratch.name, "root-" + package)
            subprocess.run(["dpkg", "-x", deb, root], check=True)
            cls.roots[package] = root
        cls.arch = subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True,
                                  check=True).stdout.strip()

    @classmethod
    def tearDownClass(cls):
        cls.scratch.cleanup()

    def field(self, package, name):
        p = subprocess.run(["dpkg-deb", "-f", self.debs[package], name], capture_output=True, text=True, check=True)
        return p.stdout.strip()

    def test_the_packages_with_their_file_names(self):
        version = self.field("tdx-evidence", "Version")
        names = ["tdx-evidence-dev", "tdx-evidence-emulator", "tdx-evidence"] if WITH_EMULATOR else \
            ["tdx-evidence-dev", "tdx-evidence"]
        self.assertEqual(sorted(os.path.basename(d) for d in self.debs.values()),
                         [f"{name}_{version}_{self.arch}.deb" for name in names])

    def test_runtime_package_metadata(self):
        self.assertEqual(self.field("tdx-evidence", "Package"), "tdx-evidence")
        self.assertEqual(self.field("tdx-evidence", "Architecture"), self.arch)
        self.assertEqual(self.field("tdx-evidence", "Section"), "admin")
        self.assertRegex(self.field("tdx-evidence", "Maintainer"), r"^[^<>]+ <[^<>@\s]+@[^<>\s]+>$")
        description = self.field("tdx-evidence", "Description").splitlines()
        self.assertEqual(description[0], "Intel TDX attestation evidence: quotes and RTMR0 events")
        self.assertGreater(len(description), 2)
        # Computed by dpkg-shlibdeps from the binaries' shared libraries: the
        # C++ runtime is linked into both executables, and the companion
        # alone links OpenSSL's libcrypto (libssl3).
        depends = [d.split()[0] for d in self.field("tdx-evidence", "Depends").split(", ")]
        self.assertEqual(sorted(depends), ["libc6", "libssl3"])

    def test_development_package_metadata(self):
        self.assertEqual(self.field("tdx-evidence-dev", "Section"), "libdevel")
        self.assertEqual(self.field("tdx-evidence-dev", "Description").splitlines()[0],
                         "TDX quote decoder and TCG event-log parser (static libraries)")
        self.assertEqual(self.field("tdx-evidence-dev", "Architecture"), self.arch)
        # The replay's archive needs libcrypto to link.
        self.assertEqual(self.field("tdx-evidence-dev", "Depends"), "libssl-dev")

    def require_emulator(self):
        if not WITH_EMULATOR:
            self.skipTest("the build has no emulator (libfuse3 or libcrypto missing)")

    def test_emulator_package_metadata(self):
        self.require_emulator()
        self.assertEqual(self.field("tdx-evidence-emulator", "Section"), "devel")
        self.assertEqual(self.field("tdx-evidence-emulator", "Description").splitlines()[0],
                         "emulated Intel TDX trust domain for testing attestation software")
        depends = {d.split()[0] for d in self.field("tdx-evidence-emulator", "Depends").split(", ")}
        self.assertLessEqual({"libc6", "libfuse3-3", "libssl3"}, depends)

    def test_emulator_package_holds_exactly_its_files(self):
        self.require_emulator()
        self.assertEqual(files_under(self.roots["tdx-evidence-emulator"]), EMULATOR_FILES)

    def test_installed_emulator_runs_its_man_page_renders_and_its_completion_completes(self):
        self.require_emulator()
        root = self.roots["tdx-evidence-emulator"]
        status, out, err = tdx_samples.run([os.path.join(root, "usr/bin/tdx-emulated-td"), "--help"])
        self.assertEqual((status, err), (0, ""))
        self.assertTrue(out.startswith("usage: tdx-emulated-td [options] -- command [arguments]\n"), out)
        with gzip.open(os.path.join(root, "usr/share/man/man1/tdx-emulated-td.1.gz")) as f:
            source = f.read()
        p = subprocess.run(["groff", "-z", "-ww", "-man", "-Tutf8"], input=source, capture_output=True)
        self.assertEqual((p.returncode, p.stderr.decode()), (0, ""))
        completion = os.path.join(root, "usr/share/bash-completion/completions/tdx-emulated-td")
        script = 'source "$1"; COMP_WORDS=(tdx-emulated-td --cce); COMP_CWORD=1; _tdx_emulated_td; ' \
                 'echo "${COMPREPLY[*]}"'
        self.assertEqual(tdx_samples.run(["bash", "-c", script, "bash", completion]), (0, "--ccel= --ccel-fill=\n", ""))

    def test_runtime_package_holds_exactly_its_files(self):
        self.assertEqual(files_under(self.roots["tdx-evidence"]), RUNTIME_FILES)

    def test_development_package_holds_libraries_headers_and_cmake_package(self):
        files = files_under(self.roots["tdx-evidence-dev"])
        # Libraries in Debian's multiarch directory, whatever the build's
        # install prefix.
        multiarch = subprocess.run(["dpkg-architecture", "-qDEB_HOST_MULTIARCH"], capture_output=True, text=True,
                                   check=True).stdout.strip()
        lib = f"usr/lib/{multiarch}"
        for expected in ["usr/include/tdx-evidence/quote_decoder.h",
                         "usr/include/tdx-evidence/measurement_log.h",
                         "usr/include/tdx-evidence/error.h",
                         f"{lib}/libtdx_quote_decoder.a",
                         f"{lib}/libtdx_measurement_log.a",
                         f"{lib}/libtdx_support.a",
                         "usr/include/tdx-evidence/replay.h",
                         f"{lib}/libtdx_replay.a",
                         f"{lib}/cmake/tdx-evidence/tdx-evidenceConfig.cmake",
                         f"{lib}/cmake/tdx-evidence/tdx-evidenceConfigVersion.cmake",
                         f"{lib}/cmake/tdx-evidence/tdx-evidenceTargets.cmake",
                         f"{lib}/pkgconfig/tdx-evidence.pc",
                         "usr/share/doc/tdx-evidence-dev/copyright",
                         "usr/share/doc/tdx-evidence-dev/changelog.gz"]:
            self.assertIn(expected, files)
        self.assertFalse(files & (RUNTIME_FILES | EMULATOR_FILES))

    def test_each_package_has_its_copyright_file_and_changelog(self):
        version = self.field("tdx-evidence", "Version")
        for package, root in self.roots.items():
            with self.subTest(package=package):
                doc = os.path.join(root, "usr/share/doc", package)
                with open(os.path.join(doc, "copyright")) as f:
                    copyright_file = f.read()
                # Machine-readable (DEP-5), every file under the Apache License 2.0.
                self.assertTrue(copyright_file.startswith(
                    "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"))
                self.assertIn("\nFiles: *\n", copyright_file)
                self.assertIn("\nLicense: Apache-2.0\n", copyright_file)
                with gzip.open(os.path.join(doc, "changelog.gz"), "rt") as f:
                    changelog = f.read().splitlines()
                # The newest entry is this version's, signed by the maintainer.
                # The emulator's package has a changelog of its own.
                source = package if package == "tdx-evidence-emulator" else "tdx-evidence"
                self.assertTrue(changelog[0].startswith(f"{source} ({version}) "), changelog[0])
                trailer = next(line for line in changelog if line.startswith(" -- "))
                self.assertTrue(trailer.startswith(f" -- {self.field(package, 'Maintainer')}  "), trailer)

    @unittest.skipUnless(shutil.which("lintian"), "lintian is not installed")
    def test_lintian_reports_no_error(self):
        status, out, err = tdx_samples.run(["lintian", "--fail-on", "error", "--tag-display-limit", "0"]
                                           + sorted(self.debs.values()))
        errors = [line for line in out.splitlines() if line.startswith("E: ")]
        self.assertEqual((status, errors), (0, []), out + err)

    def test_installed_binary_is_dynamically_linked_and_runs(self):
        binary = os.path.join(self.roots["tdx-evidence"], "usr/bin/tdx-evidence")
        self.assertTrue(os.access(binary, os.X_OK))
        # The tool needs the C library alone; libcrypto is the companion's.
        self.assertEqual(needed(binary), ["libc.so.6"])
        self.assertEqual(needed(binary + "-check"), ["libc.so.6", "libcrypto.so.3"])
        # The measurement writer links libcrypto's archive: the C library alone.
        self.assertEqual(needed(binary + "-measure"), ["libc.so.6"])
        status, out, err = tdx_samples.run([binary + "-check", "--help"])
        self.assertEqual((status, err), (0, ""))
        self.assertTrue(out.startswith("usage: tdx-evidence-check guest"), out)
        self.assertEqual(tdx_samples.run(["tdx-evidence"], executable=binary),
                         (1, "", tdx_samples.usage_text("tdx-evidence")))
        with tempfile.TemporaryDirectory() as d:
            quote = tdx_samples.build_quote(bytes(range(64)))
            with open(os.path.join(d, "quote.bin"), "wb") as f:
                f.write(quote)
            status, out, err = tdx_samples.run([binary, "parse-quote", "--quote-file", "quote.bin",
                                                "--output", "out.json"], cwd=d)
            self.assertEqual((status, out, err), (0, "", ""))
            with open(os.path.join(d, "out.json")) as f:
                self.assertEqual(json.load(f)["reportData"], bytes(range(64)).hex())

    def test_installed_man_pages_render(self):
        for name in ["tdx-evidence", "tdx-evidence-check"]:
            with self.subTest(page=name):
                page = os.path.join(self.roots["tdx-evidence"], f"usr/share/man/man1/{name}.1.gz")
                with gzip.open(page) as f:
                    source = f.read()
                p = subprocess.run(["groff", "-z", "-ww", "-man", "-Tutf8"], input=source, capture_output=True)
                self.assertEqual((p.returncode, p.stderr.decode()), (0, ""))
                self.assertIn(b".SH NAME\n" + name.encode() + b" \\- ", source)

    def test_installed_completion_completes(self):
        completion = os.path.join(self.roots["tdx-evidence"], "usr/share/bash-completion/completions/tdx-evidence")
        script = 'source "$1"; COMP_WORDS=(tdx-evidence ""); COMP_CWORD=1; _tdx_evidence; echo "${COMPREPLY[*]}"'
        self.assertEqual(tdx_samples.run(["bash", "-c", script, "bash", completion]), (0, "attest parse-quote\n", ""))
        script = 'source "$1"; COMP_WORDS=(tdx-evidence-check ""); COMP_CWORD=1; _tdx_evidence_check; ' \
                 'echo "${COMPREPLY[*]}"'
        self.assertEqual(tdx_samples.run(["bash", "-c", script, "bash", completion + "-check"]),
                         (0, "guest evidence verify log --help\n", ""))


if __name__ == "__main__":
    CPACK, CONFIG = sys.argv[1:3]
    WITH_EMULATOR = sys.argv[3] == "emulator"
    unittest.main(argv=sys.argv[:1], verbosity=2)
