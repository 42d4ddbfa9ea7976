#!/usr/bin/env python3
"""A mail server for the alerts' tests (aiosmtpd): saves each message it
takes into FOLDER as NNN.eml (the bytes as sent) and NNN.json (envelope
sender, recipients, who logged in), then answers 250.

  smtp_sink.py --port PORT --folder FOLDER [--user U --password P]
               [--hold-first S]

With --user, AUTH is offered (over plain text, for the test) and only that
user name and password are taken. --hold-first makes it save the first
message and then wait S seconds before it answers (a client killed
meanwhile). Prints "ready"
once it listens; runs until killed.
"""
import argparse
import asyncio
import json
import os
import signal
import sys
import time

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--folder", required=True)
    parser.add_argument("--user")
    parser.add_argument("--password")
    parser.add_argument("--hold-first", type=float, default=0)
    args = parser.parse_args()

    class Saver:
        async def handle_DATA(self, server, session, envelope):
            number = len([n for n in os.listdir(args.folder) if n.endswith(".eml")]) + 1
            base = os.path.join(args.folder, "%03d" % number)
            with open(base + ".json.tmp", "w") as f:
                login = session.auth_data.decode() if isinstance(session.auth_data, bytes) \
                    else session.auth_data
                json.dump({"from": envelope.mail_from, "to": envelope.rcpt_tos, "login": login}, f)
            os.rename(base + ".json.tmp", base + ".json")
            with open(base + ".eml.tmp", "wb") as f:
                f.write(envelope.original_content)
            os.rename(base + ".eml.tmp", base + ".eml")
            if args.hold_first and number == 1:
                await asyncio.sleep(args.hold_first)
            return "250 OK"

    def authenticate(server, session, envelope, mechanism, auth_data):
        ok = (auth_data.login.decode() == args.user and
              auth_data.password.decode() == args.password)
        return AuthResult(success=ok, handled=False, auth_data=auth_data.login if ok else None)

    kwargs = {}
    if args.user:
        kwargs = {"authenticator": authenticate, "auth_require_tls": False, "auth_required": True}
    controller = Controller(Saver(), hostname="127.0.0.1", port=args.port, **kwargs)
    controller.start()
    print("ready", flush=True)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    try:
        while True:
            time.sleep(3600)
    finally:
        controller.stop()


if __name__ == "__main__":
    main()
