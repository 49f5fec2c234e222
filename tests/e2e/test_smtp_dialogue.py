"""pmsmtp end to end: the SMTP dialogue as Python's smtplib sees it, on the
real server of a fresh installation: the command table before and after
HELO, the EHLO reply, senders and recipients, the data phase with its
transparency dots, over-long lines, a NUL in a command, the size limit,
pipelined and split commands, and a client that leaves in the middle of its
data.
"""

import re
import select

from pmsmtp_fixture import STAMP, build, make_server

SENDER = "sender@example.com"
FAX_DOMAIN = "Fax.Example.COM"
SIZE_LIMIT = 31457280
NOT_AUTHORISED = "Помещение задания в расписание отклонено. Пользователь %s не авторизован".encode("cp1251")

# "%PDF-1.4" and a line end.
PDF_BASE64 = "JVBERi0xLjQK"


def fax_mail(parts: list[tuple[str, str, list[str]]]) -> str:
    """A multipart message; each part is (file name, transfer encoding,
    body lines). Lines end with CR LF; no transparency dots are added."""
    lines = ["From: Sender <sender@example.com>", "To: 1@fax.example.com", "Subject: Fax",
             "MIME-Version: 1.0", 'Content-Type: multipart/mixed; boundary="b0und"', "",
             "--b0und", "Content-Type: text/plain", "", "Please fax the attachment."]
    for name, encoding, body in parts:
        lines += ["--b0und", f'Content-Type: application/octet-stream; name="{name}"',
                  f'Content-Disposition: attachment; filename="{name}"',
                  f"Content-Transfer-Encoding: {encoding}", "", *body]
    lines.append("--b0und--")
    return "".join(line + "\r\n" for line in lines)


def reply(client, line: str) -> str:
    """Sends one command line and returns its reply as "code text" (lines of
    a multi-line reply joined by newlines)."""
    code, text = client.docmd(line)
    return f"{code} {text.decode('latin-1')}"


def send_data(client, message: str) -> tuple[int, bytes]:
    """DATA, then the message with its transparency dots and the end-of-data
    line; the reply to that line."""
    assert reply(client, "DATA") == "354 End data with <CR><LF>.<CR><LF>"
    client.send(re.sub(r"(?m)^\.", "..", message).encode() + b".\r\n")
    return client.getreply()


def envelope(client, recipient: str = "1@fax.example.com") -> None:
    assert reply(client, "HELO client.example").startswith("250 ")
    assert reply(client, f"MAIL FROM:<{SENDER}>") == f"250 {SENDER} OK"
    assert reply(client, f"RCPT TO:<{recipient}>") == f"250 {recipient} OK"


def smtp_server(build, make_server, **smtp_settings):
    settings = {"SMTPServer": {"FaxDomain": FAX_DOMAIN, **smtp_settings}}
    return make_server(build, settings=settings, users=(SENDER,)).start()


def connection_texts(server, count: int) -> list[str]:
    """The full log after `count` connections have ended, handles removed."""
    server.wait_for_line("Client disconnect", count)
    return server.session_texts()


# --- the command table ------------------------------------------------------------

COMMAND_ROWS = [
    # (command line, reply before HELO, reply after HELO)
    ("NOOP", "250 OK", "250 OK"),
    ("noop ignored argument", "250 OK", "250 OK"),
    ("XYZ", "550 HELO or EHLO required", "500 Unrecognized command"),
    ("VRFY postmaster", "502 Command not implemented", "502 Command not implemented"),
    ("VRFY", "502 Command not implemented", "502 Command not implemented"),
    ("EXPN list", "502 Command not implemented", "502 Command not implemented"),
    ("HELP", "502 Command not implemented", "502 Command not implemented"),
    ("RCPT TO:<1@fax.example.com>", "550 HELO or EHLO required", "503 Bad sequence of commands"),
    ("DATA", "550 HELO or EHLO required", "503 Bad sequence of commands"),
    ("MAIL  FROM:<sender@example.com>", "550 HELO or EHLO required", "500 Unrecognized command"),
    ("MAIL FROM <sender@example.com>", "550 HELO or EHLO required", "500 Unrecognized command"),
]


