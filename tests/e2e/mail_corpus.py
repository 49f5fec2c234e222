"""Fax mails for the end-to-end tests of pmsmtp's mail-to-fax road, the real
mail clients that send them, and what Python's email package makes of them.

Messages:
    document(label, size)          deterministic attachment bytes ("%PDF-" in front)
    Attachment(name, data, ...)    one attachment: MIME type, transfer encoding,
                                   disposition
    python_mail(attachments, ...)  a fax mail made by Python's email package: a text
                                   part and the attachments, CR LF line ends
    single_part_mail(attachment)   a message that is one attachment, without a
                                   multipart body (as some scanners send)
    with_file_name(message, old, new_header_value)
                                   the message with one Content-Disposition
                                   parameter written as given, byte for byte

Clients (each sends one message to 127.0.0.1:port and raises when the client
reports a failure):
    send_smtplib(port, message, sender, recipients)
    send_swaks(port, files, sender, recipients)        swaks --attach
    send_curl_form(port, files, sender, recipients)    curl -F (MIME built by curl)
    send_curl_upload(port, message, sender, recipients, work)
                                                       curl --upload-file
    send_mutt(port, files, sender, recipients, work)   mutt, through its own SMTP
                                                       client (smtp_url)
    RawSmtp(port)                                      exact command lines, and data
                                                       that may stop anywhere
`files` are (path, MIME type) pairs: the clients name each attachment after its
file, as their users would.

What the message holds, by the email package:
    attachments_of(message) -> [(file name, decoded bytes)]
"""

from __future__ import annotations

import os
import random
import shutil
import smtplib
import socket
import subprocess
from dataclasses import dataclass
from email import message_from_bytes
from email.message import EmailMessage
from email.policy import default as default_policy
from pathlib import Path

AUTHORISED = "sender@example.com"
# An authorised sender whose address needs quotes: a blank and double
# quotes that a task line must not carry.
QUOTED_SENDER = '"fax user"@example.com'
STRANGER = "stranger@example.org"
FAX_DOMAIN = "fax.example.com"
# Fax numbers in national form: swaks takes a value that begins with "+" for
# an option.
RECIPIENT = "030123456@" + FAX_DOMAIN
SECOND_RECIPIENT = "040654321@" + FAX_DOMAIN

TEXT = "Please fax the attached document.\n"
CLIENT_TIMEOUT = 120


def document(label: str, size: int) -> bytes:
    """`size` bytes that start like a PDF and are otherwise random, the same
    for the same label."""
    head = b"%PDF-1.4\n%" + label.encode() + b"\n"
    return (head + random.Random(label).randbytes(size))[:size]


@dataclass
class Attachment:
    name: str | None
    data: bytes
    mime: str = "application/pdf"
    cte: str = "base64"
    disposition: str = "attachment"


def _add(msg: EmailMessage, a: Attachment) -> None:
    maintype, subtype = a.mime.split("/", 1)
    msg.add_attachment(a.data, maintype=maintype, subtype=subtype, filename=a.name, cte=a.cte,
                       disposition=a.disposition)


def _bytes(msg: EmailMessage) -> bytes:
    return msg.as_bytes(policy=msg.policy.clone(linesep="\r\n"))


def _headers(msg: EmailMessage, sender: str, to: str, subject: str) -> None:
    msg["From"] = f"Fax User <{sender}>"
    msg["To"] = to
    msg["Subject"] = subject
    msg["Message-ID"] = "<road-test@example.com>"


def python_mail(attachments=(), *, sender: str = AUTHORISED, to: str = RECIPIENT, text: str = TEXT,
                subject: str = "Fax") -> bytes:
    """A fax mail made by the email package: multipart/mixed with a text part
    and the attachments (a plain text message when there are none)."""
    msg = EmailMessage()
    _headers(msg, sender, to, subject)
    msg.set_content(text)
    for a in attachments:
        _add(msg, a)
    return _bytes(msg)


