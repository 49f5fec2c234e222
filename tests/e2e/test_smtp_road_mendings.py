"""The SMTP road where a message is odd or hostile, end to end: file names
with paths never leave the temp folder, a message that is one attachment
without multipart is saved at its end, a client that breaks off leaves no
partial file, task values cannot start another switch, two connections never
share a file, and a missing spool folder is made."""

from __future__ import annotations

from pathlib import Path

import pytest

from mail_corpus import (AUTHORISED, FAX_DOMAIN, QUOTED_SENDER, RECIPIENT, Attachment, RawSmtp, attachments_of,
                         document,
                         python_mail, send_curl_upload, send_smtplib, single_part_mail, split_at_line,
                         with_file_name)
from pmsmtp_fixture import build_params, wait_until
from road_fixture import RoadServer, task_line

PDF = document("road mendings", 20_000)
# Past the attachment stream's flush threshold: part of it is on disk
# before its closing boundary comes.
BIG_PDF = document("road mendings big", 400_000)


@pytest.fixture(scope="module", params=build_params())
def road(request, tmp_path_factory):
    with RoadServer(request.param, tmp_path_factory.mktemp("road")) as server:
        yield server


def files_outside_temp(road) -> list[str]:
    """Attachment-like files beside the installation or in it, but outside
    its temp folder, and files where the paths of the names below lead."""
    around = road.inst.root.parent
    found = [str(p) for p in around.rglob("*")
             if p.is_file() and p.suffix in (".pdf", ".part") and road.inst.temp_dir not in p.parents]
    escapes = [(road.inst.temp_dir / "../../../doc.pdf").resolve(), Path("/etc/cron.d/doc.pdf")]
    return sorted(found + [str(p) for p in escapes if p.exists()])


# Rows: the Content-Disposition parameter as the message writes it, and the
# name the file is saved under (None: the part counts as having no name).
NAMES = [
    pytest.param(rb'filename="C:\Users\anna\Documents\doc.pdf"', "doc.pdf", id="windows-path"),
    pytest.param(rb'filename="..\..\..\doc.pdf"', "doc.pdf", id="parent-folders-backslash"),
    pytest.param(b'filename="../../../doc.pdf"', "doc.pdf", id="parent-folders-slash"),
    pytest.param(b'filename="/etc/cron.d/doc.pdf"', "doc.pdf", id="absolute-posix-path"),
    pytest.param(rb'filename="a/b\c:doc.pdf"', "doc.pdf", id="mixed-separators"),
    pytest.param(b'filename="=?utf-8?q?=2E=2E=2F=2E=2E=2Fdoc=2Epdf?="', "doc.pdf", id="path-in-encoded-word"),
    pytest.param(b'filename="=?utf-8?q?do=0D=0Ac=09=01.pdf?="', "doc.pdf", id="control-characters"),
    pytest.param(b'filename="=?utf-8?B?UmVjaG51bmcgTcOkcnoucGRm?="', "Rechnung März.pdf", id="utf-8-encoded-word"),
    # Only UTF-8 and KOI8-R are converted; other charsets give their bytes as
    # they are, which a Windows-1252 system reads right.
    pytest.param(b'filename="=?iso-8859-1?q?Rechnung_M=E4rz.pdf?="', b"Rechnung M\xe4rz.pdf",
                 id="latin-1-encoded-word"),
    # Nothing of the name is left: the part is named after its type.
    pytest.param(b'filename=".."', "attachment.pdf", id="dot-dot"),
    pytest.param(b'filename="../.."', "attachment.pdf", id="dot-dot-after-a-path"),
    pytest.param(b'filename="docs/"', "attachment.pdf", id="folder-only"),
    # Windows would open the device: the name is kept behind a "_".
    pytest.param(b'filename="NUL.pdf"', "_NUL.pdf", id="device-name"),
    pytest.param(b'filename="com1.pdf"', "_com1.pdf", id="device-name-lower-case"),
]


