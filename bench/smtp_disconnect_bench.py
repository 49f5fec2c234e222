#!/usr/bin/env python3
"""How long pmsmtp keeps another client waiting while stores finish, in
figures: 60 clients end their messages together while one more client sends
NOOP after NOOP; the row is the longest NOOP round trip of that client from
the first end of data until the 60th task is in the spool.

  close    each of the 60 closes its connection right after its "."
  wait     each of the 60 waits for its reply, then closes

    python3 bench/smtp_disconnect_bench.py --build build/linux [--runs 5]

Each row runs --runs times; the median and the largest are printed. Only one
pmsmtp may run on the machine: bench/smtp_disconnect_bench.sh runs this under
the lock of the end-to-end tests.
"""

from __future__ import annotations

import argparse
import socket
import statistics
import sys
import tempfile
import threading
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests" / "e2e"))

sys.path.insert(0, str(REPO / "bench"))

from installation import lay_out_installation  # noqa: E402
from mail_corpus import AUTHORISED, RECIPIENT, Attachment, RawSmtp, document, python_mail  # noqa: E402
from smtp_port_defences import start, stop  # noqa: E402

STORES = 60


def one_run(inst, close_at_once: bool, round_: int) -> float:
    """The longest NOOP round trip, in ms, while STORES stores finish."""
    before = len(list(inst.spool_dir.glob("*.tsk")))
    clients = []
    for i in range(STORES):
        client = RawSmtp(inst.smtp_port)
        client.envelope(AUTHORISED.encode(), [RECIPIENT.encode()])
        client.send_data(python_mail([Attachment(f"doc-{round_}-{i}.pdf", document(f"m {i}", 50_000))]))
        clients.append(client)
    watcher = RawSmtp(inst.smtp_port)
    assert watcher.command(b"EHLO watcher.example.com").startswith(b"250 ")
    done = threading.Event()
    longest = [0.0]

    def watch():
        while not done.is_set():
            sent = time.perf_counter()
            watcher.command(b"NOOP")
            longest[0] = max(longest[0], time.perf_counter() - sent)

    thread = threading.Thread(target=watch)
    thread.start()
    for client in clients:
        client.sock.sendall(b".\r\n")
        if close_at_once:
            client.sock.close()
    if not close_at_once:
        for client in clients:
            client.reply()
            client.sock.close()
    deadline = time.monotonic() + 120
    while len(list(inst.spool_dir.glob("*.tsk"))) < before + STORES and time.monotonic() < deadline:
        time.sleep(0.005)
    done.set()
    thread.join()
    watcher.quit()
    return longest[0] * 1000


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=str(REPO / "build" / "linux"))
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()
    settings = {"FullLogging": "0", "MaxConnections": "200", "MaxConnectionsPerClient": "200"}
    with tempfile.TemporaryDirectory(prefix="pm-disconnect-") as root:
        inst = lay_out_installation(Path(args.build), Path(root) / "inst", settings={"SMTPServer": settings},
                                    users=(AUTHORISED,))
        process = start(inst)
        try:
            print(f"build {args.build}: longest NOOP round trip of another client while {STORES} stores finish")
            round_ = 0
            for name, close_at_once in (("close", True), ("wait", False)):
                times = []
                for _ in range(args.runs):
                    times.append(one_run(inst, close_at_once, round_))
                    round_ += 1
                print(f"  {name:<6} median {statistics.median(times):7.1f} ms   largest {max(times):7.1f} ms",
                      flush=True)
        finally:
            stop(process, inst)
    return 0


if __name__ == "__main__":
    sys.exit(main())
