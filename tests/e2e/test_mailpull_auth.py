"""mailpull's [POP3] Auth against a private Dovecot: a named mechanism is
used alone and never falls back to another, and the token mechanisms
(XOAUTH2, OAUTHBEARER of RFC 7628) take their access token from TokenCommand
or TokenFile and are used only over TLS."""

from __future__ import annotations

import os
import signal
import stat
import subprocess
import threading
import time
from pathlib import Path

import pytest

import dovecot_fixture
from dovecot_fixture import Dovecot
import tls_fixture
from installation import free_port, is_windows_build, native_path
from tls_fixture import PrivateCa
from mailpull_fixture import (AUTHORISED, END_LINE, EXIT_COMPLETE, EXIT_FAILED, POP3_PASSWORD, build_params,
                              fax_mail, fetch_log_name, install, pdf_bytes, run_mailpull)

pytestmark = pytest.mark.skipif(not dovecot_fixture.available(), reason="dovecot is not installed")

# Dovecot listens here and the client comes from 127.0.0.1, so that Dovecot
# does not count the connection as secured without TLS.
SERVER_ADDRESS = "127.0.0.5"


@pytest.fixture(scope="module")
def ca(tmp_path_factory):
    return PrivateCa(tmp_path_factory.mktemp("ca"))

# The project's token helper that starts a copy of itself sharing its
# standard output and error, and hangs or prints its text and ends while the
# copy sleeps on (platform/testing/lingering_helper.cpp).
def lingering_helper(build):
    return build / "platform" / ("lingering_helper.exe" if is_windows_build(build) else "lingering_helper")


def lingering_command(build, pid_file, *text, detached=False):
    windows = is_windows_build(build)
    words = [native_path(lingering_helper(build), windows), *(["--detached"] if detached else []),
             native_path(pid_file, windows), *text]
    # Only words with blanks in quotes: the settings reader takes a pair of
    # quotes around the whole value away.
    return " ".join(f'"{w}"' if " " in w else w for w in words)


def end_copy_of(pid_file) -> bool:
    """Ends the helper's copy that writes `pid_file`, found by its command
    line (under Wine too, where that is the Windows one); whether it ran."""
    found = False
    for proc in Path("/proc").iterdir():
        try:
            words = (proc / "cmdline").read_bytes().replace(b"\0", b" ").decode(errors="replace")
        except OSError:
            continue
        if "--copy" in words and pid_file.name in words and str(pid_file.parent.name) in words:
            found = True
            try:
                os.kill(int(proc.name), signal.SIGKILL)
            except ProcessLookupError:
                pass
    return found


