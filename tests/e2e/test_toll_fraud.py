"""Toll-fraud defences end to end, on both roads (mailpull over POP3 and over
IMAP with a private Dovecot): the receiving server's Authentication-Results
(TrustedAuthServId), the number rules (AllowedNumbers, DeniedNumbers) and the
faxes per sender and hour (MaxFaxesPerSenderPerHour, counted in the data
folder's faxcounts.txt that pmsmtp and mailpull share), a relay's login that Postfix uses with SASL for
every sender of the office, and the other listening ports (SubmissionPort,
TlsPort) with swaks, curl, smtplib and openssl s_client.
"""

from __future__ import annotations

import itertools
import re
import smtplib
import socket
import ssl
import subprocess

import pytest

import dovecot_fixture
from dovecot_fixture import Dovecot
from installation import free_port, is_windows_build, native_path
from mailpull_fixture import (AUTHORISED, EXIT_COMPLETE, POP3_PASSWORD, POP3_USER, fax_mail, install, pdf_bytes,
                              run_mailpull)
from mailpull_fixture import build_params as mailpull_builds
from pmsmtp_fixture import build, make_server, wait_no_fax_application, wait_until
from pop3_fault_peer import FaultPeer, PeerScript
from postfix_fixture import PostfixRelay, postfix_problem
from test_pmsmtp_tls import install_pair
from test_smtp_auth import store_login
from test_mailpull_imap import SERVER_ADDRESS as IMAP_ADDRESS
from test_smtp_clients import fax_message
from tls_fixture import PrivateCa, available

TRUSTED = "mx.example.net"
FORGED = b"Authentication-Results: mx.example.net; spf=fail; dkim=none; dmarc=fail\r\n"
VOUCHED = (b"Authentication-Results: mx.example.net;\r\n\tdkim=pass header.i=@example.com header.s=s1;\r\n"
           b"\tdmarc=pass (p=REJECT sp=REJECT dis=NONE) header.from=example.com\r\n")
ELSEWHERE = b"Authentication-Results: relay.example.org; dmarc=pass header.from=example.com\r\n"
PDF = pdf_bytes("order")
SENDER = AUTHORISED
OTHER = "boss@example.com"


def mail(subject: str, fields: bytes = b"") -> bytes:
    """A fax mail from the authorised sender, with the receiving server's
    fields on top as a server adds them."""
    return fields + fax_mail(SENDER, subject, [("order.pdf", PDF, "application/pdf")])


def crlf(message) -> bytes:
    """A message of the email package as it goes over SMTP."""
    return message.as_bytes(policy=message.policy.clone(linesep="\r\n"))


def not_faxed(log: str) -> list[str]:
    return re.findall(r"# Message \d+ not faxed: [^\r\n]*", log)


# --- mailpull -------------------------------------------------------------------------


@pytest.mark.parametrize("build", mailpull_builds())
@pytest.mark.parametrize("trusted", [None, TRUSTED])
def test_mailpull_faxes_only_senders_the_receiving_server_vouches_for(build, trusted, tmp_path):
    script = PeerScript(user=POP3_USER, password=POP3_PASSWORD,
                        messages=[mail("+4930111", FORGED), mail("+4930222", VOUCHED), mail("+4930333", ELSEWHERE)])
    with FaultPeer(script) as peer:
        pop3 = {"DeleteAll": 1, **({"TrustedAuthServId": trusted} if trusted else {})}
        inst = install(build, tmp_path / "inst", peer.port, pop3=pop3)
        outcome = run_mailpull(inst)
        assert outcome.returncode == EXIT_COMPLETE, outcome.log
        numbers = sorted(re.search(r"/t:(\S+)", task).group(1) for task in outcome.tasks)
        if trusted is None:
            # As ever: a forged sender is faxed.
            assert numbers == ["+4930111", "+4930222", "+4930333"]
            assert not_faxed(outcome.log) == []
        else:
            assert numbers == ["+4930222"]
            assert not_faxed(outcome.log) == ["# Message 1 not faxed: sender not authenticated",
                                              "# Message 3 not faxed: sender not authenticated"]
            assert [c for c in peer.commands if c.startswith("retr")] == ["retr 2"]
        # Refused or not, DeleteAll deletes; no error e-mail answers a forger.
        assert [c for c in peer.commands if c.startswith("dele")] == ["dele 1", "dele 2", "dele 3"]
        assert inst.outbox() == []


