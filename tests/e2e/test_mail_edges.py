"""Real mail at the edges, through both roads: each message of the table is
sent to pmsmtp with smtplib and fetched by mailpull from the POP3 test peer,
and both must save the same files and send the same error e-mail (or none).
The forms are those scanners, Outlook, Gmail, Thunderbird and Apple Mail
send: a document named only in its Content-Type, a bare "attachment"
disposition, an empty name beside a good one, device and empty names, a
forwarded message, an empty document, a message nested too deep. Then the
SMTP road's own edges: no error e-mail for a transaction without an end of
data, and MAIL FROM parameters of extensions not offered."""

from __future__ import annotations

import base64
import binascii
import itertools
from email import message_from_bytes
from email.policy import default as default_policy

import pytest

from mail_corpus import AUTHORISED, RECIPIENT, RawSmtp, send_smtplib
from mailpull_fixture import EXIT_COMPLETE, POP3_PASSWORD, POP3_USER, install, run_mailpull
from mailpull_fixture import build_params as mailpull_builds
from pmsmtp_fixture import build_params as pmsmtp_builds
from pop3_fault_peer import FaultPeer, PeerScript
from road_fixture import RoadServer

PDF = b"%PDF-1.4\n% edges\n" + bytes(range(256)) * 8 + b"\n%%EOF\n"
REASON_SUBJECTS = {"Fax not sent: no attachment of an allowed type": 3,
                   "Fax not sent: files of a type that is not allowed": 5}


def b64(data: bytes) -> bytes:
    text = base64.b64encode(data)
    return b"\r\n".join(text[i:i + 76] for i in range(0, len(text), 76))


def part(fields: str, body: bytes = PDF) -> bytes:
    return (b"--BB\r\n" + fields.replace("\n", "\r\n").encode("latin-1") +
            b"Content-Transfer-Encoding: base64\r\n\r\n" + b64(body) + b"\r\n")


_ids = itertools.count(1)


def mixed(*parts: bytes) -> bytes:
    return (f"From: Fax User <{AUTHORISED}>\r\nTo: fax@pelmora.test\r\nSubject: 030123456\r\n"
            f"Message-ID: <edges-{next(_ids)}@example.com>\r\n"
            "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"BB\"\r\n\r\n"
            "--BB\r\nContent-Type: text/plain\r\n\r\nPlease fax.\r\n").encode() + b"".join(parts) + b"--BB--\r\n"


def single(fields: str) -> bytes:
    """A message that is one document, as many scanners send it."""
    return (f"From: Scanner <{AUTHORISED}>\r\nSubject: 030123456\r\nMessage-ID: <edges-{next(_ids)}@example.com>\r\n"
            "MIME-Version: 1.0\r\n" + fields.replace("\n", "\r\n") +
            "Content-Transfer-Encoding: base64\r\n\r\n").encode() + b64(PDF) + b"\r\n"


def forwarded() -> bytes:
    inner = (b"From: shop@example.de\r\nSubject: Ihre Rechnung\r\nMIME-Version: 1.0\r\n"
             b"Content-Type: multipart/mixed; boundary=\"IN\"\r\n\r\n--IN\r\nContent-Type: text/plain\r\n\r\nAnbei.\r\n"
             b"--IN\r\nContent-Type: application/pdf; name=\"Rechnung_4711.pdf\"\r\n"
             b"Content-Disposition: attachment; filename=\"Rechnung_4711.pdf\"\r\n"
             b"Content-Transfer-Encoding: base64\r\n\r\n" + b64(PDF) + b"\r\n--IN--\r\n")
    return mixed(b"--BB\r\nContent-Type: message/rfc822; name=\"Ihre Rechnung.eml\"\r\n"
                 b"Content-Disposition: attachment; filename=\"Ihre Rechnung.eml\"\r\n\r\n" + inner)


