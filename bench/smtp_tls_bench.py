#!/usr/bin/env python3
"""What STARTTLS costs pmsmtp, measured against the same server without TLS
in the same run:

  messages    messages per second for fax mails of 20 KB and 200 KB over 1 and
              8 concurrent connections, in the clear and under STARTTLS, the
              same messages from the same client (bench/smtp_load_client, one
              Asio thread), row by row, each repeated and its median
              reported; the cost of TLS per message is the difference of the
              times per message (over all connections)
  handshake   the same with a connection per message (--fresh): connect,
              EHLO, STARTTLS and the handshake, EHLO, the transaction, QUIT,
              so that the handshake is in the figure
  memory      pmsmtp's resident memory (VmRSS from /proc) with N idle
              connections after their greeting and EHLO, in the clear and
              after STARTTLS and the handshake, per connection

pmsmtp runs in an installation of its own (tests/e2e/installation.py) with a
certificate of a private CA (EC P-256, tests/e2e/tls_fixture.py), the logs
written as installed, on tmpfs (/dev/shm) unless --dir says otherwise. A
thread takes the tasks and their files away as the fax application does.

    python3 bench/smtp_tls_bench.py [--build build/linux] [--connections 1,8]
                                    [--sizes 20000,200000] [--messages 2000]
                                    [--repeat 3] [--fresh 300] [--idle 500]

Only one pmsmtp may run on the machine: bench/smtp_tls_bench.sh runs this
under the lock of the end-to-end tests. Needs the Linux build with
PM_BUILD_BENCH (for smtp_load_client) and the openssl command.
"""

from __future__ import annotations

import argparse
import re
import shutil
import socket
import ssl
import statistics
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests" / "e2e"))
sys.path.insert(0, str(REPO / "bench"))

from smtp_load import HOST, Pmsmtp, allow_open_files, client_rate, fax_message, idle_rss, write_stuffed  # noqa: E402
from tls_fixture import PrivateCa  # noqa: E402


class TlsPmsmtp(Pmsmtp):
    """pmsmtp with a certificate: the same server answers both kinds of
    client, so that the rows differ in TLS alone."""

    def __init__(self, build: Path, root: Path):
        super().__init__(build, root)
        pair = PrivateCa(root / "pki").issue("good")
        folder = self.inst.data_dir / "tls"
        folder.mkdir()
        shutil.copyfile(pair.cert, folder / "server.crt")
        shutil.copyfile(pair.key, folder / "server.key")
        self.inst.write_settings({"SMTPServer": {"TlsCertificate": "tls/server.crt", "TlsKey": "tls/server.key"}})


def rate(client: Path, server, connections: int, messages: int, message_file: Path, *options: str) -> float:
    return client_rate(client, server.port, connections, messages, message_file, *options, timeout=1800)


def read_reply(sock) -> bytes:
    data = b""
    while not re.search(rb"(^|\r\n)\d{3} [^\r\n]*\r\n$", data):
        chunk = sock.recv(4096)
        if not chunk:
            raise RuntimeError(f"closed; got {data!r}")
        data += chunk
    return data


def idle_memory(server: TlsPmsmtp, count: int, tls: bool) -> tuple[int, int]:
    """VmRSS in KiB before and with `count` idle connections, each greeted
    and past EHLO (and STARTTLS with its handshake and a second EHLO)."""
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE

    def open_one():
        s = socket.create_connection((HOST, server.port), timeout=30)
        read_reply(s)
        s.sendall(b"EHLO idle.example\r\n")
        read_reply(s)
        if tls:
            s.sendall(b"STARTTLS\r\n")
            read_reply(s)
            s = context.wrap_socket(s)
            s.sendall(b"EHLO idle.example\r\n")
            read_reply(s)
        return s

    before, after = idle_rss(server, count, open_one)
    time.sleep(1)
    return before, after


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=str(REPO / "build" / "linux"))
    parser.add_argument("--connections", default="1,8")
    parser.add_argument("--sizes", default="20000,200000")
    parser.add_argument("--messages", type=int, default=2000, help="messages of 20 KB per row; fewer for bigger ones")
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--fresh", type=int, default=300, help="messages of the connection-per-message rows; 0: none")
    parser.add_argument("--idle", type=int, default=500)
    parser.add_argument("--dir", default="/dev/shm" if Path("/dev/shm").is_dir() else None)
    args = parser.parse_args(argv)

    build = Path(args.build).resolve()
    client = build / "bench" / "smtp_load_client"
    if not client.is_file():
        print(f"smtp_tls_bench.py: {client} is missing (configure with -DPM_BUILD_BENCH=ON)", file=sys.stderr)
        return 1
    allow_open_files(args.idle + 200)

    root = Path(tempfile.mkdtemp(prefix="pm-smtp-tls-", dir=args.dir))
    server = TlsPmsmtp(build, root)
    try:
        server.start()
        assert "Load TLS certificate... Ok" in server.server.texts()
        print(f"pmsmtp, fax mails, median of {args.repeat}; TLS cost = time per message under TLS minus in the clear")
        for size in (int(s) for s in args.sizes.split(",") if s):
            message_file = root / f"message-{size}.eml"
            message = fax_message(size)
            write_stuffed(message_file, message)
            messages = max(200, args.messages * 20000 // size)
            for connections in (int(c) for c in args.connections.split(",")):
                rates = {"clear": [], "tls": []}
                for _ in range(args.repeat):
                    rates["clear"].append(rate(client, server, connections, messages, message_file))
                    rates["tls"].append(rate(client, server, connections, messages, message_file, "--starttls"))
                clear, tls = statistics.median(rates["clear"]), statistics.median(rates["tls"])
                print(f"  {len(message):>7} bytes, {connections} connection(s), {messages} messages: "
                      f"clear {clear:7.0f}/s  STARTTLS {tls:7.0f}/s  "
                      f"TLS cost {(1 / tls - 1 / clear) * 1e6:7.0f} us/message ({tls / clear:.2f} of clear)",
                      flush=True)
            if args.fresh:
                for connections in (int(c) for c in args.connections.split(",")):
                    fresh = max(args.fresh, connections)
                    clear = rate(client, server, connections, fresh, message_file, "--fresh")
                    tls = rate(client, server, connections, fresh, message_file, "--fresh", "--starttls")
                    print(f"  {len(message):>7} bytes, {connections} connection(s), a connection per message, "
                          f"{fresh} messages: clear {clear:6.0f}/s  STARTTLS {tls:6.0f}/s  "
                          f"TLS cost {(1 / tls - 1 / clear) * 1e6:7.0f} us/message", flush=True)
        if args.idle:
            for tls in (False, True):
                before, after = idle_memory(server, args.idle, tls)
                print(f"  memory: {before} KiB, {after} KiB with {args.idle} idle connections "
                      f"{'under TLS' if tls else 'in the clear'}: "
                      f"{(after - before) / args.idle:.1f} KiB per connection", flush=True)
    finally:
        server.stop()
        shutil.rmtree(root, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
