#!/usr/bin/env python3
"""Fetch speed of mailpull against a real POP3 server, beside fetchmail and
Python's poplib, measured in the same run, over plain POP3 and over POP3S.

A private Dovecot (tests/e2e/dovecot_fixture.py) is filled with N fax mails,
each with one PDF attachment of SIZE bytes, and emptied three times:

  mailpull   one run with DeleteAll: TOP, sender check, RETR decoded by the
             MIME walker, the PDF saved, a task written, DELE; logging on
  fetchmail  Debian's fetchmail delivering every message to a command that
             saves the attachments with Python's email package and writes a
             task file (what a user would otherwise set up), no keep
  poplib     Python's poplib: RETR and DELE of every message, no decoding

and then once more by mailpull (Security=tls) and poplib (POP3_SSL) over the
server's POP3S port, with a certificate of a CA made for the run, to show
what TLS costs, and by mailpull over the same server's IMAPS port
(Protocol=imap, AfterFax=delete), which logs in only over TLS: its rate is
set beside that of mailpull over POP3S.

    python3 bench/mailpull_fetch_bench.py [--build build/linux] [--messages 500] [--size 200000]

Prints messages/s and MB/s (message bytes) of each and the ratios. Every
server and client runs on 127.0.0.1; the work is bounded by N.
"""

from __future__ import annotations

import argparse
import os
import poplib
import shutil
import ssl
import subprocess
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests" / "e2e"))

from dovecot_fixture import Dovecot  # noqa: E402
from installation import lay_out_installation  # noqa: E402
from mailpull_fixture import AUTHORISED, fax_mail  # noqa: E402
from tls_fixture import PrivateCa  # noqa: E402

USER = "fax"
PASSWORD = "secret"

# fetchmail's delivery command: one message on standard input.
SAVE_ATTACHMENTS = r'''
import email, email.policy, os, sys, uuid
out = sys.argv[1]
msg = email.message_from_binary_file(sys.stdin.buffer, policy=email.policy.default)
files = []
for part in msg.iter_attachments():
    name = os.path.basename(part.get_filename() or "")
    if not name.lower().endswith(".pdf"):
        continue
    path = os.path.join(out, uuid.uuid4().hex + "-" + name)
    with open(path, "wb") as f:
        f.write(part.get_content())
    files.append(path)
if files:
    with open(os.path.join(out, uuid.uuid4().hex + ".tsk"), "w") as f:
        f.write("/del /pop3 /s /t:%s /email:%s %s\r\n" % (msg["Subject"], msg["From"],
                " ".join('/f:"%s"' % p for p in files)))
'''


def make_messages(count: int, size: int) -> list[bytes]:
    pdf = b"%PDF-1.4\n" + os.urandom(size - 16) + b"\n%%EOF\n"
    return [fax_mail(AUTHORISED, f"+49301{i:05d}", [(f"doc{i}.pdf", pdf, "application/pdf")])
            for i in range(count)]


def fill(server: Dovecot, messages: list[bytes]) -> None:
    for m in messages:
        server.add_message(m)


