#!/usr/bin/env python3
"""What SMTP AUTH costs pmsmtp, in one run against one server:

  rate    20 KB fax messages per second over 8 connections, without and with
          AUTH PLAIN (a login of smtpusers.txt, PBKDF2 of 100,000 rounds):
          once with long-lived connections (one login per connection, made
          before the time starts) and once with a connection per message
          (connect, EHLO, AUTH, the message, QUIT, all in the time); the
          rows alternate, each repeated, the median reported
  memory  pmsmtp's resident memory per idle connection, greeted only and
          logged in

    python3 bench/smtp_auth_bench.py [--build build/linux] [--messages 4000]
                                     [--repeat 3] [--idle 500]

Needs the Linux build with PM_BUILD_BENCH (bench/smtp_load_client). Only one
pmsmtp may run on the machine: bench/smtp_auth_bench.sh takes the lock of
the end-to-end tests.
"""

from __future__ import annotations

import argparse
import base64
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from smtp_load import HOST, MESSAGE_SIZE, SENDER, Pmsmtp, allow_open_files, client_rate, fax_message, idle_rss, \
    write_stuffed  # noqa: E402

PASSWORD = "bench password"


def store_login(inst) -> None:
    done = subprocess.run(inst.command("pmpasswd", "--smtp-user", SENDER, "--data", str(inst.data_dir)),
                          input=(PASSWORD + "\n").encode(), capture_output=True, env=inst.env, timeout=60)
    if done.returncode != 0:
        raise RuntimeError(f"pmpasswd: {done.stderr.decode(errors='replace')}")


def rate(client: Path, port: int, messages: int, message_file: Path, auth: str, each: bool) -> float:
    options = (["--auth=" + auth] if auth else []) + (["--fresh"] if each else [])
    return client_rate(client, port, 8, messages, message_file, *options)


def idle_memory(server: Pmsmtp, count: int, auth: bytes | None) -> float:
    """KiB of resident memory per idle connection (greeted, or logged in)."""
    def idle():
        s = socket.create_connection((HOST, server.port), timeout=30)
        data = b""
        while not data.endswith(b"\r\n"):
            data += s.recv(512)
        if auth:
            s.sendall(b"EHLO idle.example\r\nAUTH PLAIN " + auth + b"\r\n")
            while b"235 " not in data:
                data += s.recv(4096)
        return s

    before, after = idle_rss(server, count, idle)
    return (after - before) / count


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=str(Path(__file__).resolve().parents[1] / "build" / "linux"))
    parser.add_argument("--messages", type=int, default=4000)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--idle", type=int, default=500)
    args = parser.parse_args()
    build = Path(args.build).resolve()
    client = build / "bench" / "smtp_load_client"
    allow_open_files(args.idle + 200)

    root = Path(tempfile.mkdtemp(prefix="pm-smtp-auth-", dir="/dev/shm"))
    message_file = root / "message.eml"
    write_stuffed(message_file, fax_message(MESSAGE_SIZE))
    auth = base64.b64encode(b"\0" + SENDER.encode() + b"\0" + PASSWORD.encode())
    server = Pmsmtp(build, root)
    # As many connections from the loopback address as the idle rows hold.
    server.inst.write_settings({"SMTPServer": {"MaxConnections": 0, "MaxConnectionsPerClient": 0}})
    store_login(server.inst)
    try:
        server.start()
        print(f"{MESSAGE_SIZE}-byte fax messages over 8 connections, {args.messages} per row, "
              f"median of {args.repeat}")
        for each, label in ((False, "long-lived connections"), (True, "a connection per message")):
            rates: dict[str, list[float]] = {"without AUTH": [], "with AUTH": []}
            for _ in range(args.repeat):
                rates["without AUTH"].append(rate(client, server.port, args.messages, message_file, "", each))
                rates["with AUTH"].append(rate(client, server.port, args.messages, message_file, auth.decode(),
                                               each))
            plain = statistics.median(rates["without AUTH"])
            logged = statistics.median(rates["with AUTH"])
            print(f"  {label:26} without AUTH {plain:7.0f}/s  with AUTH {logged:7.0f}/s  "
                  f"ratio {logged / plain:.2f}", flush=True)
        greeted = idle_memory(server, args.idle, None)
        logged_in = idle_memory(server, args.idle, auth)
        print(f"  memory per idle connection ({args.idle}): greeted {greeted:.1f} KiB, logged in {logged_in:.1f} KiB")
    finally:
        server.stop()
        shutil.rmtree(root, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
