"""pmsmtp end to end with real SMTP clients that nobody here wrote: swaks,
curl, Python's smtplib with a message made by its email package, and a
private Postfix instance relaying to pmsmtp. Each whole conversation is
checked as the full log shows it (every command and reply in order), then
what it left: the saved attachment, the task, and the fax application
started with "/h".
"""

import re
import subprocess
from email.message import EmailMessage

import pytest

from pmsmtp_fixture import build, make_server, wait_no_fax_application, wait_until
from postfix_fixture import PostfixRelay, postfix_problem

SENDER = "sender@example.com"
RECIPIENT = "1@fax.example.com"
HELO = "client.example"
DOCUMENT = b"%PDF-1.4\n%\xe2\xe3\xcf\xd3\n" + bytes(range(256)) * 40 + b"\n%%EOF\n"


def fax_message() -> EmailMessage:
    message = EmailMessage()
    message["From"] = f"Sender <{SENDER}>"
    message["To"] = RECIPIENT
    message["Subject"] = "Fax"
    message.set_content("Please fax the attached document.\n")
    message.add_attachment(DOCUMENT, maintype="application", subtype="pdf", filename="doc.pdf")
    return message


def started_server(build, make_server):
    wait_no_fax_application()
    server = make_server(build, users=(SENDER,), settings={"SMTPServer": {"FaxDomain": "fax.example.com"}})
    return server.start()


def dialogue(server) -> list[str]:
    """Commands and replies of the one connection, in order, with the data
    phase's start and end; socket handles and time stamps removed."""
    server.wait_for_line("Client disconnect")
    texts = server.session_texts()
    first = next(i for i, t in enumerate(texts) if t.startswith("Client connected. IP = "))
    keep = ("> ", "< ", "Starting data transfer", "Finish data transfer", "Client ")
    return [t for t in texts[first:] if t.startswith(keep)]


def ehlo_lines(host: str, helo: str) -> list[str]:
    return [f"< 250-{host} Hello {helo} [127.0.0.1]", "< 250-SIZE 31457280", "< 250-8BITMIME", "< 250 HELP"]


def greeting_host(lines: list[str]) -> str:
    match = re.fullmatch(r"< 220 (\S+) ESMTP Ostrel \w{3}, \d\d \w{3} \d{4} \d\d:\d\d:\d\d [+-]\d{4}", lines[1])
    assert match, lines[1]
    return match.group(1)


def check_outcome(server) -> None:
    """One saved attachment, byte for byte, one task naming it, and one start
    of the fax application with "/h"."""
    inst = server.inst
    assert (inst.temp_dir / "doc.pdf").read_bytes() == DOCUMENT
    tasks = list(inst.spool_dir.glob("*.tsk"))
    assert len(tasks) == 1
    saved = inst.native(inst.temp_dir, directory=True) + "doc.pdf"
    assert tasks[0].read_bytes() == f'/del /s /t:{RECIPIENT} /email:{SENDER} /f:"{saved}"\r\n'.encode()
    starts = wait_until(inst.starts, server.patience, "the fax application's start")
    assert len(starts) == 1
    assert re.fullmatch(r"\S+, \d\d \S+ \d{4} \d\d:\d\d:\d\d [+-]\d{4} \d+ /h", starts[0]), starts[0]


def test_swaks(build, make_server, tmp_path):
    server = started_server(build, make_server)
    document = tmp_path / "doc.pdf"
    document.write_bytes(DOCUMENT)
    done = subprocess.run(
        ["swaks", "--server", f"127.0.0.1:{server.inst.smtp_port}", "--helo", HELO, "--from", SENDER,
         "--to", RECIPIENT, "--attach-type", "application/pdf", "--attach-name", "doc.pdf",
         "--attach", f"@{document}", "--timeout", str(int(server.patience))],
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=server.patience * 2)
    assert done.returncode == 0, done.stdout[-3000:]
    lines = dialogue(server)
    host = greeting_host(lines)
    assert lines == ["Client connected. IP = 127.0.0.1", lines[1], f"> EHLO {HELO}", *ehlo_lines(host, HELO),
                     f"> MAIL FROM:<{SENDER}>", f"< 250 {SENDER} OK", f"> RCPT TO:<{RECIPIENT}>",
                     f"< 250 {RECIPIENT} OK", "> DATA", "< 354 End data with <CR><LF>.<CR><LF>",
                     "Starting data transfer", "Finish data transfer", "< 250 OK", "> QUIT", "< 221 Bye",
                     "Client disconnect"]
    check_outcome(server)


