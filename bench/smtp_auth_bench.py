#!/usr/bin/env python3
"""What SMTP AUTH costs pmsmtp, in one run against one server:

  rate    20 KB fax messages per second, without and with AUTH PLAIN (a
          login of smtpusers.txt, PBKDF2 of 100,000 rounds): with a
          connection per message (connect, EHLO, AUTH, the message, QUIT,
          all in the time) over 1 and over 8 clients, and with 8 long-lived
          connections (one login per connection, made before the time
          starts); the rows alternate, each repeated, the median reported
  others  the rate without AUTH over 8 long-lived connections, alone and
          while 8 more clients log in on a connection per message: what the
          logins cost the connections that do not log in
  memory  pmsmtp's resident memory per idle connection, greeted only and
          logged in

    python3 bench/smtp_auth_bench.py [--build build/linux] [--messages 4000]
                                     [--auth-messages 400] [--repeat 3] [--idle 500]

--auth-messages is the count of the rows that log in on every connection.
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
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from smtp_load import HOST, MESSAGE_SIZE, RECIPIENT, SENDER, Pmsmtp, allow_open_files, client_rate, fax_message, \
    idle_rss, write_stuffed  # noqa: E402

PASSWORD = "bench password"


def store_login(inst) -> None:
    done = subprocess.run(inst.command("pmpasswd", "--smtp-user", SENDER, "--data", str(inst.data_dir)),
                          input=(PASSWORD + "\n").encode(), capture_output=True, env=inst.env, timeout=60)
    if done.returncode != 0:
        raise RuntimeError(f"pmpasswd: {done.stderr.decode(errors='replace')}")


def options(auth: str, each: bool) -> list[str]:
    return (["--auth=" + auth] if auth else []) + (["--fresh"] if each else [])


def rate(client: Path, port: int, clients: int, messages: int, message_file: Path, auth: str, each: bool) -> float:
    return client_rate(client, port, clients, messages, message_file, *options(auth, each))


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
    parser.add_argument("--auth-messages", type=int, default=400)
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
        print(f"{MESSAGE_SIZE}-byte fax messages, {args.messages} per row without AUTH and "
              f"{args.auth_messages} with AUTH on every connection, median of {args.repeat}")
        rows = ((1, True, "a connection per message, 1 client"),
                (8, True, "a connection per message, 8 clients"),
                (8, False, "8 long-lived connections"))
        for clients, each, label in rows:
            rates: dict[str, list[float]] = {"without AUTH": [], "with AUTH": []}
            logged_messages = args.auth_messages if each else args.messages
            for _ in range(args.repeat):
                rates["without AUTH"].append(rate(client, server.port, clients, args.messages, message_file, "",
                                                  each))
                rates["with AUTH"].append(rate(client, server.port, clients, logged_messages, message_file,
                                               auth.decode(), each))
            plain = statistics.median(rates["without AUTH"])
            logged = statistics.median(rates["with AUTH"])
            print(f"  {label:38} without AUTH {plain:7.0f}/s  with AUTH {logged:7.0f}/s  "
                  f"ratio {logged / plain:.2f}", flush=True)
        alone: list[float] = []
        beside: list[float] = []
        for _ in range(args.repeat):
            alone.append(rate(client, server.port, 8, args.messages, message_file, "", False))
            # Far more logins than the row lasts for; stopped when it ends.
            logins = subprocess.Popen([str(client), HOST, str(server.port), "8", "1000000", str(message_file), SENDER,
                                       RECIPIENT, *options(auth.decode(), True)],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            try:
                time.sleep(1)
                beside.append(rate(client, server.port, 8, args.messages, message_file, "", False))
            finally:
                logins.kill()
                logins.wait()
        print(f"  {'8 long-lived connections without AUTH':38} alone {statistics.median(alone):7.0f}/s  "
              f"while 8 clients log in {statistics.median(beside):7.0f}/s", flush=True)
        greeted = idle_memory(server, args.idle, None)
        logged_in = idle_memory(server, args.idle, auth)
        print(f"  memory per idle connection ({args.idle}): greeted {greeted:.1f} KiB, logged in {logged_in:.1f} KiB")
    finally:
        server.stop()
        shutil.rmtree(root, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