def wait_until_gone(pid: int, seconds: float = 10) -> bool:
    """Whether the process `pid` of this machine has ended (a zombie has)
    within `seconds`."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            state = (Path("/proc") / str(pid) / "stat").read_text().rsplit(")", 1)[1].split()[0]
        except (FileNotFoundError, ProcessLookupError):
            return True
        if state == "Z":
            return True
        time.sleep(0.05)
    return False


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


def _run_until_pipes_end(inst, limit: float):
    """Runs mailpull with its standard output and error on pipes, as a
    scheduler does that collects them: its exit status, the seconds from its
    start to its end, and to the end of each pipe (missing when a pipe was
    still open `limit` seconds after mailpull ended), and what came on each."""
    started = time.monotonic()
    process = subprocess.Popen(inst.command("mailpull"), env=inst.env, stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    pipes_ended, texts = {}, {}

    def read_to_end(name, pipe):
        texts[name] = pipe.read()
        pipes_ended[name] = time.monotonic() - started

    readers = [threading.Thread(target=read_to_end, args=item, daemon=True)
               for item in (("stdout", process.stdout), ("stderr", process.stderr))]
    for reader in readers:
        reader.start()
    status = process.wait(timeout=240)
    exited = time.monotonic() - started
    for reader in readers:
        reader.join(timeout=limit)
    return status, exited, pipes_ended, texts


@pytest.mark.parametrize("build", build_params())
@pytest.mark.parametrize("helper", ["shell-script", "lingering-helper", "detached-helper"])
def test_a_hanging_token_command_ends_with_its_children_at_the_time_out(build, helper, tmp_path):
    """A TokenCommand that hangs and has started a child of its own is given
    up at the time-out ([POP3] Timeout) and ended with the child, and the
    pipes of mailpull's caller end with mailpull, not with the child. A
    child that left the helper's session or job runs on, but holds nothing
    of the caller's either; what the helper wrote to its standard error
    reaches mailpull's."""
    windows = is_windows_build(build)
    pid_file = tmp_path / "child.pid"
    if helper == "shell-script":
        if windows:
            pytest.skip("the script is one for /bin/sh")
        command, program = '/bin/sh -c "sleep 600; echo tok"', "/bin/sh"
    else:
        if not lingering_helper(build).is_file():
            pytest.skip(f"no {lingering_helper(build)}")
        if windows and helper == "detached-helper":
            # Wine gives every process it starts the POSIX standard error of
            # the one that started it (for its own messages), whatever the
            # Windows handles: one out of the job holds it.
            pytest.skip("under Wine a process out of the job keeps mailpull's standard error")
        command = lingering_command(build, pid_file, detached=helper == "detached-helper")
        program = native_path(lingering_helper(build), windows)
    inst = install(build, tmp_path / "inst", free_port(),
                   pop3={"Timeout": 2000, "Auth": "xoauth2", "TokenCommand": command})
    try:
        status, exited, pipes_ended, texts = _run_until_pipes_end(inst, limit=30)
        log = (inst.fetch_logs_dir / fetch_log_name()).read_bytes().decode("latin-1")
        assert status == EXIT_FAILED, log
        assert f"Error: TokenCommand: {program} did not answer within 2000 ms" in log.split("\r\n")
        assert set(pipes_ended) == {"stdout", "stderr"}, f"mailpull ended after {exited:.1f} s, a pipe stayed open"
        # Under Wine a wineserver that mailpull started keeps them a few seconds more.
        assert max(pipes_ended.values()) - exited < 8
        if helper != "shell-script":
            assert b"lingering_helper: waiting" in texts["stderr"]
        if helper == "lingering-helper" and not windows:
            assert wait_until_gone(int(pid_file.read_text())), "the helper's child lives on"
    finally:
        if helper == "detached-helper":
            assert end_copy_of(pid_file), "the detached child did not run on"


def _token_over_tls(build, tmp_path, ca, auth, token, via_command=False, command=None):
    """One run with `auth` over POP3S against a Dovecot that checks tokens
    offline; the token given through TokenFile or a TokenCommand (a script,
    or `command` of the token)."""
    windows = is_windows_build(build)
    with Dovecot(address=SERVER_ADDRESS, ssl="required", cert=ca.issue("good"),
                 mechanisms=["xoauth2", "oauthbearer"], oauth2_key=KEY) as server:
        server.add_message(FAX)
        source = {}
        text = token(server)
        if command:
            source["TokenCommand"] = command(text)
        elif via_command:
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
def test_a_token_command_that_leaves_a_child_behind(build, ca, tmp_path):
    """The helper prints the token without a line end and ends, while a child
    it started keeps its output open: the token is taken when the helper
    ends (not when the child would), and the child is ended with it."""
    if not lingering_helper(build).is_file():
        pytest.skip(f"no {lingering_helper(build)}")
    pid_file = tmp_path / "child.pid"
    token, out, _ = _token_over_tls(build, tmp_path, ca, "xoauth2", lambda s: s.make_token(),
                                    command=lambda text: lingering_command(build, pid_file, text))
    assert out.returncode == EXIT_COMPLETE, out.log
    assert len(out.tasks) == 1
    if not is_windows_build(build):
        assert wait_until_gone(int(pid_file.read_text())), "the helper's child lives on"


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
