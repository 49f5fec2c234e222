"""STARTTLS in pmsmtp (RFC 3207) with real clients: swaks, curl, Python's
smtplib and a private Postfix that relays to pmsmtp and verifies its
certificate; RequireTls; a certificate that does not load, at start and on
reconfigure; an encrypted key with its stored pass phrase; a client without a
TLS version in common; `openssl s_client` with each protocol version and
with one TLS 1.2 suite at a time (ECDHE with AES-GCM or ChaCha20-Poly1305
only), and TlsMinVersion; and commands pipelined in the clear behind
STARTTLS, which must never count. The certificates come from a private CA made for the
run (tls_fixture).
"""

from __future__ import annotations

import re
import shutil
import smtplib
import socket
import ssl
import subprocess

import pytest

from pmsmtp_fixture import build, make_server, read_until, wait_no_fax_application
from postfix_fixture import PostfixRelay, postfix_problem
from test_smtp_clients import DOCUMENT, HELO, RECIPIENT, SENDER, check_outcome, fax_message, greeting_host
from tls_fixture import PrivateCa, available

pytestmark = pytest.mark.skipif(not available(), reason="no openssl command")

READY = "< 220 2.0.0 Ready to start TLS"
TLS_STARTED = re.compile(r"TLS started: TLSv1\.[23], \S+")


@pytest.fixture
def ca(tmp_path):
    return PrivateCa(tmp_path / "pki")


def smtp(server) -> smtplib.SMTP:
    """smtplib connected by address, which its starttls() checks the
    certificate against."""
    return smtplib.SMTP("127.0.0.1", server.inst.smtp_port, timeout=server.patience)


def ehlo_lines(host: str, helo: str, starttls: bool) -> list[str]:
    lines = [f"< 250-{host} Hello {helo} [127.0.0.1]", "< 250-SIZE 31457280", "< 250-8BITMIME"]
    if starttls:
        lines.append("< 250-STARTTLS")
    return lines + ["< 250 HELP"]


def install_pair(inst, pair, stem: str = "server") -> None:
    """Copies a certificate and its key into the data folder's tls/."""
    folder = inst.data_dir / "tls"
    folder.mkdir(exist_ok=True)
    shutil.copyfile(pair.cert, folder / f"{stem}.crt")
    shutil.copyfile(pair.key, folder / f"{stem}.key")


TLS_KEYS = {"TlsCertificate": "tls/server.crt", "TlsKey": "tls/server.key"}


def tls_server(build, make_server, ca, smtp_keys: dict | None = None, start: bool = True, key_type: str = "ec"):
    """A server with a good certificate of the private CA in tls/ (an EC
    key, or an RSA one)."""
    wait_no_fax_application()
    keys = {"FaxDomain": "fax.example.com", **TLS_KEYS, **(smtp_keys or {})}
    server = make_server(build, users=(SENDER,), settings={"SMTPServer": keys})
    install_pair(server.inst, ca.issue("good", key_type=key_type))
    return server.start() if start else server


def dialogue(server) -> list[str]:
    """The one connection's commands, replies and TLS lines, in order."""
    server.wait_for_line("Client disconnect")
    texts = server.session_texts()
    first = next(i for i, t in enumerate(texts) if t.startswith("Client connected. IP = "))
    keep = ("> ", "< ", "Starting data transfer", "Finish data transfer", "Client ", "TLS ", "STARTTLS")
    return [t for t in texts[first:] if t.startswith(keep)]


def starttls_dialogue(lines: list[str], helo: str, mail: str, rcpt: str = f"> RCPT TO:<{RECIPIENT}>",
                      ehlo: str = "EHLO", data: str = "DATA", starttls: str = "STARTTLS") -> list[str]:
    """What a STARTTLS conversation of one message looks like in the log."""
    host = greeting_host(lines)
    tls = next(l for l in lines if l.startswith("TLS started: "))
    assert TLS_STARTED.fullmatch(tls), tls
    return ["Client connected. IP = 127.0.0.1", lines[1], f"> {ehlo} {helo}", *ehlo_lines(host, helo, True),
            f"> {starttls}", READY, tls, f"> {ehlo} {helo}", *ehlo_lines(host, helo, False), mail,
            f"< 250 {SENDER} OK", rcpt, f"< 250 {RECIPIENT} OK", f"> {data}",
            "< 354 End data with <CR><LF>.<CR><LF>", "Starting data transfer", "Finish data transfer", "< 250 OK",
            "> QUIT", "< 221 Bye", "Client disconnect"]