@pytest.mark.parametrize("build", mailpull_builds())
def test_mailpull_number_rules_and_the_hourly_limit_across_runs(build, tmp_path):
    script = PeerScript(user=POP3_USER, password=POP3_PASSWORD, uidl=True,
                        messages=[mail("1 900 555-0199"), mail("+4930111"), mail("+4930222"), mail("+4930333")])
    with FaultPeer(script) as peer:
        inst = install(build, tmp_path / "inst", peer.port,
                       settings={"SMTPServer": {"DeniedNumbers": "1900*,00*", "MaxFaxesPerSenderPerHour": 2}})
        first = run_mailpull(inst)
        assert first.returncode == EXIT_COMPLETE, first.log
        assert len(first.tasks) == 2
        assert not_faxed(first.log) == [
            "# Message 1 not faxed: number not allowed: 1900555-0199",
            "# Message 4 not faxed: too many faxes from this sender: 2 in the last hour (at most 2)"]
        counts = (inst.data_dir / "faxcounts.txt").read_text()
        assert re.fullmatch(rf"(\d+\t1\t{re.escape(SENDER)}\n){{2}}", counts), counts
        # The full hour refuses for now only: the next run tries message 4
        # again, while the refused number is remembered as handled.
        second = run_mailpull(inst)
        this_run = second.log[second.log.rindex("Begin Session"):]
        assert not_faxed(this_run)[:3] == ["# Message 1 not faxed: already handled",
                                             "# Message 2 not faxed: already handled",
                                             "# Message 3 not faxed: already handled"]
        assert not_faxed(this_run)[3].startswith("# Message 4 not faxed: too many faxes from this sender: 2 ")
        assert len(second.tasks) == 2, "no new task"


# --- mailpull over IMAP: the same checks, AfterFax for the faxed messages only ----------

needs_imap = pytest.mark.skipif(not (dovecot_fixture.imap_available() and available()),
                                reason="dovecot-imapd or openssl is not installed")


@pytest.fixture
def imap_ca(tmp_path):
    return PrivateCa(tmp_path / "imap-pki")


def imap_install(build, tmp_path, ca, server: Dovecot, pop3: dict | None = None, settings: dict | None = None):
    return install(build, tmp_path / "inst", server.imaps_port, settings=settings,
                   pop3={"Address": IMAP_ADDRESS, "Protocol": "imap", "Security": "tls", "Timeout": 20000,
                         "CAFile": native_path(ca.cert, is_windows_build(build)), **(pop3 or {})})


def imap_server(ca) -> Dovecot:
    return Dovecot(address=IMAP_ADDRESS, ssl="required", cert=ca.issue("good"), imap=True, user=POP3_USER,
                   password=POP3_PASSWORD)


def bodies_fetched(log: str) -> list[str]:
    return re.findall(r"UID FETCH (\d+) \(BODY\.PEEK\[\]\)", log)


@needs_imap
@pytest.mark.parametrize("build", mailpull_builds())
def test_mailpull_imap_faxes_only_senders_the_receiving_server_vouches_for(build, imap_ca, tmp_path):
    messages = [mail("+4930111", FORGED), mail("+4930222", VOUCHED), mail("+4930333", ELSEWHERE)]
    with imap_server(imap_ca) as server:
        for message in messages:
            server.add_message(message)
        inst = imap_install(build, tmp_path, imap_ca, server, pop3={"TrustedAuthServId": TRUSTED, "AfterFax": "delete"})
        outcome = run_mailpull(inst)
        assert outcome.returncode == EXIT_COMPLETE, outcome.log
        assert [re.search(r"/t:(\S+)", task).group(1) for task in outcome.tasks] == ["+4930222"]
        assert not_faxed(outcome.log) == ["# Message 1 not faxed: sender not authenticated",
                                          "# Message 3 not faxed: sender not authenticated"]
        assert bodies_fetched(outcome.log) == ["2"]
        # AfterFax deletes the faxed message only; no error e-mail answers a forger.
        assert server.remaining() == [m.replace(b"\r\n", b"\n") for m in (messages[0], messages[2])]
        assert inst.outbox() == []


