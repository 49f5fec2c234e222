"""The SMTP road end to end with real mail clients: a fax mail sent by swaks,
curl, Python's smtplib and mutt becomes a saved attachment in DataDir/temp,
byte for byte what Python's email package finds in the message as it
arrived, and a task in DataDir/spool; the full log shows the walk."""

from __future__ import annotations

import pytest

from mail_corpus import (AUTHORISED, RECIPIENT, SECOND_RECIPIENT, Attachment, attachments_of, boundaries_of,
                         document, mutt_available, python_mail, send_curl_form, send_curl_upload, send_mutt,
                         send_smtplib, send_swaks)
from pmsmtp_fixture import build_params
from road_fixture import RoadServer, stored_line, task_line, task_names

# Past the attachment stream's flush threshold, so the data goes through a
# part file before it gets its name.
PDF = document("road clients", 150_000)
TIF = b"II*\x00" + document("road tif", 40_000)[4:]


@pytest.fixture(scope="module", params=build_params())
def road(request, tmp_path_factory):
    with RoadServer(request.param, tmp_path_factory.mktemp("road")) as server:
        yield server


def files_for(work, attachments):
    paths = []
    for a in attachments:
        path = work / a.name
        path.write_bytes(a.data)
        paths.append((path, a.mime))
    return paths


def via_smtplib(road, attachments, recipients, work):
    send_smtplib(road.port, python_mail(attachments), AUTHORISED, recipients)


def via_curl_upload(road, attachments, recipients, work):
    send_curl_upload(road.port, python_mail(attachments), AUTHORISED, recipients, work)


def via_swaks(road, attachments, recipients, work):
    send_swaks(road.port, files_for(work, attachments), AUTHORISED, recipients)


def via_curl_form(road, attachments, recipients, work):
    send_curl_form(road.port, files_for(work, attachments), AUTHORISED, recipients)


def via_mutt(road, attachments, recipients, work):
    if not mutt_available():
        pytest.skip("mutt is not installed")
    send_mutt(road.port, files_for(work, attachments), AUTHORISED, recipients, work)


# What each client's fax mail with one attachment makes the walker log,
# {b} standing for the outer boundary and {i} for an inner one.
ONE_PDF_WALK = {
    # The ten lines of a multipart/mixed mail with a text part and a PDF.
    "smtplib": ["Begin boundary: {b}", "Boundary level = 2", "End boundary: {b}", "Boundary level = 1",
                "Begin boundary: {b}", "Boundary level = 2", "Starting decode file: doc.pdf",
                "Success decode file: doc.pdf", "End boundary: {b}", "Boundary level = 1"],
    "curl --upload-file": "smtplib",
    # swaks ends its message with an empty line after the closing delimiter.
    "swaks --attach": ["Begin boundary: {b}", "Boundary level = 2", "End boundary: {b}", "Boundary level = 1",
                       "Begin boundary: {b}", "Boundary level = 2", "Starting decode file: doc.pdf",
                       "Success decode file: doc.pdf", "End boundary: {b}", "Boundary level = 1",
                       "End boundary: {b}", "Boundary level = 0"],
    # curl puts its text part into a multipart of its own.
    "curl -F": ["Begin boundary: {b}", "Boundary level = 2", "Begin boundary: {i}", "Boundary level = 3",
                "End boundary: {i}", "Boundary level = 2", "End boundary: {i}", "Boundary level = 1",
                "Begin boundary: {b}", "Boundary level = 2", "Starting decode file: doc.pdf",
                "Success decode file: doc.pdf", "End boundary: {b}", "Boundary level = 1"],
    # mutt marks its message and its text part inline.
    "mutt": ["Attachment only", "Begin boundary: {b}", "Boundary level = 2", "Attachment only",
             "End boundary: {b}", "Boundary level = 1", "Begin boundary: {b}", "Boundary level = 2",
             "Starting decode file: doc.pdf", "Success decode file: doc.pdf", "End boundary: {b}",
             "Boundary level = 1"],
}

CLIENTS = [
    pytest.param(via_smtplib, "smtplib", id="smtplib-email-package"),
    pytest.param(via_swaks, "swaks --attach", id="swaks-attach"),
    pytest.param(via_curl_form, "curl -F", id="curl-form"),
    pytest.param(via_curl_upload, "curl --upload-file", id="curl-upload-file"),
    pytest.param(via_mutt, "mutt", id="mutt"),
]


def walk_for(client: str, message: bytes) -> list[bytes]:
    lines = ONE_PDF_WALK[client]
    if isinstance(lines, str):
        lines = ONE_PDF_WALK[lines]
    names = boundaries_of(message)
    b, i = "--" + names[0], "--" + (names[1] if len(names) > 1 else "")
    return [l.format(b=b, i=i).encode() for l in lines]