def test_swaks_with_a_verified_certificate(build, make_server, ca, tmp_path):
    server = tls_server(build, make_server, ca)
    document = tmp_path / "doc.pdf"
    document.write_bytes(DOCUMENT)
    done = subprocess.run(
        ["swaks", "--server", f"127.0.0.1:{server.inst.smtp_port}", "--helo", HELO, "--from", SENDER,
         "--to", RECIPIENT, "--tls", "--tls-verify", "--tls-ca-path", str(ca.cert),
         "--attach-type", "application/pdf", "--attach-name", "doc.pdf", "--attach", f"@{document}",
         "--timeout", str(int(server.patience))],
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=server.patience * 2)
    assert done.returncode == 0, done.stdout[-3000:]
    assert "TLS started with cipher TLSv1." in done.stdout, done.stdout[-3000:]
    lines = dialogue(server)
    assert lines == starttls_dialogue(lines, HELO, f"> MAIL FROM:<{SENDER}>")
    check_outcome(server)


def test_curl_with_ssl_reqd(build, make_server, ca, tmp_path):
    server = tls_server(build, make_server, ca)
    message = tmp_path / "fax.eml"
    mail = fax_message()
    message.write_bytes(mail.as_bytes(policy=mail.policy.clone(linesep="\r\n")))
    done = subprocess.run(
        ["curl", "-sS", "--ssl-reqd", "--cacert", str(ca.cert), "--max-time", str(int(server.patience)),
         f"smtp://127.0.0.1:{server.inst.smtp_port}/{HELO}", "--mail-from", SENDER, "--mail-rcpt", RECIPIENT,
         "--upload-file", str(message)],
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=server.patience * 2)
    assert done.returncode == 0, done.stdout
    lines = dialogue(server)
    assert lines == starttls_dialogue(lines, HELO, f"> MAIL FROM:<{SENDER}> SIZE={message.stat().st_size}")
    check_outcome(server)


def test_smtplib_starttls(build, make_server, ca):
    server = tls_server(build, make_server, ca)
    context = ssl.create_default_context(cafile=str(ca.cert))
    with smtp(server) as client:
        client.ehlo(HELO)
        assert client.has_extn("starttls")
        assert client.starttls(context=context)[0] == 220
        assert client.sock.version() in ("TLSv1.2", "TLSv1.3")
        client.ehlo(HELO)
        # RFC 3207: not offered again once TLS is in force.
        assert not client.has_extn("starttls")
        assert client.send_message(fax_message()) == {}
    lines = dialogue(server)
    size = next(l for l in lines if l.startswith("> mail FROM:"))
    assert lines == starttls_dialogue(lines, HELO, size, rcpt=f"> rcpt TO:<{RECIPIENT}>", ehlo="ehlo",
                                      data="data")
    check_outcome(server)


@pytest.mark.skipif(postfix_problem() is not None, reason=str(postfix_problem()))
def test_postfix_relays_with_a_verified_certificate(build, make_server, ca):
    server = tls_server(build, make_server, ca)
    relay = PostfixRelay(relay_port=server.inst.smtp_port, relay_host="localhost")
    # The daemons run as the postfix user: the CA goes where they may read it.
    shutil.copyfile(ca.cert, relay.root / "ca.crt")
    (relay.root / "ca.crt").chmod(0o644)
    relay.extra_main_cf.update({"smtp_tls_security_level": "verify", "smtp_tls_CAfile": relay.root / "ca.crt",
                                "smtp_tls_loglevel": "1"})
    relay.start()
    try:
        with smtplib.SMTP("127.0.0.1", relay.port, timeout=30) as client:
            assert client.send_message(fax_message(), from_addr=SENDER, to_addrs=[RECIPIENT]) == {}
        relay.wait_delivered(1, server.patience * 3)
        assert re.search(r"Verified TLS connection established to localhost\[127\.0\.0\.1\]:\d+: TLSv1\.[23]",
                         relay.log()), relay.log()[-3000:]
    finally:
        relay.stop()
    lines = dialogue(server)
    mail = next(l for l in lines if l.startswith("> MAIL FROM:"))
    assert lines == starttls_dialogue(lines, "relay.e2e.test", mail)
    check_outcome(server)


