"""pmsmtp end to end: SMTP AUTH PLAIN and LOGIN (RFC 4954) with real
clients (swaks, smtplib, curl) against logins stored by
`pmpasswd --smtp-user`, RequireAuth, the delay and the end after failed
logins, and the log that never shows a password. The clients come from the
loopback address, where AUTH is offered without TLS.
"""

import base64
import smtplib
import stat
import subprocess
import threading
import time

import pytest

from pmsmtp_fixture import build, closed_by_peer, make_server, read_until, wait_until

LOGIN = "fax@example.com"
OTHER = "boss@example.com"
PASSWORD = "c0rrect horse"
MESSAGE = (b"Subject: Fax\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
           b"--b\r\nContent-Type: application/pdf; name=\"doc.pdf\"\r\n"
           b"Content-Disposition: attachment; filename=\"doc.pdf\"\r\nContent-Transfer-Encoding: base64\r\n\r\n"
           b"JVBERi0xLjQK\r\n--b--\r\n")


def store_login(server, address: str, password: str) -> None:
    """pmpasswd --smtp-user, the password on standard input."""
    inst = server.inst
    done = subprocess.run(inst.command("pmpasswd", "--smtp-user", address, "--data",
                                       inst.native(inst.data_dir, directory=True)),
                          input=(password + "\n").encode(), capture_output=True, env=inst.env,
                          timeout=server.patience * 4, check=False)
    assert done.returncode == 0, done.stderr.decode(errors="replace")


def auth_server(build, make_server, **settings):
    server = make_server(build, settings={"SMTPServer": settings}, users=(LOGIN, OTHER))
    store_login(server, LOGIN, PASSWORD)
    return server.start()


def swaks(server, *args: str) -> subprocess.CompletedProcess:
    return subprocess.run(["swaks", "--server", "127.0.0.1", "--port", str(server.inst.smtp_port),
                           "--to", "5551234@fax", *args], capture_output=True, timeout=server.patience * 2)


@pytest.mark.parametrize("mechanism", ["PLAIN", "LOGIN"])
def test_swaks_logs_in(build, make_server, mechanism, tmp_path):
    server = auth_server(build, make_server, RequireAuth=1)
    stored = (server.inst.data_dir / "smtpusers.txt").read_text()
    assert stored.startswith(LOGIN + ":$pbkdf2-sha256$") and PASSWORD not in stored
    document = tmp_path / "doc.pdf"
    document.write_bytes(b"%PDF-1.4\n")
    done = swaks(server, "--from", LOGIN, "--auth", mechanism, "--auth-user", LOGIN,
                 "--auth-password", PASSWORD, "--attach-type", "application/pdf", "--attach", "@" + str(document))
    out = done.stdout.decode(errors="replace")
    assert done.returncode == 0, out
    assert "250-AUTH PLAIN LOGIN" in out and "235 2.7.0 Authentication successful" in out
    wait_until(lambda: list(server.inst.spool_dir.glob("*.tsk")), server.patience, "the task")
    server.wait_for_line("Client disconnect")
    log = server.log_bytes()
    assert PASSWORD.encode() not in log
    assert base64.b64encode(PASSWORD.encode()) not in log
    texts = server.session_texts()
    assert f"AUTH: {LOGIN} authenticated" in texts
    if mechanism == "PLAIN":
        assert "> AUTH PLAIN ****" in texts
    else:
        assert "> AUTH LOGIN" in texts and texts.count("> ****") == 2


def test_smtplib_and_curl(build, make_server, tmp_path):
    server = auth_server(build, make_server)
    with server.smtp() as client:
        client.ehlo("client.example")
        assert client.has_extn("auth")
        assert client.login(LOGIN, PASSWORD)[0] == 235
        assert client.sendmail(LOGIN, ["1@fax"], MESSAGE) == {}
        # Logged in, the sender is the login and nobody else.
        with pytest.raises(smtplib.SMTPSenderRefused) as refused:
            client.sendmail(OTHER, ["1@fax"], MESSAGE)
        assert refused.value.smtp_code == 553
    mail = tmp_path / "mail.eml"
    mail.write_bytes(MESSAGE)
    done = subprocess.run(["curl", "-sS", "--url", f"smtp://127.0.0.1:{server.inst.smtp_port}",
                           "--user", f"{LOGIN}:{PASSWORD}", "--mail-from", LOGIN, "--mail-rcpt", "2@fax",
                           "--upload-file", str(mail)], capture_output=True, timeout=server.patience * 2)
    assert done.returncode == 0, done.stderr.decode(errors="replace")
    wait_until(lambda: len(list(server.inst.spool_dir.glob("*.tsk"))) == 2, server.patience, "two tasks")
    assert PASSWORD.encode() not in server.log_bytes()


