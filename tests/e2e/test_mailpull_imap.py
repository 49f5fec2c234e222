"""mailpull against a real IMAP server: a private Dovecot (Debian's
dovecot-imapd) beside its POP3, over STARTTLS on 143-style ports and over
IMAPS, with the password and with tokens that Dovecot's oauth2 passdb checks
offline; each message once over three runs, the three AfterFax modes, a new
UIDVALIDITY, a message too large and a connection broken in FETCH."""

from __future__ import annotations

import socket
import threading

import pytest

import dovecot_fixture
import tls_fixture
from dovecot_fixture import Dovecot
from installation import is_windows_build, native_path
from mailpull_fixture import (AUTHORISED, END_LINE, EXIT_COMPLETE, EXIT_FAILED, POP3_PASSWORD, STRANGER,
                              build_params, fax_mail, install, merged_task, pdf_bytes, run_mailpull)
from tls_fixture import PrivateCa

pytestmark = [
    pytest.mark.skipif(not dovecot_fixture.imap_available(), reason="dovecot-imapd is not installed"),
    pytest.mark.skipif(not tls_fixture.available(), reason="openssl is not installed"),
]

# Dovecot listens here and the client comes from 127.0.0.1, so that Dovecot
# does not count a connection as secured without TLS.
SERVER_ADDRESS = "127.0.0.5"
KEY = b"the key of the test token issuer"


def _pdf(n: int, size: int = 3000) -> bytes:
    return pdf_bytes(f"imap {n}", size)


def _fax(n: int, sender: str = AUTHORISED, size: int = 3000) -> bytes:
    return fax_mail(sender, f"+49301{n:05d}", [(f"doc{n}.pdf", _pdf(n, size), "application/pdf")])


@pytest.fixture(scope="module")
def ca(tmp_path_factory):
    return PrivateCa(tmp_path_factory.mktemp("ca"))


def _server(ca, **kw) -> Dovecot:
    return Dovecot(address=SERVER_ADDRESS, ssl="required", cert=ca.issue("good"), imap=True,
                   password=POP3_PASSWORD, **kw)


def _install(build, tmp_path, ca, port: int, **keys):
    return install(build, tmp_path / "inst", port,
                   pop3={"Address": SERVER_ADDRESS, "Protocol": "imap", "Timeout": 20000,
                         "CAFile": native_path(ca.cert, is_windows_build(build)), **keys})


def _tasks_for(inst, numbers) -> list[str]:
    return sorted(merged_task(inst, f"+49301{n:05d}", AUTHORISED, [f"doc{n}.pdf"]) for n in numbers)


@pytest.mark.parametrize("build", build_params())
@pytest.mark.parametrize("security", ["stls", "tls"])
def test_fetch_over_starttls_and_imaps(build, security, ca, tmp_path):
    with _server(ca) as server:
        server.add_message(_fax(1))
        server.add_message(_fax(2, STRANGER))
        port = server.imap_port if security == "stls" else server.imaps_port
        inst = _install(build, tmp_path, ca, port, Security=security)
        out = run_mailpull(inst)
        lines = out.lines()
        assert out.returncode == EXIT_COMPLETE, out.log
        assert "# Protocol: imap" in lines
        assert any(l.startswith("# TLS: TLSv1.3 ") and l.endswith("certificate verified") for l in lines), out.log
        if security == "stls":
            assert "< A0 STARTTLS" in lines, out.log
        assert "# Folder: INBOX" in lines and "# MessagesCount: 2" in lines, out.log
        assert "# Message 2 not faxed: unknown sender" in lines, out.log
        assert out.tasks == _tasks_for(inst, [1])
        assert out.saved == {"doc1.pdf": _pdf(1)}
        assert POP3_PASSWORD not in out.log
        assert lines[-2] == END_LINE
        # AfterFax=keep by default: nothing is marked, not even \Seen.
        assert len(server.remaining()) == 2 and server.seen() == [False, False]
        assert any("imap-login: Info: Login: user=<fax>" in l and "TLS" in l for l in server.log().splitlines()), \
            server.log()


