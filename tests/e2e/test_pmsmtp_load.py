"""pmsmtp end to end under load: clients that log in, clients that break off
in the middle of their data and plain clients, all at once, while the
settings are re-read and then the server is told to quit. Every message
answered 250 has its task, none has a task without it, and the program ends
with status 0 (a build with ThreadSanitizer, PM_BUILD_DIR=build/tsan, ends
with 66 after any report).
"""

from __future__ import annotations

import base64
import re
import threading
import time

from mail_corpus import AUTHORISED, RECIPIENT, Attachment, RawSmtp, document, python_mail
from pmsmtp_fixture import build, make_server  # noqa: F401
from test_smtp_auth import LOGIN, PASSWORD, store_login

DOC = re.compile(rb"load-(\d+)-(\d+)\.pdf")


def one_client(server, number: int, round_: int, answered: set, lock: threading.Lock) -> bool:
    """One connection of the kind its number gives; False once the server no
    longer takes connections."""
    try:
        client = RawSmtp(server.inst.smtp_port, timeout=server.patience * 4)
    except (AssertionError, OSError):
        return False  # refused, or closed before its greeting by the stop
    try:
        message = python_mail([Attachment(f"load-{number}-{round_}.pdf", document(f"{number} {round_}", 30_000))],
                              sender=LOGIN if number % 3 == 0 else AUTHORISED)
        if number % 3 == 0:
            assert client.command(b"EHLO load.example.com").startswith(b"250 ")
            plain = base64.b64encode(b"\0" + LOGIN.encode() + b"\0" + PASSWORD.encode())
            if not client.command(b"AUTH PLAIN " + plain).startswith(b"235 "):
                return True
            for line in (b"MAIL FROM:<" + LOGIN.encode() + b">", b"RCPT TO:<" + RECIPIENT.encode() + b">"):
                assert client.command(line).startswith(b"250 ")
            assert client.command(b"DATA").startswith(b"354 ")
        else:
            client.envelope(AUTHORISED.encode(), [RECIPIENT.encode()])
        if number % 3 == 1:
            client.send_data(message[:len(message) // 2].rsplit(b"\r\n", 1)[0] + b"\r\n")
            return True  # breaks off in the middle of its data
        client.send_data(message)
        if client.end_data() == b"250 OK":
            with lock:
                answered.add((number, round_))
        client.command(b"QUIT")
        return True
    except (AssertionError, OSError):
        return True  # the stop came in between
    finally:
        client.drop()


def test_clients_of_every_kind_during_a_reconfigure_and_a_quit(build, make_server):
    server = make_server(build, users=(AUTHORISED, LOGIN),
                         settings={"SMTPServer": {"FullLogging": 0, "MaxConnectionsPerClient": 0}})
    store_login(server, LOGIN, PASSWORD)
    server.start()
    answered: set[tuple[int, int]] = set()
    lock = threading.Lock()
    stop = threading.Event()

    def client_loop(number: int) -> None:
        round_ = 0
        while not stop.is_set() and one_client(server, number, round_, answered, lock):
            round_ += 1

    threads = [threading.Thread(target=client_loop, args=(n,)) for n in range(9)]
    for thread in threads:
        thread.start()
    time.sleep(server.patience / 10)
    server.inst.write_settings({"SMTPServer": {"QuietIgnoring": 0}})
    assert server.command("reconfigure") == 1
    time.sleep(server.patience / 10)
    server.pmctl("quit", "--timeout", str(int(server.patience * 4000)))
    status = server.wait_exit(timeout=server.patience * 6)
    stop.set()
    for thread in threads:
        thread.join(timeout=server.patience * 2)

    stored = set()
    for task in server.inst.spool_dir.glob("*.tsk"):
        stored |= {(int(a), int(b)) for a, b in DOC.findall(task.read_bytes())}
    print(f"{len(answered)} answered 250, {len(stored)} tasks")
    assert status == 0, f"pmsmtp ended with {status}; its output: {server.output.read_bytes()[-4000:]!r}"
    assert answered, "no message was answered"
    assert stored == answered
    assert not list(server.inst.spool_dir.glob("*.tmp"))
