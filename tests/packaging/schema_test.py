"""The JSON Schemas of the two result documents and of tdx-evidence-check's
--json documents (its path in TDX_EVIDENCE_CHECK): they are valid draft 2020-12
schemas, the documents the executable writes satisfy them, and they reject
documents that break the documents' contract.

Usage: schema_test.py TDX_EVIDENCE_BINARY [TDX_EMULATED_TD]
The attest document can only be written inside a trust domain: with the
emulator (src/emulator/, which needs root and /dev/fuse) the executable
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
CHECK = None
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


class CheckSchemas(unittest.TestCase):
    """The --json documents of tdx-evidence-check, as it writes them."""

    def setUp(self):
        if not CHECK or not os.path.exists(CHECK):
            self.skipTest("tdx-evidence-check is not built (it needs libssl-dev and nlohmann-json3-dev)")
        self.findings = load_schema("check-findings.schema.json")
        self.log = load_schema("check-log.schema.json")

    def written(self, args, status=0, emulator_options=None):
        with tempfile.TemporaryDirectory() as d:
            out = os.path.join(d, "out.json")
            command = [CHECK, *args, "--json", out]
            if emulator_options is not None:
                command = [EMULATOR, *emulator_options, "--", *command]
            got, stdout, err = tdx_samples.run(command)
            self.assertEqual(got, status, stdout + err)
            with open(out) as f:
                return json.load(f)

    def test_log_documents_of_every_log_validate(self):
        logs = [os.path.join(tdx_samples.source_dir(), "samples", "ccel.bin")]
        data = os.path.join(tdx_samples.source_dir(), "tests", "data", "eventlogs")
        logs += [os.path.join(data, n) for n in sorted(os.listdir(data))
                 if n.endswith(".bin") and n != "specid-vendordata.bin"]
        for path in logs:
            with self.subTest(log=os.path.basename(path)):
                document = self.written(["log", path])
                self.assertEqual(errors(self.log, document), [])
                self.assertTrue(document["events"])

    def test_evidence_documents_validate_held_or_failed(self):
        with tempfile.TemporaryDirectory() as d:
            attest = os.path.join(d, "a.json")
            with open(attest, "w") as f:
                f.write(ATTEST_WITH_EVENTS)
            document = self.written(["evidence", "--file", attest], status=1)
            self.assertEqual(errors(self.findings, document), [])
            self.assertFalse(document["passed"])
            self.assertEqual(document["quote"]["version"], 4)
            with open(attest, "w") as f:
                f.write("[]")
            document = self.written(["evidence", "--file", attest], status=1)
            self.assertEqual(errors(self.findings, document), [])
            self.assertNotIn("quote", document)

    def test_verify_documents_validate_genuine_or_not(self):
        quote = os.path.join(tdx_samples.source_dir(), "tests", "data", "quotes", "tdx_quote_a.bin")
        document = self.written(["verify", "--quote-file", quote, "--at", "2026-01-01T00:00:00Z"])
        self.assertEqual(errors(self.findings, document), [])
        self.assertTrue(document["passed"])
        self.assertEqual(document["pck"]["fmspc"], "b0c06f000000")
        document = self.written(["verify", "--quote-file", quote, "--at", "2040-01-01T00:00:00Z"], status=1)
        self.assertEqual(errors(self.findings, document), [])
        self.assertNotIn("pck", document)
        for name, mutate in {
            "short FMSPC": lambda d: d["pck"].update(fmspc="b0c06f"),
            "15 components": lambda d: d["pck"]["components"].pop(),
            "PCESVN as text": lambda d: d["pck"].update(pcesvn="11"),
        }.items():
            with self.subTest(case=name):
                broken = self.written(["verify", "--quote-file", quote, "--at", "2026-01-01T00:00:00Z"])
                mutate(broken)
                self.assertNotEqual(errors(self.findings, broken), [])

    def test_verify_documents_with_collateral_validate(self):
        data = os.path.join(tdx_samples.source_dir(), "tests", "data")
        args = ["verify", "--quote-file", os.path.join(data, "quotes", "tdx_quote_a.bin"),
                "--collateral", os.path.join(data, "collateral", "tdx_quote_a.collateral.json")]
        document = self.written(args + ["--at", "2025-07-04T10:16:31Z"])
        self.assertEqual(errors(self.findings, document), [])
        self.assertEqual(document["tcb"]["status"], "UpToDate")
        document = self.written(args + ["--at", "2025-07-20T00:00:00Z"], status=1)
        self.assertEqual(errors(self.findings, document), [])
        self.assertNotIn("tcb", document)
        for name, mutate in {
            "unknown status": lambda d: d["tcb"].update(status="Fine"),
            "advisories as a text": lambda d: d["tcb"].update(advisoryIds="INTEL-SA-00837"),
            "no date": lambda d: d["tcb"].pop("tcbDate"),
        }.items():
            with self.subTest(case=name):
                broken = self.written(args + ["--at", "2025-07-04T10:16:31Z"])
                mutate(broken)
                self.assertNotEqual(errors(self.findings, broken), [])

    def test_guest_documents_validate(self):
        if not EMULATOR or not os.path.exists(EMULATOR):
            self.skipTest("the emulator is not built (it needs libfuse3)")
        status, _, err = tdx_samples.run([EMULATOR, "--probe"])
        if status != 0:
            self.skipTest("the emulated trust domain cannot run here: " + err.strip())
        for name, options, status in [("healthy", ["--device=upstream"], 0), ("empty quote", ["--quote-size=0"], 1)]:
            with self.subTest(guest=name):
                document = self.written(["guest"], status=status, emulator_options=options)
                self.assertEqual(errors(self.findings, document), [])
                self.assertEqual(document["passed"], status == 0)

    def test_rejects_documents_that_break_the_contract(self):
        finding = {"check": "quote", "verdict": "FAIL", "saw": "x", "cause": "c", "action": "a"}
        for name, document in {
            "verdict in lower case": {"passed": False, "findings": [dict(finding, verdict="fail")]},
            "cause without action": {"passed": False, "findings": [{k: v for k, v in finding.items() if k != "action"}]},
            "no passed": {"findings": []},
        }.items():
            with self.subTest(case=name):
                self.assertNotEqual(errors(self.findings, document), [])
        event = {"index": 1, "register": "RTMR0", "type": "EV_SEPARATOR", "typeValue": 4, "digests": [],
                 "dataSize": 4, "value": "00000000"}
        register = {"index": 1, "register": "RTMR0", "events": 1, "replayed": "00" * 48}
        for name, document in {
            "register named by its PCR": {"events": [dict(event, register="PCR1")], "registers": []},
            "both text and value": {"events": [dict(event, text="x")], "registers": []},
            "replayed and not": {"events": [], "registers": [dict(register, notReplayed="why")]},
            "short replayed value": {"events": [], "registers": [dict(register, replayed="00")]},
        }.items():
            with self.subTest(case=name):
                self.assertNotEqual(errors(self.log, document), [])


if __name__ == "__main__":
    BINARY = sys.argv[1]
    EMULATOR = sys.argv[2] if len(sys.argv) > 2 else None
    CHECK = os.environ.get("TDX_EVIDENCE_CHECK")
    unittest.main(argv=sys.argv[:1], verbosity=2)