@needs_imap
@pytest.mark.parametrize("build", mailpull_builds())
def test_mailpull_imap_number_rules_and_the_hourly_limit_across_runs(build, imap_ca, tmp_path):
    with imap_server(imap_ca) as server:
        for subject in ("1 900 555-0199", "+4930111", "+4930222", "+4930333"):
            server.add_message(mail(subject))
        inst = imap_install(build, tmp_path, imap_ca, server, pop3={"AfterFax": "seen"},
                            settings={"SMTPServer": {"DeniedNumbers": "1900*,00*", "MaxFaxesPerSenderPerHour": 2}})
        first = run_mailpull(inst)
        assert first.returncode == EXIT_COMPLETE, first.log
        assert len(first.tasks) == 2
        assert not_faxed(first.log) == [
            "# Message 1 not faxed: number not allowed: 1900555-0199",
            "# Message 4 not faxed: too many faxes from this sender: 2 in the last hour (at most 2)"]
        assert bodies_fetched(first.log) == ["2", "3"]
        counts = (inst.data_dir / "faxcounts.txt").read_text()
        assert re.fullmatch(rf"(\d+\t1\t{re.escape(SENDER)}\n){{2}}", counts), counts
        assert server.seen() == [False, True, True, False]
        # The full hour refuses for now only: message 4 is judged again, the
        # refused number is remembered as handled.
        second = run_mailpull(inst)
        this_run = second.log[second.log.rindex("Begin Session"):]
        assert not_faxed(this_run)[:3] == ["# Message 1 not faxed: already handled",
                                             "# Message 2 not faxed: already handled",
                                             "# Message 3 not faxed: already handled"]
        assert not_faxed(this_run)[3].startswith("# Message 4 not faxed: too many faxes from this sender: 2 ")
        assert len(second.tasks) == 2, "no new task"
        assert server.seen() == [False, True, True, False]
        # Once the hour allows it, a later run faxes and marks it.
        inst.write_settings({"SMTPServer": {"MaxFaxesPerSenderPerHour": 3}})
        third = run_mailpull(inst)
        this_run = third.log[third.log.rindex("Begin Session"):]
        assert third.returncode == EXIT_COMPLETE, third.log
        assert bodies_fetched(this_run) == ["4"]
        assert len(third.tasks) == 3
        assert server.seen() == [False, True, True, True]


# --- pmsmtp: numbers, the hourly limit, the receiving server's word --------------------


def numbers_server(build, make_server, **keys):
    wait_no_fax_application()
    settings = {"SMTPServer": {"DeniedNumbers": "1900*,00*", "MaxFaxesPerSenderPerHour": 3, **keys}}
    return make_server(build, users=(SENDER, OTHER), settings=settings)


def test_pmsmtp_refuses_numbers_and_senders_over_their_hour(build, make_server, tmp_path):
    server = numbers_server(build, make_server).start()
    message = crlf(fax_message())
    with server.smtp() as client:
        refused = client.sendmail(SENDER, ["1-900-555-0199@fax", "1@fax", "2@fax", "3@fax", "4@fax"], message)
    assert refused == {"1-900-555-0199@fax": (550, b"5.7.1 <1-900-555-0199@fax>: number not allowed"),
                       "4@fax": (452, b"4.7.1 <4@fax>: too many faxes from this sender, try again later")}
    tasks = wait_until(lambda: list(server.inst.spool_dir.glob("*.tsk")), server.patience, "the task")
    task = tasks[0].read_bytes()
    assert b"/t:1@fax " in task and b"/t:3@fax " in task and b"1-900" not in task and b"4@fax" not in task
    assert "Sender sender@example.com has had 0 faxes in the last hour, at most 3" in server.session_texts()
    # Kept across a restart, per sender.
    server.close()
    server.start(ready=None)
    server.wait_for_line("Server Run... Ok", count=2)
    with server.smtp() as client:
        client.ehlo("client.example")
        client.mail(SENDER)
        assert client.rcpt("5@fax") == (452, b"4.7.1 <5@fax>: too many faxes from this sender, try again later")
        client.rset()
        client.mail(OTHER)
        assert client.rcpt("5@fax")[0] == 250


