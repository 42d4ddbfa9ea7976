#!/usr/bin/env python3
"""An HTTP receiver for the alerts' tests: each POST's body is saved into
FOLDER as NNN.json beside NNN.meta.json (its path, its signature header,
and whether the signature is the HMAC-SHA256 of the body keyed with
SECRET, computed here). The first --fail requests are answered 500, the
rest 204.

  webhook_receiver.py --port PORT --folder FOLDER --secret-file F [--fail N]

Prints "ready" once it listens; runs until killed.
"""
import argparse
import hashlib
import hmac
import http.server
import json
import os


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--folder", required=True)
    parser.add_argument("--secret-file", required=True)
    parser.add_argument("--fail", type=int, default=0)
    args = parser.parse_args()
    with open(args.secret_file, "rb") as f:
        secret = f.read().rstrip(b"\r\n")
    seen = {"requests": 0}

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_POST(self):
            body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
            seen["requests"] += 1
            if seen["requests"] <= args.fail:
                self.send_response(500)
                self.end_headers()
                return
            signature = self.headers.get("X-Pbxhost-Signature", "")
            expected = "sha256=" + hmac.new(secret, body, hashlib.sha256).hexdigest()
            number = len([n for n in os.listdir(args.folder) if n.endswith(".meta.json")]) + 1
            base = os.path.join(args.folder, "%03d" % number)
            with open(base + ".json", "wb") as f:
                f.write(body)
            meta = {"path": self.path, "signature": signature,
                    "valid": hmac.compare_digest(signature, expected),
                    "content_type": self.headers.get("Content-Type", "")}
            with open(base + ".meta.tmp", "w") as f:
                json.dump(meta, f)
            os.rename(base + ".meta.tmp", base + ".meta.json")
            self.send_response(204)
            self.end_headers()

        def log_message(self, *_):
            pass

    server = http.server.HTTPServer(("127.0.0.1", args.port), Handler)
    print("ready", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
