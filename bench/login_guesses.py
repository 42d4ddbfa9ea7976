#!/usr/bin/env python3
"""How many password guesses one address gets checked by the console.

    bench/login_guesses.py BUILD_DIR [SECONDS] [CLIENTS]

Makes a database with `pbxhost demo`, an account, and `pbxhost serve` on
a port of loopback, then CLIENTS threads (20 by default) post wrong
passwords to /api/login from 127.0.0.1 as fast as they are answered, for
SECONDS (70 by default). Prints when each guess that was checked (401)
came, how many were refused (429), how fast a page answered meanwhile,
and how many entries the account trail got. Real time throughout: this
is the figure host/README.md gives, not a test.
"""
import http.client
import json
import os
import re
import subprocess
import sys
import tempfile
import threading
import time


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/debug")
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 70.0
    clients = int(sys.argv[3]) if len(sys.argv) > 3 else 20
    pbxhost = os.path.join(build, "host", "pbxhost")
    work = tempfile.mkdtemp(prefix="pbxhost-guesses-")
    subprocess.run([pbxhost, "demo", "--dir", work, "--records", "1"], check=True,
                   stdout=subprocess.DEVNULL)
    database = os.path.join(work, "pbxhost.db")
    users = os.path.join(work, "users")
    subprocess.run([pbxhost, "user", "add", "anna", "--users-file", users, "--database", database],
                   input="correct horse battery\n", text=True, check=True,
                   stdout=subprocess.DEVNULL)
    out = open(os.path.join(work, "serve.out"), "w+")
    serve = subprocess.Popen([pbxhost, "serve", "--database", database, "--users-file", users,
                              "--listen", "127.0.0.1:0"], stdout=out, stderr=out)
    try:
        port = None
        for _ in range(100):
            out.seek(0)
            m = re.search(r"http://127\.0\.0\.1:(\d+)/", out.read())
            if m:
                port = int(m.group(1))
                break
            time.sleep(0.1)
        if port is None:
            raise SystemExit("serve did not start")
        run(port, seconds, clients)
        trail = subprocess.run([pbxhost, "audit", "--accounts", "--database", database,
                                "--format", "json"], capture_output=True, text=True, check=True)
        events = [e["event"] for e in json.loads(trail.stdout)]
        print(f"account trail: {len(events)} entries "
              f"({events.count('login failed')} failed logins)")
    finally:
        serve.terminate()
        serve.wait()


def run(port, seconds, clients):
    body = json.dumps({"user": "anna", "password": "wrong password"})
    start = time.monotonic()
    end = start + seconds
    lock = threading.Lock()
    checked, refused, cut, pages = [], [0], [0], []

    def guess():
        while time.monotonic() < end:
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
            try:
                c.request("POST", "/api/login", body, {"Content-Type": "application/json"})
                status = c.getresponse().status
            except OSError:  # a connection the console closed (its caps): once more
                with lock:
                    cut[0] += 1
                continue
            finally:
                c.close()
            with lock:
                if status == 401:
                    checked.append(time.monotonic() - start)
                elif status == 429:
                    refused[0] += 1

    def page():
        while time.monotonic() < end:
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
            t = time.monotonic()
            c.request("GET", "/login")
            c.getresponse().read()
            pages.append(time.monotonic() - t)
            c.close()
            time.sleep(0.5)

    threads = [threading.Thread(target=guess) for _ in range(clients)]
    threads.append(threading.Thread(target=page))
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    at = ", ".join(f"{s:.1f}" for s in sorted(checked))
    print(f"{clients} clients, {seconds:.0f} s: {len(checked)} guesses checked (at {at} s), "
          f"{refused[0]} refused ({refused[0] / seconds:.0f} a second), "
          f"{cut[0]} connections cut")
    if pages:
        pages.sort()
        print(f"the login page meanwhile: median {pages[len(pages) // 2] * 1000:.1f} ms, "
              f"slowest {pages[-1] * 1000:.1f} ms of {len(pages)}")


if __name__ == "__main__":
    main()
