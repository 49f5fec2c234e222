"""pmsmtp end to end: the SMTP port's defences against abuse, driven with
real clients: time-outs (2 s here), connection limits with many sockets,
the reserve descriptor at a descriptor limit of 128, BindAddress on IPv6.
"""

import contextlib
import resource
import socket
import subprocess
import time

import pytest

from pmsmtp_fixture import build, closed_by_peer, make_server, read_until, split_lines, wait_until

SENDER = "sender@example.com"
TOO_MANY = b"421 4.7.0 "
TIMEOUT = b"421 4.4.2 "


def greeting(sock: socket.socket, timeout: float) -> bytes:
    return read_until(sock, lambda data: b"\r\n" in data, timeout)


def test_a_silent_client_is_timed_out_and_its_message_given_up(build, make_server):
    server = make_server(build, settings={"SMTPServer": {"CommandTimeout": 2, "DataTimeout": 2}},
                         users=(SENDER,)).start()
    # Silent from the greeting on.
    with server.connect(server.inst.smtp_port) as silent:
        started = time.monotonic()
        data = read_until(silent, lambda d: TIMEOUT in d, server.patience)
        assert closed_by_peer(silent, server.patience)
        assert time.monotonic() - started >= 1.9
    assert split_lines(data)[-1].endswith(b" Timeout, closing connection")

    # Silent in the middle of an attachment: the half-written file goes.
    with server.connect(server.inst.smtp_port) as stalled:
        greeting(stalled, server.patience)
        stalled.sendall(b"HELO stalled\r\nMAIL FROM:<" + SENDER.encode() + b">\r\nRCPT TO:<1@fax>\r\nDATA\r\n")
        read_until(stalled, lambda d: b"354 " in d, server.patience)
        stalled.sendall(b"Subject: half\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n"
                        b"--b\r\nContent-Type: application/pdf\r\nContent-Disposition: attachment; "
                        b"filename=doc.pdf\r\nContent-Transfer-Encoding: base64\r\n\r\nJVBERi0xLjQK\r\n")
        read_until(stalled, lambda d: TIMEOUT in d, server.patience)
        assert closed_by_peer(stalled, server.patience)
    server.wait_for_line("Client disconnect", 2)
    texts = server.session_texts()
    assert "Timeout, no command for 2 s" in texts and "Timeout, no data for 2 s" in texts
    assert list(server.inst.temp_dir.glob("*.pdf")) == []

    # A client that keeps talking is not cut off.
    with server.smtp() as client:
        for _ in range(4):
            time.sleep(0.8)
            assert client.noop()[0] == 250


def test_one_address_gets_no_more_than_its_share(build, make_server):
    server = make_server(build).start()
    sockets = []
    try:
        for _ in range(30):
            sockets.append(server.connect(server.inst.smtp_port))
        replies = [greeting(s, server.patience) for s in sockets]
        served = [r for r in replies if r.startswith(b"220 ")]
        refused = [r for r in replies if r.startswith(TOO_MANY)]
        assert len(served) == 10 and len(refused) == 20
        assert refused[0].endswith(b" Too many connections, try again later\r\n")
        # A refused client is closed at once and is not counted.
        assert closed_by_peer(sockets[-1], server.patience)
        sockets[0].close()
        server.wait_for_line("Client disconnect")
        with server.smtp() as client:
            assert client.greeting[0] == 220
    finally:
        for s in sockets:
            s.close()
    refusals = [t for t in server.texts() if "Client refused, too many connections" in t]
    assert len(refusals) == 20
    assert refusals[0].endswith("(10 from this address). IP = 127.0.0.1")