def single_part_mail(a: Attachment, *, sender: str = AUTHORISED, to: str = RECIPIENT) -> bytes:
    """A message that is the attachment itself: its own header carries the
    Content-Type, Content-Disposition and Content-Transfer-Encoding."""
    msg = EmailMessage()
    _headers(msg, sender, to, "Scan")
    maintype, subtype = a.mime.split("/", 1)
    msg.set_content(a.data, maintype=maintype, subtype=subtype, filename=a.name, cte=a.cte,
                    disposition=a.disposition)
    return _bytes(msg)


def with_file_name(message: bytes, old: str, parameter: bytes) -> bytes:
    """`message` with its one `filename="old"` parameter replaced by
    `parameter` (for instance b'filename="..\\\\doc.pdf"'), byte for byte."""
    needle = f'filename="{old}"'.encode()
    assert message.count(needle) == 1, message[:2000]
    return message.replace(needle, parameter)


def attachments_of(message: bytes) -> list[tuple[str | None, bytes]]:
    """The attachments of `message` as the email package decodes them."""
    msg = message_from_bytes(message, policy=default_policy)
    found = []
    for part in msg.walk():
        if part.is_multipart() or part.get_content_disposition() != "attachment":
            continue
        found.append((part.get_filename(), part.get_payload(decode=True)))
    return found


def boundaries_of(message: bytes) -> list[str]:
    """The boundaries of the message's multipart levels, outermost first."""
    msg = message_from_bytes(message, policy=default_policy)
    return [part.get_boundary() for part in msg.walk() if part.is_multipart()]


# --- clients -------------------------------------------------------------------

def _run(argv: list[str], what: str, **kw) -> subprocess.CompletedProcess:
    done = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=CLIENT_TIMEOUT,
                          check=False, **kw)
    if done.returncode != 0:
        raise AssertionError(f"{what} failed ({done.returncode}):\n{done.stdout.decode(errors='replace')}"
                             f"\n{done.stderr.decode(errors='replace')}")
    return done


def send_smtplib(port: int, message: bytes, sender: str, recipients: list[str]) -> None:
    with smtplib.SMTP("127.0.0.1", port, local_hostname="client.example.com", timeout=CLIENT_TIMEOUT) as smtp:
        refused = smtp.sendmail(sender, recipients, message)
    assert not refused, refused


def send_swaks(port: int, files: list[tuple[Path, str]], sender: str, recipients: list[str]) -> None:
    argv = ["swaks", "--server=127.0.0.1", f"--port={port}", "--helo=client.example.com",
            f"--from={sender}", "--to=" + ",".join(recipients), "--header=Subject: Fax",
            "--body=" + TEXT.strip(), f"--timeout={CLIENT_TIMEOUT}"]
    for path, mime in files:
        argv += [f"--attach-type={mime}", f"--attach-name={Path(path).name}", f"--attach=@{path}"]
    _run(argv, "swaks")


def send_curl_form(port: int, files: list[tuple[Path, str]], sender: str, recipients: list[str]) -> None:
    """curl builds the MIME body: a multipart/alternative-free text part and one
    part per file, base64, with Content-Disposition attachment."""
    argv = ["curl", "-sS", "--url", f"smtp://127.0.0.1:{port}", "--mail-from", sender,
            "-H", f"From: Fax User <{sender}>", "-H", f"To: {recipients[0]}", "-H", "Subject: Fax",
            "-F", "=(;type=multipart/mixed", "-F", f"={TEXT.strip()};type=text/plain", "-F", "=)"]
    for r in recipients:
        argv += ["--mail-rcpt", r]
    for path, mime in files:
        argv += ["-F", f"=@{path};type={mime};encoder=base64"]
    _run(argv, "curl -F")


def send_curl_upload(port: int, message: bytes, sender: str, recipients: list[str], work: Path) -> None:
    path = Path(work) / "upload.eml"
    path.write_bytes(message)
    argv = ["curl", "-sS", "--url", f"smtp://127.0.0.1:{port}", "--mail-from", sender, "--upload-file", str(path)]
    for r in recipients:
        argv += ["--mail-rcpt", r]
    _run(argv, "curl --upload-file")