def test_require_tls(build, make_server, ca):
    server = tls_server(build, make_server, ca, {"RequireTls": "1"})
    assert "  RequireTls = true" in server.texts()
    with smtp(server) as client:
        client.ehlo(HELO)
        assert client.mail(SENDER) == (530, b"5.7.0 Must issue a STARTTLS command first")
        assert client.rcpt(RECIPIENT)[0] == 503
        client.starttls(context=ssl.create_default_context(cafile=str(ca.cert)))
        client.ehlo(HELO)
        assert client.send_message(fax_message()) == {}
    check_outcome(server)


def tls_load_lines(server, after: int = 0) -> list[str]:
    return [t for t in server.texts()[after:]
            if t.startswith(("Load TLS certificate", "STARTTLS is not offered", "Error: "))]


def offers_starttls(server) -> bool:
    with smtp(server) as client:
        client.ehlo(HELO)
        offered = client.has_extn("starttls")
        if not offered:
            assert client.docmd("STARTTLS") == (500, b"Unrecognized command")
        return offered


def test_a_certificate_that_does_not_load_at_start_and_on_reconfigure(build, make_server, ca):
    server = tls_server(build, make_server, ca, {"TlsCertificate": "tls/missing.crt"})
    lines = tls_load_lines(server)
    assert lines[0] == "Load TLS certificate... Failed"
    assert lines[1].startswith("Error: certificate ") and "missing.crt" in lines[1], lines[1]
    assert lines[2] == "STARTTLS is not offered"
    assert not offers_starttls(server)

    # Fixed: offered from the reconfigure on.
    seen = len(server.texts())
    server.inst.write_settings({"SMTPServer": TLS_KEYS})
    server.command("reconfigure")
    assert tls_load_lines(server, seen) == ["Load TLS certificate... Ok"]
    assert offers_starttls(server)

    # A renewal whose key belongs to another certificate: refused, the
    # certificate in use stays, and pmctl reconfigure says it failed.
    install_pair(server.inst, ca.issue("good"), stem="other")
    seen = len(server.texts())
    server.inst.write_settings({"SMTPServer": {"TlsKey": "tls/other.key"}})
    done = server.pmctl("reconfigure", "--timeout", str(int(server.patience * 1000)), check=False)
    assert done.returncode == 4, (done.returncode, done.stdout, done.stderr)
    assert "ServerActive = 1" in done.stdout
    assert "could not apply 1 setting" in done.stderr, done.stderr
    lines = tls_load_lines(server, seen)
    assert lines[0] == "Load TLS certificate... Failed"
    assert lines[1].startswith("Error: key ") and "does not belong" in lines[1], lines[1]
    assert lines[2] == "Error: the new TLS certificate is not used, STARTTLS goes on with the one loaded before"
    assert offers_starttls(server)
    with smtp(server) as client:
        client.ehlo(HELO)
        assert client.starttls(context=ssl.create_default_context(cafile=str(ca.cert)))[0] == 220
        client.ehlo(HELO)

    # The next re-read that loads is a success again.
    seen = len(server.texts())
    server.inst.write_settings({"SMTPServer": TLS_KEYS})
    server.command("reconfigure")
    assert tls_load_lines(server, seen) == ["Load TLS certificate... Ok"]


def test_an_encrypted_key_with_its_stored_pass_phrase(build, make_server, ca):
    server = tls_server(build, make_server, ca, start=False)
    pair = ca.issue("good")
    shutil.copyfile(ca.encrypt_key(pair, "Fax pass phrase 1"), server.inst.data_dir / "tls" / "locked.key")
    shutil.copyfile(pair.cert, server.inst.data_dir / "tls" / "locked.crt")
    stored = server.inst.stored_password("Fax pass phrase 1")
    server.inst.write_settings({"SMTPServer": {"TlsCertificate": "tls/locked.crt", "TlsKey": "tls/locked.key",
                                               "TlsKeyPassword": stored}})
    server.start()
    assert tls_load_lines(server) == ["Load TLS certificate... Ok"]
    assert not any("Fax pass phrase" in t or stored in t for t in server.texts())
    with smtp(server) as client:
        client.ehlo(HELO)
        assert client.starttls(context=ssl.create_default_context(cafile=str(ca.cert)))[0] == 220
        assert client.noop()[0] == 250


