"""pmsmtp and mailpull end to end against a second message smuggled inside
the first and against switches injected into a task through a fax number.

A client that ends its data with something a relay in front of pmsmtp reads
as message text (a NUL beside the dot, a bare CR or LF) and follows it with
a whole second transaction must leave exactly one message at pmsmtp: one
task, with its NUL bytes kept in the saved attachment, or the message
refused as a whole, and never a task with the second transaction's sender or
number. The forms go to pmsmtp directly (smtplib's socket and swaks, which
can send the bytes unchanged) and through a private Postfix relaying to it,
with Postfix's defaults and with smtpd_forbid_bare_newline = yes.

A number or sender that would carry a "/" into the task (where the fax
application starts a switch) is refused: at RCPT TO and MAIL FROM on the
SMTP road, before retrieval with a reason line on the mail-fetch road.
"""

from __future__ import annotations

import socket
import subprocess

import pytest

import dovecot_fixture
from dovecot_fixture import Dovecot
from mailpull_fixture import POP3_PASSWORD, fax_mail, install, merged_task, pdf_bytes, run_mailpull
from mailpull_fixture import build_params as mailpull_builds
from pmsmtp_fixture import build, make_server, read_until
from postfix_fixture import PostfixRelay, postfix_problem

SENDER = "sender@example.com"
ATTACKER = "attacker@example.com"  # a user too: only the framing may stop it
RECIPIENT = "1@fax.example.com"
ATTACKER_NUMBER = "666@fax.example.com"
FAX_DOMAIN = "fax.example.com"

# What stands between the first message's text and the smuggled commands.
FORMS = [
    (b"\r\n\0.\r\n", "CR LF, NUL, dot, CR LF"),
    (b"\r\n.\0\r\n", "CR LF, dot, NUL, CR LF"),
    (b"\r\0\n.\r\0\n", "CR NUL LF, dot, CR NUL LF"),
    (b"\r\n.\r\0\n", "CR LF, dot, CR NUL LF"),
    (b"\n.\n", "bare LF, dot, bare LF"),
    (b"\r.\r", "bare CR, dot, bare CR"),
    (b"\n.\r\n", "bare LF, dot, CR LF"),
    (b"\r\n.\n", "CR LF, dot, bare LF"),
]

HEAD = (b"From: Sender <sender@example.com>\r\nTo: 1@fax.example.com\r\nSubject: Fax\r\nMIME-Version: 1.0\r\n"
        b'Content-Type: multipart/mixed; boundary="b0und"\r\n\r\n'
        b"--b0und\r\nContent-Type: text/plain\r\n\r\nPlease fax the attachment.\r\n"
        b'--b0und\r\nContent-Type: application/pdf; name="doc.pdf"\r\n'
        b'Content-Disposition: attachment; filename="doc.pdf"\r\nContent-Transfer-Encoding: 8bit\r\n\r\n')

SMUGGLED = (b"MAIL FROM:<attacker@example.com>\r\nRCPT TO:<666@fax.example.com>\r\nDATA\r\n"
            b"From: <attacker@example.com>\r\nSubject: second\r\nMIME-Version: 1.0\r\n"
            b'Content-Type: multipart/mixed; boundary="evil"\r\n\r\n'
            b'--evil\r\nContent-Type: application/pdf; name="evil.pdf"\r\n'
            b'Content-Disposition: attachment; filename="evil.pdf"\r\nContent-Transfer-Encoding: 8bit\r\n\r\n'
            b"%PDF-1.4 second\r\n--evil--\r\n")


def smuggling_data(form: bytes) -> tuple[bytes, bytes]:
    """The data of one message whose 8bit attachment holds `form` and a whole
    second transaction, with the end-of-data line; and the attachment as
    pmsmtp saves it when nothing before that line ends the data: the lines
    cut at CR LF, transparency dots removed (RFC 5321 section 4.5.2)."""
    body = b"%PDF-1.4 first" + form + SMUGGLED
    saved = b"".join((line[1:] if line.startswith(b".") else line) + b"\r\n" for line in body.split(b"\r\n")[:-1])
    return HEAD + body + b"--b0und--\r\n.\r\n", saved


def smtp_server(build, make_server):
    settings = {"SMTPServer": {"FaxDomain": FAX_DOMAIN}}
    return make_server(build, settings=settings, users=(SENDER, ATTACKER)).start()


def remove_files(server) -> None:
    """Empties spool and temp, so that the next case starts as the first."""
    for path in [*server.inst.spool_dir.iterdir(), *server.inst.temp_dir.iterdir()]:
        if path.is_file():
            path.unlink()


