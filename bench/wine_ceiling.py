#!/usr/bin/env python3
"""pmsmtp.exe against the ceiling that Wine allows: the same SMTP load
(bench/smtp_load_client, Linux, one Asio thread) to pmsmtp.exe and to
bench/winsock_sink (winsock_sink.exe: accept, read lines, answer, store
nothing), both from the same Windows build and under the same Wine and
prefix, row by row, interleaved, medians:

  reused     20 KB fax mails over 8 connections, one transaction after the
             other on each
  fresh      the same with a connection per message (connect, greeting,
             EHLO, the transaction, QUIT)

and for both Windows programs their CPU time per message, and that of the
prefix's wineserver, which serves every thread of every program in the
prefix one request at a time.

pmsmtp.exe runs in an installation of its own (tests/e2e/installation.py)
with the settings as installed, on tmpfs (/dev/shm) unless --dir says
otherwise; a thread takes the tasks and their files away as the fax
application does. With --linux, the Linux pmsmtp runs the same rows beside
them.

With --syscalls, no rates: the system calls of the Wine processes (the
program's and the prefix's wineserver, strace -f -c) over --traced messages
on 8 reused connections, per message, for both servers.

    python3 bench/wine_ceiling.py [--build build/windows32] [--client build/linux/bench/smtp_load_client]
                                  [--connections 8] [--messages 3000] [--fresh 1000] [--repeat 5]
                                  [--size 20] [--linux build/linux] [--syscalls] [--traced 500]

Needs Wine and the prefix of the end-to-end tests (PM_WINEPREFIX, default
build/wineprefix).
"""

from __future__ import annotations

import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests" / "e2e"))
sys.path.insert(0, str(REPO / "bench"))

from installation import WINE_RUNNER, free_port  # noqa: E402
from smtp_load import HOST, Pmsmtp, allow_open_files, client_rate, fax_message, write_stuffed  # noqa: E402


