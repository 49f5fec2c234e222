"""pmsmtp end to end under Wine: no log is held open between events, so a
program that reads pmsmtpserver.log while letting no writer in (as .NET's
File.OpenRead and Delphi's fmShareDenyWrite readers do) can open it while
clients come and go, and no line is lost meanwhile.

Run under the machine-wide lock, since only one pmsmtp may run at a time:
    flock /tmp/pelmora-e2e.lock /usr/bin/python3 -m pytest tests/e2e/test_pmsmtp_log_readers.py
"""

import re
import subprocess

import pytest

from installation import WINE_RUNNER
from pmsmtp_fixture import build, make_server

TRIES = 200
CONNECTIONS = 60


def test_a_reader_denying_writers_opens_the_log_while_clients_connect(build, make_server):
    server = make_server(build, users=("sender@example.com",))
    if not server.windows:
        pytest.skip("share modes are Windows'")
    reader = build / "tests" / "win32" / "deny_write_reader.exe"
    if not reader.is_file():
        pytest.skip(f"{reader} is not built")
    server.start()
    probe = subprocess.Popen([str(WINE_RUNNER), str(reader), server.inst.native(server.full_log), str(TRIES), "5", "5"],
                             env=server.env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    try:
        for _ in range(CONNECTIONS):
            with server.smtp() as client:
                client.helo("client.example")
        out, _ = probe.communicate(timeout=300)
    finally:
        if probe.poll() is None:
            probe.kill()
    match = re.search(rb"opened=(\d+) refused=(\d+)", out)
    assert match, out
    opened, refused = int(match.group(1)), int(match.group(2))
    # Refused only when an open falls into one of the server's short
    # appends.
    assert opened + refused == TRIES
    assert refused <= TRIES // 20, (opened, refused)
    # The lines the reader kept out came with the next append.
    server.wait_for_line("Client disconnect", CONNECTIONS)
    assert len([t for t in server.session_texts() if t.startswith("Client connected. IP = ")]) == CONNECTIONS