@pytest.mark.parametrize("parameter,saved_as", NAMES)
def test_file_name_from_the_message(road, parameter, saved_as):
    road.begin()
    message = with_file_name(python_mail([Attachment("doc.pdf", PDF)]), "doc.pdf", parameter)
    send_smtplib(road.port, message, AUTHORISED, [RECIPIENT])
    transcript = road.finish()

    assert files_outside_temp(road) == []
    if saved_as is None:
        assert road.saved() == {}
        assert not any(l.startswith(b"Starting decode file: ") for l in transcript.only.walker())
        assert road.tasks(transcript) == []
        [mail] = road.wait_for_error_mails(1)
        assert mail["Subject"] == "Fax not sent: no attachment of an allowed type"
    else:
        name = saved_as if isinstance(saved_as, bytes) else saved_as.encode(road.ansi)
        assert road.saved_ansi() == {name: PDF}
        assert b"Starting decode file: " + name in transcript.only.walker()
        assert road.tasks(transcript) == [task_line(True, RECIPIENT, AUTHORISED, [road.temp_path(name)])]


TEXT_NOTE = b"Fax cover note\r\nline two = three\r\n"
SINGLE_PART = [
    pytest.param(send_smtplib, Attachment("scan.pdf", BIG_PDF), id="pdf-base64-smtplib"),
    pytest.param(send_curl_upload, Attachment("scan.pdf", PDF), id="pdf-base64-curl"),
    pytest.param(send_smtplib, Attachment("note.txt", TEXT_NOTE, "text/plain", "quoted-printable"),
                 id="text-quoted-printable"),
    pytest.param(send_smtplib, Attachment("note.txt", TEXT_NOTE, "text/plain", "7bit"), id="text-7bit"),
]


@pytest.mark.parametrize("send,attachment", SINGLE_PART)
def test_message_that_is_one_attachment_is_saved_at_its_end(road, send, attachment, tmp_path):
    road.begin()
    message = single_part_mail(attachment)
    if send is send_curl_upload:
        send(road.port, message, AUTHORISED, [RECIPIENT], tmp_path)
    else:
        send(road.port, message, AUTHORISED, [RECIPIENT])
    transcript = road.finish()
    name = attachment.name

    # The message as it arrived ends with a line end, which is part of the
    # body when no closing boundary follows.
    assert attachments_of(transcript.only.message()) == [(name, road.saved()[name])]
    assert road.saved() == {name: attachment.data if attachment.cte != "quoted-printable"
                            else attachment.data + b"\r\n"}
    assert road.tasks(transcript) == [task_line(True, RECIPIENT, AUTHORISED, [road.temp_path(name)])]
    assert transcript.only.walker() == [b"Starting decode file: " + name.encode()]
    after = transcript.only.after_data()
    assert after[:5] == [b"Finish data transfer", b"Success decode file: " + name.encode(),
                         b"End boundary: ", b"Boundary level = 0", b"Valid attachment exist."]
    assert after[5].startswith(b'Create task "tsk')
    assert after[-1] == b"< 250 OK"
    assert road.inst.outbox() == []


def wait_for_part_file(road) -> None:
    wait_until(lambda: any(p.suffix == ".part" for p in road.inst.temp_dir.iterdir()), road.patience,
               "a part file in the temp folder")


# Rows: the message, where it breaks off (a fraction of its bytes), whether a
# part file is on disk by then, and the attachments saved before.
BREAK_OFF = [
    pytest.param(python_mail([Attachment("doc.pdf", PDF)]), 0.6, False, {}, id="small-attachment-in-memory"),
    pytest.param(python_mail([Attachment("doc.pdf", BIG_PDF)]), 0.8, True, {}, id="big-attachment-on-disk"),
    pytest.param(single_part_mail(Attachment("scan.pdf", BIG_PDF)), 0.8, True, {}, id="single-part-message"),
    pytest.param(python_mail([Attachment("first.pdf", PDF), Attachment("second.pdf", BIG_PDF)]), 0.8, True,
                 {"first.pdf": PDF}, id="second-of-two-attachments"),
]


@pytest.mark.parametrize("message,fraction,on_disk,kept", BREAK_OFF)
def test_client_breaking_off_leaves_no_partial_file(road, message, fraction, on_disk, kept):
    road.begin()
    client = RawSmtp(road.port)
    client.envelope(AUTHORISED.encode(), [RECIPIENT.encode()])
    head, _ = split_at_line(message, int(len(message) * fraction))
    client.send_data(head)
    begun = lambda: sum(l.startswith(b"Starting decode file: ") for l in road.transcript().only.walker())
    wait_until(lambda: begun() == len(kept) + 1, road.patience, "the walker to begin the last attachment")
    if on_disk:
        wait_for_part_file(road)
    client.drop()
    transcript = road.finish()

    # The client never had its 250 and sends the message again: no task,
    # no error e-mail, and no file of it stays, the attachments completed
    # before the break included.
    assert road.saved() == {}
    assert files_outside_temp(road) == []
    assert road.tasks(transcript) == []
    assert b"Data transfer not finished, message dropped" in transcript.only.lines
    assert road.inst.outbox() == []


