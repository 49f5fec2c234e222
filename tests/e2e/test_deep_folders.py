"""Both programs in a data folder so deep that the paths of their logs,
state, journals, part files and tasks pass the 260 characters of a plain
Windows path (the data folder itself, and so pelmora.ini, stays below):
mail is stored, tasks are written, and every log is written in full. An
attachment's own path stays within 255 characters (its name is shortened
to fit), as the fax application reads it."""

from __future__ import annotations

import dataclasses
import shutil

import pytest

from mail_corpus import AUTHORISED, RECIPIENT, Attachment, RawSmtp, document, python_mail
from mailpull_fixture import (EXIT_COMPLETE, POP3_PASSWORD, POP3_USER, build_params, fax_mail, install,
                              merged_task, pdf_bytes, run_mailpull)
from pmsmtp_fixture import Server, build, wait_until  # noqa: F401 (the build fixture)
from pmsmtp_fixture import build_params as server_build_params
from installation import lay_out_installation
from pop3_fault_peer import FaultPeer, PeerScript

# The data folder's own path as the program sees it: pelmora.ini (11 more)
# stays below 260, mailpull's log (17 more) and every task pass it.
DATA_PATH_LENGTH = 245


def _deepen(inst):
    """Moves the data folder to a folder whose native path has
    DATA_PATH_LENGTH characters and points main.ini at it."""
    base = inst.root / "deep"
    left = DATA_PATH_LENGTH - len(inst.native(base, directory=True)) - len("data\\")
    assert left > 0, "the test folder is already too deep"
    folder = base
    while left > 0:
        step = min(left - 1, 60) if left > 61 else left - 1
        if step <= 0:  # one character left: one more short step than planned
            folder = folder.parent / (folder.name + "x")
            break
        folder = folder / ("d" * step)
        left -= step + 1
    folder.mkdir(parents=True)
    data = folder / "data"
    shutil.move(str(inst.data_dir), str(data))
    deep = dataclasses.replace(inst, data_dir=data, spool_dir=data / "spool", temp_dir=data / "temp",
                               logs_dir=data / inst.logs_dir.name, fetch_logs_dir=data / inst.fetch_logs_dir.name,
                               ini_path=data / "pelmora.ini")
    assert len(deep.native(data, directory=True)) == DATA_PATH_LENGTH
    main_ini = inst.app_dir / "main.ini"
    text = main_ini.read_bytes().decode("latin-1")
    text = text.replace(inst.native(inst.data_dir, directory=True), deep.native(data, directory=True))
    main_ini.write_bytes(text.encode("latin-1"))
    deep.write_settings({"Send": {"SendPath": deep.native(data / "Out", directory=True)},
                         "Receive1": {"RecPath": deep.native(data / "In", directory=True)}})
    return deep


PDF = pdf_bytes("deep", 5000)
NAME = "a-document-whose-name-is-long-enough-to-pass-the-limit.pdf"


@pytest.mark.parametrize("build", build_params())
def test_mailpull_in_a_deep_data_folder(build, tmp_path):
    script = PeerScript(user=POP3_USER, password=POP3_PASSWORD, uidl=True,
                        messages=[fax_mail(AUTHORISED, "+4930260", [(NAME, PDF, "application/pdf")])])
    with FaultPeer(script) as peer:
        inst = _deepen(install(build, tmp_path / "inst", peer.port, pop3={"Timeout": 20000, "DeleteAll": 1}))
        out = run_mailpull(inst)
    assert out.returncode == EXIT_COMPLETE, (out.log, out.stderr)
    assert len(inst.native(inst.fetch_logs_dir / "mailpull.log")) > 260
    assert out.lines()[-2] == "----------------- End Session -----------------"
    assert list(out.saved.values()) == [PDF]
    saved = next(iter(out.saved))
    assert saved.endswith(".pdf") and len(inst.native(inst.temp_dir / saved)) <= 255
    assert out.tasks == [merged_task(inst, "+4930260", AUTHORISED, [saved])]
    assert (inst.fetch_logs_dir / "mailpull.uidl").read_text().splitlines()[1:] == ["uid-1 faxed"]
    assert peer.mailbox_after() == []


@pytest.mark.parametrize("build", server_build_params())
def test_pmsmtp_in_a_deep_data_folder(build, tmp_path):
    inst = _deepen(lay_out_installation(build, tmp_path / "inst", users=(AUTHORISED,),
                                        settings={"SMTPServer": {"FullLogging": 1}}))
    server = Server(inst)
    try:
        server.start()
        client = RawSmtp(inst.smtp_port)
        client.envelope(AUTHORISED.encode(), [RECIPIENT.encode()])
        pdf = document("deep", 20_000)
        client.send_data(python_mail([Attachment(NAME, pdf)]))
        assert client.end_data().startswith(b"250"), server.lines()
        client.quit()
        wait_until(lambda: list(inst.spool_dir.glob("*.tsk")), server.patience, "the task")
        assert [p.read_bytes() for p in inst.temp_dir.iterdir()] == [pdf]
        assert len(inst.native(next(inst.spool_dir.glob("*.tsk")))) > 260
        assert len(inst.native(server.full_log)) > 260
        wait_until(lambda: "Client disconnect" in server.texts(), server.patience, "the end of the connection in the full log")
        wait_until(lambda: server.readable_log.is_file() and server.readable_log.stat().st_size > 0,
                   server.patience, "the readable log")
    finally:
        server.close()
