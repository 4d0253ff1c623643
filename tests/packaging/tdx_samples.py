"""Inputs and helpers shared by the packaging tests.

The quotes are laid out by Intel's TDX DCAP quote format, version 4: a 48-byte
header, the 584-byte TD quote body, the 32-bit size of the quote signature
data, then that data (ECDSA signature and key, certification data of type 6
holding the QE report, its signature, the QE authentication data and a PCK
certificate chain of type 5), then any extra bytes.
"""

import os
import shutil
import struct
import subprocess

HEADER_SIZE = 48
BODY_SIZE = 584
QE_REPORT_SIZE = 384

# Offsets of the TD quote body fields in the quote.
TDATTRIBUTES = 168
MRTD = 184
RTMR = [376, 424, 472, 520]
REPORTDATA = 568


def pattern(offset, size):
    """Bytes that depend on their offset, so that no two fields look alike."""
    return bytes(((offset + i) * 2654435761 >> 24) & 0xFF for i in range(size))


def build_quote(report_data=bytes(64), tdattributes=None, chain=b"", auth_data=b"", extra=b""):
    """A well-formed version 4 TDX quote."""
    header = struct.pack("<HHI", 4, 2, 0x81) + pattern(8, HEADER_SIZE - 8)
    body = bytearray(pattern(HEADER_SIZE, BODY_SIZE))
    body[REPORTDATA - HEADER_SIZE : REPORTDATA - HEADER_SIZE + 64] = report_data
    if tdattributes is not None:
        body[TDATTRIBUTES - HEADER_SIZE : TDATTRIBUTES - HEADER_SIZE + 8] = tdattributes
    cert = (
        pattern(0, QE_REPORT_SIZE + 64)
        + struct.pack("<H", len(auth_data))
        + auth_data
        + struct.pack("<HI", 5, len(chain))
        + chain
    )
    signature = pattern(1000, 128) + struct.pack("<HI", 6, len(cert)) + cert
    return header + bytes(body) + struct.pack("<I", len(signature)) + signature + extra


def build_event_log(events):
    """A TCG crypto-agile event log declaring SHA-256 and SHA-384, with the
    given (index, type, {algorithm id: digest}, data) events."""
    spec_id = (b"Spec ID Event03\0" + struct.pack("<IBBBBI", 0, 0, 2, 0, 2, 2)
               + struct.pack("<HHHH", 0x000B, 32, 0x000C, 48) + b"\0")
    log = struct.pack("<II", 0, 3) + bytes(20) + struct.pack("<I", len(spec_id)) + spec_id
    for index, event_type, digests, data in events:
        log += struct.pack("<III", index, event_type, len(digests))
        for algorithm, value in digests.items():
            log += struct.pack("<H", algorithm) + value
        log += struct.pack("<I", len(data)) + data
    return log


def source_dir():
    return os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def shared_test_data():
    """The folder of real-world test data in the source tree (tests/data)."""
    return os.path.join(source_dir(), "tests", "data")


def sample_quotes():
    """(name, bytes) of quotes that parse-quote accepts: built ones, the
    project's committed sample and the real quote of the test data."""
    quotes = [
        ("smallest", build_quote()),
        ("chain and extra bytes", build_quote(bytes(range(64)), chain=b"-----BEGIN CERTIFICATE-----\n" * 3,
                                              auth_data=bytes(32), extra=b"\xff" * 7)),
    ]
    for name, path in [("samples/quote.bin", os.path.join(source_dir(), "samples", "quote.bin")),
                       ("tdx_quote_a.bin", os.path.join(shared_test_data(), "quotes", "tdx_quote_a.bin"))]:
        with open(path, "rb") as f:
            quotes.append((name, f.read()))
    return quotes


def run(argv, **kwargs):
    """Runs a command; returns (exit status, stdout, stderr) as text."""
    p = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, **kwargs)
    return p.returncode, p.stdout.decode(errors="replace"), p.stderr.decode(errors="replace")


def usage_text(program):
    """What the tool prints when started with no subcommand."""
    return (
        "error: missing subcommand: expected 'attest' or 'parse-quote'\n"
        "usage:\n"
        f"  {program} attest --report-data <hex> --output <file> [--ccel-event-log <path>]\n"
        f"  {program} parse-quote --quote-file <path> --output <file>\n"
    )


def check_man_page_renders(test, page, page_gz, name_line):
    """groff renders `page` with no warning and, where man is installed, man
    does `page_gz` too, showing `name_line` under NAME."""
    status, _, err = run(["groff", "-z", "-ww", "-man", "-Tutf8", page])
    test.assertEqual((status, err), (0, ""))
    if shutil.which("man"):
        status, out, err = run(["man", "--warnings", "-l", page_gz],
                               env={"MANPAGER": "cat", "MANWIDTH": "80", "PATH": "/usr/bin:/bin"})
        test.assertEqual((status, err), (0, ""))
        test.assertIn(name_line, out)
