"""The JSON Schemas of the two result documents: they are valid draft 2020-12
schemas, the documents the executable writes satisfy them, and they reject
documents that break the documents' contract.

Usage: schema_test.py TDX_EVIDENCE_BINARY [TDX_EMULATED_TD]
The attest document can only be written inside a trust domain: with the
emulator (emulator/, which needs root and /dev/fuse) the executable
writes it there, through each of the two kernel interfaces; documents in the
writer's format are validated as well, and alone where the emulator cannot
run.
"""

import base64
import copy
import json
import os
import sys
import tempfile
import unittest

import jsonschema

import tdx_samples

BINARY = None
EMULATOR = None
SCHEMA_DIR = os.path.join(tdx_samples.source_dir(), "docs", "schema")


def load_schema(name):
    with open(os.path.join(SCHEMA_DIR, name)) as f:
        schema = json.load(f)
    jsonschema.Draft202012Validator.check_schema(schema)
    return jsonschema.Draft202012Validator(schema)


def errors(validator, document):
    return [e.message for e in validator.iter_errors(document)]


# Documents in the writer's exact format: no events; events with a digest,
# with the fallback type name and with an empty digest.
ATTEST_WITHOUT_EVENTS = '{\n  "quoteBase64": "AAEC+/8=",\n  "eventLog": []\n}\n'
ATTEST_WITH_EVENTS = (
    "{\n"
    '  "quoteBase64": "' + base64.b64encode(tdx_samples.build_quote()).decode() + '",\n'
    '  "eventLog": [\n'
    "    {\n"
    '      "type": "EV_EFI_VARIABLE_DRIVER_CONFIG",\n'
    '      "digest": "' + "a1" * 48 + '"\n'
    "    },\n"
    "    {\n"
    '      "type": "EventType(0x800000e1)",\n'
    '      "digest": ""\n'
    "    },\n"
    "    {\n"
    '      "type": "EV_SEPARATOR",\n'
    '      "digest": "' + "00" * 48 + '"\n'
    "    }\n"
    "  ]\n"
    "}\n"
)


class ParseQuoteSchema(unittest.TestCase):
    def setUp(self):
        self.validator = load_schema("parse-quote.schema.json")

    def produce(self, quote):
        with tempfile.TemporaryDirectory() as d:
            quote_path = os.path.join(d, "quote.bin")
            out_path = os.path.join(d, "out.json")
            with open(quote_path, "wb") as f:
                f.write(quote)
            status, _, err = tdx_samples.run(
                [BINARY, "parse-quote", "--quote-file", quote_path, "--output", out_path])
            self.assertEqual((status, err), (0, ""))
            with open(out_path) as f:
                return json.load(f)

    def test_documents_written_by_the_executable_validate(self):
        for name, quote in tdx_samples.sample_quotes():
            with self.subTest(quote=name):
                document = self.produce(quote)
                self.assertEqual(errors(self.validator, document), [])
                self.assertEqual(document["reportData"],
                                 quote[tdx_samples.REPORTDATA:tdx_samples.REPORTDATA + 64].hex())

    def test_rejects_documents_that_break_the_contract(self):
        valid = self.produce(tdx_samples.build_quote(bytes(range(64))))
        cases = {
            "upper-case hex": ("mrtd", valid["mrtd"].upper()),
            "one byte short": ("rtmr2", valid["rtmr2"][2:]),
            "one digit too many": ("tdattributes", valid["tdattributes"] + "0"),
            "empty text": ("reportData", ""),
            "a number": ("rtmr0", 0),
            "hex prefix": ("rtmr3", "0x" + valid["rtmr3"][2:]),
        }
        for name, (key, value) in cases.items():
            with self.subTest(case=name):
                broken = dict(valid)
                broken[key] = value
                self.assertNotEqual(errors(self.validator, broken), [])
        for key in valid:
            with self.subTest(case="without " + key):
                self.assertNotEqual(errors(self.validator, {k: v for k, v in valid.items() if k != key}), [])
        with self.subTest(case="extra member"):
            self.assertNotEqual(errors(self.validator, dict(valid, mrowner="00" * 48)), [])