def test_the_hour_is_shared_with_mailpull(build, make_server):
    """pmsmtp and mailpull of one installation count into one file."""
    wait_no_fax_application()
    script = PeerScript(user=POP3_USER, password=POP3_PASSWORD, messages=[mail("+4930111")])
    with FaultPeer(script) as peer:
        pop3 = {"Address": "127.0.0.1", "Port": peer.port, "UserName": POP3_USER, "Password": POP3_PASSWORD}
        server = make_server(build, users=(SENDER,), pop3=pop3,
                             settings={"SMTPServer": {"MaxFaxesPerSenderPerHour": 1}}).start()
        with server.smtp() as client:
            assert client.sendmail(SENDER, ["1@fax"], crlf(fax_message())) == {}
        wait_until(lambda: list(server.inst.spool_dir.glob("*.tsk")), server.patience, "the task")
        outcome = run_mailpull(server.inst)
    assert not_faxed(outcome.log) == [
        "# Message 1 not faxed: too many faxes from this sender: 1 in the last hour (at most 1)"]


@pytest.mark.parametrize("fields, stored", [(VOUCHED, True), (FORGED, False), (ELSEWHERE, False), (b"", False)],
                         ids=["vouched", "forged", "another-server", "none"])
def test_pmsmtp_asks_the_receiving_server(build, make_server, fields, stored):
    wait_no_fax_application()
    server = make_server(build, users=(SENDER,), settings={"SMTPServer": {"TrustedAuthServId": TRUSTED}}).start()
    message = fields + crlf(fax_message())
    with server.smtp() as client:
        client.ehlo("client.example")
        client.mail(SENDER)
        client.rcpt("1@fax")
        code, text = client.data(message)
    if stored:
        assert code == 250
        wait_until(lambda: list(server.inst.spool_dir.glob("*.tsk")), server.patience, "the task")
    else:
        assert (code, text) == (550, b"5.7.1 Sender not authenticated")
        server.wait_for_line("Client disconnect")
        assert f"Sender {SENDER} not authenticated by {TRUSTED}, message refused" in server.session_texts()
        assert list(server.inst.spool_dir.glob("*.tsk")) == []
        assert [p for p in server.inst.temp_dir.iterdir() if p.is_file()] == []
        assert server.inst.outbox() == []


# --- a relay's login ------------------------------------------------------------------


def store_relay_login(server, address: str, password: str) -> None:
    inst = server.inst
    done = subprocess.run(inst.command("pmpasswd", "--smtp-user", address, "--relay", "--data",
                                       inst.native(inst.data_dir, directory=True)),
                          input=(password + "\n").encode(), capture_output=True, env=inst.env,
                          timeout=server.patience * 4, check=False)
    assert done.returncode == 0, done.stderr.decode(errors="replace")
    assert b"relay login" in done.stdout


@pytest.mark.skipif(postfix_problem() is not None, reason=str(postfix_problem()))
def test_postfix_relays_the_whole_office_with_one_sasl_login(build, make_server):
    wait_no_fax_application()
    server = make_server(build, users=(SENDER, OTHER), settings={"SMTPServer": {"RequireAuth": 1}})
    store_relay_login(server, "relay@example.com", "relay-secret")
    assert (server.inst.data_dir / "smtpusers.txt").read_text().rstrip().endswith(":relay")
    server.start()
    relay = PostfixRelay(relay_port=server.inst.smtp_port, main_cf={
        "smtp_sasl_auth_enable": "yes",
        "smtp_sasl_password_maps": "static:relay@example.com:relay-secret",
        "smtp_sasl_security_options": "noanonymous",
        "smtp_sasl_mechanism_filter": "plain, login",
    })
    relay.start()
    try:
        with smtplib.SMTP("127.0.0.1", relay.port, timeout=30) as client:
            for sender in (SENDER, OTHER):
                message = fax_message()
                del message["From"]
                message["From"] = sender
                assert client.send_message(message, from_addr=sender, to_addrs=["1@fax"]) == {}
        relay.wait_delivered(2, server.patience * 3)
    finally:
        relay.stop()
    texts = server.session_texts()
    assert "AUTH: relay@example.com authenticated" in texts
    assert f"< 250 {SENDER} OK" in texts and f"< 250 {OTHER} OK" in texts
    wait_until(lambda: len(list(server.inst.spool_dir.glob("*.tsk"))) == 2, server.patience, "two tasks")


