#!/usr/bin/env python3
"""Speed and memory of pmsmtp's mail-to-fax road against two other SMTP
servers, measured in the same run on the same messages and the same client:

  pmsmtp    the Linux build in an installation of its own (tests/e2e): every
            message is decoded as it arrives, its PDF saved in DataDir/temp
            and a task written in DataDir/spool; the full and readable logs on
            (FullLogging off, as installed)
  aiosmtpd  Debian's python3-aiosmtpd with a handler that extracts the
            attachments with Python's email package, saves the PDFs and
            writes a task file: the program a user would otherwise write
  smtp-sink Postfix's smtp-sink, which receives and decodes nothing
            (left out when the postfix package is not installed)

Each row sends N fax mails (a text part and one PDF attachment of SIZE
bytes, base64, made by Python's email package) over C connections, the
messages shared out evenly, one transaction after the other on each
connection (MAIL, RCPT, DATA, the data, QUIT at the end; no pipelining). The
client is the build's bench/smtp_load_client (all connections on one Asio
thread, a few microseconds per message) or, with --client python or when it
is not built, one Python process per connection; either way the client is
not what is measured, and every server gets the same one. Beside the servers that write tasks runs the fax application's
part: a process that takes each task away with the files it names, as the
fax application does once it has sent them (--no-consumer leaves them, and
the temp folder then grows by a file per message). A row's time runs from
the moment all connections are open and greeted to the moment the last
reply has come and the last task has been taken. Each row runs --repeat
times; the fastest run counts, since the machine may be shared.

    python3 bench/smtp_road_bench.py [--build build/linux] [--sizes 20000,200000,2000000]
                                     [--connections 1,10] [--data-mb 200] [--repeat 3]
                                     [--peers pmsmtp,aiosmtpd,smtp-sink] [--client asio|python]
                                     [--pmsmtp-setting Logging=0] [--profile DIR]

Prints, per row and server, messages/s, MB/s of attachment data (MB = 10^6
bytes), the server's CPU use (share of the row's time and CPU time per
message) and its peak resident memory (VmHWM, the highest of the runs), then
the ratios that the targets are about: pmsmtp / aiosmtpd (target 10 or more
on every row) and pmsmtp / smtp-sink (target 1 or more on the 200 KB and 2 MB
rows). --profile records the first run of each pmsmtp row with perf.

Only one pmsmtp may run on the machine; bench/smtp_road_bench.sh runs this
under the same lock as the end-to-end tests.
"""

from __future__ import annotations

import argparse
import multiprocessing
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests" / "e2e"))

from installation import free_port, lay_out_installation, wait_for_greeting  # noqa: E402
from mail_corpus import AUTHORISED, RECIPIENT, Attachment, document, python_mail  # noqa: E402

HOST = "127.0.0.1"
TIMEOUT = 300.0
# bench/smtp_load_client of the build when it is used (set by main).
ASIO_CLIENT: list[Path | None] = [None]


# --- the aiosmtpd peer ----------------------------------------------------------

def serve_aiosmtpd(port: int, data_dir: Path) -> None:
    """The peer server: runs until SIGTERM. Saves the PDF attachments under
    unique names in data_dir/temp and writes one task per message in
    data_dir/spool, in the task format pmsmtp writes."""
    import email
    import email.policy
    import uuid

    from aiosmtpd.controller import Controller

    temp = data_dir / "temp"
    spool = data_dir / "spool"
    allowed = (".tif", ".pdf", ".wav", ".txt", ".jpg", ".bmp", ".png", ".gif", ".rtf", ".doc", ".docx",
               ".xls", ".xlsx")

    class FaxHandler:
        async def handle_DATA(self, server, session, envelope):
            msg = email.message_from_bytes(envelope.content, policy=email.policy.default)
            files = []
            for part in msg.iter_attachments():
                name = os.path.basename(part.get_filename() or "")
                if not name.lower().endswith(allowed):
                    continue
                path = temp / f"{uuid.uuid4().hex}-{name}"
                with open(path, "wb") as f:
                    f.write(part.get_payload(decode=True))
                files.append(path)
            if files:
                lines = ["/del /s /t:%s /email:%s %s" % (envelope.rcpt_tos[0], envelope.mail_from,
                                                         " ".join('/f:"%s"' % p for p in files))]
                lines += ["/s /t:%s /email:%s /f:" % (r, envelope.mail_from) for r in envelope.rcpt_tos[1:]]
                tmp = spool / f"{uuid.uuid4().hex}.tmp"
                tmp.write_text("\r\n".join(lines) + "\r\n")
                tmp.rename(tmp.with_suffix(".tsk"))
            return "250 OK"

    controller = Controller(FaxHandler(), hostname=HOST, port=port, data_size_limit=64 << 20)
    controller.start()
    print("ready", flush=True)
    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
    while not stop:
        time.sleep(0.1)
    controller.stop()