@pytest.mark.parametrize("build", build_params())
def test_a_plain_connection_never_logs_in(build, ca, tmp_path):
    with _server(ca) as server:
        server.add_message(_fax(1))
        inst = _install(build, tmp_path, ca, server.imap_port)
        out = run_mailpull(inst)
        lines = out.lines()
        assert out.returncode == EXIT_FAILED
        assert "Error: IMAP logs in only over TLS (set [POP3] Security)" in lines, out.log
        assert not any(l.startswith(("< A2", "< A1 LOGIN", "< A1 AUTHENTICATE")) for l in lines), out.log
        assert out.tasks == []


@pytest.mark.parametrize("build", build_params())
def test_each_message_once_over_three_runs_with_new_mail_between(build, ca, tmp_path):
    with _server(ca) as server:
        server.add_message(_fax(1))
        server.add_message(_fax(2))
        inst = _install(build, tmp_path, ca, server.imaps_port, Security="tls")
        first = run_mailpull(inst)
        assert first.returncode == EXIT_COMPLETE, first.log
        assert first.tasks == _tasks_for(inst, [1, 2])
        server.add_message(_fax(3))
        second = run_mailpull(inst)
        assert second.returncode == EXIT_COMPLETE, second.log
        assert second.tasks == _tasks_for(inst, [1, 2, 3]), "only the new message is faxed"
        assert "# Message 1 not faxed: already handled" in second.lines()
        assert "# MessagesPassedOver: 2" in second.lines()
        server.add_message(_fax(4))
        third = run_mailpull(inst)
        assert third.tasks == _tasks_for(inst, [1, 2, 3, 4])
        assert "# MessagesPassedOver: 3" in third.lines()
        assert len(server.remaining()) == 4


@pytest.mark.parametrize("build", build_params())
@pytest.mark.parametrize("after_fax", ["delete", "seen", "move:Faxed"])
def test_after_fax(build, after_fax, ca, tmp_path):
    with _server(ca) as server:
        server.add_folder("Faxed")
        stranger = _fax(2, STRANGER)
        server.add_message(_fax(1))
        server.add_message(stranger)
        server.add_message(_fax(3))
        inst = _install(build, tmp_path, ca, server.imaps_port, Security="tls", AfterFax=after_fax)
        out = run_mailpull(inst)
        assert out.returncode == EXIT_COMPLETE, out.log
        assert out.tasks == _tasks_for(inst, [1, 3])
        stranger = stranger.replace(b"\r\n", b"\n")
        if after_fax == "delete":
            assert server.remaining() == [stranger]
            assert any(l.endswith("UID STORE 1,3 +FLAGS.SILENT (\\Deleted)") for l in out.lines()), out.log
        elif after_fax == "seen":
            assert len(server.remaining()) == 3
            assert server.seen() == [True, False, True]
        else:
            assert server.remaining() == [stranger]
            assert len(server.remaining("Faxed")) == 2
            assert any(l.endswith('UID MOVE 1,3 "Faxed"') for l in out.lines()), out.log
        # A second run finds nothing new and changes nothing more.
        again = run_mailpull(inst)
        assert again.returncode == EXIT_COMPLETE, again.log
        assert again.tasks == out.tasks


@pytest.mark.parametrize("build", build_params())
def test_a_new_uidvalidity_starts_over(build, ca, tmp_path):
    with _server(ca) as server:
        server.add_message(_fax(1))
        inst = _install(build, tmp_path, ca, server.imaps_port, Security="tls")
        first = run_mailpull(inst)
        assert first.returncode == EXIT_COMPLETE, first.log
        old = server.uid_validity()
        server.renew_uid_validity()
        second = run_mailpull(inst)
        assert second.returncode == EXIT_COMPLETE, second.log
        new = server.uid_validity()
        assert new != old
        assert (f"# UIDVALIDITY of INBOX is now {new}: the messages handled before are forgotten, "
                "every message counts as new") in second.lines(), second.log
        assert len(second.tasks) == 2, "the message is faxed again under its new UIDVALIDITY"


@pytest.mark.parametrize("build", build_params())
def test_a_message_too_large_is_passed_over(build, ca, tmp_path):
    with _server(ca) as server:
        server.add_message(_fax(1, size=24 * 1024 * 1024))  # over 30 MiB once in base64
        server.add_message(_fax(2))
        inst = _install(build, tmp_path, ca, server.imaps_port, Security="tls")
        out = run_mailpull(inst)
        lines = out.lines()
        assert out.returncode == EXIT_COMPLETE, out.log
        reason = next(l for l in lines if l.startswith("# Message 1 not faxed: "))
        assert reason.startswith("# Message 1 not faxed: too large: ") and reason.endswith(" (at most 31457280)")
        assert not any(l.endswith("UID FETCH 1 (BODY.PEEK[])") for l in lines)
        assert out.tasks == _tasks_for(inst, [2])


