"""Installs the build into a scratch prefix and builds the example consumers in
examples/ against it, the way a verifier written in C++ would: with CMake's
find_package(tdx-evidence), and with pkg-config alone; then runs both builds.
Also compiles every installed header on its own, so that a header including
one that is not installed shows here.

Usage: consumer_test.py CMAKE_COMMAND BUILD_DIR CXX_COMPILER LIBDIR
"""

import hashlib
import os
import subprocess
import sys
import tempfile
import unittest

import tdx_samples

CMAKE = BUILD = CXX = LIBDIR = None
EXAMPLES = os.path.join(tdx_samples.source_dir(), "examples")


def check_run(argv, **kwargs):
    status, out, err = tdx_samples.run(argv, **kwargs)
    if status != 0:
        raise AssertionError(f"{' '.join(argv)} failed ({status}):\n{out}{err}")
    return out


class InstalledLibrary(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory()
        cls.prefix = os.path.join(cls.scratch.name, "prefix")
        check_run([CMAKE, "--install", BUILD, "--prefix", cls.prefix, "--component", "development"])
        cls.include = os.path.join(cls.prefix, "include")

    @classmethod
    def tearDownClass(cls):
        cls.scratch.cleanup()

    def test_every_installed_header_compiles_alone(self):
        headers = sorted(os.path.relpath(os.path.join(d, n), self.include)
                         for d, _, names in os.walk(self.include) for n in names)
        self.assertEqual(headers, ["tdx-evidence/byte_reader.h", "tdx-evidence/error.h",
                                   "tdx-evidence/measurement_log.h", "tdx-evidence/quote_decoder.h",
                                   "tdx-evidence/replay.h", "tdx-evidence/runtime_log.h", "tdx-evidence/text.h",
                                   "tdx-evidence/verify.h"])
        for header in headers:
            with self.subTest(header=header):
                status, _, err = tdx_samples.run(
                    ["sh", "-c", f'echo \'#include <{header}>\' | "$1" -std=c++20 -fsyntax-only -I "$2" -x c++ -',
                     "sh", CXX, self.include])
                self.assertEqual((status, err), (0, ""))

    def test_libraries_and_package_files_are_in_the_library_directory(self):
        libdir = os.path.join(self.prefix, LIBDIR)
        self.assertEqual(sorted(n for n in os.listdir(libdir) if n.endswith(".a")),
                         ["libtdx_measurement_log.a", "libtdx_quote_decoder.a", "libtdx_replay.a",
                          "libtdx_support.a", "libtdx_verify.a"])
        self.assertTrue(os.path.isfile(os.path.join(libdir, "cmake", "tdx-evidence", "tdx-evidenceConfig.cmake")))
        self.assertTrue(os.path.isfile(os.path.join(libdir, "pkgconfig", "tdx-evidence.pc")))

    def test_examples_build_and_run_with_cmake(self):
        build = os.path.join(self.scratch.name, "examples-cmake")
        check_run([CMAKE, "-S", EXAMPLES, "-B", build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                   f"-DCMAKE_CXX_COMPILER={CXX}", f"-DCMAKE_PREFIX_PATH={self.prefix}"])
        check_run([CMAKE, "--build", build, "-j2"])
        self.check_examples(build)

    def test_examples_build_and_run_with_pkg_config(self):
        env = dict(os.environ, PKG_CONFIG_PATH=os.path.join(self.prefix, LIBDIR, "pkgconfig"))
        flags = check_run(["pkg-config", "--cflags", "--libs", "tdx-evidence"], env=env).split()
        # The link order: the verification and the replay, the decoders, then
        # the support library they share, then libcrypto, which the
        # verification's and the replay's archives need: the libraries are
        # static archives alone, so the plain flags link every example.
        libs = [f for f in flags if f.startswith("-l")]
        self.assertEqual(libs, ["-ltdx_verify", "-ltdx_replay", "-ltdx_measurement_log", "-ltdx_quote_decoder",
                                "-ltdx_support", "-lcrypto"])
        static_flags = check_run(["pkg-config", "--cflags", "--libs", "--static", "tdx-evidence"], env=env).split()
        self.assertIn("-lcrypto", static_flags)
        build = os.path.join(self.scratch.name, "examples-pkg-config")
        os.makedirs(build)
        for name in ("quote_summary", "rtmr0_events", "replay_rtmrs", "verify_quote"):
            check_run([CXX, "-std=c++20", "-O2", os.path.join(EXAMPLES, name + ".cpp"), "-o",
                       os.path.join(build, name)] + flags)
        self.check_examples(build)

    def check_examples(self, build):
        quote = tdx_samples.build_quote(bytes(range(64)), tdattributes=b"\x01" + bytes(7), chain=b"chain")
        quote_file = os.path.join(build, "quote.bin")
        with open(quote_file, "wb") as f:
            f.write(quote)
        out = check_run([os.path.join(build, "quote_summary"), quote_file])
        lines = out.splitlines()
        self.assertEqual(lines[0], "version        4")
        self.assertEqual(lines[1], "tee type       0x81")
        self.assertEqual(lines[2], "tdattributes   0100000000000000")
        self.assertEqual(lines[3], "mrtd           " + quote[tdx_samples.MRTD:tdx_samples.MRTD + 48].hex())
        self.assertEqual(lines[8], "reportdata     " + bytes(range(64)).hex())
        self.assertEqual(lines[9], "pck chain      5 bytes")
        self.assertEqual(tdx_samples.run([os.path.join(build, "quote_summary"), "/dev/null"]),
                         (1, "", "not a TDX quote: unable to determine quote format since bytes length is less "
                                 "than 2 bytes\n"))

        # The real quote of the test data, at a time inside its chain's
        # validity (2026-01-01), and after its leaf expired (2033-01-01).
        real = os.path.join(tdx_samples.source_dir(), "tests", "data", "quotes", "tdx_quote_a.bin")
        out = check_run([os.path.join(build, "verify_quote"), real, "2026-01-01T00:00:00Z"])
        self.assertEqual([line.split(":")[0] for line in out.splitlines()[:5]],
                         ["ok   header", "ok   pck-chain", "ok   qe-report", "ok   attestation-key",
                          "ok   quote-signature"])
        self.assertEqual(out.splitlines()[-1], "fmspc b0c06f000000, pce-id 0000, pcesvn 11")
        status, out, _ = tdx_samples.run([os.path.join(build, "verify_quote"), real, "2033-01-01T00:00:00Z"])
        self.assertEqual(status, 1)
        self.assertIn("FAIL pck-chain: certificate \"Intel SGX PCK Certificate\": certificate has expired (at "
                      "2033-01-01T00:00:00Z)", out)
        self.assertEqual(tdx_samples.run([os.path.join(build, "verify_quote"), real, "2033-01-01 00:00:00Z"]),
                         (2, "", "not an RFC 3339 time such as 2026-01-31T12:00:00Z: \"2033-01-01 00:00:00Z\"\n"))

        sha384 = bytes(range(100, 148))
        log = tdx_samples.build_event_log([
            (0, 0x80000008, {0x000B: bytes(32), 0x000C: bytes(48)}, b"firmware"),
            (1, 0x80000001, {0x000B: bytes(32), 0x000C: sha384}, b"variable"),
            (1, 0x800000E1, {0x000B: bytes(32)}, b""),
            (2, 4, {0x000C: bytes(48)}, b""),
        ])
        log_file = os.path.join(build, "ccel.bin")
        with open(log_file, "wb") as f:
            f.write(log)
        self.assertEqual(check_run([os.path.join(build, "rtmr0_events"), log_file]),
                         f"EV_EFI_VARIABLE_DRIVER_CONFIG {sha384.hex()}\nEventType(0x800000e1) -\n")
        # The RTMR0 event without a SHA-384 digest stops that replay alone.
        self.assertEqual(tdx_samples.run([os.path.join(build, "replay_rtmrs"), log_file]),
                         (1, f"rtmr1 {replay([bytes(48)])}\nrtmr2 {bytes(48).hex()}\nrtmr3 {bytes(48).hex()}\n",
                          "rtmr0: event 2 (EventType(0x800000e1)) of index 1 carries no SHA-384 digest\n"))

        digests = [hashlib.sha384(bytes([i])).digest() for i in range(4)]
        log = tdx_samples.build_event_log([
            (0, 0x80000008, {0x000C: bytes(48)}, b""),
            (1, 0x80000001, {0x000B: bytes(32), 0x000C: digests[0]}, b""),
            (3, 4, {0x000C: digests[1]}, b""),
            (1, 0x80000002, {0x000C: digests[2]}, b""),
            (4, 0x0D, {0x000C: digests[3]}, b""),
        ])
        with open(log_file, "wb") as f:
            f.write(log)
        self.assertEqual(check_run([os.path.join(build, "replay_rtmrs"), log_file]),
                         f"rtmr0 {replay([digests[0], digests[2]])}\nrtmr1 {bytes(48).hex()}\n"
                         f"rtmr2 {replay([digests[1]])}\nrtmr3 {replay([digests[3]])}\n")


def replay(digests):
    """A register's value after extensions with `digests`, in hexadecimal."""
    value = bytes(48)
    for digest in digests:
        value = hashlib.sha384(value + digest).digest()
    return value.hex()


if __name__ == "__main__":
    CMAKE, BUILD, CXX, LIBDIR = sys.argv[1:5]
    unittest.main(argv=sys.argv[:1], verbosity=2)
