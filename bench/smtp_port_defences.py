#!/usr/bin/env python3
"""How pmsmtp stands up to clients that abuse its port, in figures:

  silent      how long a connection that says nothing after the greeting
              stays open (watched for --silent-wait seconds at most)
  one address of --crowd connections from 127.0.0.1, held open: how many
              are greeted (220), refused (421) or left without a word
  descriptors pmsmtp started with a descriptor limit of 128, --silent-crowd
              silent connections: whether a new client is answered, and
              whether it is greeted once 20 of the greeted silent ones leave

    python3 bench/smtp_port_defences.py --build build/linux [--silent-wait 330]
                [--settings Key=Value,...]

--settings goes into [SMTPServer] of the installation (for instance
CommandTimeout=2, or MaxConnections=0 to see the descriptor reserve alone).
The server has an object namespace, a port and a folder of its own, so it
runs beside other servers and tests.
"""

from __future__ import annotations

import argparse
import os
import resource
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests" / "e2e"))

from installation import WINE_RUNNER, lay_out_installation, wait_for_greeting  # noqa: E402

HOST = "127.0.0.1"


def first_reply(sock: socket.socket, wait: float) -> bytes:
    """The first line the server sends within `wait` seconds; b"" for none,
    b"closed" when it closed without a word."""
    sock.settimeout(wait)
    data = b""
    try:
        while b"\r\n" not in data:
            chunk = sock.recv(4096)
            if not chunk:
                return data or b"closed"
            data += chunk
    except (socket.timeout, ConnectionResetError):
        return data
    return data


def kind(reply: bytes) -> str:
    return {b"220": "greeted", b"421": "refused"}.get(reply[:3], "no reply")


def start(inst, limit: int | None = None) -> subprocess.Popen:
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if limit:
        resource.setrlimit(resource.RLIMIT_NOFILE, (limit, hard))
    try:
        process = subprocess.Popen(inst.command("pmsmtp"), env=inst.env, cwd=inst.root,
                                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
    finally:
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
    if not wait_for_greeting(process, inst.smtp_port, b"220", timeout=30):
        raise RuntimeError("pmsmtp did not start")
    return process


def stop(process: subprocess.Popen, inst) -> None:
    pmctl = [str(inst.build_dir / "kit" / ("pmctl" + inst.exe_suffix)), "quit"]
    subprocess.run([str(WINE_RUNNER), *pmctl] if inst.windows else pmctl, env=inst.env,
                   capture_output=True, timeout=30, check=False)
    try:
        process.wait(timeout=30)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def silent(inst, wait: float) -> str:
    process = start(inst)
    try:
        with socket.create_connection((HOST, inst.smtp_port)) as s:
            first_reply(s, 5)
            started = time.monotonic()
            s.settimeout(wait)
            last = b""
            try:
                while True:
                    chunk = s.recv(4096)
                    if not chunk:
                        return f"closed by the server after {time.monotonic() - started:.1f} s ({last!r})"
                    last = chunk
            except socket.timeout:
                return f"still open after {wait:.0f} s"
            except ConnectionResetError:
                return f"reset after {time.monotonic() - started:.1f} s"
    finally:
        stop(process, inst)


def crowd(inst, count: int) -> str:
    process = start(inst)
    sockets = []
    try:
        for _ in range(count):
            sockets.append(socket.create_connection((HOST, inst.smtp_port), timeout=10))
        kinds = [kind(first_reply(s, 5)) for s in sockets]
        return ", ".join(f"{kinds.count(k)} {k}" for k in ("greeted", "refused", "no reply"))
    finally:
        for s in sockets:
            s.close()
        stop(process, inst)


def descriptors(inst, count: int) -> str:
    process = start(inst, limit=128)
    sockets = []
    try:
        for _ in range(count):
            sockets.append(socket.create_connection((HOST, inst.smtp_port), timeout=10))
        kinds = [kind(first_reply(s, 2)) for s in sockets]
        with socket.create_connection((HOST, inst.smtp_port), timeout=10) as late:
            before = kind(first_reply(late, 5))
        greeted = [s for s, k in zip(sockets, kinds) if k == "greeted"]
        for s in greeted[:20]:
            s.close()
        time.sleep(1)
        with socket.create_connection((HOST, inst.smtp_port), timeout=10) as late:
            after = kind(first_reply(late, 5))
        crowd_text = ", ".join(f"{kinds.count(k)} {k}" for k in ("greeted", "refused", "no reply"))
        return f"{count} silent: {crowd_text}; a new client: {before}; after 20 left: {after}"
    finally:
        for s in sockets:
            s.close()
        stop(process, inst)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=str(REPO / "build" / "linux"))
    parser.add_argument("--silent-wait", type=float, default=330.0)
    parser.add_argument("--crowd", type=int, default=300)
    parser.add_argument("--silent-crowd", type=int, default=140)
    parser.add_argument("--settings", default="")
    args = parser.parse_args()
    settings = dict(item.split("=", 1) for item in args.settings.split(",") if item)
    with tempfile.TemporaryDirectory(prefix="pm-defences-", dir="/dev/shm") as root:
        inst = lay_out_installation(Path(args.build), Path(root) / "inst", settings={"SMTPServer": settings})
        # A namespace of its own: other servers may run on the machine.
        inst.env["PM_OBJECT_NAMESPACE"] = f"defences{os.getpid()}"
        print(f"build {args.build}, settings {settings or 'as installed'}")
        print(f"  silent:      {silent(inst, args.silent_wait)}")
        print(f"  one address: {args.crowd} connections: {crowd(inst, args.crowd)}")
        print(f"  descriptors: {descriptors(inst, args.silent_crowd)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
