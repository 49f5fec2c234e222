"""What becomes of a received message, end to end: one task, nothing more, or
the reference pmcommon.dll's error e-mail (reason 3: no allowed attachment,
reason 5: files of a disallowed type, named in the mail and the readable log),
by the attachment switches; and the readable-log line for a sender who is not
a user."""

from __future__ import annotations

import smtplib

import pytest

from mail_corpus import (AUTHORISED, RECIPIENT, STRANGER, Attachment, RawSmtp, document, python_mail,
                         send_smtplib, send_swaks)
from pmsmtp_fixture import build_params
from road_fixture import RoadServer, task_line

PDF = document("road disposition", 30_000)
EXE = Attachment("setup.exe", b"MZ\x90\x00" + document("exe", 3000), "application/octet-stream")
ZIP = Attachment("tools.zip", b"PK\x03\x04" + document("zip", 3000), "application/zip")
DOC = Attachment("doc.pdf", PDF)

REASON_SUBJECTS = {3: "Fax not sent: no attachment of an allowed type",
                   5: "Fax not sent: files of a type that is not allowed"}


def invalid_type_line(sender: str, name: str) -> bytes:
    return f"<{sender}> прислал файл недопустимого типа: {name}".encode("cp1251")


@pytest.fixture(scope="module", params=build_params())
def road(request, tmp_path_factory):
    with RoadServer(request.param, tmp_path_factory.mktemp("road")) as server:
        yield server


def check_error_mail(road, reason: int | None, names: list[str]) -> None:
    """The kit's error e-mail to the sender: none, or one of `reason` that
    names `names` in this order."""
    if reason is None:
        assert road.inst.outbox() == []
        assert road.common_log() == []
        return
    [mail] = road.wait_for_error_mails(1)
    assert [a.addr_spec for a in mail["To"].addresses] == [AUTHORISED]
    assert mail["Subject"] == REASON_SUBJECTS[reason]
    listed = [l.strip() for l in mail.get_content().splitlines() if l.startswith("  ")]
    assert listed == names
    [line] = road.common_log()
    assert line.startswith(f"reason {reason} to <{AUTHORISED}>: written to "), line


MERGED = [[b"doc.pdf"]]
# Rows: attachments, switches, files left in temp, tasks (the files each
# names), error mail (reason, names), the full-log lines after the reply to
# the end-of-data line (task lines left out), readable-log texts.
ROWS = [
    pytest.param([], {}, [], [], (3, []), [], [], id="no-attachment"),
    pytest.param([EXE], {}, [], [], (5, ["setup.exe"]),
                 ["No quiet ignoring.", "Send mail with error."], ["setup.exe"], id="one-disallowed"),
    pytest.param([ZIP, EXE], {"QuietIgnoring": 1}, [], [], (5, ["setup.exe", "tools.zip"]),
                 ["Send mail with error."], ["setup.exe", "tools.zip"], id="two-disallowed-quiet"),
    pytest.param([DOC, EXE], {"QuietIgnoring": 1}, ["doc.pdf"], MERGED, None,
                 ["Valid attachment exist."], [], id="allowed-and-disallowed-quiet-merged"),
    pytest.param([DOC, EXE], {"QuietIgnoring": 1, "MegreFile": 0}, ["doc.pdf"], MERGED, None,
                 ["Valid attachment exist."], [], id="allowed-and-disallowed-quiet-per-file"),
    # No task names the saved file: it is removed.
    pytest.param([DOC, EXE], {}, [], [], (5, ["setup.exe"]),
                 ["Valid attachment exist.", "No quiet ignoring.", "Send mail with error."], ["setup.exe"],
                 id="allowed-and-disallowed-merged"),
    pytest.param([DOC, EXE], {"MegreFile": 0}, ["doc.pdf"], MERGED, (5, ["setup.exe"]),
                 ["Valid attachment exist.", "No quiet ignoring.", "Send mail with error."], ["setup.exe"],
                 id="allowed-and-disallowed-per-file-task-stands"),
    pytest.param([DOC], {"AllowedExt": "tif,txt"}, [], [], (5, ["doc.pdf"]),
                 ["No quiet ignoring.", "Send mail with error."], ["doc.pdf"], id="pdf-not-in-AllowedExt"),
    # Blanks and a leading dot around an entry do not count.
    pytest.param([DOC], {"AllowedExt": "tif, .PDF "}, ["doc.pdf"], MERGED, None,
                 ["Valid attachment exist."], [], id="AllowedExt-entry-with-blank-and-dot"),
]


@pytest.mark.parametrize("attachments,switches,left,tasks,mail,after,readable", ROWS)
def test_disposition(road, attachments, switches, left, tasks, mail, after, readable):
    road.begin(**switches)
    send_smtplib(road.port, python_mail(attachments), AUTHORISED, [RECIPIENT])
    transcript = road.finish()

    assert sorted(road.saved()) == left
    assert road.tasks(transcript) == [task_line(True, RECIPIENT, AUTHORISED, [road.temp_path(n.decode())
                                                                              for n in names])
                                      for names in tasks]
    check_error_mail(road, *(mail or (None, [])))
    lines = [l.decode() for l in transcript.only.after_data()
             if not l.startswith((b"Create task", b"Command line: "))]
    # The message is stored before its 250; the error e-mail follows it.
    stored = [l for l in after if l == "Valid attachment exist."]
    assert lines == ["Finish data transfer", *stored, "< 250 OK", *after[len(stored):]]
    assert road.readable() == [invalid_type_line(AUTHORISED, n) for n in readable]


def test_disallowed_file_named_twice_is_reported_once(road, tmp_path):
    # swaks names an attachment in its Content-Type and its
    # Content-Disposition; without AttachmentOnly both are read.
    road.begin(AttachmentOnly=0)
    exe = tmp_path / "setup.exe"
    exe.write_bytes(EXE.data)
    send_swaks(road.port, [(exe, "application/octet-stream")], AUTHORISED, [RECIPIENT])
    walk = road.finish().only.walker()

    assert walk.count(b"Starting decode file: setup.exe") == 2
    assert walk.count(b"Failed decode file: Invalid file type") == 2
    check_error_mail(road, 5, ["setup.exe"])
    assert road.readable() == [invalid_type_line(AUTHORISED, "setup.exe")]


def test_unknown_sender_is_refused_with_a_readable_log_line(road):
    road.begin()
    with pytest.raises(smtplib.SMTPSenderRefused) as refused:
        send_smtplib(road.port, python_mail([DOC], sender=STRANGER), STRANGER, [RECIPIENT])
    assert refused.value.smtp_code == 553
    road.finish()

    text = "Помещение задания в расписание отклонено. Пользователь <{}> не авторизован"
    assert road.readable() == [text.format(STRANGER).encode("cp1251")]
    assert road.saved() == {}
    assert road.tasks(road.transcript()) == []
    # The disposition at the end of the connection has no sender to write to.
    assert road.inst.outbox() == []


def test_connection_without_a_transaction_sends_nothing(road):
    road.begin()
    client = RawSmtp(road.port)
    assert client.command(b"HELO client.example.com").startswith(b"250 ")
    client.quit()
    road.finish()

    assert road.inst.outbox() == []
    assert road.tasks(road.transcript()) == []
