"""mailpull over TLS: POP3S and STLS against a private Dovecot that requires
TLS, every refusal against `openssl s_server` and against Dovecot presenting
a bad certificate (weak keys and digests among them) or only old protocols,
with the same reason on every build, and TlsMinVersion. The CA is made for
the test run; the Windows build trusts it through CAFile or through its
private Wine prefix's own ROOT store."""

from __future__ import annotations

import re
import shutil

import pytest

import dovecot_fixture
import tls_fixture
from dovecot_fixture import Dovecot
from installation import is_windows_build, native_path, private_wine_prefix
from mailpull_fixture import (AUTHORISED, END_LINE, EXIT_COMPLETE, EXIT_FAILED, build_params, fax_mail, install,
                              merged_task, pdf_bytes, run_mailpull)
from pmsmtp_fixture import wait_until
from tls_fixture import REFUSALS, PrivateCa, TlsPeer

pytestmark = [
    pytest.mark.skipif(not dovecot_fixture.available(), reason="dovecot is not installed"),
    pytest.mark.skipif(not tls_fixture.available(), reason="openssl is not installed"),
]

ORDER_PDF = pdf_bytes("order over tls")
MAIL = fax_mail(AUTHORISED, "+4930111", [("order.pdf", ORDER_PDF, "application/pdf")])
# Dovecot listens here and the client comes from 127.0.0.1, so that Dovecot
# does not count the connection as secured without TLS.
SERVER_ADDRESS = "127.0.0.5"


@pytest.fixture(scope="module")
def ca(tmp_path_factory):
    return PrivateCa(tmp_path_factory.mktemp("ca"))


def _fetch(build, tmp_path, port: int, address: str = SERVER_ADDRESS, prefix=None, status=EXIT_COMPLETE,
           **pop3):
    inst = install(build, tmp_path / "inst", port,
                   pop3={"Address": address, "Timeout": 20000, **pop3})
    if prefix is not None:
        inst.env["PM_WINEPREFIX"] = str(prefix)
    out = run_mailpull(inst)
    assert out.returncode == status, out.log
    return inst, out


def _ca_file(build, ca) -> str:
    """The CA file as the build sees it (Wine's Z: drive for Windows)."""
    return native_path(ca.cert, is_windows_build(build))


def _tls_line(lines: list[str]) -> str:
    found = [l for l in lines if l.startswith("# TLS: ")]
    assert len(found) == 1, lines
    return found[0]


@pytest.mark.parametrize("build", build_params())
@pytest.mark.parametrize("security", ["tls", "stls"])
def test_fetch_over_tls_from_a_server_that_requires_it(build, security, ca, tmp_path):
    with Dovecot(address=SERVER_ADDRESS, ssl="required", cert=ca.issue("good")) as server:
        server.add_message(MAIL)
        port = server.pop3s_port if security == "tls" else server.port
        inst, out = _fetch(build, tmp_path, port, Security=security,
                           CAFile=_ca_file(build, ca))
        lines = out.lines()
        assert f"# Security: {security}" in lines, out.log
        tls = _tls_line(lines)
        assert tls.startswith("# TLS: TLSv1.3 TLS_"), tls
        assert tls.endswith(", certificate verified"), tls
        if security == "stls":
            greeting = next(i for i, l in enumerate(lines) if l.startswith("+OK"))
            assert lines[greeting + 1] == "< stls", out.log
            assert lines[greeting + 2].startswith("+OK"), out.log
            assert lines[greeting + 3] == tls, out.log
        else:
            assert lines.index(tls) < next(i for i, l in enumerate(lines) if l.startswith("+OK"))
        assert out.tasks == [merged_task(inst, "+4930111", AUTHORISED, ["order.pdf"])]
        assert out.saved == {"order.pdf": ORDER_PDF}
        assert lines[-2] == END_LINE
        # Dovecot itself saw the login over TLS.
        assert any("Login: user=<fax>" in l and ", TLS" in l for l in server.log().splitlines()), \
            server.log()


@pytest.mark.parametrize("build", build_params())
def test_plaintext_login_is_refused_by_that_server(build, ca, tmp_path):
    """The set-up above is a real test of TLS: without it the same server
    refuses the login."""
    with Dovecot(address=SERVER_ADDRESS, ssl="required", cert=ca.issue("good")) as server:
        server.add_message(MAIL)
        _, out = _fetch(build, tmp_path, server.port, status=EXIT_FAILED)
        assert "# TLS: " not in out.log
        assert out.lines()[-2] == "Error: Unknown user", out.log
        assert out.tasks == []


