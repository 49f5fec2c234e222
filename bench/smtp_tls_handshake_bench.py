#!/usr/bin/env python3
"""What a STARTTLS handshake costs pmsmtp and a private Postfix with the
same certificate (EC P-256 of a private CA, tests/e2e/tls_fixture.py), in
the same run:

  rate   handshakes per second: connections without a transaction
         (greeting, EHLO, STARTTLS, the handshake, EHLO, QUIT) from
         bench/smtp_load_client --fresh --no-mail --starttls over 1 and 8
         concurrent connections
  CPU    the server's CPU time per connection (user and system, from /proc)
         under TLS and in the clear; the difference is the handshake's
         cost. pmsmtp: the process and its threads. Postfix: the master and
         every process under it (smtpd, tlsmgr, ...), those that ended
         included (the master's children's times).

Each row runs clear and TLS for both servers in turn, --repeat times, and
gives the medians. The client offers the key exchange groups the system's
configuration gives it (here P-384 first), or --groups. Postfix keeps its
own TLS defaults apart from the certificate (smtpd_tls_security_level=may).
--server-cpus and --client-cpus pin the servers and the client with
taskset (for the rows of one connection, which are bound by latency).

    python3 bench/smtp_tls_handshake_bench.py [--build build/linux]
        [--connections 1,8] [--handshakes 2000] [--repeat 5]
        [--groups X25519:P-256] [--server-cpus 2] [--client-cpus 3]
        [--before OTHER_BUILD]

Needs root (the Postfix master), Postfix, the Linux build with
PM_BUILD_BENCH (smtp_load_client) and the openssl command.
"""

from __future__ import annotations

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests" / "e2e"))
sys.path.insert(0, str(REPO / "bench"))

from postfix_fixture import PostfixRelay  # noqa: E402
from smtp_load import HOST, Pmsmtp, RECIPIENT, SENDER, allow_open_files, free_port  # noqa: E402
from tls_fixture import PrivateCa  # noqa: E402

TICK = os.sysconf("SC_CLK_TCK")


def proc_times(pid: int) -> tuple[int, int, int]:
    """(parent pid, own CPU ticks, ticks of reaped children) of `pid`."""
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return int(fields[1]), int(fields[11]) + int(fields[12]), int(fields[13]) + int(fields[14])