class RawSmtp:
    """An SMTP client that sends exactly the lines it is given, for envelopes
    that library clients would rewrite and for messages cut off in the
    middle."""

    def __init__(self, port: int, timeout: float = CLIENT_TIMEOUT):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.buffer = b""
        self.greeting = self.reply()

    def reply(self) -> list[bytes]:
        """The lines of the next reply, multi-line replies joined."""
        lines = []
        while True:
            while b"\r\n" not in self.buffer:
                chunk = self.sock.recv(65536)
                if not chunk:
                    raise AssertionError(f"connection closed; replies so far: {lines}")
                self.buffer += chunk
            line, self.buffer = self.buffer.split(b"\r\n", 1)
            lines.append(line)
            if line[3:4] != b"-":
                return lines

    def command(self, line: bytes) -> bytes:
        """Sends one command line; returns the last line of its reply."""
        self.sock.sendall(line + b"\r\n")
        return self.reply()[-1]

    def envelope(self, sender: bytes, recipients: list[bytes]) -> None:
        """EHLO, MAIL FROM and RCPT TO with the addresses as given, then DATA."""
        assert self.command(b"EHLO client.example.com").startswith(b"250 ")
        assert self.command(b"MAIL FROM:<" + sender + b">").startswith(b"250 ")
        for r in recipients:
            assert self.command(b"RCPT TO:<" + r + b">").startswith(b"250 ")
        assert self.command(b"DATA").startswith(b"354 ")

    def send_data(self, data: bytes) -> None:
        """Message bytes (whole lines with CR LF), transparency dots added."""
        lines = data.split(b"\r\n")
        assert lines[-1] == b"", "whole lines only"
        self.sock.sendall(b"".join((b"." + l if l.startswith(b".") else l) + b"\r\n" for l in lines[:-1]))

    def end_data(self) -> bytes:
        self.sock.sendall(b".\r\n")
        return self.reply()[-1]

    def quit(self) -> None:
        assert self.command(b"QUIT").startswith(b"221 ")
        self.sock.close()

    def drop(self) -> None:
        """Closes the connection without a word, as a client that breaks off."""
        self.sock.close()


def split_at_line(data: bytes, at: int) -> tuple[bytes, bytes]:
    """`data` cut after the line in which byte `at` lies."""
    end = data.index(b"\r\n", at) + 2
    return data[:end], data[end:]


def mutt_available() -> bool:
    return shutil.which("mutt") is not None


def send_mutt(port: int, files: list[tuple[Path, str]], sender: str, recipients: list[str], work: Path) -> None:
    """mutt in batch mode (the body on standard input) with its own SMTP
    client; no configuration file, no copy kept, no TLS."""
    home = Path(work) / "mutt-home"
    home.mkdir(exist_ok=True)
    argv = ["mutt", "-n", "-F", "/dev/null",
            "-e", f"set smtp_url=smtp://127.0.0.1:{port}/", "-e", "unset ssl_starttls", "-e", "set ssl_force_tls=no",
            "-e", "set copy=no", "-e", "set use_from=yes", "-e", f"set from={sender}",
            "-e", "set realname='Fax User'", "-e", "set hostname=client.example.com",
            "-e", "set send_charset=utf-8", "-s", "Fax"]
    if files:
        argv += ["-a", *[str(path) for path, _ in files]]
    argv += ["--", *recipients]
    env = dict(os.environ, HOME=str(home))
    _run(argv, "mutt", input=TEXT.encode(), env=env, cwd=work)


__all__ = ["AUTHORISED", "Attachment", "RawSmtp", "split_at_line", "FAX_DOMAIN", "QUOTED_SENDER", "RECIPIENT", "SECOND_RECIPIENT",
           "STRANGER", "TEXT", "attachments_of", "boundaries_of", "document", "mutt_available", "python_mail",
           "send_curl_form", "send_curl_upload", "send_mutt", "send_smtplib", "send_swaks", "single_part_mail",
           "with_file_name"]