class CuttingProxy:
    """Forwards one client to the server and closes both ends once the server
    has sent `cut_after` bytes (TLS passes through untouched)."""

    def __init__(self, target: tuple[str, int], cut_after: int):
        self.target = target
        self.cut_after = cut_after
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.cut = threading.Event()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self) -> None:
        self.listener.settimeout(60)
        client, _ = self.listener.accept()
        server = socket.create_connection(self.target, timeout=60)
        client.settimeout(60)

        def upstream():
            try:
                while data := client.recv(65536):
                    server.sendall(data)
            except OSError:
                pass

        threading.Thread(target=upstream, daemon=True).start()
        sent = 0
        try:
            while sent < self.cut_after and (data := server.recv(65536)):
                data = data[:self.cut_after - sent]
                client.sendall(data)
                sent += len(data)
        except OSError:
            pass
        self.cut.set()
        for s in (client, server):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()
        self.listener.close()


@pytest.mark.parametrize("build", build_params())
def test_a_connection_broken_in_fetch_marks_nothing_and_keeps_the_message(build, ca, tmp_path):
    with _server(ca) as server:
        server.add_message(_fax(1, size=2 * 1024 * 1024))
        proxy = CuttingProxy((SERVER_ADDRESS, server.imaps_port), cut_after=1024 * 1024)
        inst = install(build, tmp_path / "inst", proxy.port,
                       pop3={"Address": "127.0.0.1", "Protocol": "imap", "Timeout": 20000, "Security": "tls",
                             "VerifyCertificate": 0, "AfterFax": "delete"})
        out = run_mailpull(inst)
        assert proxy.cut.is_set()
        assert out.returncode == EXIT_FAILED, out.log
        assert any(l.endswith("UID FETCH 1 (BODY.PEEK[])") for l in out.lines()), out.log
        assert out.lines()[-2].startswith("Error: "), out.log
        assert any(l.startswith("# Message 1 not faxed: cut off: ") for l in out.lines()), out.log
        assert out.tasks == [] and out.saved == {}
        assert server.seen() == [False], "a broken FETCH leaves the message unmarked"
        # Remembered as a message that could not be fetched, as over POP3:
        # the next run over the server itself keeps it and passes over it.
        inst.write_settings({"POP3": {"Port": server.imaps_port, "Address": SERVER_ADDRESS, "VerifyCertificate": 1,
                                      "CAFile": native_path(ca.cert, is_windows_build(build))}})
        again = run_mailpull(inst)
        assert again.returncode == EXIT_COMPLETE, again.log
        assert "# Message 1 not faxed: could not be fetched in an earlier run, kept on the server" in again.lines()
        assert again.tasks == []
        assert len(server.remaining()) == 1 and server.seen() == [False]


@pytest.mark.parametrize("build", build_params())
@pytest.mark.parametrize("auth", ["xoauth2", "oauthbearer"])
def test_token_logins(build, auth, ca, tmp_path):
    with _server(ca, mechanisms=["plain", "xoauth2", "oauthbearer"], oauth2_key=KEY) as server:
        server.add_message(_fax(1))
        token = server.make_token()
        (tmp_path / "token").write_text(token + "\n")
        inst = _install(build, tmp_path, ca, server.imaps_port, Security="tls", Auth=auth, Password=None,
                        TokenFile=native_path(tmp_path / "token", is_windows_build(build)))
        out = run_mailpull(inst)
        assert out.returncode == EXIT_COMPLETE, out.log
        assert any(f"AUTHENTICATE {auth.upper()}" in l for l in out.lines()), out.log
        assert token not in out.log and token[:40] not in out.log
        assert out.tasks == _tasks_for(inst, [1])
        assert f"method={auth.upper()}" in server.log()

        (tmp_path / "token").write_text(server.make_token(lifetime=-600) + "\n")
        refused = run_mailpull(inst)
        assert refused.returncode == EXIT_FAILED
        assert refused.lines()[-2].startswith("Error: Login refused: NO "), refused.log