def test_command_table_before_and_after_helo(build, make_server):
    server = smtp_server(build, make_server)
    with server.smtp() as before:
        for line, expected, _ in COMMAND_ROWS:
            assert reply(before, line) == expected, line
    with server.smtp() as after:
        host = after.greeting[1].decode().split()[0]
        assert reply(after, "HELO client.example") == f"250 {host} Hello client.example [127.0.0.1]"
        for line, _, expected in COMMAND_ROWS:
            assert reply(after, line) == expected, line
    texts = connection_texts(server, 2)
    assert "> XYZ" in texts
    assert texts[texts.index("> XYZ") + 1] == "< 550 HELO or EHLO required"


def test_hello_forms_and_rset(build, make_server):
    server = smtp_server(build, make_server)
    with server.smtp() as client:
        host = client.greeting[1].decode().split()[0]
        # Both refusals still leave the connection greeted.
        assert reply(client, "EHLO") == "501 Syntactically invalid EHLO argument(s)"
        assert reply(client, "XYZ") == "500 Unrecognized command"
        assert reply(client, "HELO") == "501 Syntactically invalid HELO argument(s)"
        assert reply(client, "HELO  two blanks") == f"250 {host} Hello  two blanks [127.0.0.1]"
    with server.smtp() as client:
        # RSET greets too: MAIL FROM without HELO.
        assert reply(client, "RSET") == "250 OK"
        assert reply(client, f"MAIL FROM:<{SENDER}>") == f"250 {SENDER} OK"
        assert reply(client, "RSET") == "250 OK"
        assert reply(client, "RCPT TO:<1@fax.example.com>") == "503 Bad sequence of commands"
        assert reply(client, "QUIT") == "221 Bye"


def test_greeting_and_ehlo_lines(build, make_server):
    server = smtp_server(build, make_server)
    with server.smtp() as client:
        code, greeting = client.greeting
        match = re.fullmatch(r"(\S+) ESMTP Ostrel (\w{3}), (\d\d) (\w{3}) (\d{4}) (\d\d):(\d\d):(\d\d) ([+-])(\d\d)(\d\d)",
                             greeting.decode())
        assert code == 220 and match, greeting
        assert match.group(2) in ("Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun")
        assert match.group(4) in ("Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov",
                                  "Dec")
        host = match.group(1)
        code, lines = client.ehlo("client.example")
        assert code == 250
        assert lines.decode().split("\n") == [f"{host} Hello client.example [127.0.0.1]", "SIZE 31457280",
                                              "8BITMIME", "HELP"]
        assert client.esmtp_features["size"] == "31457280"
    texts = connection_texts(server, 1)
    start = [t.lower() for t in texts].index("> ehlo client.example")
    assert texts[start + 1:start + 5] == [f"< 250-{host} Hello client.example [127.0.0.1]", "< 250-SIZE 31457280",
                                          "< 250-8BITMIME", "< 250 HELP"]


# --- senders and recipients ---------------------------------------------------------

def test_unauthorised_sender(build, make_server):
    server = smtp_server(build, make_server)
    with server.smtp() as client:
        client.ehlo("client.example")
        assert reply(client, "MAIL FROM:<stranger@example.com>") == \
            "553 Requested action not taken: mailbox name not allowed"
        assert reply(client, "RCPT TO:<1@fax.example.com>") == "503 Bad sequence of commands"
        # Parameters after the address are ignored; the address is the user's.
        assert reply(client, f"MAIL FROM:<{SENDER}> BODY=8BITMIME") == f"250 {SENDER} OK"
    server.wait_for_line("Client disconnect")
    assert server.readable_texts()[-1] == NOT_AUTHORISED.replace(b"%s", b"<stranger@example.com>")