# --- the other listening ports ----------------------------------------------------------


@pytest.fixture
def ca(tmp_path):
    return PrivateCa(tmp_path / "pki")


LOGIN = "fax@example.com"
PASSWORD = "c0rrect horse"


def ports_server(build, make_server, ca, **keys):
    wait_no_fax_application()
    submission, implicit = free_port(), free_port()
    settings = {"SMTPServer": {"TlsCertificate": "tls/server.crt", "TlsKey": "tls/server.key",
                               "SubmissionPort": submission, "TlsPort": implicit, **keys}}
    server = make_server(build, users=(SENDER, LOGIN), settings=settings)
    install_pair(server.inst, ca.issue("good"))
    store_login(server, LOGIN, PASSWORD)
    return server.start(), submission, implicit


def task_count(server) -> int:
    return len(list(server.inst.spool_dir.glob("*.tsk")))


@pytest.mark.skipif(not available(), reason="no openssl command")
def test_submission_and_implicit_tls_ports(build, make_server, ca, tmp_path):
    server, submission, implicit = ports_server(build, make_server, ca)
    texts = server.texts()
    assert f"Submission Socket Run... Ok, port {submission}" in texts
    assert f"TLS Socket Run... Ok, port {implicit}" in texts
    status = server.pmctl("status").stdout
    assert f"Port = {server.inst.smtp_port}\n" in status
    assert f"SubmissionPort = {submission}\n" in status and f"TlsPort = {implicit}\n" in status

    document = tmp_path / "doc.pdf"
    document.write_bytes(PDF)
    # Submission: swaks with STARTTLS and AUTH; without AUTH MAIL FROM waits.
    done = subprocess.run(
        ["swaks", "--server", f"127.0.0.1:{submission}", "--from", LOGIN, "--to", "1@fax", "--tls",
         "--tls-verify", "--tls-ca-path", str(ca.cert), "--auth", "PLAIN", "--auth-user", LOGIN,
         "--auth-password", PASSWORD, "--attach-type", "application/pdf", "--attach", f"@{document}",
         "--timeout", str(int(server.patience))],
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=server.patience * 2)
    assert done.returncode == 0, done.stdout[-3000:]
    wait_until(lambda: task_count(server) == 1, server.patience, "the submitted task")
    with smtplib.SMTP("127.0.0.1", submission, timeout=server.patience) as client:
        client.ehlo("client.example")
        assert client.mail(LOGIN) == (530, b"5.7.0 Must issue a STARTTLS command first")
        client.starttls(context=ssl.create_default_context(cafile=str(ca.cert)))
        client.ehlo("client.example")
        assert client.mail(LOGIN) == (530, b"5.7.0 Authentication required")

    # Implicit TLS: smtplib and curl speak TLS from the first byte.
    context = ssl.create_default_context(cafile=str(ca.cert))
    with smtplib.SMTP_SSL("127.0.0.1", implicit, context=context, timeout=server.patience) as client:
        client.ehlo("client.example")
        assert not client.has_extn("starttls")
        assert client.sendmail(SENDER, ["2@fax"], crlf(fax_message())) == {}
    wait_until(lambda: task_count(server) == 2, server.patience, "the task over implicit TLS")
    message = tmp_path / "fax.eml"
    message.write_bytes(crlf(fax_message()))
    done = subprocess.run(
        ["curl", "-sS", "--cacert", str(ca.cert), "--max-time", str(int(server.patience)),
         f"smtps://127.0.0.1:{implicit}", "--mail-from", SENDER, "--mail-rcpt", "3@fax",
         "--upload-file", str(message)],
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=server.patience * 2)
    assert done.returncode == 0, done.stdout
    wait_until(lambda: task_count(server) == 3, server.patience, "the task over curl's smtps")

    # openssl s_client with each protocol version and a suite of each: the
    # greeting under TLS at once on TlsPort, after STARTTLS on the other two.
    versions = (["-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES128-GCM-SHA256"],
                ["-tls1_3", "-ciphersuites", "TLS_CHACHA20_POLY1305_SHA256"])
    for (port, starttls), version in itertools.product(
            ((implicit, None), (submission, "smtp"), (server.inst.smtp_port, "smtp")), versions):
        args = ["openssl", "s_client", "-connect", f"127.0.0.1:{port}", "-CAfile", str(ca.cert),
                "-verify_return_error", "-quiet"] + version + (["-starttls", starttls] if starttls else [])
        done = subprocess.run(args, input=b"EHLO client.example\r\nQUIT\r\n", capture_output=True,
                              timeout=server.patience * 2)
        out = done.stdout.decode(errors="replace")
        assert "221 Bye" in out, (port, out, done.stderr.decode(errors="replace")[-2000:])
        if starttls is None:
            assert out.startswith("220 "), out
            assert "250-STARTTLS" not in out