def run_mailpull(build: Path, server: Dovecot, messages: list[bytes], work: Path,
                 ca: PrivateCa | None = None, imap: bool = False) -> float:
    """Plain POP3, or POP3S trusting `ca` when it is given, or IMAPS."""
    pop3 = {"Address": "127.0.0.1", "Port": server.port, "UserName": USER, "Password": PASSWORD,
            "DeleteAll": 1}
    if ca is not None:
        pop3.update(Port=server.pop3s_port, Security="tls", CAFile=str(ca.cert))
    if imap:
        pop3.update(Port=server.imaps_port, Protocol="imap", AfterFax="delete")
    name = "inst-imap" if imap else "inst-tls" if ca else "inst"
    inst = lay_out_installation(build, work / name, pop3=pop3, users=(AUTHORISED,))
    fill(server, messages)
    started = time.perf_counter()
    subprocess.run(inst.command("mailpull"), env=inst.env, check=True, timeout=3600,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    seconds = time.perf_counter() - started
    tasks = len(list(inst.spool_dir.glob("*.tsk")))
    if tasks != len(messages) or server.remaining():
        raise SystemExit(f"mailpull: {tasks} tasks, {len(server.remaining())} messages left")
    return seconds


def run_fetchmail(server: Dovecot, messages: list[bytes], work: Path) -> float:
    fetchmail = shutil.which("fetchmail")
    if not fetchmail:
        raise SystemExit("fetchmail is missing: apt-get install fetchmail")
    out = work / "fetchmail-out"
    out.mkdir()
    script = work / "save_attachments.py"
    script.write_text(SAVE_ATTACHMENTS)
    rc = work / "fetchmailrc"
    rc.write_text(f'poll 127.0.0.1 port {server.port} protocol pop3 auth password\n'
                  f'  user "{USER}" password "{PASSWORD}" no keep fetchall sslproto ""\n'
                  f'  mda "{sys.executable} {script} {out}"\n')
    rc.chmod(0o600)
    fill(server, messages)
    env = dict(os.environ, HOME=str(work), FETCHMAILHOME=str(work))
    started = time.perf_counter()
    subprocess.run([fetchmail, "-f", str(rc), "--nodetach", "--nosyslog", "-s", "--pidfile",
                    str(work / "fetchmail.pid")], env=env, timeout=3600, check=False,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    seconds = time.perf_counter() - started
    tasks = len(list(out.glob("*.tsk")))
    if tasks != len(messages) or server.remaining():
        raise SystemExit(f"fetchmail: {tasks} tasks, {len(server.remaining())} messages left")
    return seconds


def run_poplib(server: Dovecot, messages: list[bytes], ca: PrivateCa | None = None) -> float:
    fill(server, messages)
    started = time.perf_counter()
    if ca is None:
        pop = poplib.POP3("127.0.0.1", server.port, timeout=60)
    else:
        context = ssl.create_default_context(cafile=str(ca.cert))
        pop = poplib.POP3_SSL("127.0.0.1", server.pop3s_port, timeout=60, context=context)
    pop.user(USER)
    pop.pass_(PASSWORD)
    count, _ = pop.stat()
    for n in range(1, count + 1):
        pop.retr(n)
        pop.dele(n)
    pop.quit()
    seconds = time.perf_counter() - started
    if server.remaining():
        raise SystemExit("poplib: messages left")
    return seconds


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=str(REPO / "build" / "linux"), help="Linux build folder")
    parser.add_argument("--messages", type=int, default=500)
    parser.add_argument("--size", type=int, default=200_000, help="bytes of the PDF attachment")
    args = parser.parse_args()
    build = Path(args.build).resolve()
    if not (build / "mailpull" / "mailpull").is_file():
        raise SystemExit(f"no mailpull in {build}: build it first")

    messages = make_messages(args.messages, args.size)
    total_mb = sum(len(m) for m in messages) / 1e6
    results = {}
    with tempfile.TemporaryDirectory(prefix="pm-fetch-bench-") as tmp:
        work = Path(tmp)
        ca = PrivateCa(work / "ca")
        with Dovecot(password=PASSWORD, ssl="yes", cert=ca.issue("good"), imap=True) as server:
            results["mailpull"] = run_mailpull(build, server, messages, work)
            if shutil.which("fetchmail"):
                results["fetchmail"] = run_fetchmail(server, messages, work)
            else:
                print("fetchmail is not installed (apt-get install fetchmail): left out")
            results["poplib (no decoding)"] = run_poplib(server, messages)
            results["mailpull POP3S"] = run_mailpull(build, server, messages, work, ca)
            results["poplib POP3S"] = run_poplib(server, messages, ca)
            results["mailpull IMAPS"] = run_mailpull(build, server, messages, work, ca, imap=True)

    print(f"{args.messages} messages with a {args.size // 1000} KB PDF each, {total_mb:.1f} MB in all")
    print(f"{'client':<22}{'seconds':>9}{'msg/s':>9}{'MB/s':>8}")
    for name, seconds in results.items():
        print(f"{name:<22}{seconds:>9.2f}{args.messages / seconds:>9.1f}{total_mb / seconds:>8.1f}")
    mp = results["mailpull"]
    if "fetchmail" in results:
        print(f"mailpull / fetchmail: {results['fetchmail'] / mp:.1f}x")
    print(f"mailpull / poplib: {results['poplib (no decoding)'] / mp:.2f}x")
    print(f"POP3S / plain POP3: mailpull {results['mailpull POP3S'] / mp:.2f}x the time, "
          f"poplib {results['poplib POP3S'] / results['poplib (no decoding)']:.2f}x")
    print(f"mailpull IMAPS / POP3S: {results['mailpull POP3S'] / results['mailpull IMAPS']:.2f}x the rate")
    return 0


if __name__ == "__main__":
    sys.exit(main())
