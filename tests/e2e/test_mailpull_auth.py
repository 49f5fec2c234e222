"""mailpull's [POP3] Auth against a private Dovecot: a named mechanism is
used alone and never falls back to another, and the token mechanisms
(XOAUTH2, OAUTHBEARER of RFC 7628) take their access token from TokenCommand
or TokenFile and are used only over TLS."""

from __future__ import annotations

import stat

import pytest

import dovecot_fixture
from dovecot_fixture import Dovecot
import tls_fixture
from installation import is_windows_build, native_path
from tls_fixture import PrivateCa
from mailpull_fixture import (AUTHORISED, END_LINE, EXIT_COMPLETE, EXIT_FAILED, POP3_PASSWORD, build_params,
                              fax_mail, install, pdf_bytes, run_mailpull)

pytestmark = pytest.mark.skipif(not dovecot_fixture.available(), reason="dovecot is not installed")

# Dovecot listens here and the client comes from 127.0.0.1, so that Dovecot
# does not count the connection as secured without TLS.
SERVER_ADDRESS = "127.0.0.5"


@pytest.fixture(scope="module")
def ca(tmp_path_factory):
    return PrivateCa(tmp_path_factory.mktemp("ca"))

FAX = fax_mail(AUTHORISED, "+4930111", [("order.pdf", pdf_bytes("auth"), "application/pdf")])
KEY = b"pelmora-test-key-0123456789abcdef"


def _run(build, tmp_path, server, **pop3):
    inst = install(build, tmp_path / "inst", server.port, pop3={"Timeout": 20000, **pop3})
    return inst, run_mailpull(inst)


@pytest.mark.parametrize("build", build_params())
@pytest.mark.parametrize("auth,offered,commands,status,error", [
    pytest.param("plain", ["plain", "login", "cram-md5"], ["< auth PLAIN"], EXIT_COMPLETE, None, id="plain-alone"),
    pytest.param("login", ["plain", "login"], ["< auth LOGIN"], EXIT_COMPLETE, None, id="login-alone"),
    pytest.param("user", ["plain"], ["< user fax", "< pass ******"], EXIT_COMPLETE, None, id="user-pass-no-auth"),
    pytest.param("cram-md5", ["plain", "login"], ["< auth CRAM-MD5"], EXIT_FAILED, "AUTH CRAM-MD5 refused",
                 id="cram-md5-not-offered-no-fallback"),
    pytest.param("Kerberos", ["plain"], [], EXIT_FAILED, "Unknown Auth mechanism: Kerberos", id="unknown-name"),
])
def test_named_mechanism(build, auth, offered, commands, status, error, tmp_path):
    with Dovecot(mechanisms=offered, password=POP3_PASSWORD) as server:
        server.add_message(FAX)
        inst, out = _run(build, tmp_path, server, Auth=auth)
    lines = out.lines()
    assert out.returncode == status, out.log
    sent = [l for l in lines if l.startswith("< auth") or l.startswith("< user") or l.startswith("< pass")]
    assert sent == commands
    if error:
        assert f"Error: {error}" in lines
    else:
        assert len(out.tasks) == 1
    assert POP3_PASSWORD not in out.log


@pytest.mark.parametrize("build", build_params())
@pytest.mark.parametrize("auth", ["xoauth2", "oauthbearer"])
def test_token_mechanism_refused_without_tls(build, auth, tmp_path):
    with Dovecot(mechanisms=["plain", "xoauth2", "oauthbearer"], password=POP3_PASSWORD, oauth2_key=KEY) as server:
        token_file = tmp_path / "token"
        token_file.write_text(server.make_token() + "\n")
        windows = is_windows_build(build)
        inst, out = _run(build, tmp_path, server, Auth=auth, TokenFile=native_path(token_file, windows, False))
    lines = out.lines()
    assert out.returncode == EXIT_FAILED
    assert any(l.startswith("# Token: ") and l.endswith(" characters") for l in lines), out.log
    assert not any(l.startswith("< auth") or l.startswith("< user") for l in lines), out.log
    assert lines[-3:] == [END_LINE, f"Error: {auth.upper()} is used only over TLS (set [POP3] Security)", ""]
    assert token_file.read_text().strip() not in out.log