def test_malformed_addresses(build, make_server):
    server = smtp_server(build, make_server)
    with server.smtp() as client:
        client.ehlo("client.example")
        assert reply(client, "MAIL FROM:sender@example.com") == \
            '501 sender@example.com: missing or malformed local part (expected word or "<")'
        assert reply(client, "MAIL FROM:<sender@example.com") == \
            '501 <sender@example.com: missing or malformed local part (expected word or ">")'
        assert reply(client, "RCPT TO:<1@fax.example.com>") == "503 Bad sequence of commands"
        assert reply(client, f"MAIL FROM:<{SENDER}>") == f"250 {SENDER} OK"
        # smtplib strips the blank that begins this reply's text.
        assert reply(client, "RCPT TO: 1@fax.example.com") == \
            '501 1@fax.example.com: missing or malformed local part (expected word or "<")'
        assert reply(client, "RCPT TO:<1@fax.example.com>") == "250 1@fax.example.com OK"
    texts = connection_texts(server, 1)
    assert '< 501  1@fax.example.com: missing or malformed local part (expected word or "<")' in texts


RECIPIENT_ROWS = [
    # (address in the brackets, reply)
    ("1@fax.example.com", "250 1@fax.example.com OK"),
    ("2@FAX.EXAMPLE.COM", "250 2@FAX.EXAMPLE.COM OK"),
    ("fax.example.com", "250 fax.example.com OK"),
    ("FAX.example.com", "250 FAX.example.com OK"),
    ("12345", "550 Domain invalid"),
    ("3@other.example.com", "550 Domain invalid"),
    ("4@sub.fax.example.com", "550 Domain invalid"),
    ("a@b@fax.example.com", "250 a@b@fax.example.com OK"),
    (' 5 6 @fax.example.com', "250 56@fax.example.com OK"),
    ('"John Doe"@fax.example.com', "250 JohnDoe@fax.example.com OK"),
    ('7@fax.example."com"', "250 7@fax.example.com OK"),
]


def test_fax_domain_and_cleaned_recipients(build, make_server):
    server = smtp_server(build, make_server)
    with server.smtp() as client:
        client.ehlo("client.example")
        assert reply(client, f"MAIL FROM:<{SENDER}>") == f"250 {SENDER} OK"
        for address, expected in RECIPIENT_ROWS:
            assert reply(client, f"RCPT TO:<{address}>") == expected, address
        assert client.data(fax_mail([("doc.pdf", "base64", [PDF_BASE64])]).encode()) == (250, b"OK")
    server.wait_for_line("Client disconnect")
    accepted = [r.split()[1] for _, r in RECIPIENT_ROWS if r.startswith("250")]
    tasks = list(server.inst.spool_dir.glob("*.tsk"))
    assert len(tasks) == 1
    lines = tasks[0].read_bytes().decode().split("\r\n")
    assert [re.search(r"/t:(\S*)", line).group(1) for line in lines if line] == accepted


def test_fax_domain_off_accepts_any_recipient(build, make_server):
    server = make_server(build, users=(SENDER,)).start()
    with server.smtp() as client:
        envelope(client, "anyone@anywhere.example")
        assert reply(client, "RCPT TO:<12345>") == "250 12345 OK"


# --- the data phase -------------------------------------------------------------------

def test_data_after_a_rejected_recipient(build, make_server):
    server = smtp_server(build, make_server)
    with server.smtp() as client:
        client.ehlo("client.example")
        assert reply(client, f"MAIL FROM:<{SENDER}>") == f"250 {SENDER} OK"
        assert reply(client, "RCPT TO:<1@other.example>") == "550 Domain invalid"
        assert send_data(client, fax_mail([("doc.pdf", "base64", [PDF_BASE64])])) == (250, b"OK")
    texts = connection_texts(server, 1)
    assert "Create task failed, no recipient" in texts
    assert not list(server.inst.spool_dir.glob("*.tsk"))


def test_dot_transparency(build, make_server):
    body = [".leading dot", "..two dots", ".", "...", "no dot", ". blank after the dot"]
    server = smtp_server(build, make_server, FullLogging=1)
    with server.smtp() as client:
        envelope(client)
        # smtplib doubles every leading dot on the wire (RFC 5321 4.5.2).
        code, _ = client.data(fax_mail([("dots.txt", "7bit", body)]).encode())
        assert code == 250
    texts = connection_texts(server, 1)
    assert (server.inst.temp_dir / "dots.txt").read_bytes() == "".join(l + "\r\n" for l in body).encode()
    # The full log shows the lines as they came, dots doubled.
    for line in body:
        assert ("> ." + line if line.startswith(".") else "> " + line) in texts
    assert texts[texts.index("Finish data transfer") - 1] == "> ."