def tree_cpu(root: int) -> float:
    """CPU seconds of `root` and every process under it, ended ones too."""
    parents, own, reaped = {}, {}, {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                parents[int(entry)], own[int(entry)], reaped[int(entry)] = proc_times(int(entry))
            except (OSError, ValueError, IndexError):
                pass
    inside = {root}
    changed = True
    while changed:
        changed = False
        for pid, parent in parents.items():
            if parent in inside and pid not in inside:
                inside.add(pid)
                changed = True
    total = sum(own.get(pid, 0) for pid in inside) + reaped.get(root, 0)
    return total / TICK


class TlsPostfix:
    name = "postfix"

    def __init__(self, root: Path, cert: Path, key: Path):
        self.relay = PostfixRelay(relay_port=free_port(), parent=str(root), main_cf={
            "default_transport": "discard:bench",
            "relay_transport": "discard:bench",
            "smtpd_client_connection_count_limit": "0",
            "smtpd_client_connection_rate_limit": "0",
            "default_process_limit": "200",
            "smtpd_banner": "$myhostname ESMTP",
            "smtpd_tls_security_level": "may",
            "smtpd_tls_cert_file": str(cert),
            "smtpd_tls_key_file": str(key),
        })
        self.port = 0

    def start(self) -> None:
        os.chmod(self.relay.root.parent, 0o755)
        self.relay.start()
        self.port = self.relay.port

    def pids(self) -> list[int]:
        return [self.relay.process.pid]

    def cpu(self) -> float:
        return tree_cpu(self.relay.process.pid)

    def stop(self) -> None:
        self.relay.stop()


class TlsPmsmtp(Pmsmtp):
    def __init__(self, build: Path, root: Path, cert: Path, key: Path, name: str = "pmsmtp"):
        super().__init__(build, root)
        self.name = name
        folder = self.inst.data_dir / "tls"
        folder.mkdir()
        shutil.copyfile(cert, folder / "server.crt")
        shutil.copyfile(key, folder / "server.key")
        self.inst.write_settings({"SMTPServer": {"TlsCertificate": "tls/server.crt", "TlsKey": "tls/server.key"}})

    def pids(self) -> list[int]:
        return [self.server.process.pid]

    def cpu(self) -> float:
        _, own, _ = proc_times(self.server.process.pid)
        return own / TICK


def negotiated(port: int, groups: str | None) -> str:
    """The protocol, suite and key exchange group that openssl s_client
    (offering what the load client offers) settles with the server."""
    argv = ["openssl", "s_client", "-starttls", "smtp", "-connect", f"{HOST}:{port}"]
    if groups:
        argv += ["-groups", groups]
    done = subprocess.run(argv, input="QUIT\r\n", capture_output=True, text=True, timeout=30)
    found = {}
    for line in done.stdout.splitlines():
        for key in ("Server Temp Key:", "New, "):
            if line.strip().startswith(key):
                found[key] = line.strip()
    return "; ".join(found.values()) or done.stderr.strip()[-200:]


def pin(server, cpus: str | None) -> None:
    """Every thread of the server and of what it starts later runs on `cpus`."""
    if not cpus:
        return
    for pid in server.pids():
        subprocess.run(["taskset", "-a", "-p", "-c", cpus, str(pid)], check=True, stdout=subprocess.DEVNULL)


def measure(client: Path, server, connections: int, count: int, message: Path, tls: bool, groups: str | None,
            client_cpus: str | None) -> tuple[float, float]:
    """(connections per second, server CPU microseconds per connection)."""
    argv = [str(client), HOST, str(server.port), str(connections), str(count), str(message), SENDER, RECIPIENT,
            "--fresh", "--no-mail"]
    if tls:
        argv.append("--starttls")
    if groups:
        argv.append(f"--groups={groups}")
    if client_cpus:
        argv = ["taskset", "-c", client_cpus] + argv
    before = server.cpu()
    done = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=1800)
    after = server.cpu()
    fields = dict(part.split("=") for part in done.stdout.split())
    if done.returncode != 0 or int(fields.get("failed", "1")) != 0:
        raise RuntimeError(f"{server.name}: {done.stdout.strip()} {done.stderr[-500:]}")
    return float(fields["rate"]), (after - before) * 1e6 / int(fields["messages"])


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=str(REPO / "build" / "linux"))
    parser.add_argument("--before", default=None, help="a second build whose pmsmtp runs beside (\"before\")")
    parser.add_argument("--connections", default="1,8")
    parser.add_argument("--handshakes", type=int, default=2000)
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--groups", default=None, help="the client's groups; default: the system's")
    parser.add_argument("--server-cpus", default=None)
    parser.add_argument("--client-cpus", default=None)
    parser.add_argument("--dir", default="/dev/shm" if Path("/dev/shm").is_dir() else None)
    args = parser.parse_args(argv)

    build = Path(args.build).resolve()
    client = build / "bench" / "smtp_load_client"
    if not client.is_file():
        print(f"smtp_tls_handshake_bench.py: {client} is missing (configure with -DPM_BUILD_BENCH=ON)",
              file=sys.stderr)
        return 1
    allow_open_files(4096)
    root = Path(tempfile.mkdtemp(prefix="pm-tls-handshake-", dir=args.dir))
    os.chmod(root, 0o755)
    pair = PrivateCa(root / "pki").issue("good")
    for folder in ("after", "before"):
        (root / folder).mkdir()
    message = root / "unused.eml"
    message.write_bytes(b"Subject: unused\r\n\r\n")
    servers = [TlsPmsmtp(build, root / "after", pair.cert, pair.key)]
    if args.before:
        servers.append(TlsPmsmtp(Path(args.before).resolve(), root / "before", pair.cert, pair.key, "before"))
    servers.append(TlsPostfix(root, pair.cert, pair.key))
    try:
        for server in servers:
            server.start()
            pin(server, args.server_cpus)
            print(f"{server.name}: {negotiated(server.port, args.groups)}", flush=True)
        print(f"handshakes (connections without a transaction), median of {args.repeat} interleaved runs; "
              f"client groups: {args.groups or 'the system configuration'}; "
              f"servers on CPUs {args.server_cpus or 'any'}, client on {args.client_cpus or 'any'}")
        for connections in (int(c) for c in args.connections.split(",")):
            count = max(args.handshakes, connections)
            runs = {(s.name, tls): [] for s in servers for tls in (False, True)}
            for _ in range(args.repeat):
                for server in servers:
                    for tls in (False, True):
                        runs[(server.name, tls)].append(
                            measure(client, server, connections, count, message, tls, args.groups, args.client_cpus))
            rates = {}
            for server in servers:
                clear = runs[(server.name, False)]
                tls = runs[(server.name, True)]
                rate = statistics.median(r for r, _ in tls)
                cpu_tls = statistics.median(c for _, c in tls)
                cpu_clear = statistics.median(c for _, c in clear)
                rates[server.name] = (rate, cpu_tls - cpu_clear)
                print(f"  {connections} connection(s), {count} each: {server.name:8} "
                      f"{rate:7.0f} handshakes/s (clear {statistics.median(r for r, _ in clear):7.0f} connections/s)  "
                      f"CPU {cpu_tls:6.0f} us per TLS connection, {cpu_clear:5.0f} in the clear: "
                      f"{cpu_tls - cpu_clear:6.0f} us per handshake", flush=True)
            theirs = rates["postfix"]
            for name in [s.name for s in servers if s.name != "postfix"]:
                ours = rates[name]
                print(f"  {connections} connection(s): {name} {ours[0] / theirs[0]:.2f} of Postfix's handshakes/s, "
                      f"{ours[1] / theirs[1]:.2f} of its CPU per handshake", flush=True)
    finally:
        for server in servers:
            server.stop()
        shutil.rmtree(root, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