# Rows: MAIL FROM and RCPT TO as sent, and the values of the task line.
ENVELOPES = [
    pytest.param(QUOTED_SENDER.encode(), RECIPIENT.encode(), "faxuser@example.com", RECIPIENT,
                 id="sender-with-quotes-and-blank"),
    pytest.param(AUTHORISED.encode(), b'"030 123 456"@' + FAX_DOMAIN.encode(), AUTHORISED,
                 "030123456@" + FAX_DOMAIN, id="recipient-with-quotes-and-blanks"),
]


@pytest.mark.parametrize("sender,recipient,task_sender,task_recipient", ENVELOPES)
def test_task_values_cannot_start_another_switch(road, sender, recipient, task_sender, task_recipient):
    road.begin()
    client = RawSmtp(road.port)
    client.envelope(sender, [recipient])
    client.send_data(python_mail([Attachment("doc.pdf", PDF)]))
    assert client.end_data() == b"250 OK"
    client.quit()
    transcript = road.finish()

    assert road.tasks(transcript) == [task_line(True, task_recipient, task_sender, [road.temp_path("doc.pdf")])]


def test_a_recipient_posing_as_switches_is_refused_and_the_others_are_faxed(road):
    road.begin()
    client = RawSmtp(road.port)
    assert client.command(b"EHLO client.example.com").startswith(b"250 ")
    assert client.command(b"MAIL FROM:<" + AUTHORISED.encode() + b">").startswith(b"250 ")
    posing = b'x /f:"C:\\evil.pdf" /t:1@' + FAX_DOMAIN.encode()
    assert client.command(b"RCPT TO:<" + posing + b">") == b"501 5.1.3 Bad recipient address syntax"
    assert client.command(b"RCPT TO:<" + RECIPIENT.encode() + b">").startswith(b"250 ")
    assert client.command(b"DATA").startswith(b"354 ")
    client.send_data(python_mail([Attachment("doc.pdf", PDF)]))
    assert client.end_data() == b"250 OK"
    client.quit()
    transcript = road.finish()

    assert road.tasks(transcript) == [task_line(True, RECIPIENT, AUTHORISED, [road.temp_path("doc.pdf")])]


def test_two_connections_collecting_one_name_get_two_files(road):
    road.begin()
    first_pdf, second_pdf = document("first", 200_000), document("second", 200_000)
    messages = [python_mail([Attachment("doc.pdf", data)]) for data in (first_pdf, second_pdf)]
    clients = [RawSmtp(road.port) for _ in messages]
    rests = []
    for client, message in zip(clients, messages):
        client.envelope(AUTHORISED.encode(), [RECIPIENT.encode()])
        head, rest = split_at_line(message, len(message) // 2)
        client.send_data(head)
        rests.append(rest)
        wait_until(lambda: sum(s.walker().count(b"Starting decode file: doc.pdf") for s in road.transcript().sessions)
                   == len(rests), road.patience, "the walker to begin the attachment")
    # Both attachments are being collected now; the second one finishes first.
    for client, rest in reversed(list(zip(clients, rests))):
        client.send_data(rest)
        assert client.end_data() == b"250 OK"
        client.quit()
    transcript = road.finish(2)

    assert road.saved() == {"doc.pdf": first_pdf, "doc (2).pdf": second_pdf}
    assert sorted(road.tasks(transcript)) == sorted(
        task_line(True, RECIPIENT, AUTHORISED, [road.temp_path(n)]) for n in ("doc.pdf", "doc (2).pdf"))


def test_missing_spool_folder_is_made(road):
    road.begin()
    road.inst.spool_dir.rmdir()
    send_smtplib(road.port, python_mail([Attachment("doc.pdf", PDF)]), AUTHORISED, [RECIPIENT])
    transcript = road.finish()

    assert road.tasks(transcript) == [task_line(True, RECIPIENT, AUTHORISED, [road.temp_path("doc.pdf")])]