def test_curl(build, make_server, tmp_path):
    server = started_server(build, make_server)
    message = tmp_path / "fax.eml"
    mail = fax_message()
    message.write_bytes(mail.as_bytes(policy=mail.policy.clone(linesep="\r\n")))
    done = subprocess.run(
        ["curl", "-sS", "--max-time", str(int(server.patience)), f"smtp://127.0.0.1:{server.inst.smtp_port}/{HELO}",
         "--mail-from", SENDER, "--mail-rcpt", RECIPIENT, "--upload-file", str(message)],
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=server.patience * 2)
    assert done.returncode == 0, done.stdout
    lines = dialogue(server)
    host = greeting_host(lines)
    # curl gives the size it will send after the address.
    assert lines == ["Client connected. IP = 127.0.0.1", lines[1], f"> EHLO {HELO}", *ehlo_lines(host, HELO),
                     f"> MAIL FROM:<{SENDER}> SIZE={message.stat().st_size}", f"< 250 {SENDER} OK",
                     f"> RCPT TO:<{RECIPIENT}>", f"< 250 {RECIPIENT} OK", "> DATA",
                     "< 354 End data with <CR><LF>.<CR><LF>", "Starting data transfer", "Finish data transfer",
                     "< 250 OK", "> QUIT", "< 221 Bye", "Client disconnect"]
    check_outcome(server)


def test_smtplib_with_a_message_of_the_email_package(build, make_server):
    server = started_server(build, make_server)
    message = fax_message()
    with server.smtp() as client:
        client.ehlo(HELO)
        assert client.send_message(message) == {}
    lines = dialogue(server)
    host = greeting_host(lines)
    # smtplib writes its commands in lower case, with the size after MAIL FROM.
    size = next(l for l in lines if l.startswith("> mail FROM:"))
    assert re.fullmatch(rf"> mail FROM:<{SENDER}> size=\d+", size), size
    assert lines == ["Client connected. IP = 127.0.0.1", lines[1], f"> ehlo {HELO}", *ehlo_lines(host, HELO),
                     size, f"< 250 {SENDER} OK", f"> rcpt TO:<{RECIPIENT}>", f"< 250 {RECIPIENT} OK", "> data",
                     "< 354 End data with <CR><LF>.<CR><LF>", "Starting data transfer", "Finish data transfer",
                     "< 250 OK", "> QUIT", "< 221 Bye", "Client disconnect"]
    check_outcome(server)


@pytest.mark.skipif(postfix_problem() is not None, reason=str(postfix_problem()))
def test_postfix_relays_to_pmsmtp(build, make_server):
    server = started_server(build, make_server)
    relay = PostfixRelay(relay_port=server.inst.smtp_port).start()
    try:
        import smtplib
        with smtplib.SMTP("127.0.0.1", relay.port, timeout=30) as client:
            assert client.send_message(fax_message(), from_addr=SENDER, to_addrs=[RECIPIENT]) == {}
        relay.wait_delivered(1, server.patience * 3)
    finally:
        relay.stop()
    lines = dialogue(server)
    host = greeting_host(lines)
    mail = next(l for l in lines if l.startswith("> MAIL FROM:"))
    assert re.fullmatch(rf"> MAIL FROM:<{SENDER}> SIZE=\d+( BODY=8BITMIME)?", mail), mail
    assert lines == ["Client connected. IP = 127.0.0.1", lines[1], "> EHLO relay.e2e.test",
                     *ehlo_lines(host, "relay.e2e.test"), mail, f"< 250 {SENDER} OK", f"> RCPT TO:<{RECIPIENT}>",
                     f"< 250 {RECIPIENT} OK", "> DATA", "< 354 End data with <CR><LF>.<CR><LF>",
                     "Starting data transfer", "Finish data transfer", "< 250 OK", "> QUIT", "< 221 Bye",
                     "Client disconnect"]
    check_outcome(server)
