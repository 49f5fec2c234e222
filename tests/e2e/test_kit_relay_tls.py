"""The kit's error e-mails through a relay with TLS: pmsmtp gets a message
without an allowed attachment, its pmcommon.dll writes to the sender through
a private Postfix that wants TLS, with [Relay] Security = starttls or tls and
the private CA of the run in CAFile; a relay whose certificate names another
host, or that presents any other bad certificate (weak keys and digests
among them) or speaks only old protocols, is refused before anything of the
mail goes out, with the same reason on every build.
"""

from __future__ import annotations

import re
import shutil

import pytest

from pmsmtp_fixture import build, make_server, wait_no_fax_application, wait_until
from postfix_fixture import PostfixRelay, postfix_problem
from tls_fixture import REFUSALS, PrivateCa, available, write_openssl_config

pytestmark = [pytest.mark.skipif(not available(), reason="no openssl command"),
              pytest.mark.skipif(postfix_problem() is not None, reason=str(postfix_problem()))]

SENDER = "sender@example.com"
RECIPIENT = "1@fax.example.com"


# Postfix's own list, and OpenSSL's configuration for its daemons.
POSTFIX_ENVIRONMENT = "MAIL_CONFIG MAIL_DEBUG MAIL_LOGTAG TZ XAUTHORITY DISPLAY LANG=C POSTLOG_SERVICE POSTLOG_HOSTNAME"


def tls_relay(ca: PrivateCa, kind: str, wrapper_mode: bool, any_certificate: bool = False,
              versions: tuple[str, str] | None = None) -> PostfixRelay:
    """A Postfix that takes mail only under TLS, with a `kind` certificate
    of the CA; it hands nothing on (its relay host does not listen). With
    `any_certificate` it presents even what its OpenSSL would not load at
    security level 2; `versions` are its oldest and newest TLS versions."""
    relay = PostfixRelay(relay_port=9)
    if any_certificate or versions:
        config = write_openssl_config(relay.root / "openssl.cnf", any_certificate, versions)
        relay.extra_main_cf["import_environment"] = f"{POSTFIX_ENVIRONMENT} OPENSSL_CONF={config}"
    if versions:
        relay.extra_main_cf["smtpd_tls_mandatory_protocols"] = f">={versions[0]}, <={versions[1]}"
        relay.extra_main_cf["smtpd_tls_protocols"] = f">={versions[0]}, <={versions[1]}"
    pair = ca.issue(kind)
    for source, name in ((pair.cert, "smtpd.crt"), (pair.key, "smtpd.key")):
        shutil.copyfile(source, relay.root / name)
        (relay.root / name).chmod(0o644)
    relay.extra_main_cf.update({
        "smtpd_tls_security_level": "encrypt",
        "smtpd_tls_cert_file": relay.root / "smtpd.crt",
        "smtpd_tls_key_file": relay.root / "smtpd.key",
        "smtpd_tls_loglevel": "1",
        "smtpd_tls_wrappermode": "yes" if wrapper_mode else "no",
    })
    return relay.start()


def common_log(inst) -> list[str]:
    path = inst.data_dir / "pmcommon.log"  # the data folder that main.ini names
    text = path.read_text(errors="replace") if path.is_file() else ""
    return [re.sub(r"^\w{3}, \d\d \w{3} \d{4} \d\d:\d\d:\d\d [+-]\d{4} ", "", l) for l in text.splitlines()]


def send_error_mail_through(build, make_server, ca, relay: PostfixRelay, security: str) -> tuple:
    """pmsmtp with the relay in pmcommon.ini gets a mail without attachment;
    returns (the server, pmcommon.log's line about the error mail)."""
    wait_no_fax_application()
    server = make_server(build, users=(SENDER,), settings={"SMTPServer": {"FaxDomain": "fax.example.com"}},
                         relay={"Host": "localhost", "Port": relay.port, "Security": security, "CAFile": "ca.crt"})
    shutil.copyfile(ca.cert, server.inst.app_dir / "ca.crt")
    server.start()
    with server.smtp() as client:
        client.ehlo("client.example")
        assert client.sendmail(SENDER, [RECIPIENT], "Subject: no document\r\n\r\nNothing attached.\r\n") == {}
    server.wait_for_line("Client disconnect")
    [line] = wait_until(lambda: common_log(server.inst), server.patience * 2, "pmcommon.log's line")
    return server, line


@pytest.fixture
def ca(tmp_path):
    return PrivateCa(tmp_path / "pki")


@pytest.mark.parametrize("security, wrapper_mode", [("starttls", False), ("tls", True)])
def test_error_mail_through_a_relay_with_tls(build, make_server, ca, security, wrapper_mode):
    relay = tls_relay(ca, "good", wrapper_mode)
    try:
        server, line = send_error_mail_through(build, make_server, ca, relay, security)
        assert re.fullmatch(rf"reason 3 to <{SENDER}>: delivered to localhost:{relay.port} "
                            r"\(TLSv1\.[23], \S+, verified\)", line), line
        # Postfix took it (from the null sender), under TLS.
        queued = re.compile(r"postfix/qmgr\[\d+\]: \w+: from=<>")
        log = wait_until(lambda: queued.search(relay.log()) and relay.log(), server.patience, "Postfix's queue line")
        assert re.search(r"postfix/smtpd\[\d+\]: Anonymous TLS connection established from \S+\[127\.0\.0\.1\]",
                         log), log[-3000:]
    finally:
        relay.stop()


def test_a_relay_with_the_certificate_of_another_host_gets_nothing(build, make_server, ca):
    relay = tls_relay(ca, "wrong-name", False)
    try:
        server, line = send_error_mail_through(build, make_server, ca, relay, "starttls")
        assert line == (f"reason 3 to <{SENDER}>: not delivered: TLS handshake with localhost: "
                        "certificate not valid for localhost"), line
        # Postfix's session has ended: a mail it took would be queued by then.
        disconnect = re.compile(r"postfix/smtpd\[\d+\]: disconnect from ")
        log = wait_until(lambda: disconnect.search(relay.log()) and relay.log(), server.patience, "the disconnect")
        assert "postfix/qmgr" not in log
    finally:
        relay.stop()


@pytest.mark.parametrize("kind,versions,reason", [
    *[pytest.param(kind, None, reason.format(name="localhost"), id=kind)
      for kind, reason in REFUSALS.items() if kind != "wrong-name"],
    pytest.param("good", ("TLSv1.1", "TLSv1.1"), "no common TLS version (TLS 1.2 or later required)",
                 id="tls1.1-only"),
])
def test_a_relay_with_a_bad_certificate_or_old_protocols_gets_nothing(build, make_server, ca, kind, versions,
                                                                      reason):
    relay = tls_relay(ca, kind, False, any_certificate=True, versions=versions)
    try:
        server, line = send_error_mail_through(build, make_server, ca, relay, "starttls")
        assert line == f"reason 3 to <{SENDER}>: not delivered: TLS handshake with localhost: {reason}", line
        assert re.search(r"postfix/smtpd\[\d+\]: SSL_accept error from \S+\[127\.0\.0\.1\]", relay.log()), \
            relay.log()[-3000:]
        assert "postfix/qmgr" not in relay.log()
    finally:
        relay.stop()