def test_long_data_line_reaches_the_attachment_whole(build, make_server):
    long_line = "".join(chr(0x41 + i % 26) for i in range(50000))
    server = smtp_server(build, make_server)
    with server.smtp() as client:
        envelope(client)
        code, _ = client.data(fax_mail([("long.txt", "7bit", ["short", long_line, "end"])]).encode())
        assert code == 250
        assert reply(client, "NOOP") == "250 OK"
    connection_texts(server, 1)
    assert (server.inst.temp_dir / "long.txt").read_bytes() == f"short\r\n{long_line}\r\nend\r\n".encode()


def test_disconnect_in_the_middle_of_data(build, make_server):
    server = smtp_server(build, make_server)
    whole = fax_mail([("first.pdf", "base64", [PDF_BASE64]), ("second.pdf", "base64", [PDF_BASE64] * 50)])
    cut = whole[:whole.index("--b0und--") - 200]
    client = server.smtp()
    envelope(client)
    assert reply(client, "DATA") == "354 End data with <CR><LF>.<CR><LF>"
    client.send(cut.encode())
    client.close()
    texts = connection_texts(server, 1)
    # The client never had its 250 and sends the message again: nothing of
    # it is a task, no file stays (the completed attachment included), and
    # no error e-mail goes out.
    assert sorted(p.name for p in server.inst.temp_dir.iterdir()) == []
    assert list(server.inst.spool_dir.glob("*.tsk")) == []
    assert "Data transfer not finished, message dropped" in texts
    assert "Finish data transfer" not in texts
    assert server.inst.outbox() == []


# --- lines ----------------------------------------------------------------------------

def test_pipelined_commands_are_answered_in_order(build, make_server):
    server = smtp_server(build, make_server)
    with server.smtp() as client:
        client.send(b"NOOP\r\nXYZ\r\nHELO client.example\r\nXYZ\r\nRSET\r\n")
        replies = [client.getreply() for _ in range(5)]
        assert [code for code, _ in replies] == [250, 550, 250, 500, 250]


def test_command_split_over_pieces_is_answered_at_its_line_end(build, make_server):
    server = smtp_server(build, make_server)
    with server.smtp() as client:
        for piece in (b"NO", b"OP\r"):
            client.send(piece)
            readable, _, _ = select.select([client.sock], [], [], 0.5)
            assert not readable, piece
        client.send(b"\n")
        assert client.getreply() == (250, b"OK")


def test_a_command_with_a_nul_byte_is_refused(build, make_server):
    server = smtp_server(build, make_server)
    with server.smtp() as client:
        client.send(b"NO\0OP\r\n")
        assert client.getreply() == (500, b"5.5.2 Syntax error, NUL in command")
        assert client.docmd("NOOP") == (250, b"OK")
    texts = connection_texts(server, 1)
    assert texts[texts.index("> NO\0OP") + 1] == "< 500 5.5.2 Syntax error, NUL in command"
    assert not any(t.startswith("Receive Error") for t in texts)


def test_over_long_command_line(build, make_server):
    server = smtp_server(build, make_server)
    with server.smtp() as client:
        client.send(b"NOOP " + b"x" * 9000)
        client.send(b"x" * 9000 + b"\r\nNOOP\r\n")
        assert client.getreply() == (500, b"Line too long")
        assert client.getreply() == (250, b"OK")
    texts = connection_texts(server, 1)
    assert texts.count("< 500 Line too long") == 1
    assert len([t for t in texts if t.startswith("Receive Error, line too long")]) == 1


# --- control bytes in arguments ------------------------------------------------------