@pytest.mark.parametrize("send,client", CLIENTS)
def test_one_pdf_becomes_a_saved_file_and_one_task(road, send, client, tmp_path):
    road.begin()
    send(road, [Attachment("doc.pdf", PDF)], [RECIPIENT], tmp_path)
    session = road.finish().only
    message = session.message()

    assert attachments_of(message) == [("doc.pdf", PDF)]
    assert road.saved() == {"doc.pdf": PDF}
    assert road.tasks(road.transcript()) == [task_line(True, RECIPIENT, AUTHORISED, [road.temp_path("doc.pdf")])]
    assert session.walker() == walk_for(client, message)
    after = session.after_data()
    # The task is written before the 250.
    assert after[:2] == [b"Finish data transfer", b"Valid attachment exist."]
    assert after[2].startswith(b'Create task "tsk') and after[2].endswith(b'.tsk" in spool')
    assert after[3:] == [b"Command line: " + task_line(True, RECIPIENT, AUTHORISED,
                                                         [road.temp_path("doc.pdf")])[:-2], b"< 250 OK"]
    assert road.readable() == [stored_line(AUTHORISED, [RECIPIENT], ["doc.pdf"], task_names(after))]
    assert road.inst.outbox() == []


@pytest.mark.parametrize("send,client", CLIENTS)
def test_two_attachments_to_two_recipients(road, send, client, tmp_path):
    road.begin()
    send(road, [Attachment("doc.pdf", PDF), Attachment("page.tif", TIF, "image/tiff")],
         [RECIPIENT, SECOND_RECIPIENT], tmp_path)
    session = road.finish().only

    assert sorted(attachments_of(session.message())) == [("doc.pdf", PDF), ("page.tif", TIF)]
    assert road.saved() == {"doc.pdf": PDF, "page.tif": TIF}
    files = [road.temp_path("doc.pdf"), road.temp_path("page.tif")]
    assert road.tasks(road.transcript()) == [
        task_line(True, RECIPIENT, AUTHORISED, files) + task_line(False, SECOND_RECIPIENT, AUTHORISED, None)]


@pytest.mark.parametrize("send,client", CLIENTS)
def test_one_task_per_file_without_merging(road, send, client, tmp_path):
    road.begin(MegreFile=0)
    send(road, [Attachment("doc.pdf", PDF), Attachment("page.tif", TIF, "image/tiff")],
         [RECIPIENT, SECOND_RECIPIENT], tmp_path)
    transcript = road.finish()

    assert road.saved() == {"doc.pdf": PDF, "page.tif": TIF}
    assert road.tasks(transcript) == [
        task_line(True, RECIPIENT, AUTHORISED, [road.temp_path(name)])
        + task_line(False, SECOND_RECIPIENT, AUTHORISED, None)
        for name in ("doc.pdf", "page.tif")]
    # Also without merging, the tasks wait for the end of the message and
    # are written before its 250.
    walk = transcript.only.walker()
    assert not any(l.startswith(b"Create task") for l in walk)
    after = transcript.only.after_data()
    assert after[:2] == [b"Finish data transfer", b"Valid attachment exist."]
    assert [l for l in after if l.startswith(b"Create task")] != []
    assert after[-1] == b"< 250 OK"


# Names outside ASCII as the email package and mutt write them in RFC 2231
# form: a long one in sections on continuation lines (filename*0*=utf-8''...,
# filename*1*=...), a short one as one section on the field's first line.
LONG_NAME = "Rechnung März 2026 für die Buchhaltung der Firma Beispiel und Partner GmbH.pdf"
RFC2231_NAMES = [
    pytest.param(LONG_NAME, b"filename*0*=utf-8''Rechnung%20M%C3%A4rz", id="sections"),
    pytest.param("März.pdf", b"attachment; filename*=utf-8''M%C3%A4rz", id="one-section"),
]


@pytest.mark.parametrize("name,written_as", RFC2231_NAMES)
@pytest.mark.parametrize("send", [pytest.param(via_smtplib, id="smtplib-email-package"),
                                  pytest.param(via_mutt, id="mutt")])
def test_non_ascii_name_in_rfc2231_form(road, send, name, written_as, tmp_path):
    road.begin()
    send(road, [Attachment(name, PDF)], [RECIPIENT], tmp_path)
    session = road.finish().only
    message = session.message()

    assert written_as in message
    assert attachments_of(message) == [(name, PDF)]
    ansi_name = name.encode(road.ansi)
    assert road.saved_ansi() == {ansi_name: PDF}
    assert road.tasks(road.transcript()) == [task_line(True, RECIPIENT, AUTHORISED, [road.temp_path(ansi_name)])]