class WinsockSink:
    name = "winsock_sink"

    def __init__(self, build: Path, env: dict):
        self.exe = build / "bench" / "winsock_sink" / "winsock_sink.exe"
        self.env = env
        self.port = free_port()
        self.process = None

    def start(self) -> None:
        self.process = subprocess.Popen([str(WINE_RUNNER), str(self.exe), str(self.port)], env=self.env,
                                        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        line = self.process.stdout.readline()
        if b"listening" not in line:
            raise RuntimeError(f"winsock_sink did not start: {line!r}")

    def pid(self) -> int:
        """The Wine process of the program (wine-run.sh's child)."""
        return wine_process(self.process.pid, "winsock_sink.exe")

    def stop(self) -> None:
        if self.process and self.process.poll() is None:
            try:
                os.kill(self.pid(), 9)
            except (OSError, RuntimeError):
                pass
            self.process.kill()
            self.process.wait(timeout=30)


def wine_process(root: int, name: str) -> int:
    """The process under `root` whose command line names `name`."""
    for _ in range(100):
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                cmdline = Path(f"/proc/{entry}/cmdline").read_bytes().replace(b"\0", b" ")
                stat = Path(f"/proc/{entry}/stat").read_text().rsplit(")", 1)[1].split()
            except OSError:
                continue
            if name.encode() in cmdline and b"wine-run.sh" not in cmdline and descends(int(entry), root):
                return int(entry)
        time.sleep(0.1)
    raise RuntimeError(f"no process of {name} under {root}")


def descends(pid: int, root: int) -> bool:
    while pid > 1:
        if pid == root:
            return True
        try:
            pid = int(Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[1])
        except OSError:
            return False
    return False


def wineserver_of(prefix: str) -> int:
    """The wineserver that serves `prefix`."""
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            cmdline = Path(f"/proc/{entry}/cmdline").read_bytes()
            environ = Path(f"/proc/{entry}/environ").read_bytes().split(b"\0")
        except OSError:
            continue
        if b"wineserver" in cmdline and f"WINEPREFIX={prefix}".encode() in environ:
            return int(entry)
    raise RuntimeError(f"no wineserver for {prefix}")


def cpu_seconds(pid: int) -> float:
    """User and system time of `pid` and its threads."""
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def system_calls(pids: list[int], run, messages: int) -> str:
    """The system calls of `pids` and their threads while `run()` runs, per
    message: the total and the most frequent ones."""
    out = Path(tempfile.mkstemp(prefix="pm-strace-")[1])
    argv = ["strace", "-f", "-c", "-o", str(out)]
    for pid in pids:
        argv += ["-p", str(pid)]
    tracer = subprocess.Popen(argv, stderr=subprocess.PIPE, text=True)
    while "attached" not in tracer.stderr.readline() and tracer.poll() is None:
        pass
    time.sleep(0.5)  # strace reports one attachment per thread; let it reach every one
    try:
        run()
    finally:
        tracer.send_signal(2)
        tracer.wait(timeout=120)
    counts = {}
    for line in out.read_text().splitlines():
        fields = line.split()
        if len(fields) >= 5 and fields[-1] != "total" and fields[3].isdigit():
            counts[fields[-1]] = int(fields[3])
    out.unlink()
    total = sum(counts.values())
    top = sorted(counts.items(), key=lambda item: -item[1])[:8]
    return f"{total / messages:.1f} in all: " + ", ".join(f"{name} {count / messages:.1f}" for name, count in top)


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=str(REPO / "build" / "windows32"))
    parser.add_argument("--client", default=str(REPO / "build" / "linux" / "bench" / "smtp_load_client"))
    parser.add_argument("--connections", type=int, default=8)
    parser.add_argument("--messages", type=int, default=3000, help="messages of the reused row; 0: none")
    parser.add_argument("--fresh", type=int, default=1000, help="messages of the connection-per-message row; 0: none")
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--size", type=int, default=20, metavar="KB")
    parser.add_argument("--linux", default=None, metavar="BUILD", help="the Linux pmsmtp beside them")
    parser.add_argument("--syscalls", action="store_true")
    parser.add_argument("--traced", type=int, default=500)
    parser.add_argument("--dir", default="/dev/shm" if Path("/dev/shm").is_dir() else None)
    args = parser.parse_args(argv)

    build = Path(args.build).resolve()
    client = Path(args.client).resolve()
    allow_open_files(1024)
    root = Path(tempfile.mkdtemp(prefix="pm-wine-ceiling-", dir=args.dir))
    message_file = root / "message.eml"
    message = fax_message(args.size * 1024)
    write_stuffed(message_file, message)
    (root / "win").mkdir()
    windows = Pmsmtp(build, root / "win")
    windows.name = "pmsmtp.exe"
    servers = [windows, WinsockSink(build, windows.inst.env)]
    if args.linux:
        (root / "linux").mkdir()
        linux = Pmsmtp(Path(args.linux).resolve(), root / "linux")
        linux.name = "pmsmtp (Linux)"
        servers.append(linux)
    try:
        for server in servers:
            server.start()
        print(f"{len(message)}-byte fax messages, {args.connections} connections, median of {args.repeat} "
              f"interleaved runs; Wine prefix {windows.inst.env['PM_WINEPREFIX']}, data on {args.dir}", flush=True)
        if args.syscalls:
            prefix = windows.inst.env["PM_WINEPREFIX"]
            server_pid = wineserver_of(prefix)
            for server in servers[:2]:
                pid = (wine_process(windows.server.process.pid, "pmsmtp.exe") if server is windows
                       else server.pid())
                for options, label in (((), "reused"), (("--fresh",), "a connection per message")):
                    print(f"  {server.name}, {label}, system calls per message (program | wineserver): " +
                          system_calls([pid], lambda: client_rate(client, server.port, args.connections, args.traced,
                                                                  message_file, *options), args.traced) + " | " +
                          system_calls([server_pid], lambda: client_rate(client, server.port, args.connections,
                                                                         args.traced, message_file, *options),
                                       args.traced), flush=True)
            return 0
        prefix = windows.inst.env["PM_WINEPREFIX"]
        server_pid = wineserver_of(prefix)
        program_pids = {windows.name: wine_process(windows.server.process.pid, "pmsmtp.exe"),
                        servers[1].name: servers[1].pid()}
        rows = [((), args.messages, "reused connections")] if args.messages else []
        if args.fresh:
            rows.append((("--fresh",), args.fresh, "a connection per message"))
        for options, count, label in rows:
            rates = {server.name: [] for server in servers}
            cpu = {server.name: ([], []) for server in servers[:2]}
            for _ in range(args.repeat):
                for server in servers:
                    traced = server.name in program_pids
                    if traced:
                        program, wine = cpu_seconds(program_pids[server.name]), cpu_seconds(server_pid)
                    rates[server.name].append(client_rate(client, server.port, args.connections, count, message_file,
                                                          *options, what=server.name))
                    if traced:
                        cpu[server.name][0].append((cpu_seconds(program_pids[server.name]) - program) * 1e6 / count)
                        cpu[server.name][1].append((cpu_seconds(server_pid) - wine) * 1e6 / count)
            medians = {name: statistics.median(values) for name, values in rates.items()}
            line = f"  {label}, {count} messages:"
            for name, value in medians.items():
                line += f"  {name} {value:7.0f}/s"
            line += f"  pmsmtp.exe/winsock_sink {medians['pmsmtp.exe'] / medians['winsock_sink']:.2f}"
            print(line, flush=True)
            for name, (program, wine) in cpu.items():
                print(f"    {name}: CPU per message {statistics.median(program):.0f} us in the program, "
                      f"{statistics.median(wine):.0f} us in the wineserver", flush=True)
    finally:
        for server in servers:
            server.stop()
        shutil.rmtree(root, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