def test_require_auth_and_failed_logins(build, make_server):
    server = auth_server(build, make_server, RequireAuth=1)
    with server.smtp() as client:
        client.ehlo("client.example")
        assert client.docmd("MAIL FROM:<" + LOGIN + ">")[0] == 530
    # A wrong password waits a second, while others are served meanwhile.
    with server.smtp() as guesser:
        guesser.ehlo("guesser.example")
        answers = {}

        def guess():
            started = time.monotonic()
            try:
                guesser.login(LOGIN, "wrong")
            except smtplib.SMTPAuthenticationError as error:
                answers["code"] = error.smtp_code
            answers["took"] = time.monotonic() - started

        thread = threading.Thread(target=guess)
        thread.start()
        # The wrong password is in: its answer is delayed.
        wait_until(lambda: "> AUTH PLAIN ****" in server.session_texts(), server.patience, "the wrong password")
        with server.smtp() as other:
            assert other.noop()[0] == 250
            answers.setdefault("other served while waiting", "code" not in answers)
        thread.join()
        assert answers["code"] == 535 and answers["took"] >= 0.9
        assert answers["other served while waiting"]
    # The third failure on a connection ends it.
    with server.connect(server.inst.smtp_port) as raw:
        read_until(raw, lambda d: b"\r\n" in d, server.patience)
        raw.sendall(b"EHLO raw\r\n")
        read_until(raw, lambda d: b"250 HELP\r\n" in d, server.patience)
        bad = base64.b64encode(b"\0" + LOGIN.encode() + b"\0nope")
        replies = b""
        for _ in range(3):
            raw.sendall(b"AUTH PLAIN " + bad + b"\r\n")
            replies = read_until(raw, lambda d: d.count(b"\r\n") >= 1, server.patience * 2)
        assert replies.startswith(b"535 ") or b"421 4.7.0 " in replies
        data = read_until(raw, lambda d: b"421 4.7.0 " in d, server.patience * 2) if b"421" not in replies else replies
        assert b"Too many failed authentications" in data
        assert closed_by_peer(raw, server.patience)


def test_a_login_added_while_the_server_runs(build, make_server):
    server = make_server(build, users=(LOGIN, OTHER)).start()
    with server.smtp() as client:
        client.ehlo("client.example")
        assert not client.has_extn("auth")  # no logins yet: as before
        assert client.docmd("AUTH PLAIN")[0] == 500
    store_login(server, OTHER, "second one")
    with server.smtp() as client:
        client.ehlo("client.example")
        assert client.has_extn("auth")
        assert client.login(OTHER, "second one")[0] == 235
    assert "Read smtpusers.txt... 1 logins" in server.texts()


def test_login_after_starttls(build, make_server, tmp_path):
    from tls_fixture import PrivateCa, available
    if not available():
        pytest.skip("no openssl command")
    import shutil
    import ssl
    ca = PrivateCa(tmp_path / "pki")
    pair = ca.issue("good")
    server = make_server(build, users=(LOGIN,),
                         settings={"SMTPServer": {"TlsCertificate": "tls/server.crt", "TlsKey": "tls/server.key",
                                                  "RequireAuth": 1}})
    (server.inst.data_dir / "tls").mkdir()
    shutil.copyfile(pair.cert, server.inst.data_dir / "tls" / "server.crt")
    shutil.copyfile(pair.key, server.inst.data_dir / "tls" / "server.key")
    store_login(server, LOGIN, PASSWORD)
    server.start()
    context = ssl.create_default_context(cafile=str(ca.cert))
    with smtplib.SMTP("127.0.0.1", server.inst.smtp_port, timeout=server.patience) as client:
        client.ehlo("client.example")
        # A login before STARTTLS does not survive it (RFC 3207).
        assert client.login(LOGIN, PASSWORD)[0] == 235
        assert client.starttls(context=context)[0] == 220
        client.ehlo("client.example")
        assert client.has_extn("auth")
        assert client.docmd("MAIL FROM:<" + LOGIN + ">")[0] == 530
        client.rset()
        assert client.login(LOGIN, PASSWORD)[0] == 235
        assert client.sendmail(LOGIN, ["1@fax"], MESSAGE) == {}
    document = tmp_path / "doc.pdf"
    document.write_bytes(b"%PDF-1.4\n")
    done = swaks(server, "--from", LOGIN, "--tls", "--tls-verify", "--tls-ca-path", str(ca.cert),
                 "--auth", "LOGIN", "--auth-user", LOGIN, "--auth-password", PASSWORD,
                 "--attach-type", "application/pdf", "--attach", "@" + str(document))
    out = done.stdout.decode(errors="replace")
    assert done.returncode == 0, out
    assert "TLS started with cipher" in out and "235 2.7.0 Authentication successful" in out
    wait_until(lambda: len(list(server.inst.spool_dir.glob("*.tsk"))) == 2, server.patience, "two tasks")
    assert PASSWORD.encode() not in server.log_bytes()