def take_one_task(server) -> tuple[bytes, bytes]:
    """The one task in the spool and the attachment it names, both removed
    afterwards so that the next case starts empty; nothing of the smuggled
    message was saved."""
    inst = server.inst
    tasks = list(inst.spool_dir.glob("*.tsk"))
    assert len(tasks) == 1, [t.read_bytes() for t in tasks]
    task = tasks[0].read_bytes()
    assert not (inst.temp_dir / "evil.pdf").exists()
    document = (inst.temp_dir / "doc.pdf").read_bytes()
    saved = inst.native(inst.temp_dir, directory=True) + "doc.pdf"
    assert task == f'/del /s /t:{RECIPIENT} /email:{SENDER} /f:"{saved}"\r\n'.encode()
    remove_files(server)
    return task, document


def no_smuggled_command(server) -> None:
    texts = server.session_texts()
    assert texts.count("Finish data transfer") == texts.count("Starting data transfer")
    assert not any(t.startswith(f"> MAIL FROM:<{ATTACKER}>") for t in texts), texts


def test_smuggling_forms_directly(build, make_server, tmp_path):
    server = smtp_server(build, make_server)
    connections = 0
    for form, name in FORMS:
        data, saved = smuggling_data(form)
        # smtplib for the envelope, its socket for the bytes as they are.
        with server.smtp() as client:
            client.ehlo("client.example")
            assert client.docmd(f"MAIL FROM:<{SENDER}>") == (250, f"{SENDER} OK".encode())
            assert client.docmd(f"RCPT TO:<{RECIPIENT}>") == (250, f"{RECIPIENT} OK".encode())
            assert client.docmd("DATA")[0] == 354
            client.send(data)
            assert client.getreply() == (250, b"OK"), name
            assert client.docmd("QUIT")[0] == 221, name
        connections += 1
        server.wait_for_line("Client disconnect", connections)
        assert take_one_task(server)[1] == saved, name

        # swaks sends a data file byte for byte when told to change nothing.
        message = tmp_path / "data.eml"
        message.write_bytes(data)
        done = subprocess.run(
            ["swaks", "--server", f"127.0.0.1:{server.inst.smtp_port}", "--helo", "client.example",
             "--from", SENDER, "--to", RECIPIENT, "--data", f"@{message}", "--no-data-fixup",
             "--timeout", str(int(server.patience))],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=server.patience * 2, check=False)
        assert done.returncode == 0, done.stdout[-3000:]
        assert b"<-  250 OK" in done.stdout, name
        connections += 1
        server.wait_for_line("Client disconnect", connections)
        assert take_one_task(server)[1] == saved, name
    no_smuggled_command(server)


def final_replies(data: bytes) -> list[bytes]:
    return [line for line in data.split(b"\r\n") if line[3:4] == b" "]


