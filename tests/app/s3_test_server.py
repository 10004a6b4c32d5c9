#!/usr/bin/env python3
"""A loopback object store for the bug-report upload tests.

Serves TLS on 127.0.0.1 at a free port (written to --port-file once listening) with the given
certificate. Each PUT is checked with botocore's SigV4 signer: the signature, the signed headers
and the payload hash must agree. Then it answers as --mode says: "ok" (200), "deny" (403 with the
body "denied") or "silent" (reads the request and never answers). A line per request goes to
--log: "<path> <content-length> <signature ok: yes/no> <payload ok: yes/no>".
"""
import argparse
import hashlib
import http.server
import ssl
import sys

from botocore.auth import S3SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--mode", default="ok")
    parser.add_argument("--access-key", required=True)
    parser.add_argument("--secret-key", required=True)
    args = parser.parse_args()

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *unused):
            pass

        def do_PUT(self):
            length = int(self.headers.get("Content-Length", "0"))
            body = b""
            while len(body) < length:
                piece = self.rfile.read(min(1 << 20, length - len(body)))
                if not piece:
                    break
                body += piece
            signature_ok = self.check_signature(body)
            payload_ok = self.headers.get("x-amz-content-sha256") == hashlib.sha256(body).hexdigest()
            with open(args.log, "a") as log:
                log.write("%s %d %s %s\n" % (self.path, len(body), "yes" if signature_ok else "no",
                                             "yes" if payload_ok else "no"))
            if args.mode == "silent":
                self.close_connection = True
                import time
                time.sleep(30)
                return
            if args.mode == "deny" or not signature_ok or not payload_ok:
                answer = b"denied"
                self.send_response(403, "Forbidden")
            else:
                answer = b""
                self.send_response(200, "OK")
            self.send_header("Content-Length", str(len(answer)))
            self.end_headers()
            self.wfile.write(answer)

        def check_signature(self, body):
            authorization = self.headers.get("Authorization", "")
            try:
                credential = authorization.split("Credential=")[1].split(",")[0]
                signed = authorization.split("SignedHeaders=")[1].split(",")[0]
                signature = authorization.split("Signature=")[1].strip()
            except IndexError:
                return False
            if credential.split("/")[0] != args.access_key:
                return False
            headers = {name: self.headers[name] for name in signed.split(";")}
            request = AWSRequest(method="PUT", url="https://%s%s" % (self.headers["Host"], self.path),
                                 headers=headers, data=body)
            request.context["timestamp"] = self.headers["x-amz-date"]
            signer = S3SigV4Auth(Credentials(args.access_key, args.secret_key), "s3", "us-west-1")
            canonical = signer.canonical_request(request)
            expected = signer.signature(signer.string_to_sign(request, canonical), request)
            return expected == signature and signer.signed_headers(signer.headers_to_sign(request)) == signed

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    with open(args.port_file + ".tmp", "w") as port_file:
        port_file.write(str(server.server_address[1]))
    import os
    os.rename(args.port_file + ".tmp", args.port_file)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