# --- the client -------------------------------------------------------------------

class Replies:
    def __init__(self, sock: socket.socket):
        self.sock = sock
        self.buffer = b""

    def read(self, expect: bytes) -> None:
        """Reads one (possibly multi-line) reply; its code must be `expect`."""
        while True:
            while b"\r\n" not in self.buffer:
                chunk = self.sock.recv(65536)
                if not chunk:
                    raise ConnectionError("the server closed the connection")
                self.buffer += chunk
            line, self.buffer = self.buffer.split(b"\r\n", 1)
            if line[3:4] != b"-":
                if not line.startswith(expect):
                    raise ConnectionError(f"expected {expect!r}, got {line!r}")
                return


def dot_stuffed(message: bytes) -> bytes:
    lines = message.split(b"\r\n")
    if lines and lines[-1] == b"":
        lines.pop()
    return b"".join((b"." + l if l.startswith(b".") else l) + b"\r\n" for l in lines) + b".\r\n"


def client(port: int, count: int, payload: bytes, barrier, results) -> None:
    sock = socket.create_connection((HOST, port), timeout=TIMEOUT)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    replies = Replies(sock)
    replies.read(b"220")
    sock.sendall(b"EHLO bench.example.com\r\n")
    replies.read(b"250")
    mail = f"MAIL FROM:<{AUTHORISED}>\r\n".encode()
    rcpt = f"RCPT TO:<{RECIPIENT}>\r\n".encode()
    barrier.wait()
    started = time.monotonic()
    for _ in range(count):
        sock.sendall(mail)
        replies.read(b"250")
        sock.sendall(rcpt)
        replies.read(b"250")
        sock.sendall(b"DATA\r\n")
        replies.read(b"354")
        sock.sendall(payload)
        replies.read(b"250")
    ended = time.monotonic()
    sock.sendall(b"QUIT\r\n")
    replies.read(b"221")
    sock.close()
    results.put((started, ended))


def consume(spool: Path, wanted: int, pdf: bytes, results) -> None:
    """The fax application's part: takes each task from the spool folder and
    deletes it and the files it names (the "/del" switch), as the fax
    application does once it has sent them, so that the temp folder holds
    only the messages in flight. Every file must have the attachment's size;
    the first one is compared byte for byte."""
    consumed = bad = 0
    first = True
    while consumed < wanted:
        names = [e.name for e in os.scandir(spool) if e.name.endswith(".tsk")]
        if not names:
            time.sleep(0.0005)
            continue
        for name in names:
            task = spool / name
            for file in re.findall(rb'/f:"([^"]+)"', task.read_bytes()):
                path = os.fsdecode(file)
                if first:
                    bad += Path(path).read_bytes() != pdf
                    first = False
                elif os.path.getsize(path) != len(pdf):
                    bad += 1
                os.unlink(path)
            os.unlink(task)
            consumed += 1
    results.put((time.monotonic(), bad))


def run_asio_client(exe: Path, port: int, messages: int, connections: int, payload: bytes) -> tuple[float, float]:
    """bench/smtp_load_client: all connections on one Asio thread. Returns
    (start, end) on this process's monotonic clock, the start being the end
    less the seconds the client measured from the last greeting on."""
    with tempfile.NamedTemporaryFile(prefix="smtp-road-message-", suffix=".eml") as f:
        f.write(payload[:-3])  # the client adds the end-of-data line
        f.flush()
        done = subprocess.run([str(exe), HOST, str(port), str(connections), str(messages), f.name, AUTHORISED,
                               RECIPIENT], stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=TIMEOUT * 4)
    ended = time.monotonic()
    fields = dict(kv.split("=", 1) for kv in done.stdout.decode().split() if "=" in kv)
    if done.returncode != 0 or fields.get("failed") != "0":
        raise RuntimeError(f"smtp_load_client: {done.stdout.decode()} {done.stderr.decode()}")
    return ended - float(fields["seconds"]), ended


