"""mailpull's built-in OAuth 2.0 sign-in against a local authorization server
(oauth_server_fixture, HTTPS with the tests' CA) and a private Dovecot whose
oauth2 passdb checks the access tokens offline: --authorize with its polls
(authorization_pending, slow_down) and refusals (access_denied,
expired_token), the runs that keep, refresh and rotate, and invalid_grant."""

from __future__ import annotations

import subprocess

import pytest

import dovecot_fixture
import tls_fixture
from dovecot_fixture import Dovecot
from installation import is_windows_build, native_path
from mailpull_fixture import (AUTHORISED, EXIT_COMPLETE, EXIT_FAILED, build_params, fax_mail, install, pdf_bytes,
                              run_mailpull)
from oauth_server_fixture import AuthorizationServer
from tls_fixture import PrivateCa

pytestmark = [
    pytest.mark.skipif(not dovecot_fixture.imap_available(), reason="dovecot-imapd is not installed"),
    pytest.mark.skipif(not tls_fixture.available(), reason="openssl is not installed"),
]

SERVER_ADDRESS = "127.0.0.5"
KEY = b"the key of the test token issuer"


@pytest.fixture(scope="module")
def ca(tmp_path_factory):
    return PrivateCa(tmp_path_factory.mktemp("ca"))


def _mail(n: int) -> bytes:
    return fax_mail(AUTHORISED, f"+4930{n:03d}", [(f"o{n}.pdf", pdf_bytes(f"oauth {n}"), "application/pdf")])


def _install(build, tmp_path, ca, server: Dovecot, auth: AuthorizationServer, **keys):
    return install(build, tmp_path / "inst", server.imaps_port,
                   pop3={"Address": SERVER_ADDRESS, "Protocol": "imap", "Security": "tls", "Timeout": 20000,
                         "CAFile": native_path(ca.cert, is_windows_build(build)), "Auth": "xoauth2",
                         "Password": None, "OAuthProvider": "custom", "OAuthClientId": auth.client_id,
                         "OAuthDeviceEndpoint": auth.device_url, "OAuthTokenEndpoint": auth.token_url,
                         "OAuthScope": "imap offline_access", **keys})


def _authorize(inst, timeout: float = 120) -> subprocess.CompletedProcess:
    return subprocess.run(inst.command("mailpull", "--authorize", "POP3"), env=inst.env, stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=timeout, check=False)


def _store_text(inst) -> str:
    return (inst.fetch_logs_dir / "mailpull.oauth").read_text(errors="replace")


@pytest.mark.parametrize("build", build_params())
def test_sign_in_then_runs_keep_refresh_and_rotate(build, ca, tmp_path):
    with Dovecot(address=SERVER_ADDRESS, ssl="required", cert=ca.issue("good"), imap=True,
                 mechanisms=["xoauth2", "oauthbearer"], oauth2_key=KEY) as server, \
            AuthorizationServer(ca.issue("good"), issue=lambda: server.make_token()) as auth:
        auth.polls = ["authorization_pending", "slow_down", "authorization_pending", "ok"]
        inst = _install(build, tmp_path, ca, server, auth)
        done = _authorize(inst)
        out = done.stdout.decode(errors="replace")
        assert done.returncode == EXIT_COMPLETE, (out, done.stderr)
        assert f"To sign in, open https://localhost:{auth.port}/verify and enter the code WDJB-MJHT" in out
        polls = [t for path, form, t in auth.requests if form.get("grant_type", "").endswith("device_code")]
        assert len(polls) == 4
        gaps = [b - a for a, b in zip(polls, polls[1:])]
        assert gaps[0] >= 0.9 and gaps[1] >= 5.9 and gaps[2] >= 5.9, gaps  # slow_down: 5 s more
        stored = _store_text(inst)
        first_refresh = next(iter(auth.refresh_tokens))
        assert first_refresh not in stored and auth.issued_access[0] not in stored
        assert "refresh pm2:" in stored

        # The access token of the sign-in still has an hour: used as it is.
        server.add_message(_mail(1))
        run = run_mailpull(inst)
        assert run.returncode == EXIT_COMPLETE, run.log
        assert len(run.tasks) == 1
        assert auth.grants("refresh_token") == []
        assert any(l.startswith("# Token: ") and ", kept, expires in " in l for l in run.lines()), run.log

        # Short-lived tokens from now on: each run refreshes, and the rotated
        # refresh token (the old one is refused now) is what the next uses.
        auth.token_lifetime = 60
        (inst.fetch_logs_dir / "mailpull.oauth").write_text(stored.replace("access ", "lost "))
        for n in (2, 3):
            server.add_message(_mail(n))
            run = run_mailpull(inst)
            assert run.returncode == EXIT_COMPLETE, run.log
            assert any(l.endswith("; the refresh token was renewed") for l in run.lines()), run.log
            assert len(run.tasks) == n
        assert len(auth.grants("refresh_token")) == 2
        for token in auth.issued_access + [f["refresh_token"] for f in auth.grants("refresh_token")]:
            assert token not in run.log