# Rows: the state the command is sent in, the line as it goes out (no CR LF
# inside, so that it is one line to the server).
CONTROL_BYTE_ROWS = [
    ("greeted", b"EHLO client\n250-forged"),
    ("greeted", b"HELO client\rx"),
    ("greeted", b"MAIL FROM:<sender@example.com\n250 x>"),
    ("mail", b'RCPT TO:<5551234@fax.example.com\r"\n354 End data with <CR><LF>.<CR><LF>>'),
    ("mail", b"RCPT TO:<030\t123456@fax.example.com>"),
    ("mail", b"RCPT TO:<1@fax.example.com> NOTIFY=\x7f"),
]


def test_arguments_with_control_bytes_are_refused_without_echo(build, make_server):
    server = smtp_server(build, make_server)
    with server.smtp() as client:
        client.ehlo("client.example")
        for state, line in CONTROL_BYTE_ROWS:
            client.rset()
            if state == "mail":
                assert reply(client, f"MAIL FROM:<{SENDER}>") == f"250 {SENDER} OK"
            client.send(line + b"\r\n")
            # One reply line, and nothing after it: no part of the argument
            # became a line of its own.
            assert client.getreply() == (501, b"Syntax error in parameters"), line
            assert reply(client, "NOOP") == "250 OK"
    texts = connection_texts(server, 1)
    assert texts.count("< 501 Syntax error in parameters") == len(CONTROL_BYTE_ROWS)
    # The full log shows the bare line ends and forges no line of its own.
    assert "> MAIL FROM:<sender@example.com<LF>250 x>" in texts
    for line in re.split(rb"\r\n|\r|\n", server.full_log.read_bytes()):
        assert line == b"" or STAMP.match(line), line


# --- the size limit ---------------------------------------------------------------------

def test_mail_from_with_a_size_over_the_limit(build, make_server):
    server = smtp_server(build, make_server)
    with server.smtp() as client:
        client.ehlo("client.example")
        assert reply(client, f"MAIL FROM:<{SENDER}> SIZE={SIZE_LIMIT + 1}") == \
            "552 Message size exceeds fixed maximum message size"
        assert reply(client, "RCPT TO:<1@fax.example.com>") == "503 Bad sequence of commands"
        assert reply(client, f"MAIL FROM:<{SENDER}> SIZE={SIZE_LIMIT}") == f"250 {SENDER} OK"


def test_mail_from_with_a_size_that_is_not_a_number(build, make_server):
    server = smtp_server(build, make_server)
    with server.smtp() as client:
        client.ehlo("client.example")
        for size in ("-1", "abc", "", "12k", "+5"):
            assert reply(client, f"MAIL FROM:<{SENDER}> SIZE={size}") == "501 Syntax error in parameters", size
            assert reply(client, "RCPT TO:<1@fax.example.com>") == "503 Bad sequence of commands"
        assert reply(client, f"MAIL FROM:<{SENDER}> SIZE=0") == f"250 {SENDER} OK"


def test_message_over_the_limit_becomes_nothing(build, make_server):
    server = smtp_server(build, make_server)
    line = "A" * 76 + "\r\n"
    head = fax_mail([("big.pdf", "base64", [])])
    head = head[:head.index("--b0und--")]
    lines_needed = SIZE_LIMIT // len(line) + 100
    with server.smtp() as client:
        envelope(client)
        assert reply(client, "DATA") == "354 End data with <CR><LF>.<CR><LF>"
        client.send(head.encode())
        chunk = (line * 4000).encode()
        for _ in range(lines_needed // 4000 + 1):
            client.send(chunk)
        client.send(b"--b0und--\r\n.\r\n")
        assert client.getreply() == (552, b"Message size exceeds fixed maximum message size")
        # The connection goes on: the next message is taken.
        assert reply(client, f"MAIL FROM:<{SENDER}>") == f"250 {SENDER} OK"
        assert reply(client, "RCPT TO:<1@fax.example.com>") == "250 1@fax.example.com OK"
        assert client.data(fax_mail([("small.pdf", "base64", [PDF_BASE64])]).encode()) == (250, b"OK")
    connection_texts(server, 1)
    assert sorted(p.name for p in server.inst.temp_dir.iterdir()) == ["small.pdf"]
    tasks = list(server.inst.spool_dir.glob("*.tsk"))
    assert len(tasks) == 1 and b"small.pdf" in tasks[0].read_bytes()
    assert not server.inst.outbox()