def uuencoded_in_text() -> bytes:
    """A plain message with a uuencoded document in its text, as older
    mailers send one."""
    data = b"".join(binascii.b2a_uu(PDF[i:i + 45]).replace(b"\n", b"\r\n") for i in range(0, len(PDF), 45))
    return (f"From: Fax User <{AUTHORISED}>\r\nSubject: 030123456\r\nMessage-ID: <edges-{next(_ids)}@example.com>\r\n"
            "\r\nThe document:\r\n\r\nbegin 644 old.pdf\r\n").encode() + data + b"`\r\nend\r\n"


def nested(levels: int) -> bytes:
    """A document at the top, then multipart levels nested `levels` deep."""
    text = b"".join(b"--L%d\r\nContent-Type: multipart/mixed; boundary=\"L%d\"\r\n\r\n" % (i, i + 1)
                    for i in range(levels))
    return mixed(part("Content-Type: application/pdf\nContent-Disposition: attachment; filename=\"top.pdf\"\n"),
                 b"--BB\r\nContent-Type: multipart/mixed; boundary=\"L0\"\r\n\r\n" + text)


# Rows: the message, the attachment switches, the files saved, the error
# e-mail's reason (None: no e-mail).
ROWS = [
    pytest.param(mixed(part("Content-Type: application/octet-stream; name=\"scan.pdf\"\n")), {}, ["scan.pdf"], None,
                 id="scanner-name-in-type-only"),
    pytest.param(mixed(part("Content-Type: application/pdf; name=\"scan.pdf\"\nContent-Disposition: attachment\n")),
                 {}, ["scan.pdf"], None, id="scanner-bare-attachment"),
    pytest.param(single("Content-Type: application/pdf; name=\"scan0001.pdf\"\n"), {}, ["scan0001.pdf"], None,
                 id="scanner-single-document"),
    pytest.param(mixed(part("Content-Type: application/pdf; name=\"\"\n"
                            "Content-Disposition: attachment; filename=\"Invoice_77.pdf\"\n")),
                 {"AttachmentOnly": 0}, ["Invoice_77.pdf"], None, id="empty-type-name-beside-a-file-name"),
    pytest.param(mixed(part("Content-Type: application/pdf\nContent-Disposition: inline; filename=\"page.pdf\"\n")),
                 {}, [], 3, id="apple-inline-attachment-only"),
    pytest.param(mixed(part("Content-Type: application/pdf\nContent-Disposition: inline; filename=\"page.pdf\"\n")),
                 {"AttachmentOnly": 0}, ["page.pdf"], None, id="apple-inline-all-named-parts"),
    pytest.param(mixed(*(part(f"Content-Type: application/pdf\nContent-Disposition: attachment; filename=\"{n}\"\n")
                         for n in ("aux.pdf", "CON.pdf", "COM1.pdf", "con .pdf"))),
                 {}, ["_COM1.pdf", "_CON.pdf", "_aux.pdf", "_con .pdf"], None, id="device-names"),
    pytest.param(mixed(part("Content-Type: application/pdf; name=\"q\\\"u:o.pdf\"\n"
                            "Content-Disposition: attachment\n")), {}, ["attachment.pdf"], None, id="name-left-empty"),
    pytest.param(mixed(part("Content-Type: application/octet-stream\nContent-Disposition: attachment; filename=\"\"\n")),
                 {}, [], 5, id="empty-name-of-unknown-type-is-reported"),
    pytest.param(forwarded(), {}, ["Rechnung_4711.pdf"], None, id="forwarded-message"),
    pytest.param(mixed(part("Content-Type: application/pdf\nContent-Disposition: attachment; filename=\"e.pdf\"\n",
                            b"")), {}, [], 3, id="empty-document"),
    pytest.param(nested(150), {}, ["top.pdf"], None, id="nested-past-the-bound"),
    pytest.param(uuencoded_in_text(), {}, ["old.pdf"], None, id="uuencoded-in-text"),
]


def error_reasons(inst) -> list[int]:
    mails = [message_from_bytes(p.read_bytes(), policy=default_policy) for p in inst.outbox()]
    return [REASON_SUBJECTS[m["Subject"]] for m in mails]


