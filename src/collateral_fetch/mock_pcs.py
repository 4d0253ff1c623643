#!/usr/bin/env python3
"""A stand-in for Intel's PCS (or a PCCS) for the tests of the collateral fetch.

It serves the nine fields of one collateral file (the form that
tdx-evidence-check reads with --collateral) in the PCS API v4's form, over
TLS with the certificate and key given, on 127.0.0.1 and a port the kernel
picks, which it writes to --port-file once it listens. It counts every
request by path and query in --hits-file (JSON), ends itself after
--lifetime seconds, and answers with a fault where a line DOC=KIND of
--fault-file asks (read again at every request, so that a test changes the
faults of a server whose URL, and so its cache entries, it keeps):

  DOC   tcb, qe, pckcrl, rootcacrl
  KIND  status:N         the status N, a short body
        retry:N          429 with Retry-After: N the first time, then the document
        retry-always:N   429 with Retry-After: N every time
        truncate         a Content-Length the body never reaches, then the end
        no-header        no issuer chain header
        old-header       the chain as SGX-TCB-Info-Issuer-Chain (older PCCS versions)
        huge             a body of 1 MiB and one byte
        not-json         an HTML page
        dup-key          the signed object's key twice
        trickle          a byte every 0.2 s, without end
        pem, hex         the CRL as PEM, or as the hex text of its DER
"""

import argparse
import base64
import binascii
import http.server
import json
import os
import ssl
import sys
import threading
import time
import urllib.parse


def crl_der(text):
    """The DER of a collateral file's CRL field: the hex of the DER, or PEM."""
    if text.startswith("-----BEGIN"):
        lines = [line for line in text.splitlines() if line and not line.startswith("-----")]
        return base64.b64decode("".join(lines))
    return binascii.unhexlify(text)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--collateral", required=True)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--hits-file", required=True)
    parser.add_argument("--lifetime", type=float, default=60)
    parser.add_argument("--fault-file", required=True)
    args = parser.parse_args()

    with open(args.collateral, encoding="utf-8") as f:
        fields = json.load(f)

    def faults():
        try:
            with open(args.fault_file, encoding="utf-8") as f:
                return dict(line.split("=", 1) for line in f.read().split())
        except FileNotFoundError:
            return {}
    hits = {}
    lock = threading.Lock()

    def count(key):
        with lock:
            hits[key] = hits.get(key, 0) + 1
            n = hits[key]
            temporary = args.hits_file + ".new"
            with open(temporary, "w", encoding="utf-8") as f:
                json.dump(hits, f)
            os.replace(temporary, args.hits_file)
            return n

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *unused):
            pass

        def send(self, status, body, headers=()):
            self.send_response(status)
            for name, value in headers:
                self.send_header(name, value)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def do_GET(self):
            url = urllib.parse.urlsplit(self.path)
            query = urllib.parse.parse_qs(url.query)
            n = count(self.path)
            if url.path == "/tdx/certification/v4/tcb":
                doc, key, text, sig, chain, header = ("tcb", "tcbInfo", fields["tcb_info"],
                                                      fields["tcb_info_signature"],
                                                      fields["tcb_info_issuer_chain"], "TCB-Info-Issuer-Chain")
            elif url.path == "/tdx/certification/v4/qe/identity":
                doc, key, text, sig, chain, header = ("qe", "enclaveIdentity", fields["qe_identity"],
                                                      fields["qe_identity_signature"],
                                                      fields["qe_identity_issuer_chain"],
                                                      "SGX-Enclave-Identity-Issuer-Chain")
            elif url.path == "/sgx/certification/v4/pckcrl" and query.get("ca") in (["platform"], ["processor"]):
                doc, key, text, sig, chain, header = ("pckcrl", None, fields["pck_crl"], None,
                                                      fields["pck_crl_issuer_chain"], "SGX-PCK-CRL-Issuer-Chain")
            elif url.path == "/sgx/certification/v4/rootcacrl":
                doc, key, text, sig, chain, header = ("rootcacrl", None, fields["root_ca_crl"], None, None, None)
            else:
                self.send(404, b"not found\n")
                return
            fault = faults().get(doc, "")
            kind, _, value = fault.partition(":")
            if kind == "status":
                self.send(int(value), b"refused\n")
                return
            if kind == "retry-always" or (kind == "retry" and n == 1):
                self.send(429, b"slow down\n", [("Retry-After", value)])
                return
            if key is not None:
                if kind == "dup-key":
                    body = '{"%s":%s,"%s":%s,"signature":"%s"}' % (key, text, key, text, sig)
                else:
                    body = '{"%s":%s,"signature":"%s"}' % (key, text, sig)
                body = body.encode("utf-8")
            elif kind == "pem":
                body = (b"-----BEGIN X509 CRL-----\n" + base64.encodebytes(crl_der(text)) +
                        b"-----END X509 CRL-----\n")
            elif kind == "hex":
                body = crl_der(text).hex().encode("ascii")
            else:
                body = crl_der(text)
            headers = []
            if chain is not None and kind != "no-header":
                name = "SGX-TCB-Info-Issuer-Chain" if kind == "old-header" else header
                headers.append((name, urllib.parse.quote(chain, safe="")))
            if kind == "not-json":
                body = b"<html><body>Service maintenance</body></html>\n"
            if kind == "huge":
                body = b" " * ((1 << 20) + 1)
            if kind == "truncate":
                self.send_response(200)
                for name, value in headers:
                    self.send_header(name, value)
                self.send_header("Content-Length", str(len(body) + 100))
                self.end_headers()
                self.wfile.write(body[: len(body) // 2])
                self.wfile.flush()
                self.close_connection = True
                return
            if kind == "trickle":
                self.send_response(200)
                self.send_header("Content-Length", str(1 << 30))
                self.end_headers()
                while True:
                    self.wfile.write(b" ")
                    self.wfile.flush()
                    time.sleep(0.2)
            self.send(200, body, headers)

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    timer = threading.Timer(args.lifetime, lambda: os._exit(0))
    timer.daemon = True
    timer.start()
    temporary = args.port_file + ".new"
    with open(temporary, "w", encoding="utf-8") as f:
        f.write(str(server.server_address[1]))
    os.replace(temporary, args.port_file)
    try:
        server.serve_forever()
    except (BrokenPipeError, ConnectionResetError):
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