@pytest.mark.parametrize("build", build_params())
def test_stls_without_server_support_ends_the_run_and_never_logs_in(build, tmp_path):
    with Dovecot(address=SERVER_ADDRESS) as server:
        server.add_message(MAIL)
        _, out = _fetch(build, tmp_path, server.port, status=EXIT_FAILED, Security="stls")
        lines = out.lines()
        assert "< stls" in lines, out.log
        assert lines[lines.index("< stls") + 1].startswith("-ERR"), out.log
        assert "Error: The server does not offer STLS" in lines, out.log
        assert not any(l.startswith(("< user", "< auth", "< AUTH", "< pass", "< stat")) for l in lines)
        assert lines[-2] == END_LINE
        assert len(server.remaining()) == 1


@pytest.mark.parametrize("build", build_params())
@pytest.mark.parametrize("kind,old_protocols,with_ca_file,reason", [
    pytest.param("wrong-name", False, True, "certificate not valid for 127.0.0.1", id="wrong-name"),
    pytest.param("self-signed", False, True, "self-signed certificate", id="self-signed"),
    pytest.param("expired", False, True, "certificate expired", id="expired"),
    pytest.param("unknown-ca", False, True, "certificate from an unknown CA", id="unknown-ca"),
    pytest.param("good", False, False, "certificate from an unknown CA", id="private-ca-without-ca-file"),
    pytest.param("good", True, True, "no common TLS version (TLS 1.2 or later required)",
                 id="tls1.1-only"),
])
def test_refused_server_says_why(build, kind, old_protocols, with_ca_file, reason, ca, tmp_path):
    with TlsPeer(ca.issue(kind), old_protocols_only=old_protocols) as peer:
        extra = {"CAFile": _ca_file(build, ca)} if with_ca_file else {}
        _, out = _fetch(build, tmp_path, peer.port, address="127.0.0.1", status=EXIT_FAILED, Security="tls",
                        **extra)
        lines = out.lines()
        assert lines[-3:-1] == ["Error: TLS handshake failed: " + reason, END_LINE], out.log
        assert not any(l.startswith("< ") for l in lines), out.log


@pytest.mark.parametrize("build", build_params())
@pytest.mark.parametrize("kind,versions,reason", [
    *[pytest.param(kind, None, reason.format(name=SERVER_ADDRESS), id=kind) for kind, reason in REFUSALS.items()],
    # Dovecot closes without the protocol_version alert that s_server sends.
    pytest.param("good", ("TLSv1.1", "TLSv1.1"), "connection closed during the TLS handshake", id="tls1.1-only"),
])
def test_dovecot_with_a_bad_certificate_or_old_protocols_is_refused_for_the_same_reason(
        build, kind, versions, reason, ca, tmp_path):
    """Dovecot presents what its OpenSSL would not load at security level 2
    itself (a 1024-bit RSA key, a SHA-1 signature), so that mailpull is the
    one to judge it: the same outcome and words on Linux and on Windows,
    where the Windows certificate store checks the chain."""
    with Dovecot(address=SERVER_ADDRESS, ssl="required", cert=ca.issue(kind), any_certificate=True,
                 tls_versions=versions) as server:
        server.add_message(MAIL)
        _, out = _fetch(build, tmp_path, server.pop3s_port, status=EXIT_FAILED, Security="tls",
                        CAFile=_ca_file(build, ca))
        lines = out.lines()
        assert lines[-3:-1] == ["Error: TLS handshake failed: " + reason, END_LINE], out.log
        assert not any(l.startswith(("< ", "+OK")) for l in lines), out.log
        assert out.tasks == []
        assert len(server.remaining()) == 1
        # Dovecot got as far as the handshake, and no further.
        failed = "SSL_accept() failed: error:0A000102:SSL routines::unsupported protocol" if versions else \
            "TLS handshaking: SSL_accept() failed"
        # Dovecot's login process writes it a moment after it closed the
        # connection.
        wait_until(lambda: failed in server.log(), 10, "Dovecot's line of the failed handshake")


