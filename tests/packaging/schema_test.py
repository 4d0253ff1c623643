"""The JSON Schemas of the two result documents: they are valid draft 2020-12
schemas, the documents the executable writes satisfy them, and they reject
documents that break the documents' contract.

Usage: schema_test.py TDX_EVIDENCE_BINARY [ATTEST_DOCUMENT...]
Each ATTEST_DOCUMENT is an attest result written by the executable (for
example in an emulated trust domain); without one, documents in the writer's
format stand in.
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
ATTEST_DOCUMENTS = []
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

    def test_documents_validate(self):
        documents = [("writer format, no events", ATTEST_WITHOUT_EVENTS),
                     ("writer format, three events", ATTEST_WITH_EVENTS)]
        for path in ATTEST_DOCUMENTS:
            with open(path) as f:
                documents.append((path, f.read()))
        for name, text in documents:
            with self.subTest(document=name):
                self.assertEqual(errors(self.validator, json.loads(text)), [])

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
    ATTEST_DOCUMENTS = sys.argv[2:]
    unittest.main(argv=sys.argv[:1], verbosity=2)