def drive(port: int, messages: int, connections: int, payload: bytes, pdf: bytes, spool: Path | None,
          consumer: bool, asio_client: Path | None = None) -> float:
    """Sends the messages; returns the seconds the row took. With a spool
    folder the row ends when it holds (or, with the consumer, the consumer
    has taken) a task per message."""
    ctx = multiprocessing.get_context("fork")
    barrier = ctx.Barrier(connections)
    results = ctx.Queue()
    taken = ctx.Queue()
    shares = [messages // connections + (1 if i < messages % connections else 0) for i in range(connections)]
    workers = [] if asio_client else [ctx.Process(target=client, args=(port, n, payload, barrier, results))
                                      for n in shares]
    taker = ctx.Process(target=consume, args=(spool, messages, pdf, taken)) if spool and consumer else None
    for w in workers + ([taker] if taker else []):
        w.start()
    if asio_client:
        times = [run_asio_client(asio_client, port, messages, connections, payload)]
    else:
        times = [results.get(timeout=TIMEOUT * 4) for _ in workers]
    ended = max(t[1] for t in times)
    if taker:
        consumed_at, bad = taken.get(timeout=TIMEOUT)
        if bad:
            raise RuntimeError(f"{bad} saved files differ from the attachment")
        ended = max(ended, consumed_at)
    for w in workers + ([taker] if taker else []):
        w.join(TIMEOUT)
        if w.exitcode != 0:
            raise RuntimeError(f"a client ended with status {w.exitcode}")
    started = min(t[0] for t in times)
    if spool is not None and not taker:
        deadline = time.monotonic() + TIMEOUT
        while sum(1 for p in spool.iterdir() if p.suffix == ".tsk") < messages:
            if time.monotonic() > deadline:
                raise RuntimeError(f"only {len(list(spool.glob('*.tsk')))} of {messages} tasks in {spool}")
            time.sleep(0.002)
        ended = max(ended, time.monotonic())
    return ended - started


def cpu_seconds(pid: int) -> float:
    """User and system time the process has used so far."""
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def peak_memory_kb(pid: int) -> int:
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmHWM:"):
            return int(line.split()[1])
    return 0


def wait_for_port(port: int, process: subprocess.Popen, what: str) -> None:
    if not wait_for_greeting(process, port):
        raise RuntimeError(f"{what} ended with status {process.returncode}")


def check_saved(temp: Path, pdf: bytes, messages: int, what: str) -> None:
    saved = [p for p in temp.iterdir() if p.suffix == ".pdf"]
    if len(saved) != messages:
        raise RuntimeError(f"{what}: {len(saved)} PDFs saved for {messages} messages")
    if saved[0].read_bytes() != pdf or saved[-1].read_bytes() != pdf:
        raise RuntimeError(f"{what}: a saved PDF differs from the attachment")


class Row:
    """One server's figures for one row."""

    def __init__(self, messages: int, seconds: float, cpu: float, memory_kb: int):
        self.messages, self.seconds, self.cpu, self.memory_kb = messages, seconds, cpu, memory_kb

    @property
    def rate(self) -> float:
        return self.messages / self.seconds


def measure(pid: int, port: int, messages: int, connections: int, payload: bytes, pdf: bytes,
            spool: Path | None, consumer: bool, profile: Path | None = None) -> Row:
    asio_client = ASIO_CLIENT[0]
    perf = None
    if profile is not None:
        perf = subprocess.Popen(["perf", "record", "-q", "-g", "-o", str(profile), "-p", str(pid)],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(0.5)
    try:
        cpu = cpu_seconds(pid)
        seconds = drive(port, messages, connections, payload, pdf, spool, consumer, asio_client)
        cpu = cpu_seconds(pid) - cpu
        return Row(messages, seconds, cpu, peak_memory_kb(pid))
    finally:
        if perf is not None:
            perf.send_signal(signal.SIGINT)
            perf.wait(120)


# --- one row per server --------------------------------------------------------------

def run_pmsmtp(build: Path, work: Path, messages: int, connections: int, payload: bytes, pdf: bytes,
               consumer: bool, profile: Path | None, settings: dict | None = None) -> Row:
    from pmsmtp_fixture import Server
    inst = lay_out_installation(build, work / "pmsmtp",
                                # Every client comes from one address: no connection limit.
                                settings={"SMTPServer": {"ServerLogFileSize": 1 << 30, "MaxConnectionsPerClient": 0,
                                                         **(settings or {})}})
    server = Server(inst)
    try:
        if str((settings or {}).get("Logging", "1")) == "0":
            server.start(ready=None)
            wait_for_port(inst.smtp_port, server.process, "pmsmtp")
        else:
            server.start()
        row = measure(server.process.pid, inst.smtp_port, messages, connections, payload, pdf, inst.spool_dir,
                      consumer, profile)
        if not consumer:
            check_saved(inst.temp_dir, pdf, messages, "pmsmtp")
    finally:
        server.close()
    return row


def run_aiosmtpd(work: Path, messages: int, connections: int, payload: bytes, pdf: bytes, consumer: bool) -> Row:
    data = work / "aiosmtpd"
    for sub in ("temp", "spool"):
        (data / sub).mkdir(parents=True)
    port = free_port()
    peer = subprocess.Popen([sys.executable, __file__, "--serve-aiosmtpd", str(port), str(data)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        if peer.stdout.readline().strip() != b"ready":
            raise RuntimeError(f"the aiosmtpd peer did not start: {peer.stderr.read().decode(errors='replace')}")
        row = measure(peer.pid, port, messages, connections, payload, pdf, data / "spool", consumer)
        if not consumer:
            check_saved(data / "temp", pdf, messages, "aiosmtpd")
    finally:
        peer.terminate()
        peer.wait(30)
    return row


def run_smtp_sink(work: Path, messages: int, connections: int, payload: bytes, pdf: bytes) -> Row:
    port = free_port()
    argv = ["smtp-sink"]
    if os.geteuid() == 0:
        argv += ["-u", "nobody"]
    argv += ["-m", "1000", f"{HOST}:{port}", "256"]
    sink = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        wait_for_port(port, sink, "smtp-sink")
        return measure(sink.pid, port, messages, connections, payload, pdf, None, False)
    finally:
        sink.terminate()
        sink.wait(30)


def smtp_sink_path() -> str | None:
    return shutil.which("smtp-sink") or next((p for p in ("/usr/sbin/smtp-sink",) if os.path.exists(p)), None)


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=str(REPO / "build" / "linux"), help="the Linux build folder")
    parser.add_argument("--sizes", default="20000,200000,2000000", help="attachment sizes in bytes")
    parser.add_argument("--connections", default="1,10", help="numbers of connections")
    parser.add_argument("--data-mb", type=float, default=200.0,
                        help="attachment data per row in MB (sets N; at least 20 messages); the aiosmtpd "
                             "peer gets a fifth of it")
    parser.add_argument("--peers", default="pmsmtp,aiosmtpd,smtp-sink")
    parser.add_argument("--repeat", type=int, default=3,
                        help="runs of each row and server; the fastest counts (the machine may be shared)")
    parser.add_argument("--client", choices=("asio", "python"), default="asio",
                        help="asio: the build's bench/smtp_load_client, all connections on one thread (the "
                             "default when it is built); python: one Python process per connection")
    parser.add_argument("--no-consumer", action="store_true",
                        help="leave the tasks and files in place instead of taking them away as the fax "
                             "application does, so that the temp folder grows by a file per message")
    parser.add_argument("--profile", metavar="DIR",
                        help="record each pmsmtp row with perf into DIR/pmsmtp-SIZE-CONN.data")
    parser.add_argument("--pmsmtp-setting", action="append", default=[], metavar="KEY=VALUE",
                        help='a key of section "SMTPServer" for pmsmtp, for instance Logging=0 (repeatable)')
    parser.add_argument("--serve-aiosmtpd", nargs=2, metavar=("PORT", "DIR"), help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.serve_aiosmtpd:
        serve_aiosmtpd(int(args.serve_aiosmtpd[0]), Path(args.serve_aiosmtpd[1]))
        return 0

    build = Path(args.build).resolve()
    peers = [p for p in args.peers.split(",") if p]
    if "smtp-sink" in peers and not smtp_sink_path():
        print("smtp-sink is not installed (Debian package postfix); left out", file=sys.stderr)
        peers.remove("smtp-sink")
    consumer = not args.no_consumer
    asio_client = build / "bench" / "smtp_load_client"
    ASIO_CLIENT[0] = asio_client if args.client == "asio" and asio_client.is_file() else None
    pmsmtp_settings = dict(kv.split("=", 1) for kv in args.pmsmtp_setting)
    sizes = [int(s) for s in args.sizes.split(",")]
    connection_counts = [int(c) for c in args.connections.split(",")]
    print(f"# {os.cpu_count()} cores; pmsmtp from {build}; tasks and files "
          + ("taken away as the fax application does" if consumer else "left in place")
          + "".join(f"; {k}={v}" for k, v in pmsmtp_settings.items())
          + "; client " + ("bench/smtp_load_client" if ASIO_CLIENT[0] else "Python, a process per connection"))
    print(f"{'size':>8} {'conn':>4} {'msgs':>6}  {'server':<9} {'msg/s':>9} {'MB/s':>8} {'CPU %':>6}"
          f" {'CPU us/msg':>10} {'VmHWM MiB':>10}")
    rows: dict[tuple[int, int, str], Row] = {}
    for size in sizes:
        pdf = document(f"bench {size}", size)
        payload = dot_stuffed(python_mail([Attachment("document.pdf", pdf)]))
        messages = max(20, int(args.data_mb * 1e6 / size))
        for connections in connection_counts:
            for peer in peers:
                row = None
                peak = 0
                for run in range(max(1, args.repeat)):
                    with tempfile.TemporaryDirectory(prefix="smtp-road-bench-") as tmp:
                        work = Path(tmp)
                        if peer == "pmsmtp":
                            profile = (Path(args.profile).resolve() / f"pmsmtp-{size}-{connections}.data"
                                       if args.profile and run == 0 else None)
                            this = run_pmsmtp(build, work, messages, connections, payload, pdf, consumer, profile,
                                              pmsmtp_settings)
                        elif peer == "aiosmtpd":
                            this = run_aiosmtpd(work, max(20, messages // 5), connections, payload, pdf, consumer)
                        else:
                            this = run_smtp_sink(work, messages, connections, payload, pdf)
                    peak = max(peak, this.memory_kb)
                    if row is None or this.rate > row.rate:
                        row = this
                # The fastest run's rate, the highest peak of all runs.
                row.memory_kb = peak
                rows[(size, connections, peer)] = row
                print(f"{size:>8} {connections:>4} {row.messages:>6}  {peer:<9} {row.rate:>9.1f}"
                      f" {row.rate * size / 1e6:>8.1f} {100 * row.cpu / row.seconds:>6.0f}"
                      f" {1e6 * row.cpu / row.messages:>10.0f} {row.memory_kb / 1024:>10.1f}", flush=True)
    print()
    print("# ratios of messages/s")
    verdicts = []
    for size in sizes:
        for connections in connection_counts:
            own = rows.get((size, connections, "pmsmtp"))
            if own is None:
                continue
            parts = []
            peer = rows.get((size, connections, "aiosmtpd"))
            if peer:
                ratio = own.rate / peer.rate
                verdicts.append(ratio >= 10)
                parts.append(f"pmsmtp/aiosmtpd {ratio:6.1f} (target >= 10)")
            sink = rows.get((size, connections, "smtp-sink"))
            if sink:
                ratio = own.rate / sink.rate
                target = size >= 200000
                if target:
                    verdicts.append(ratio >= 1)
                parts.append(f"pmsmtp/smtp-sink {ratio:5.2f}" + (" (target >= 1)" if target else ""))
            print(f"{size:>8} {connections:>4}  " + "   ".join(parts))
    if verdicts:
        print("# targets " + ("met" if all(verdicts) else "NOT met"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