def test_a_client_without_a_common_tls_version_is_refused(build, make_server, ca):
    server = tls_server(build, make_server, ca)
    # TLS 1.1 only, which this server does not speak.
    done = subprocess.run(
        ["openssl", "s_client", "-connect", f"127.0.0.1:{server.inst.smtp_port}", "-starttls", "smtp",
         "-tls1_1", "-cipher", "DEFAULT:@SECLEVEL=0"],
        input="", stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=server.patience * 2)
    assert done.returncode != 0, done.stdout[-2000:]
    server.wait_for_line("Client disconnect")
    failed = [t for t in server.session_texts() if t.startswith("TLS handshake failed: ")]
    assert failed == ["TLS handshake failed: no common TLS version (TLS 1.2 or later required)"], server.session_texts()[-8:]


def s_client_handshake(server, *options: str) -> tuple[str, str]:
    """`openssl s_client` through STARTTLS with `options`, sending nothing:
    what it settled ("TLSv1.2 ECDHE-RSA-AES128-GCM-SHA256", or "failed"),
    and the server's one line about the handshake."""
    ends = server.disconnects()
    seen = len(server.session_texts())
    done = subprocess.run(
        ["openssl", "s_client", "-connect", f"127.0.0.1:{server.inst.smtp_port}", "-starttls", "smtp", *options],
        input="", stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=server.patience * 2)
    settled = re.search(r"^New, (TLSv1\.[0-3]), Cipher is (\S+)$", done.stdout, re.M)
    client = f"{settled[1]} {settled[2]}" if done.returncode == 0 and settled else "failed"
    server.wait_for_line("Client disconnect", ends + 1)
    lines = [t for t in server.session_texts()[seen:] if t.startswith(("TLS started: ", "TLS handshake failed: "))]
    assert len(lines) == 1, server.session_texts()[seen:]
    return client, lines[0]


# Old versions need the client's security level 0 to be offered at all.
OLD = ("-cipher", "DEFAULT:@SECLEVEL=0")
NO_TLS12 = "TLS handshake failed: no common TLS version (TLS 1.2 or later required)"
NO_TLS13 = "TLS handshake failed: no common TLS version (TLS 1.3 or later required)"


@pytest.mark.parametrize("min_version", [None, "1.2", "1.3"])
def test_each_protocol_version_with_s_client(build, make_server, ca, min_version):
    keys = {} if min_version is None else {"TlsMinVersion": min_version}
    server = tls_server(build, make_server, ca, keys)
    if min_version is not None:
        assert f"  TlsMinVersion = {min_version}" in server.texts()
    tls12 = (("TLSv1.2 ECDHE-ECDSA-AES256-GCM-SHA384", "TLS started: TLSv1.2, ECDHE-ECDSA-AES256-GCM-SHA384")
             if min_version != "1.3" else ("failed", NO_TLS13))
    expected = {
        "-tls1": ("failed", NO_TLS13 if min_version == "1.3" else NO_TLS12),
        "-tls1_1": ("failed", NO_TLS13 if min_version == "1.3" else NO_TLS12),
        "-tls1_2": tls12,
        "-tls1_3": ("TLSv1.3 TLS_AES_256_GCM_SHA384", "TLS started: TLSv1.3, TLS_AES_256_GCM_SHA384"),
    }
    seen = {version: s_client_handshake(server, version, *OLD) for version in expected}
    assert seen == expected


def test_tls12_suites_with_s_client(build, make_server, ca):
    """An RSA certificate, which static RSA key exchange would need: only
    the ECDHE suites with an AEAD cipher are taken."""
    server = tls_server(build, make_server, ca, key_type="rsa")
    taken = ["ECDHE-RSA-AES128-GCM-SHA256", "ECDHE-RSA-AES256-GCM-SHA384", "ECDHE-RSA-CHACHA20-POLY1305"]
    refused = [
        "AES128-GCM-SHA256", "AES256-GCM-SHA384",  # static RSA key exchange, no forward secrecy
        "AES128-SHA", "AES256-SHA256",             # static RSA and CBC
        "ECDHE-RSA-AES128-SHA", "ECDHE-RSA-AES256-SHA",  # CBC with SHA-1
        "ECDHE-RSA-AES128-SHA256", "ECDHE-RSA-AES256-SHA384",  # CBC
        "DHE-RSA-AES128-GCM-SHA256",  # finite-field Diffie-Hellman
    ]
    expected = {suite: (f"TLSv1.2 {suite}", f"TLS started: TLSv1.2, {suite}") for suite in taken}
    expected.update({suite: ("failed", "TLS handshake failed: no shared cipher (SSL routines)") for suite in refused})
    seen = {suite: s_client_handshake(server, "-tls1_2", "-cipher", f"{suite}:@SECLEVEL=0") for suite in expected}
    assert seen == expected