class AttestSchema(unittest.TestCase):
    def setUp(self):
        self.validator = load_schema("attest.schema.json")

    def test_documents_in_the_writer_format_validate(self):
        for name, text in [("no events", ATTEST_WITHOUT_EVENTS), ("three events", ATTEST_WITH_EVENTS)]:
            with self.subTest(document=name):
                self.assertEqual(errors(self.validator, json.loads(text)), [])

    def test_documents_written_in_an_emulated_trust_domain_validate(self):
        if not EMULATOR or not os.path.exists(EMULATOR):
            self.skipTest("the emulator is not built (it needs libfuse3)")
        status, _, err = tdx_samples.run([EMULATOR, "--probe"])
        if status != 0:
            self.skipTest("the emulated trust domain cannot run here: " + err.strip())
        log = tdx_samples.build_event_log([
            (1, 0x80000001, {0x000B: bytes(32), 0x000C: bytes(range(48))}, b"variable"),
            (0, 0x80000008, {0x000C: bytes(48)}, b"blob"),
            (1, 0x800000E1, {0x000B: bytes(32)}, b""),
        ])
        for route, options in [("configfs", []), ("device", ["--root=absent", "--device"])]:
            with self.subTest(route=route), tempfile.TemporaryDirectory() as d:
                ccel = os.path.join(d, "ccel.bin")
                out = os.path.join(d, "evidence.json")
                with open(ccel, "wb") as f:
                    f.write(log)
                status, _, err = tdx_samples.run([EMULATOR, *options, "--", BINARY, "attest", "--report-data",
                                                  "0x" + "ab" * 64, "--output", out, "--ccel-event-log", ccel])
                self.assertEqual((status, err), (0, ""))
                with open(out) as f:
                    document = json.load(f)
                self.assertEqual(errors(self.validator, document), [])
                self.assertEqual([e["type"] for e in document["eventLog"]],
                                 ["EV_EFI_VARIABLE_DRIVER_CONFIG", "EventType(0x800000e1)"])

    def test_base64_of_every_padding_validates(self):
        for n in range(7):
            with self.subTest(length=n):
                document = {"quoteBase64": base64.b64encode(bytes(range(250, 250 + n))).decode(), "eventLog": []}
                self.assertEqual(errors(self.validator, document), [])

    def test_rejects_documents_that_break_the_contract(self):
        valid = json.loads(ATTEST_WITH_EVENTS)

        def quote(value):
            return lambda d: d.__setitem__("quoteBase64", value)

        def event(key, value):
            return lambda d: d["eventLog"][0].__setitem__(key, value)

        cases = {
            "base64 without padding": quote("AAA"),
            "base64 with a line break": quote("AAAA\nAAAA"),
            "base64 url alphabet": quote("ab-_"),
            "base64 padding inside": quote("AA==AAAA"),
            "event list null": lambda d: d.__setitem__("eventLog", None),
            "event list missing": lambda d: d.pop("eventLog"),
            "quote missing": lambda d: d.pop("quoteBase64"),
            "extra member": lambda d: d.__setitem__("quote", ""),
            "event without digest": lambda d: d["eventLog"][0].pop("digest"),
            "event without type": lambda d: d["eventLog"][0].pop("type"),
            "event with extra member": event("pcr", 1),
            "digest of odd length": event("digest", "abc"),
            "digest in upper case": event("digest", "AB" * 48),
            "digest not hex": event("digest", "zz"),
            "type not a TCG name": event("type", "separator"),
            "fallback type in upper case": event("type", "EventType(0x800000E1)"),
            "fallback type of seven digits": event("type", "EventType(0x800000e)"),
            "event as a text": lambda d: d["eventLog"].__setitem__(0, "EV_SEPARATOR"),
        }
        for name, mutate in cases.items():
            with self.subTest(case=name):
                broken = copy.deepcopy(valid)
                mutate(broken)
                self.assertNotEqual(errors(self.validator, broken), [])


if __name__ == "__main__":
    BINARY = sys.argv[1]
    EMULATOR = sys.argv[2] if len(sys.argv) > 2 else None
    unittest.main(argv=sys.argv[:1], verbosity=2)
