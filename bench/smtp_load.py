#!/usr/bin/env python3
"""SMTP speed and memory of pmsmtp beside Postfix's smtp-sink, in one run:

  throughput  messages per second for 20 KB messages over 1, 10 and 100
              concurrent connections, the same messages from the same client
              (bench/smtp_load_client, one Asio thread) to both servers, row by
              row, each row repeated and its median reported
  memory      pmsmtp's resident memory (VmRSS from /proc) with 1000 idle
              connections held open after their greeting, per connection

pmsmtp runs in an installation of its own (tests/e2e/installation.py) with
the settings as installed: full and readable logs written, FullLogging off.
The installation lies on tmpfs (/dev/shm) unless --dir says otherwise, so
that the figures show the server and not the disk. Two kinds of message:

  fax    (default) a text part and one PDF attachment, base64, 20 KB in all:
         pmsmtp decodes the PDF into DataDir/temp and writes a task; a
         thread here takes tasks and their files away as the fax application
         does, so that the folders stay small
  plain  20 KB of text lines without attachment, as smtp-source sends: each
         message ends in the kit's error e-mail (pmcommon.dll writes it into
         its outbox folder)

With --per-connection, one more row per connection count: every message on
a connection of its own (connect, greeting, EHLO, the transaction, QUIT), as
scanners and relaying MTAs send them, so that what a server does per
connection (pmsmtp: its greeting and EHLO reply, the check whether the fax
application runs) is in the figure; the time runs from the first connect to
the last QUIT's reply, and the rows are repeated like the others.

With --waiting, rows of pmsmtp alone over --waiting-connections
connections with that many files of the attachment's name ("doc (N).pdf")
waiting in its temp folder for the fax application, as a scanner's
"scan.pdf" pages wait: the cost of choosing a unique name should not grow
with them (target: the last row at least 0.9 of the first).

With --faults, no speed rows: what becomes of messages when storing fails,
in counts (a data folder on a full disk of 2 MiB, a spool folder that
cannot be made, pmsmtp killed during transfers of big attachments and
started again); needs root for the small disk (mount -t tmpfs).

pmsmtp answers "250 OK" only once the message's files, its task and their
folders are flushed to disk (fsync); the installation's folder decides what
that costs (--dir: tmpfs by default, a folder on a disk for the real cost).

smtp-sink receives and decodes nothing; it runs with PIPELINING, AUTH,
XCLIENT, XFORWARD and ENHANCEDSTATUSCODES off, so that both servers are
spoken to in the same way.

    python3 bench/smtp_load.py [--build build/linux] [--connections 1,10,100]
                               [--messages 20000] [--repeat 3] [--kind fax]
                               [--idle 1000] [--dir /dev/shm] [--per-connection 1000]

Each server has an object namespace, ports and folders of its own, so the
bench runs beside other servers and tests. Needs the Linux build with PM_BUILD_BENCH
(for smtp_load_client) and the postfix package (smtp-sink; left out when
missing). Run as root, smtp-sink drops to the user nobody.
"""

from __future__ import annotations

import argparse
import base64
import os
import re
import resource
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests" / "e2e"))

from installation import free_port, lay_out_installation, wait_for_greeting  # noqa: E402
from pmsmtp_fixture import Server  # noqa: E402
from postfix_fixture import PostfixRelay, postfix_problem  # noqa: E402

SENDER = "sender@example.com"
RECIPIENT = "1@fax.example.com"
MESSAGE_SIZE = 20 * 1024
HOST = "127.0.0.1"


# --- the messages ---------------------------------------------------------------

