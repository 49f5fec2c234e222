"""mailpull stores a fetched message whole or not at all: a message whose
attachment cannot be written stays on the server for the next run (no DELE,
not remembered, no error e-mail), and a retrieval that breaks off leaves no
file in temp that no task names."""

from __future__ import annotations

import dataclasses
import shutil

import pytest

from mailpull_fixture import (AUTHORISED, END_LINE, EXIT_COMPLETE, EXIT_FAILED, POP3_PASSWORD, POP3_USER,
                              build_params, fax_mail, install, merged_task, pdf_bytes, run_mailpull)
from pop3_fault_peer import FaultPeer, PeerScript

SHORT_TIMEOUT_MS = 2500
PDF = pdf_bytes("order")


def _session_commands(peer: FaultPeer) -> list[str]:
    commands = peer.commands
    return commands[commands.index("stat"):] if "stat" in commands else []


@pytest.mark.parametrize("build", build_params())
def test_message_whose_file_cannot_be_written_stays_for_the_next_run(build, tmp_path):
    script = PeerScript(user=POP3_USER, password=POP3_PASSWORD, uidl=True,
                        messages=[fax_mail(AUTHORISED, "+4930123", [("order.pdf", PDF, "application/pdf")])])
    with FaultPeer(script) as peer:
        inst = install(build, tmp_path / "inst", peer.port,
                       pop3={"Timeout": SHORT_TIMEOUT_MS, "DeleteAfterPutInSched": 1})
        # A file where the temp folder belongs: no attachment can be written.
        shutil.rmtree(inst.temp_dir)
        inst.temp_dir.write_bytes(b"not a folder")
        # (the run's files are looked for in an empty folder instead)
        elsewhere = tmp_path / "elsewhere"
        elsewhere.mkdir()
        first = run_mailpull(dataclasses.replace(inst, temp_dir=elsewhere))
        lines = first.lines()
        # The run goes through to its QUIT and then fails, so that an
        # operator and a timer see it.
        assert first.returncode == EXIT_FAILED, first.log
        assert peer.quit_seen
        assert lines[-3] == END_LINE
        assert lines[-2].startswith("Error: Message not stored: "), first.log
        assert "# Message 1 not faxed: not stored: " + lines[-2][len("Error: "):] in lines
        # Reported at the start, before any message, in the log and on
        # standard error.
        unusable = f"Error: Folder {inst.native(inst.temp_dir, directory=True)} cannot be used: cannot be made"
        assert lines.index(unusable) < lines.index("< stat"), first.log
        if not inst.windows:
            assert first.stderr.decode() == f"mailpull: {unusable}\n"
        assert first.tasks == []
        assert " not faxed: no allowed attachment" not in first.log
        assert inst.outbox() == [], "the sender was told the message brought nothing usable"
        assert "dele 1" not in peer.commands
        state = inst.fetch_logs_dir / "mailpull.uidl"
        assert not state.is_file() or "uid-1" not in state.read_text()

        inst.temp_dir.unlink()
        inst.temp_dir.mkdir()
        peer.commands.clear()
        second = run_mailpull(inst)
    assert second.returncode == EXIT_COMPLETE, second.log
    assert _session_commands(peer) == ["stat", "uidl", "list", "top 1 0", "retr 1", "dele 1", "quit"]
    assert second.tasks == [merged_task(inst, "+4930123", AUTHORISED, ["order.pdf"])]
    assert second.saved == {"order.pdf": PDF}


@pytest.mark.parametrize("build", build_params())
@pytest.mark.parametrize("megre", [1, 0], ids=["MegreFile", "one-task-per-file"])
def test_broken_off_retrieval_leaves_only_files_a_task_names(build, megre, tmp_path):
    # The first attachment is whole in the first half of the message, the
    # peer closes in the second.
    mail = fax_mail(AUTHORISED, "+4930456", [("first.pdf", PDF, "application/pdf"),
                                            ("second.pdf", pdf_bytes("big", 60000), "application/pdf")])
    script = PeerScript(user=POP3_USER, password=POP3_PASSWORD, messages=[mail], close_in_retr=1)
    with FaultPeer(script) as peer:
        inst = install(build, tmp_path / "inst", peer.port, pop3={"Timeout": SHORT_TIMEOUT_MS},
                       settings={"SMTPServer": {"MegreFile": megre}})
        out = run_mailpull(inst)
    assert out.returncode == EXIT_FAILED, out.log
    assert out.lines()[-3:] == [END_LINE, "Error: Connection closed", ""]
    assert "## Success decode file: first.pdf" in out.lines(), "the cut came before the first attachment was whole"
    if megre:
        # The merged task never came: nothing of the message is left.
        assert out.tasks == []
        assert out.saved == {}
    else:
        # Its own task already names the first file, so it stays.
        assert len(out.tasks) == 1 and "first.pdf" in out.tasks[0]
        assert out.saved == {"first.pdf": PDF}
