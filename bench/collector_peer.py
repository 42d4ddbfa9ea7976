#!/usr/bin/env python3
"""The collector as a short script, the host's peer in pbx_host_bench: reads
the exchange's record lines from a terminal device or tcp:HOST:PORT and
commits each line, and for an outgoing call its call, in one transaction
(SQLite, write-ahead log, synchronous FULL). Ends at the end of the input.

    collector_peer.py DEVICE|tcp:HOST:PORT DATABASE
"""
import os, socket, sqlite3, sys, time, tty

source, database = sys.argv[1], sys.argv[2]
if source.startswith("tcp:"):
    host, port = source[4:].rsplit(":", 1)
    stream = socket.create_connection((host, int(port))).makefile("rb")
else:
    fd = os.open(source, os.O_RDWR | os.O_NOCTTY)
    tty.setraw(fd)
    stream = os.fdopen(fd, "rb")
db = sqlite3.connect(database, isolation_level=None)
db.execute("PRAGMA journal_mode = WAL")
db.execute("PRAGMA synchronous = FULL")
db.execute("CREATE TABLE IF NOT EXISTS record_lines (id INTEGER PRIMARY KEY, received_at TEXT, text TEXT)")
db.execute("CREATE TABLE IF NOT EXISTS calls (id INTEGER PRIMARY KEY, line_id INTEGER, ended TEXT,"
           " duration_seconds INTEGER, pulses INTEGER, dialled_number TEXT, extension TEXT)")
try:
    for raw in stream:
        line = raw.decode("latin-1").rstrip("\r\n")
        db.execute("BEGIN")
        line_id = db.execute("INSERT INTO record_lines (received_at, text) VALUES (?, ?)",
                             (time.strftime("%Y-%m-%d %H:%M:%S"), line)).lastrowid
        if len(line) == 60 and line[20] in "M ":  # an outgoing call
            seconds = 6 * int(line[12]) if line[13] == " " else int(line[12:14])
            duration = int(line[9]) * 3600 + int(line[10:12]) * 60 + seconds
            db.execute("INSERT INTO calls (line_id, ended, duration_seconds, pulses, dialled_number,"
                       " extension) VALUES (?, ?, ?, ?, ?, ?)",
                       (line_id, line[0:8], duration, int(line[15:19]), line[38:54].strip(),
                        line[55:60].strip()))
        db.execute("COMMIT")
except OSError:  # the exchange's side closed the terminal
    pass