@pytest.mark.parametrize("key, name, role", [("SubmissionPort", "Submission", "submission"),
                                             ("TlsPort", "TLS", "TLS")])
def test_a_port_that_cannot_be_bound_is_reported(build, make_server, key, name, role):
    """Another program holds the submission or the TLS port: it is said as
    the SMTP port's would be, pmctl status, ping and reconfigure exit 3 and
    show that port as not listening while the SMTP port serves, and the
    server takes the port by itself once it is free."""
    wait_no_fax_application()
    taken = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    taken.bind(("127.0.0.1", 0))
    taken.listen()
    busy = taken.getsockname()[1]
    try:
        server = make_server(build, users=(SENDER,), settings={"SMTPServer": {key: busy, "BindAddress": "127.0.0.1"}})
        server.start()
        texts = server.texts()
        failed = texts.index(f"{name} Socket Run... Failed")
        assert texts[failed + 1].startswith("Error: "), texts[failed:failed + 2]
        reason = texts[failed + 1][len("Error: "):]
        assert texts[failed + 2] == f"Error: {role} port {busy} cannot be opened: {reason}; trying again every 30 s"
        assert "Server Run... Ok" in texts
        not_listening = f"{role}-порт {busy} не открыт: {reason}; повтор каждые 30 с".encode("cp1251")
        assert not_listening in server.readable_texts()

        done = server.pmctl("status", check=False)
        assert done.returncode == 3, done.stdout + done.stderr
        assert "ServerActive = 1\nListening = 1\n" in done.stdout
        assert f"{key} = {busy} (not listening)\n" in done.stdout
        assert f"does not listen on {key} {busy};" in done.stderr
        assert server.pmctl("ping", check=False).returncode == 3
        done = server.pmctl("reconfigure", check=False)
        assert done.returncode == 3, done.stdout + done.stderr
        # The tries said nothing more, and the SMTP port serves meanwhile.
        assert server.texts().count(f"Error: {role} port {busy} cannot be opened: {reason}; trying again every 30 s") == 1
        with server.smtp() as client:
            assert client.sendmail(SENDER, ["1@fax"], crlf(fax_message())) == {}
    finally:
        taken.close()
    # The next try, at most 30 s later, takes the port.
    wait_until(lambda: server.pmctl("status", check=False).returncode == 0, 30 + server.patience * 2,
               f"the {role} port to listen")
    assert f"{name} Socket Run... Ok, port {busy}" in server.texts()
    assert f"{key} = {busy}\n" in server.pmctl("status").stdout
    listening = f"SMTP-сервер принимает соединения на {role}-порту {busy}".encode("cp1251")
    assert server.readable_texts()[-1] == listening
    with socket.create_connection(("127.0.0.1", busy), timeout=server.patience):
        pass