def test_the_logins_file_is_for_the_server_account(build, make_server):
    server = make_server(build, users=(LOGIN, OTHER))
    store_login(server, LOGIN, PASSWORD)
    path = server.inst.data_dir / "smtpusers.txt"
    if not server.windows:  # Windows: the data folder's inherited access list
        assert stat.S_IMODE(path.stat().st_mode) == 0o600
        # The operator's own choice stays when a login is added.
        path.chmod(0o640)
    store_login(server, OTHER, "second one")
    if not server.windows:
        assert stat.S_IMODE(path.stat().st_mode) == 0o640
    assert [line.split(":")[0] for line in path.read_text().splitlines()] == [LOGIN, OTHER]
    assert not [p.name for p in path.parent.glob("smtpusers.txt.~*")]


def test_logins_while_others_come_and_go(build, make_server):
    """Clients that leave while their passwords are checked, and an IPv4
    client of a port of both families, which is a loopback client too."""
    server = auth_server(build, make_server, BindAddress="::", MaxConnectionsPerClient=0)
    right = base64.b64encode(b"\0" + LOGIN.encode() + b"\0" + PASSWORD.encode())
    for _ in range(20):
        with server.connect(server.inst.smtp_port, "127.0.0.1") as gone:
            read_until(gone, lambda d: b"\r\n" in d, server.patience)
            gone.sendall(b"EHLO gone\r\nAUTH PLAIN " + right + b"\r\n")
    with smtplib.SMTP("127.0.0.1", server.inst.smtp_port, timeout=server.patience) as client:
        client.ehlo("client.example")
        assert client.has_extn("auth")
        assert client.login(LOGIN, PASSWORD)[0] == 235
        assert client.sendmail(LOGIN, ["1@fax"], MESSAGE) == {}
    server.wait_for_line("Client disconnect", 21)
    assert "Client connected. IP = 127.0.0.1" in server.texts()


def test_guessing_from_parallel_connections_of_one_address_is_cut_off(build, make_server):
    """Four connections of 127.0.0.1 guess at once, each opening the next when
    its third failure ends it: ten wrong guesses are answered in all, then
    that address gets 454 for every AUTH, the right password too, while
    127.0.0.2 still logs in."""
    server = auth_server(build, make_server, MaxConnectionsPerClient=0)
    wrong = b"AUTH PLAIN " + base64.b64encode(b"\0" + LOGIN.encode() + b"\0wrong") + b"\r\n"
    answers = []
    lock = threading.Lock()

    def guesser():
        while True:
            with server.connect(server.inst.smtp_port) as s:
                read_until(s, lambda d: b"\r\n" in d, server.patience)
                s.sendall(b"EHLO guesser\r\n")
                read_until(s, lambda d: b"250 HELP\r\n" in d, server.patience)
                while True:
                    s.sendall(wrong)
                    reply = read_until(s, lambda d: d.endswith(b"\r\n"), server.patience * 2)
                    with lock:
                        answers.append(reply[:3])
                    if reply.startswith(b"454 "):
                        return
                    if reply.startswith(b"421 "):
                        break  # the connection's third failure: the next one

    threads = [threading.Thread(target=guesser) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(server.patience * 6)
    assert not any(t.is_alive() for t in threads)
    assert answers.count(b"535") + answers.count(b"421") == 10, answers
    assert answers.count(b"454") == 4

    with server.smtp() as client:
        client.ehlo("client.example")
        with pytest.raises(smtplib.SMTPAuthenticationError) as refused:
            client.login(LOGIN, PASSWORD)
        assert refused.value.smtp_code == 454
        assert refused.value.smtp_error == b"4.7.0 Temporary authentication failure"
    with smtplib.SMTP("127.0.0.1", server.inst.smtp_port, timeout=server.patience,
                      source_address=("127.0.0.2", 0)) as other:
        other.ehlo("other.example")
        assert other.login(LOGIN, PASSWORD)[0] == 235
        assert other.sendmail(LOGIN, ["1@fax"], MESSAGE) == {}
    wait_until(lambda: list(server.inst.spool_dir.glob("*.tsk")), server.patience, "the task")
    texts = server.session_texts()
    locks = [t for t in texts if "failed logins from" in t]
    assert len(locks) == 1 and locks[0].startswith(
        "AUTH: 10 failed logins from 127.0.0.1 within 3600 s, every AUTH from it refused for ")
    assert texts.count("AUTH: login failed for " + LOGIN) == 10