def test_swaks_over_ipv6(build, make_server, tmp_path):
    server = make_server(build, settings={"SMTPServer": {"BindAddress": "::1"}}, users=(SENDER,)).start()
    document = tmp_path / "doc.pdf"
    document.write_bytes(b"%PDF-1.4\n")
    done = subprocess.run(["swaks", "--server", "::1", "--port", str(server.inst.smtp_port), "-6",
                           "--from", SENDER, "--to", "5551234@fax", "--attach-type", "application/pdf",
                           "--attach", "@" + str(document)],
                          capture_output=True, timeout=server.patience * 2)
    assert done.returncode == 0, done.stdout.decode(errors="replace")
    assert b"[::1]" in done.stdout
    server.wait_for_line("Client disconnect")
    assert "Client connected. IP = ::1" in server.texts()
    wait_until(lambda: list(server.inst.spool_dir.glob("*.tsk")), server.patience, "the task")
    # Nothing listens on IPv4 now.
    with pytest.raises(OSError):
        socket.create_connection(("127.0.0.1", server.inst.smtp_port), timeout=2).close()


def test_all_addresses_of_both_families(build, make_server):
    server = make_server(build, settings={"SMTPServer": {"BindAddress": "::", "MaxConnectionsPerClient": 1}}).start()
    with server.connect(server.inst.smtp_port, "::1") as six, \
            server.connect(server.inst.smtp_port, "127.0.0.1") as four:
        assert greeting(six, server.patience).startswith(b"220 ")
        assert greeting(four, server.patience).startswith(b"220 ")
        # The limits count each family's address on its own.
        with server.connect(server.inst.smtp_port, "::1") as second:
            assert greeting(second, server.patience).startswith(TOO_MANY)
    server.wait_for_line("Client disconnect", 2)
    texts = server.texts()
    assert "Client connected. IP = ::1" in texts and "Client connected. IP = 127.0.0.1" in texts


@contextlib.contextmanager
def descriptor_limit(limit: int):
    """The soft descriptor limit of this process, and so of what it starts."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (limit, hard))
    try:
        yield
    finally:
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


def test_at_the_descriptor_limit_waiting_clients_are_answered(build, make_server):
    server = make_server(build, settings={"SMTPServer": {"MaxConnections": 0, "MaxConnectionsPerClient": 0}})
    if server.windows:
        pytest.skip("Windows has no per-process descriptor limit")
    with descriptor_limit(128):
        server.start()
    silent = []
    try:
        for _ in range(140):
            silent.append(server.connect(server.inst.smtp_port))
        replies = [greeting(s, server.patience) for s in silent]
        served = [s for s, r in zip(silent, replies) if r.startswith(b"220 ")]
        assert all(r.startswith(b"220 ") or r.startswith(TOO_MANY) for r in replies)
        assert 100 < len(served) < 128
        # A new client is answered at once, most likely that the server is
        # full (its own files take a descriptor now and then) ...
        with server.connect(server.inst.smtp_port) as late:
            assert greeting(late, 2).startswith((TOO_MANY, b"220 "))
        # ... and is served once some of the silent ones have gone.
        for s in served[:20]:
            s.close()

        def greeted():
            with server.connect(server.inst.smtp_port) as client:
                return greeting(client, server.patience).startswith(b"220 ")

        wait_until(greeted, server.patience, "a greeting once 20 have gone", interval=0.2)
    finally:
        for s in silent:
            s.close()


def test_a_client_outside_the_allow_list_is_refused(build, make_server):
    server = make_server(build, settings={"SMTPServer": {"AllowedClients": "127.0.0.1/32"}},
                         users=(SENDER,)).start()
    stranger = socket.create_connection(("127.0.0.1", server.inst.smtp_port), timeout=server.patience,
                                        source_address=("127.0.0.2", 0))
    with stranger:
        reply = greeting(stranger, server.patience)
        assert reply.startswith(b"554 5.7.1 ") and reply.endswith(b" Access denied\r\n")
        assert closed_by_peer(stranger, server.patience)
    with server.smtp() as client:
        assert client.greeting[0] == 220
        assert client.sendmail(SENDER, ["5551234@fax"], b"Subject: x\r\n\r\nbody\r\n") == {}
    refused = wait_until(lambda: [t for t in server.readable_texts() if b"127.0.0.2" in t], server.patience,
                         "the readable-log line")
    assert len(refused) == 1
    assert "Client refused, not in AllowedClients. IP = 127.0.0.2" in server.texts()