def test_commands_sent_in_the_clear_behind_starttls_never_count(build, make_server, ca):
    server = tls_server(build, make_server, ca)
    with server.connect(server.inst.smtp_port) as raw:
        read_until(raw, lambda d: d.endswith(b"\r\n"), server.patience)
        raw.sendall(b"EHLO " + HELO.encode() + b"\r\n")
        read_until(raw, lambda d: b"250 HELP\r\n" in d, server.patience)
        # One piece: the command and what a man in the middle adds behind it.
        injected = f"MAIL FROM:<{SENDER}>\r\nRCPT TO:<{RECIPIENT}>\r\n".encode()
        raw.sendall(b"STARTTLS\r\n" + injected)
        assert read_until(raw, lambda d: d.endswith(b"\r\n"), server.patience) == b"220 2.0.0 Ready to start TLS\r\n"
        context = ssl.create_default_context(cafile=str(ca.cert))
        with context.wrap_socket(raw, server_hostname="localhost") as tls:
            tls.sendall(b"EHLO " + HELO.encode() + b"\r\n")
            read_until(tls, lambda d: b"250 HELP\r\n" in d, server.patience)
            # No sender came under TLS, so a recipient is out of sequence.
            tls.sendall(f"RCPT TO:<{RECIPIENT}>\r\n".encode())
            assert read_until(tls, lambda d: d.endswith(b"\r\n"), server.patience) == b"503 Bad sequence of commands\r\n"
            tls.sendall(b"QUIT\r\n")
            read_until(tls, lambda d: d.endswith(b"\r\n"), server.patience)
    lines = dialogue(server)
    assert f"STARTTLS: {len(injected)} bytes received in the clear after the command, dropped" in lines
    assert not any(l.startswith("> MAIL FROM") for l in lines), lines
    assert not list(server.inst.spool_dir.glob("*.tsk"))


def resident_kib(pid: int) -> int:
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    raise AssertionError("no VmRSS")


def test_idle_connections_under_tls_stay_small(build, make_server, ca):
    """A connection that waits for its next command after STARTTLS and EHLO
    holds no TLS record buffers: the server grows by less than 40 KiB for
    each (about 14 KiB; 68 KiB with buffers held while idle). Measured on
    Linux, where the resident size is the server's own."""
    server = tls_server(build, make_server, ca, smtp_keys={"MaxConnections": 0, "MaxConnectionsPerClient": 0},
                        start=False)
    if server.windows:
        pytest.skip("the resident size of a program under Wine is Wine's")
    server.start()
    context = ssl.create_default_context(cafile=str(ca.cert))
    count = 200

    def idle_tls_connection():
        def reply(sock, last: bytes):
            read_until(sock, lambda data: data.endswith(last), server.patience)

        raw = socket.create_connection(("127.0.0.1", server.inst.smtp_port), timeout=server.patience)
        reply(raw, b"\r\n")
        raw.sendall(b"EHLO idle.example\r\n")
        reply(raw, b"250 HELP\r\n")
        raw.sendall(b"STARTTLS\r\n")
        reply(raw, b"\r\n")
        tls = context.wrap_socket(raw, server_hostname="127.0.0.1")
        tls.sendall(b"EHLO idle.example\r\n")
        reply(tls, b"250 HELP\r\n")
        return tls

    # What the first connection makes for good is not counted.
    connections = [idle_tls_connection()]
    before = resident_kib(server.process.pid)
    try:
        connections += [idle_tls_connection() for _ in range(count)]
        per_connection = (resident_kib(server.process.pid) - before) / count
    finally:
        for connection in connections:
            connection.close()
    assert per_connection < 40, f"{per_connection:.1f} KiB per idle TLS connection"