def fax_message(size: int) -> bytes:
    """A fax mail of about `size` bytes: a text part and one PDF, base64."""
    head = ("From: Sender <sender@example.com>\r\nTo: 1@fax.example.com\r\nSubject: Fax\r\n"
            "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"load-boundary\"\r\n\r\n"
            "--load-boundary\r\nContent-Type: text/plain\r\n\r\nPlease fax the attached document.\r\n"
            "--load-boundary\r\nContent-Type: application/pdf; name=\"doc.pdf\"\r\n"
            "Content-Disposition: attachment; filename=\"doc.pdf\"\r\n"
            "Content-Transfer-Encoding: base64\r\n\r\n").encode()
    tail = b"--load-boundary--\r\n"
    # base64 lines of 76 characters carry 57 bytes each.
    lines = max(1, (size - len(head) - len(tail)) // 78)
    document = (b"%PDF-1.4\n" + bytes(range(256)) * (lines * 57 // 256 + 1))[:lines * 57]
    encoded = base64.encodebytes(document).replace(b"\n", b"\r\n")
    return head + encoded + tail


def plain_message(size: int) -> bytes:
    head = b"From: sender@example.com\r\nTo: 1@fax.example.com\r\nSubject: load\r\n\r\n"
    line = b"X" * 76 + b"\r\n"
    return head + line * max(1, (size - len(head)) // len(line))


def write_stuffed(path: Path, message: bytes) -> None:
    """`message` as smtp_load_client sends it: lines that start with a dot
    doubled (the client adds the end-of-data line)."""
    path.write_bytes(re.sub(rb"(?m)^\.", b"..", message))


def allow_open_files(wanted: int) -> None:
    """Raises this process's limit of open files to `wanted` (as far as the
    hard limit allows) for the idle connections."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < wanted:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(wanted, hard), hard))


# --- the servers ------------------------------------------------------------------

class Pmsmtp:
    name = "pmsmtp"

    def __init__(self, build: Path, root: Path):
        self.inst = lay_out_installation(build, root / "inst", users=(SENDER,), linger=3600,
                                         # Hundreds of clients from one address: no limit.
                                         settings={"SMTPServer": {"ServerLogFileSize": 1 << 30,
                                                                  "MaxConnections": 0,
                                                                  "MaxConnectionsPerClient": 0},
                                                   "Server": {"ServerLog2FileSize": 1 << 30}})
        self.port = self.inst.smtp_port
        self.server = Server(self.inst)
        self.sweeper = None
        self.sweeping = threading.Event()

    def start(self) -> None:
        self.server.start()
        self.sweeper = threading.Thread(target=self._sweep, daemon=True)
        self.sweeper.start()

    def _sweep(self) -> None:
        """What the fax application does with the tasks: reads each, removes
        the files it names and then the task."""
        files = re.compile(rb'/f:"([^"]+)"')
        while not self.sweeping.is_set():
            for task in self.inst.spool_dir.glob("*.tsk"):
                try:
                    for path in files.findall(task.read_bytes()):
                        os.unlink(self.local_path(path))
                    task.unlink()
                except OSError:
                    pass
            # The kit's error e-mails of the plain messages.
            for mail in self.inst.outbox_dir.glob("*.eml"):
                try:
                    mail.unlink()
                except OSError:
                    pass
            time.sleep(0.05)

    def local_path(self, path: bytes) -> bytes:
        """A task's file name as this process opens it: the Windows build
        names its files on Wine's Z: drive (Z:\\dev\\shm\\...)."""
        if self.inst.windows and path[:2].upper() == b"Z:":
            return path[2:].replace(b"\\", b"/")
        return path

    def rss_kib(self) -> int:
        for line in Path(f"/proc/{self.server.process.pid}/status").read_text().splitlines():
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
        raise RuntimeError("no VmRSS")

    def stop(self) -> None:
        self.sweeping.set()
        self.server.close()
        # The stand-in of the fax application started after the connections.
        # The start log of the Windows build holds Windows process numbers,
        # which are no Linux ones: its stand-ins are found by their folder.
        if self.inst.windows:
            app = self.inst.native(self.inst.app_dir, directory=True).encode()
            for entry in os.listdir("/proc"):
                try:
                    if entry.isdigit() and Path(f"/proc/{entry}/cmdline").read_bytes().startswith(app):
                        os.kill(int(entry), 9)
                except OSError:
                    pass
            return
        for line in self.inst.starts():
            fields = line.split()
            try:
                os.kill(int(fields[-2]), 9)
            except (ValueError, IndexError, OSError):
                pass


class SmtpSink:
    name = "smtp-sink"

    def __init__(self):
        self.port = free_port()
        self.process = None

    def start(self) -> None:
        argv = ["smtp-sink", "-a", "-p", "-C", "-F", "-E", "-m", "1000"]
        if os.geteuid() == 0:
            argv += ["-u", "nobody"]
        self.process = subprocess.Popen(argv + [f"{HOST}:{self.port}", "1024"], stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        if not wait_for_greeting(self.process, self.port, b"220"):
            raise RuntimeError(f"smtp-sink ended with status {self.process.returncode}")

    def stop(self) -> None:
        if self.process and self.process.poll() is None:
            self.process.terminate()
            self.process.wait(timeout=30)


class PostfixQueue:
    """A private Postfix with its real queue (every message written and
    flushed to its queue folder before the 250, as Postfix does), delivering
    to discard; its queue lies in the same folder as pmsmtp's installation,
    so that both pay the same disk."""
    name = "postfix"

    def __init__(self, root: Path):
        self.relay = PostfixRelay(relay_port=free_port(), parent=str(root), main_cf={
            "default_transport": "discard:bench",
            "relay_transport": "discard:bench",
            "smtpd_client_connection_count_limit": "0",
            "default_process_limit": "200",
            "smtpd_banner": "$myhostname ESMTP",
        })
        self.port = 0

    def start(self) -> None:
        os.chmod(self.relay.root.parent, 0o755)
        self.relay.start()
        self.port = self.relay.port

    def stop(self) -> None:
        self.relay.stop()


# --- the measurements --------------------------------------------------------------

def client_rate(client: Path, port: int, connections: int, messages: int, message_file: Path, *options: str,
                what: str = "", timeout: int = 900) -> float:
    """Messages per second that bench/smtp_load_client reached with
    `options`; raises when it failed or any message failed."""
    done = subprocess.run([str(client), HOST, str(port), str(connections), str(messages), str(message_file),
                           SENDER, RECIPIENT, *options], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                          timeout=timeout)
    match = re.search(r"messages=(\d+) seconds=([\d.]+) rate=([\d.]+) failed=(\d+)", done.stdout)
    if done.returncode != 0 or not match or int(match.group(4)) != 0:
        raise RuntimeError(f"{what or 'smtp_load_client'}, {connections} connections {list(options)}: "
                           f"{done.stdout.strip()} {done.stderr[-500:]}")
    return float(match.group(3))


def throughput(client: Path, server, connections: int, messages: int, message_file: Path) -> float:
    return client_rate(client, server.port, connections, messages, message_file, what=server.name)


def idle_rss(server: Pmsmtp, count: int, open_one) -> tuple[int, int]:
    """pmsmtp's VmRSS in KiB before and with `count` idle connections, each
    made by `open_one()` (which returns its socket in the state measured).
    One connection is made first, so that what the first one allocates for
    good is not counted against the others."""
    first = open_one()
    time.sleep(0.5)
    before = server.rss_kib()
    sockets = []
    try:
        for _ in range(count):
            sockets.append(open_one())
        time.sleep(0.5)
        after = server.rss_kib()
    finally:
        for s in sockets + [first]:
            s.close()
    return before, after


def per_connection(client: Path, server, connections: int, messages: int, message_file: Path) -> float:
    """Messages per second with a connection per message: connect, greeting,
    EHLO, the transaction and QUIT all in the time (the load client's
    --fresh)."""
    return client_rate(client, server.port, connections, messages, message_file, "--fresh",
                       what=f"{server.name}, a connection per message")


def system_calls(server: Pmsmtp, messages: int, run) -> str:
    """pmsmtp's flushes and opens per message while `run()` sends `messages`
    messages, counted by strace following every thread of the server."""
    out = Path(tempfile.mkstemp(prefix="pm-strace-")[1])
    tracer = subprocess.Popen(["strace", "-f", "-c", "-o", str(out), "-e", "trace=fsync,fdatasync,openat",
                               "-p", str(server.server.process.pid)], stderr=subprocess.PIPE, text=True)
    while "attached" not in tracer.stderr.readline() and tracer.poll() is None:
        pass
    try:
        run()
    finally:
        tracer.send_signal(2)
        tracer.wait(timeout=60)
    counts = {}
    for line in out.read_text().splitlines():
        fields = line.split()
        if len(fields) >= 5 and fields[-1] in ("fsync", "fdatasync", "openat"):
            counts[fields[-1]] = int(fields[3])
    out.unlink()
    return "  ".join(f"{name} {counts.get(name, 0) / messages:.2f}" for name in ("fsync", "fdatasync", "openat"))


def compared_row(label: str, servers: list, repeat: int, measure) -> None:
    """One row: `measure(server)` repeated `repeat` times for each server in
    turn, their medians and best rates, and pmsmtp's ratio to smtp-sink when
    both ran."""
    rates: dict[str, list[float]] = {}
    for _ in range(repeat):
        for server in servers:
            rates.setdefault(server.name, []).append(measure(server))
    line = label
    for server in servers:
        line += f"  {server.name} {statistics.median(rates[server.name]):8.0f}/s (best {max(rates[server.name]):.0f})"
    for peer in servers[1:]:
        line += f"  pmsmtp/{peer.name} {statistics.median(rates['pmsmtp']) / statistics.median(rates[peer.name]):.2f}"
    print(line, flush=True)


def waiting_rows(client: Path, server: Pmsmtp, counts: list[int], connections: int, messages: int, repeat: int,
                 message_file: Path) -> None:
    """pmsmtp's rate with `count` files named like the attachment waiting
    in temp (the sweeper takes only the files its tasks name)."""
    temp = server.inst.temp_dir
    made = 0
    first = None
    for count in counts:
        for k in range(made, count):
            (temp / f"doc ({k + 2}).pdf").write_bytes(b"%PDF")
        for k in range(count, made):
            (temp / f"doc ({k + 2}).pdf").unlink()
        made = count
        rates = [throughput(client, server, connections, messages, message_file) for _ in range(repeat)]
        rate = statistics.median(rates)
        first = first or rate
        print(f"  {connections:>4} connections, {count:>6} files waiting in temp:  pmsmtp {rate:8.0f}/s"
              f"  (best {max(rates):.0f})  {rate / first:.2f} of the first row", flush=True)
    for k in range(made):
        (temp / f"doc ({k + 2}).pdf").unlink()


def faults(build: Path) -> int:
    """The storage fault scenarios, each on a fresh installation; prints
    what the clients were told and what was kept."""
    from mail_corpus import AUTHORISED, RECIPIENT as FAX_RECIPIENT, Attachment, RawSmtp, document, python_mail, \
        split_at_line

    def send(server, message: bytes) -> bytes:
        c = RawSmtp(server.inst.smtp_port)
        c.envelope(AUTHORISED.encode(), [FAX_RECIPIENT.encode()])
        c.send_data(message)
        reply = c.end_data()
        c.quit()
        return reply

    def fresh(root: Path, name: str):
        inst = lay_out_installation(build, root / name, users=(AUTHORISED,), linger=3600)
        return inst, Server(inst)

    root = Path(tempfile.mkdtemp(prefix="pm-smtp-faults-"))
    try:
        # The temp folder on a full disk: 12 mails of 300 KB into 2 MiB.
        inst, server = fresh(root, "full")
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=2m", "tmpfs", str(inst.temp_dir)],
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if mounted.returncode == 0:
            try:
                server.start()
                docs = [document(f"doc {i}", 300_000) for i in range(12)]
                replies = [send(server, python_mail([Attachment(f"doc{i}.pdf", d)])) for i, d in enumerate(docs)]
                told = [i for i, r in enumerate(replies) if r.startswith(b"250")]
                whole = [i for i in told if (inst.temp_dir / f"doc{i}.pdf").is_file()
                         and (inst.temp_dir / f"doc{i}.pdf").read_bytes() == docs[i]]
                tasks = len(list(inst.spool_dir.glob("*.tsk")))
                print(f"  full 2 MiB disk, 12 mails of 300 KB: {len(told)} answered 250, {len(whole)} of them stored "
                      f"whole, {tasks} tasks, {len(told) - len(whole)} lost; "
                      f"{sum(r.startswith(b'451') for r in replies)} answered 451; {len(inst.outbox())} error e-mails")
                server.close()
            finally:
                subprocess.run(["umount", "-l", str(inst.temp_dir)], check=False)
        else:
            print("  full disk: cannot mount a small disk (needs root)")

        # A spool folder that cannot be made.
        inst, server = fresh(root, "spool")
        inst.spool_dir.rmdir()
        inst.spool_dir.write_bytes(b"")
        server.start()
        replies = [send(server, python_mail([Attachment("doc.pdf", document("d", 30_000))])) for _ in range(3)]
        print(f"  spool cannot be made, 3 mails: replies {sorted(set(r.decode() for r in replies))}, "
              f"{len(list(inst.temp_dir.iterdir()))} files left in temp, {len(inst.outbox())} error e-mails")
        server.close()

        # Killed during 40 transfers of 4 MB, then started again.
        inst, server = fresh(root, "kill")
        server.start()
        clients = []
        for i in range(40):
            message = python_mail([Attachment("scan.pdf", document(f"scan {i}", 4_000_000))])
            head, _ = split_at_line(message, len(message) // 2)
            c = RawSmtp(inst.smtp_port)
            c.envelope(AUTHORISED.encode(), [FAX_RECIPIENT.encode()])
            c.send_data(head)
            clients.append(c)
        time.sleep(1)
        server.process.kill()
        server.process.wait()
        for c in clients:
            c.drop()
        names = [p.name for p in inst.temp_dir.iterdir()]
        parts = [n for n in names if n.endswith(".part")]
        empty = [n for n in names if not n.endswith(".part") and (inst.temp_dir / n).stat().st_size == 0]
        print(f"  killed during 40 transfers of 4 MB: {len(parts)} part files and {len(empty)} empty files "
              f"under final names left in temp")
        server.start(ready=None)
        server.wait_for_line("Server Run... Ok", 2)
        print(f"  started again: {len(list(inst.temp_dir.iterdir()))} files left in temp")
        server.close()
    finally:
        shutil.rmtree(root, ignore_errors=True)
    return 0


def idle_memory(server: Pmsmtp, count: int) -> tuple[int, int]:
    """pmsmtp's VmRSS in KiB before and with `count` idle connections, each
    open and greeted."""
    def greeted():
        s = socket.create_connection((HOST, server.port), timeout=30)
        data = b""
        while not data.endswith(b"\r\n"):
            data += s.recv(512)
        assert data.startswith(b"220 "), data
        return s

    return idle_rss(server, count, greeted)


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=str(REPO / "build" / "linux"))
    parser.add_argument("--connections", default="1,10,100")
    parser.add_argument("--messages", type=int, default=20000, help="messages per row and server")
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--kind", choices=("fax", "plain"), default="fax")
    parser.add_argument("--idle", type=int, default=1000)
    parser.add_argument("--dir", default="/dev/shm" if Path("/dev/shm").is_dir() else None)
    parser.add_argument("--per-connection", type=int, default=0, metavar="MESSAGES",
                        help="also send MESSAGES messages with one connection each")
    parser.add_argument("--waiting", default="", metavar="COUNTS",
                        help="rows with COUNTS (comma-separated) same-named files waiting in temp")
    parser.add_argument("--waiting-connections", type=int, default=8)
    parser.add_argument("--faults", action="store_true", help="the storage fault counts instead of speed rows")
    parser.add_argument("--peers", default="smtp-sink", help="smtp-sink, postfix or both (comma-separated)")
    parser.add_argument("--syscalls", action="store_true",
                        help="also pmsmtp's fsync, fdatasync and openat calls per message (strace) on each row")
    parser.add_argument("--size", type=int, default=MESSAGE_SIZE // 1024, metavar="KB", help="message size")
    args = parser.parse_args(argv)
    if args.faults:
        return faults(Path(args.build).resolve())

    build = Path(args.build).resolve()
    client = build / "bench" / "smtp_load_client"
    if not client.is_file():
        print(f"smtp_load.py: {client} is missing (configure with -DPM_BUILD_BENCH=ON)", file=sys.stderr)
        return 1
    allow_open_files(args.idle + max(int(c) for c in args.connections.split(",")) + 100)

    root = Path(tempfile.mkdtemp(prefix="pm-smtp-load-", dir=args.dir))
    message = (fax_message if args.kind == "fax" else plain_message)(args.size * 1024)
    message_file = root / "message.eml"
    write_stuffed(message_file, message)

    servers = [Pmsmtp(build, root)]
    for peer in args.peers.split(","):
        if peer == "smtp-sink" and shutil.which("smtp-sink"):
            servers.append(SmtpSink())
        elif peer == "postfix" and not postfix_problem():
            servers.append(PostfixQueue(root))
        elif peer:
            print(f"{peer} cannot run here: left out", file=sys.stderr)
    try:
        for server in servers:
            server.start()
        print(f"{len(message)}-byte {args.kind} messages, {args.messages} per row, median of {args.repeat}")
        for connections in (int(c) for c in args.connections.split(",")):
            compared_row(f"  {connections:>4} connections:", servers, args.repeat,
                         lambda server: throughput(client, server, connections, args.messages, message_file))
            if args.syscalls:
                print(f"  {connections:>4} connections, pmsmtp per message: " + system_calls(
                    servers[0], args.messages,
                    lambda: throughput(client, servers[0], connections, args.messages, message_file)), flush=True)
        if args.per_connection:
            for connections in (int(c) for c in args.connections.split(",")):
                compared_row(f"  {connections:>4} connections, one message each:", servers, args.repeat,
                             lambda server: per_connection(client, server, connections, args.per_connection,
                                                           message_file))
                if args.syscalls:
                    print(f"  {connections:>4} connections, one message each, pmsmtp per message: " + system_calls(
                        servers[0], args.per_connection,
                        lambda: per_connection(client, servers[0], connections, args.per_connection, message_file)),
                          flush=True)
        if args.waiting:
            waiting_rows(client, servers[0], [int(c) for c in args.waiting.split(",")], args.waiting_connections,
                         args.messages, args.repeat, message_file)
        if args.idle:
            before, after = idle_memory(servers[0], args.idle)
            print(f"  pmsmtp memory: {before} KiB, {after} KiB with {args.idle} idle connections: "
                  f"{(after - before) * 1024 / args.idle / 1024:.1f} KiB per connection")
    finally:
        for server in servers:
            server.stop()
        shutil.rmtree(root, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