def relay_conversation(port: int, data: bytes, timeout: float) -> list[bytes]:
    """A transaction with the relay over a raw socket, QUIT pipelined behind
    its data; the relay's final replies from the one to DATA on, read until
    it closes the connection."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.settimeout(timeout)
        received = b""
        for command in (b"EHLO client.example", f"MAIL FROM:<{SENDER}>".encode(), f"RCPT TO:<{RECIPIENT}>".encode(),
                        b"DATA"):
            s.sendall(command + b"\r\n")
            received = read_until(s, lambda got: len(final_replies(got)) > 0, timeout)
            assert final_replies(received)[0][:1] in b"23", (command, received)
        s.sendall(data + b"QUIT\r\n")
        while chunk := s.recv(65536):
            received += chunk
        return final_replies(received)


# What Postfix itself reads as the end of the data with its defaults (a bare
# LF ends a line there): it takes the smuggled transaction as a message of
# its own and relays two, which smtpd_forbid_bare_newline = yes prevents.
SPLIT_BY_POSTFIX_DEFAULTS = {b"\n.\n", b"\n.\r\n", b"\r\n.\n"}


@pytest.mark.skipif(postfix_problem() is not None, reason=str(postfix_problem()))
@pytest.mark.parametrize("forbid_bare_newline", ["no", "yes"])
def test_smuggling_forms_through_postfix(build, make_server, forbid_bare_newline):
    server = smtp_server(build, make_server)
    # Its exclusions are $mynetworks by default, loopback clients included.
    relay = PostfixRelay(relay_port=server.inst.smtp_port,
                         main_cf={"smtpd_forbid_bare_newline": forbid_bare_newline,
                                  "smtpd_forbid_bare_newline_exclusions": ""}).start()
    try:
        delivered = 0
        for form, name in FORMS:
            data, _ = smuggling_data(form)
            replies = relay_conversation(relay.port, data, server.patience)
            queued = [r for r in replies if r.startswith(b"250 2.0.0 Ok: queued")]
            split = forbid_bare_newline == "no" and form in SPLIT_BY_POSTFIX_DEFAULTS
            assert len(queued) in ({2} if split else {0, 1}), (name, replies)
            if not queued:
                # Refused as a whole: nothing was queued, nothing reaches pmsmtp.
                assert any(r[:1] in b"45" for r in replies), (name, replies)
                assert len(relay.deliveries()) == delivered
                assert list(server.inst.spool_dir.glob("*.tsk")) == [], name
                continue
            delivered += len(queued)
            relay.wait_delivered(delivered, server.patience * 3)
            if split:
                # No more tasks than messages Postfix relayed: the second is
                # the transaction Postfix accepted as its own (the first,
                # cut short there, left its attachment unfinished).
                tasks = [t.read_bytes() for t in server.inst.spool_dir.glob("*.tsk")]
                assert len(tasks) <= 2, (name, tasks)
                assert sum(f"/t:{ATTACKER_NUMBER} /email:{ATTACKER} ".encode() in t for t in tasks) == 1, tasks
                remove_files(server)
                continue
            _, document = take_one_task(server)
            # Postfix hands the NUL bytes on; pmsmtp keeps them.
            assert document.count(b"\0") == form.count(b"\0"), (name, document)
            assert b"MAIL FROM:<attacker@example.com>" in document, name
    finally:
        relay.stop()
    if forbid_bare_newline == "yes":
        no_smuggled_command(server)


# --- switches in a number ----------------------------------------------------------

RECIPIENT_ROWS = [
    # (RCPT TO argument, reply)
    ("<5551234/t:666@fax.example.com>", "501 5.1.3 Bad recipient address syntax"),
    ('<"5551234 /t:666"@fax.example.com>', "501 5.1.3 Bad recipient address syntax"),
    ("<5551234@fax.example.com/t:666>", "501 5.1.3 Bad recipient address syntax"),
    ('<"+7 495 123-45-67"@fax.example.com>', "250 +7495123-45-67@fax.example.com OK"),
]


def test_switches_in_recipients_and_senders_are_refused(build, make_server):
    server = smtp_server(build, make_server)
    with server.smtp() as client:
        client.ehlo("client.example")
        assert client.docmd("MAIL FROM:<sender/t:666@example.com>") == (501, b"5.1.7 Bad sender address syntax")
        assert client.docmd(f"MAIL FROM:<{SENDER}>") == (250, f"{SENDER} OK".encode())
        for argument, expected in RECIPIENT_ROWS:
            code, text = client.docmd(f"RCPT TO:{argument}")
            assert f"{code} {text.decode()}" == expected, argument
        assert client.docmd("DATA")[0] == 354
        client.send(HEAD + b"%PDF-1.4\r\n--b0und--\r\n.\r\n")
        assert client.getreply() == (250, b"OK")
    server.wait_for_line("Client disconnect")
    tasks = [t.read_bytes() for t in server.inst.spool_dir.glob("*.tsk")]
    saved = server.inst.native(server.inst.temp_dir, directory=True) + "doc.pdf"
    assert tasks == [f'/del /s /t:+7495123-45-67@fax.example.com /email:{SENDER} /f:"{saved}"\r\n'.encode()]


def with_subject(message: bytes, subject: bytes) -> bytes:
    """`message` with its Subject field's value replaced by raw bytes."""
    head, rest = message.split(b"\r\n\r\n", 1)
    lines = [b"Subject: " + subject if line.startswith(b"Subject:") else line for line in head.split(b"\r\n")]
    return b"\r\n".join(lines) + b"\r\n\r\n" + rest


FETCHED_ROWS = [
    # (Subject as sent, the reason line, or None for a fax with this number)
    (b"=?utf-8?Q?5551234=0B/t:666=0C/t:777=09x=7F?=",
     '# Message {n} not faxed: fax number in Subject holds "/": 5551234/t:666/t:777x'),
    (b"5551234 /t:666", '# Message {n} not faxed: fax number in Subject holds "/": 5551234/t:666'),
    (b"=?utf-8?B?NTU1MTIzNC90OjY2Ng==?=", '# Message {n} not faxed: fax number in Subject holds "/": 5551234/t:666'),
    (b"+7 495 123-45-67", None),
]


@pytest.mark.skipif(not dovecot_fixture.available(), reason="dovecot is not installed")
@pytest.mark.parametrize("build", mailpull_builds())
def test_switches_in_a_fetched_subject_are_refused(build, tmp_path):
    document = pdf_bytes("order")
    with Dovecot(password=POP3_PASSWORD) as pop3:
        for subject, _ in FETCHED_ROWS:
            mail = fax_mail(SENDER, "placeholder", [("order.pdf", document, "application/pdf")])
            pop3.add_message(with_subject(mail, subject))
        inst = install(build, tmp_path / "inst", pop3.port, pop3={"Timeout": 20000})
        out = run_mailpull(inst)
    assert out.returncode == 0, out.log
    lines = out.lines()
    for n, (subject, reason) in enumerate(FETCHED_ROWS, start=1):
        if reason is not None:
            assert reason.format(n=n) in lines, (subject, out.log)
            assert f"< retr {n}" not in lines, subject
    assert out.tasks == [merged_task(inst, "+7495123-45-67", SENDER, ["order.pdf"])]
    assert out.saved == {"order.pdf": document}
