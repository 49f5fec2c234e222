"""pmsmtp end to end: a log is open only while the lines of an event are
appended, so that a Windows program which reads it and lets nobody write
meanwhile (FILE_SHARE_READ alone, as .NET's File.OpenRead and Delphi's
deny-write mode open files) gets in while clients connect; the lines that
could not be appended while it held the file follow, none lost."""

import re
import socket
import subprocess
import threading
import time

import pytest

from installation import WINE_RUNNER
from pmsmtp_fixture import build, make_server, read_until, wait_until

OPENS = 200
PAUSE_MS = 5
# A busy office gateway: a session every 20 ms.
SESSION_GAP = 0.02


def reader_of(build):
    return build / "tests" / "log_reader" / "deny_write_reader.exe"


def a_line(data: bytes) -> bool:
    return data.endswith(b"\r\n")


def one_session(port: int) -> None:
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        assert read_until(s, a_line, 30).startswith(b"220 ")
        s.sendall(b"QUIT\r\n")
        assert read_until(s, a_line, 30).startswith(b"221 ")


def test_a_reader_that_lets_nobody_write_gets_in_while_clients_connect(build, make_server):
    if not reader_of(build).is_file():
        pytest.skip("share modes are a Windows matter (no deny_write_reader in this build)")
    server = make_server(build).start()
    port = server.inst.smtp_port
    sessions = []
    stop = threading.Event()

    def clients():
        while not stop.is_set():
            one_session(port)
            sessions.append(1)
            time.sleep(SESSION_GAP)

    talking = threading.Thread(target=clients)
    talking.start()
    try:
        wait_until(lambda: len(sessions) >= 5, server.patience, "the first sessions")
        done = subprocess.run([str(WINE_RUNNER), str(reader_of(build)), server.inst.native(server.full_log),
                               str(OPENS), str(PAUSE_MS)], env=server.env, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True, timeout=120)
        during = len(sessions)
    finally:
        stop.set()
        talking.join()
    counts = re.search(r"opened=(\d+) refused=(\d+) failed=(\d+)", done.stdout)
    assert counts, done.stdout + done.stderr
    opened, refused, failed = (int(n) for n in counts.groups())
    print(f"{len(sessions)} sessions; reader opened {opened}, refused {refused}")
    assert failed == 0
    assert during >= 20, "clients connected while the reader read"
    # Held open from one timer tick to the next, the log refused 180 of 200.
    assert refused <= OPENS // 5

    # What the reader kept out was appended at a later event or tick.
    def all_there():
        log = server.full_log.read_bytes()
        return (log.count(b"Client connected. IP = 127.0.0.1") == len(sessions)
                and log.count(b" Client disconnect\r\n") == len(sessions))
    wait_until(all_there, server.patience, "every session's lines in the log")