@pytest.fixture(scope="module", params=pmsmtp_builds())
def road(request, tmp_path_factory):
    with RoadServer(request.param, tmp_path_factory.mktemp("edges")) as server:
        yield server


@pytest.mark.parametrize("message,switches,saved,reason", ROWS)
def test_smtp_road(road, message, switches, saved, reason):
    road.begin(**switches)
    send_smtplib(road.port, message, AUTHORISED, [RECIPIENT])
    transcript = road.finish()

    assert sorted(road.saved()) == saved
    if saved == ["old.pdf"]:
        assert road.saved()["old.pdf"] == PDF
    assert len(road.tasks(transcript)) == (1 if saved else 0)
    if reason is not None:
        road.wait_for_error_mails(1)
    assert error_reasons(road.inst) == ([] if reason is None else [reason])


@pytest.mark.parametrize("build", mailpull_builds())
@pytest.mark.parametrize("message,switches,saved,reason", ROWS)
def test_fetch_road(build, tmp_path, message, switches, saved, reason):
    script = PeerScript(user=POP3_USER, password=POP3_PASSWORD, messages=[message])
    with FaultPeer(script) as peer:
        inst = install(build, tmp_path / "inst", peer.port, settings={"SMTPServer": switches} if switches else None)
        outcome = run_mailpull(inst)
    assert outcome.returncode == EXIT_COMPLETE, outcome.log
    assert sorted(outcome.saved) == saved, outcome.log
    assert len(outcome.tasks) == (1 if saved else 0)
    assert error_reasons(inst) == ([] if reason is None else [reason])


# --- the SMTP road's own edges ---------------------------------------------------

@pytest.mark.parametrize("commands", [
    pytest.param([b"HELO client.example.com", b"MAIL FROM:<%s>" % AUTHORISED.encode()], id="mail-from-then-quit"),
    pytest.param([b"EHLO client.example.com", b"MAIL FROM:<%s>" % AUTHORISED.encode(), b"RCPT TO:<1@other.example>"],
                 id="refused-recipient-then-quit"),
    pytest.param([b"HELO client.example.com", b"MAIL FROM:<%s>" % AUTHORISED.encode(),
                  b"RCPT TO:<%s>" % RECIPIENT.encode(), b"RSET"], id="reset-then-quit"),
])
def test_no_error_mail_without_an_end_of_data(road, commands):
    road.begin()
    client = RawSmtp(road.port)
    for command in commands:
        client.command(command)
    client.quit()
    road.finish()
    assert road.inst.outbox() == []
    assert road.saved() == {}


def test_mixed_refused_merged_message_leaves_nothing_in_temp(road):
    road.begin()
    exe = part("Content-Type: application/octet-stream\nContent-Disposition: attachment; filename=\"setup.exe\"\n",
               b"MZ\x90\x00" + PDF)
    doc = part("Content-Type: application/pdf\nContent-Disposition: attachment; filename=\"document.pdf\"\n")
    send_smtplib(road.port, mixed(doc, exe), AUTHORISED, [RECIPIENT])
    transcript = road.finish()
    road.wait_for_error_mails(1)
    assert error_reasons(road.inst) == [5]
    assert road.tasks(transcript) == []
    assert road.saved() == {}


@pytest.mark.parametrize("parameters,code", [
    pytest.param(b"BODY=BINARYMIME", 555, id="binarymime"),
    pytest.param(b"SMTPUTF8", 555, id="smtputf8"),
    pytest.param(b"SIZE=1000 BODY=8BITMIME", 250, id="size-and-8bitmime"),
    pytest.param(b"BODY=7BIT", 250, id="7bit"),
])
def test_mail_from_parameters(road, parameters, code):
    road.begin()
    client = RawSmtp(road.port)
    client.command(b"EHLO client.example.com")
    reply = client.command(b"MAIL FROM:<%s> %s" % (AUTHORISED.encode(), parameters))
    client.quit()
    road.finish()
    expected = (b"555 5.5.4 MAIL FROM parameters not recognized or not implemented" if code == 555
                else b"250 %s OK" % AUTHORISED.encode())
    assert reply == expected