@pytest.mark.parametrize("build", build_params())
@pytest.mark.parametrize("min_version,status,tls_line,error", [
    pytest.param(None, EXIT_COMPLETE, "# TLS: TLSv1.2 ECDHE-ECDSA-", None, id="default"),
    pytest.param("1.2", EXIT_COMPLETE, "# TLS: TLSv1.2 ECDHE-ECDSA-", None, id="1.2"),
    # Dovecot ends the handshake without an alert (its log says why).
    pytest.param("1.3", EXIT_FAILED, None, "Error: TLS handshake failed: connection closed during the TLS handshake",
                 id="1.3"),
    pytest.param("1.1", EXIT_COMPLETE, "# TLS: TLSv1.2 ECDHE-ECDSA-",
                 'Error: TlsMinVersion = "1.1" is not 1.2 or 1.3; TLS 1.2 is used', id="bad-value"),
])
def test_tls_min_version_against_a_dovecot_that_stops_at_tls_1_2(build, min_version, status, tls_line, error,
                                                                   ca, tmp_path):
    with Dovecot(address=SERVER_ADDRESS, ssl="required", cert=ca.issue("good"),
                 tls_versions=("TLSv1.2", "TLSv1.2")) as server:
        server.add_message(MAIL)
        keys = {} if min_version is None else {"TlsMinVersion": min_version}
        _, out = _fetch(build, tmp_path, server.pop3s_port, status=status, Security="tls",
                        CAFile=_ca_file(build, ca), **keys)
        lines = out.lines()
        if min_version in ("1.2", "1.3"):
            assert f"# TlsMinVersion: {min_version}" in lines, out.log
        else:
            assert not any(l.startswith("# TlsMinVersion") for l in lines), out.log
        assert [l for l in lines if l.startswith("Error: ")] == ([error] if error else []), out.log
        if tls_line is None:
            assert lines[-3:-1] == [error, END_LINE], out.log
            assert len(server.remaining()) == 1
            wait_until(lambda: "SSL_accept() failed: error:0A000102:SSL routines::unsupported protocol"
                       in server.log(), 10, "Dovecot's line of the refused protocol")
        else:
            # Under TLS 1.2 an ECDHE suite with an AEAD cipher.
            tls = _tls_line(lines)
            assert tls.startswith(tls_line) and re.search(r"-(AES(128|256)-GCM-SHA(256|384)|CHACHA20-POLY1305), ",
                                                          tls), tls
            assert out.saved == {"order.pdf": ORDER_PDF}
            assert lines[-2] == END_LINE


@pytest.mark.parametrize("build", build_params())
def test_unknown_security_value_is_an_error_and_nothing_is_sent(build, tmp_path):
    with Dovecot(address=SERVER_ADDRESS) as server:
        server.add_message(MAIL)
        _, out = _fetch(build, tmp_path, server.port, status=EXIT_FAILED, Security="ssl")
        lines = out.lines()
        assert lines[-3:-1] == ['Error: Unknown Security value "ssl" (none, stls or tls)', END_LINE], \
            out.log
        assert not any(l.startswith(("< ", "+OK")) for l in lines), out.log


@pytest.mark.parametrize("build", build_params())
def test_verification_off_is_warned_about(build, ca, tmp_path):
    with Dovecot(address=SERVER_ADDRESS, ssl="required", cert=ca.issue("self-signed")) as server:
        server.add_message(MAIL)
        _, out = _fetch(build, tmp_path, server.pop3s_port, Security="tls", VerifyCertificate=0)
        lines = out.lines()
        assert "Warning: VerifyCertificate=0, the server's certificate is not checked" in lines
        assert _tls_line(lines).endswith(", certificate not verified")
        assert out.saved == {"order.pdf": ORDER_PDF}


def _windows_params():
    return [p for p in build_params() if p.id == "windows"]


@pytest.mark.skipif(shutil.which("wine") is None, reason="wine is not installed")
@pytest.mark.parametrize("build", _windows_params())
def test_windows_build_trusts_the_root_store_of_its_prefix(build, ca, tmp_path):
    prefix = private_wine_prefix(tmp_path / "wineprefix")
    with Dovecot(address=SERVER_ADDRESS, ssl="required", cert=ca.issue("good")) as server:
        server.add_message(MAIL)
        # Not trusted before the CA is in the prefix's store ...
        _, out = _fetch(build, tmp_path / "before", server.pop3s_port, prefix=prefix, status=EXIT_FAILED,
                        Security="tls")
        assert "Error: TLS handshake failed: certificate from an unknown CA" in out.lines(), out.log
        # ... and trusted after.
        tls_fixture.add_to_wine_root(prefix, ca.cert)
        _, out = _fetch(build, tmp_path / "after", server.pop3s_port, prefix=prefix, Security="tls")
        assert _tls_line(out.lines()).endswith(", certificate verified"), out.log
        assert out.saved == {"order.pdf": ORDER_PDF}
