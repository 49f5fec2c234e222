#!/usr/bin/env python3
"""How long pmsmtp lets abusive clients hold on, in figures:

  trickle  --tricklers connections from 127.0.0.1 that each send one byte
           every --gap seconds inside DATA: how long they
           hold their connections (watched for --watch seconds at most),
           and whether a real client (smtplib) is served while they hold
           and after they are gone
  guesses  --guessers parallel connections from 127.0.0.1 that send wrong
           passwords (AUTH PLAIN) for --guess-time seconds, each one
           reconnecting when the server closes it: wrong guesses answered
           (535, or 421 at the third on a connection) per second, and how
           many were told 454 instead

    python3 bench/smtp_slow_abuse.py [--build build/linux] [--settings DataTimeout=5,...]

--settings goes into [SMTPServer] of the installation; DataTimeout=5,
MaxConnections=100 and MaxConnectionsPerClient=0 are the defaults here, so
that the tricklers fill the server's limit. Only one pmsmtp may run on the
machine: run this under the lock of the end-to-end tests
(flock /tmp/pm-e2e-suite.lock ...).
"""

from __future__ import annotations

import argparse
import base64
import smtplib
import socket
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests" / "e2e"))
sys.path.insert(0, str(REPO / "bench"))

from installation import lay_out_installation  # noqa: E402
from smtp_port_defences import first_reply, start, stop  # noqa: E402

SENDER = "sender@example.com"
PASSWORD = "bench password"
MESSAGE = b"Subject: real\r\n\r\nbody\r\n"


def read_reply(sock: socket.socket, wait: float) -> bytes:
    sock.settimeout(wait)
    data = b""
    while not data.endswith(b"\r\n"):
        chunk = sock.recv(4096)
        if not chunk:
            break
        data += chunk
    return data


def real_client(port: int) -> str:
    try:
        with smtplib.SMTP("127.0.0.1", port, timeout=10) as client:
            client.ehlo("real.example")
            refused = client.sendmail(SENDER, ["1@fax"], MESSAGE)
            return "served (250)" if refused == {} else f"refused {refused}"
    except (smtplib.SMTPException, OSError) as error:
        return f"not served ({str(error)[:60]})"


def trickle(inst, count: int, gap: float, watch: float) -> list[str]:
    process = start(inst)
    sockets = []
    ended: dict[int, float] = {}
    try:
        for i in range(count):
            s = socket.create_connection(("127.0.0.1", inst.smtp_port), timeout=10)
            first_reply(s, 5)
            s.sendall(b"HELO t\r\nMAIL FROM:<" + SENDER.encode() + b">\r\nRCPT TO:<1@fax>\r\nDATA\r\n")
            replies = b""
            while replies.count(b"\r\n") < 4:
                replies += s.recv(4096)
            sockets.append(s)
        started = time.monotonic()
        during = None

        def drip(index: int, s: socket.socket) -> None:
            s.settimeout(gap)
            while time.monotonic() - started < watch:
                try:
                    s.sendall(b"x")
                    chunk = s.recv(4096)
                    if not chunk or b"421 " in chunk:
                        ended[index] = time.monotonic() - started
                        return
                except socket.timeout:
                    continue
                except OSError:
                    ended[index] = time.monotonic() - started
                    return

        threads = [threading.Thread(target=drip, args=(i, s)) for i, s in enumerate(sockets)]
        for t in threads:
            t.start()
        time.sleep(min(2.0, watch / 4))
        during = real_client(inst.smtp_port)
        for t in threads:
            t.join()
        after = real_client(inst.smtp_port)
        held = sorted(ended.values())
        lines = [f"{count} tricklers, a byte every {gap} s, watched {watch:.0f} s"]
        if held:
            lines.append(f"  closed by the server: {len(held)}, after {held[0]:.1f} to {held[-1]:.1f} s")
        lines.append(f"  still open at the end: {count - len(held)}")
        lines.append(f"  a real client while they hold: {during}; after: {after}")
        return lines
    finally:
        for s in sockets:
            s.close()
        stop(process, inst)


def guesses(inst, count: int, seconds: float) -> list[str]:
    done = subprocess.run(inst.command("pmpasswd", "--smtp-user", SENDER, "--data", str(inst.data_dir)),
                          input=(PASSWORD + "\n").encode(), capture_output=True, env=inst.env, timeout=60)
    if done.returncode != 0:
        raise RuntimeError(f"pmpasswd: {done.stderr.decode(errors='replace')}")
    process = start(inst)
    counts = {"535": 0, "421": 0, "454": 0, "235": 0, "other": 0}
    lock = threading.Lock()
    wrong = b"AUTH PLAIN " + base64.b64encode(b"\0" + SENDER.encode() + b"\0wrong") + b"\r\n"
    started = time.monotonic()

    def guesser() -> None:
        while time.monotonic() - started < seconds:
            try:
                with socket.create_connection(("127.0.0.1", inst.smtp_port), timeout=10) as s:
                    read_reply(s, 10)
                    s.sendall(b"EHLO g\r\n")
                    data = b""
                    while b"250 HELP\r\n" not in data:
                        data += s.recv(4096)
                    while time.monotonic() - started < seconds:
                        s.sendall(wrong)
                        reply = read_reply(s, 10)
                        if not reply:
                            break
                        key = reply[:3].decode(errors="replace")
                        with lock:
                            counts[key if key in counts else "other"] += 1
                        if b"421 " in reply:
                            break
                        if key == "454":
                            time.sleep(0.05)  # no busy loop on the lock-out
            except OSError:
                time.sleep(0.05)

    threads = [threading.Thread(target=guesser) for _ in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    took = time.monotonic() - started
    stop(process, inst)
    return [f"{count} guessers from 127.0.0.1 for {took:.0f} s",
            f"  wrong guesses answered (535, or 421 at a connection's third): "
            f"{counts['535'] + counts['421']} ({(counts['535'] + counts['421']) / took:.2f}/s); "
            f"told 454: {counts['454']}; other: {counts['other'] + counts['235']}"]


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=str(REPO / "build" / "linux"))
    parser.add_argument("--tricklers", type=int, default=100)
    parser.add_argument("--gap", type=float, default=2.0)
    parser.add_argument("--watch", type=float, default=30.0)
    parser.add_argument("--guessers", type=int, default=10)
    parser.add_argument("--guess-time", type=float, default=30.0)
    parser.add_argument("--settings", default="")
    args = parser.parse_args()
    settings = {"DataTimeout": "5", "MaxConnections": "100", "MaxConnectionsPerClient": "0"}
    settings.update(dict(item.split("=", 1) for item in args.settings.split(",") if item))
    with tempfile.TemporaryDirectory(prefix="pm-abuse-", dir="/dev/shm") as root:
        print(f"build {args.build}, settings {settings}")
        inst = lay_out_installation(Path(args.build), Path(root) / "a", users=(SENDER,),
                                    settings={"SMTPServer": settings})
        for line in trickle(inst, args.tricklers, args.gap, args.watch):
            print(line, flush=True)
        inst = lay_out_installation(Path(args.build), Path(root) / "b", users=(SENDER,),
                                    settings={"SMTPServer": settings})
        for line in guesses(inst, args.guessers, args.guess_time):
            print(line, flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
