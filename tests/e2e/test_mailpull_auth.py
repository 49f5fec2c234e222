"""mailpull's [POP3] Auth against a private Dovecot: a named mechanism is
used alone and never falls back to another, and the token mechanisms
(XOAUTH2, OAUTHBEARER of RFC 7628) take their access token from TokenCommand
or TokenFile and are used only over TLS."""

from __future__ import annotations

import stat

import pytest

import dovecot_fixture
from dovecot_fixture import Dovecot
from installation import is_windows_build, native_path
from mailpull_fixture import (AUTHORISED, END_LINE, EXIT_COMPLETE, EXIT_FAILED, POP3_PASSWORD, build_params,
                              fax_mail, install, pdf_bytes, run_mailpull)

pytestmark = pytest.mark.skipif(not dovecot_fixture.available(), reason="dovecot is not installed")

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