@pytest.mark.parametrize("build", [p for p in build_params() if p.id == "linux"])
@pytest.mark.parametrize("script,error", [
    pytest.param("import sys; sys.exit(3)", "ended with status 3", id="failing-helper"),
    pytest.param("print('')", "printed no line", id="empty-line"),
])
def test_token_command_failures_end_the_run_before_connecting(build, script, error, tmp_path):
    helper = tmp_path / "token-helper"
    helper.write_text(f"#!/usr/bin/python3\n{script}\n")
    helper.chmod(helper.stat().st_mode | stat.S_IXUSR)
    with Dovecot(mechanisms=["xoauth2"], oauth2_key=KEY) as server:
        inst, out = _run(build, tmp_path, server, Auth="xoauth2", TokenCommand=f"{helper} --for fax")
    lines = out.lines()
    assert out.returncode == EXIT_FAILED
    assert any(l.startswith("Error: TokenCommand: ") and error in l for l in lines), out.log
    assert END_LINE not in lines, "a connection was made"


def _token_over_tls(build, tmp_path, ca, auth, token, via_command=False):
    """One run with `auth` over POP3S against a Dovecot that checks tokens
    offline; the token given through TokenFile or a TokenCommand."""
    windows = is_windows_build(build)
    with Dovecot(address=SERVER_ADDRESS, ssl="required", cert=ca.issue("good"),
                 mechanisms=["xoauth2", "oauthbearer"], oauth2_key=KEY) as server:
        server.add_message(FAX)
        source = {}
        text = token(server)
        if via_command:
            helper = tmp_path / "token helper"
            helper.write_text(f"#!/usr/bin/python3\nimport sys\nassert sys.argv[1:] == ['--user', 'fax']\n"
                              f"print({text!r})\n")
            helper.chmod(helper.stat().st_mode | stat.S_IXUSR)
            source["TokenCommand"] = f'"{helper}" --user fax'
        else:
            (tmp_path / "token").write_text(text + "\n")
            source["TokenFile"] = native_path(tmp_path / "token", windows)
        inst = install(build, tmp_path / "inst", server.pop3s_port,
                       pop3={"Address": SERVER_ADDRESS, "Timeout": 20000, "Security": "tls",
                             "CAFile": native_path(ca.cert, windows), "Auth": auth, "Password": None, **source})
        out = run_mailpull(inst)
        return text, out, server.log()


@pytest.mark.skipif(not tls_fixture.available(), reason="openssl is not installed")
@pytest.mark.parametrize("build", build_params())
@pytest.mark.parametrize("auth", ["xoauth2", "oauthbearer"])
def test_good_token_logs_in_over_tls(build, auth, ca, tmp_path):
    token, out, server_log = _token_over_tls(build, tmp_path, ca, auth, lambda s: s.make_token())
    lines = out.lines()
    assert out.returncode == EXIT_COMPLETE, out.log
    assert f"< auth {auth.upper()}" in lines
    assert len(out.tasks) == 1
    assert token not in out.log and token[:40] not in out.log
    assert f"method={auth.upper()}" in server_log and "Login: user=<fax>" in server_log


@pytest.mark.skipif(not tls_fixture.available(), reason="openssl is not installed")
@pytest.mark.parametrize("build", [p for p in build_params() if p.id == "linux"])
def test_token_from_a_token_command(build, ca, tmp_path):
    token, out, _ = _token_over_tls(build, tmp_path, ca, "xoauth2", lambda s: s.make_token(), via_command=True)
    assert out.returncode == EXIT_COMPLETE, out.log
    assert len(out.tasks) == 1


@pytest.mark.skipif(not tls_fixture.available(), reason="openssl is not installed")
@pytest.mark.parametrize("build", build_params())
@pytest.mark.parametrize("auth,token", [
    pytest.param("xoauth2", lambda s: s.make_token(key=b"another key of another issuer!!!"), id="xoauth2-bad"),
    pytest.param("xoauth2", lambda s: s.make_token(user="someone-else"), id="xoauth2-other-users"),
    pytest.param("xoauth2", lambda s: s.make_token(lifetime=-600), id="xoauth2-expired"),
    pytest.param("oauthbearer", lambda s: s.make_token(key=b"another key of another issuer!!!"),
                 id="oauthbearer-bad"),
    pytest.param("oauthbearer", lambda s: s.make_token(lifetime=-600), id="oauthbearer-expired"),
])
def test_refused_token_ends_with_the_servers_error(build, auth, token, ca, tmp_path):
    text, out, _ = _token_over_tls(build, tmp_path, ca, auth, token)
    lines = out.lines()
    assert out.returncode == EXIT_FAILED, out.log
    answer = "< " if auth == "xoauth2" else "< AQ=="
    challenge = next(i for i, l in enumerate(lines) if l.startswith("+ ey"))
    assert lines[challenge + 1] == answer, out.log
    assert lines[-3:] == [END_LINE, "Error: -ERR [AUTH] Authentication failed.", ""]
    assert not any(l.startswith("< user") or l.startswith("< auth PLAIN") for l in lines), "it fell back"
    assert text not in out.log
    assert out.tasks == []