@pytest.mark.parametrize("build", build_params())
@pytest.mark.parametrize("answer,error", [
    pytest.param("access_denied", "mailpull: The sign-in was refused (access_denied)", id="access_denied"),
    pytest.param("expired_token", "mailpull: The code has expired (expired_token): run mailpull --authorize POP3 again",
                 id="expired_token"),
])
def test_refused_sign_in(build, answer, error, ca, tmp_path):
    with AuthorizationServer(ca.issue("good"), issue=lambda: "never") as auth:
        auth.polls = ["authorization_pending", answer]
        inst = install(build, tmp_path / "inst", 1,
                       pop3={"Protocol": "imap", "Security": "tls", "Auth": "xoauth2", "Password": None,
                             "CAFile": native_path(ca.cert, is_windows_build(build)), "OAuthProvider": "custom",
                             "OAuthClientId": auth.client_id, "OAuthDeviceEndpoint": auth.device_url,
                             "OAuthTokenEndpoint": auth.token_url, "OAuthScope": "imap"})
        done = _authorize(inst)
        assert done.returncode == EXIT_FAILED
        assert error in done.stderr.decode(errors="replace")
        assert not (inst.fetch_logs_dir / "mailpull.oauth").exists()


@pytest.mark.parametrize("build", build_params())
def test_invalid_grant_asks_for_a_new_sign_in(build, ca, tmp_path):
    with Dovecot(address=SERVER_ADDRESS, ssl="required", cert=ca.issue("good"), imap=True,
                 mechanisms=["xoauth2"], oauth2_key=KEY) as server, \
            AuthorizationServer(ca.issue("good"), issue=lambda: server.make_token(), token_lifetime=60) as auth:
        inst = _install(build, tmp_path, ca, server, auth)
        assert _authorize(inst).returncode == EXIT_COMPLETE
        auth.revoke_all()
        server.add_message(_mail(1))
        run = run_mailpull(inst)
        assert run.returncode == EXIT_FAILED, run.log
        assert ("Error: The sign-in is no longer valid (invalid_grant): sign in again with "
                "mailpull --authorize POP3") in run.lines(), run.log
        assert run.tasks == []
        assert not any("AUTHENTICATE" in l for l in run.lines()), "no connection without a token"


@pytest.mark.parametrize("build", build_params())
def test_a_token_endpoint_of_an_unknown_ca_is_refused(build, ca, tmp_path):
    other = PrivateCa(tmp_path / "other-ca")
    with AuthorizationServer(other.issue("good"), issue=lambda: "never") as auth:
        inst = install(build, tmp_path / "inst", 1,
                       pop3={"Protocol": "imap", "Security": "tls", "Auth": "xoauth2", "Password": None,
                             "CAFile": native_path(ca.cert, is_windows_build(build)), "OAuthProvider": "custom",
                             "OAuthClientId": auth.client_id, "OAuthDeviceEndpoint": auth.device_url,
                             "OAuthTokenEndpoint": auth.token_url, "OAuthScope": "imap"})
        done = _authorize(inst)
        assert done.returncode == EXIT_FAILED
        assert "mailpull: No reply from localhost: certificate not accepted" in done.stderr.decode(errors="replace")
        assert auth.requests == []
