"""mailpull's command line and exit status: --help and --version print and
fetch nothing, a mistyped argument is refused, the first argument names the
settings section of another mailbox, and the exit status tells a complete
run from one that ended on an error."""

from __future__ import annotations

import re

import pytest

import dovecot_fixture
from dovecot_fixture import Dovecot
from mailpull_fixture import (AUTHORISED, EXIT_COMPLETE, EXIT_FAILED, EXIT_USAGE, POP3_PASSWORD,
                              POP3_USER, build_params, fax_mail, fetch_log_name, install, merged_task,
                              pdf_bytes, run_mailpull)
from pop3_fault_peer import FaultPeer, PeerScript

FAX = fax_mail(AUTHORISED, "+4930111", [("order.pdf", pdf_bytes("order"), "application/pdf")])


def _peer(**faults) -> FaultPeer:
    return FaultPeer(PeerScript(user=POP3_USER, password=POP3_PASSWORD, messages=[FAX], **faults))


@pytest.mark.parametrize("build", build_params())
@pytest.mark.parametrize("args,status,stdout,stderr", [
    pytest.param(["--help"], EXIT_COMPLETE, r"^usage: mailpull \[SECTION\]", r"^$", id="help"),
    pytest.param(["--version"], EXIT_COMPLETE, r"^mailpull \d+\.\d+\.\d+\r?\n$", r"^$", id="version"),
    pytest.param(["--fetch-now"], EXIT_USAGE, r"^$", r"unknown option --fetch-now", id="unknown-option"),
    pytest.param(["../POP3"], EXIT_USAGE, r"^$", r"not a section name", id="path-as-section"),
    pytest.param(["POP3", "extra"], EXIT_USAGE, r"^$", r"unexpected argument extra", id="two-arguments"),
    pytest.param(["POP3.nowhere"], EXIT_USAGE, r"^$", r"no section \[POP3\.nowhere\]", id="missing-section"),
])
def test_arguments_that_fetch_nothing(build, args, status, stdout, stderr, tmp_path):
    with _peer() as peer:
        inst = install(build, tmp_path / "inst", peer.port, pop3={"Timeout": 2500})
        out = run_mailpull(inst, *args, section=args[0] if args[0].startswith("POP3.") else "POP3")
        assert peer.sessions == 0, "the arguments started a run"
    assert out.returncode == status
    assert re.search(stdout, out.stdout.decode(errors="replace")), out.stdout
    assert re.search(stderr, out.stderr.decode(errors="replace")), out.stderr
    assert list(inst.fetch_logs_dir.iterdir()) == [], "a log was started"
    assert out.tasks == []


@pytest.mark.parametrize("build", build_params())
@pytest.mark.parametrize("faults,status", [
    pytest.param({}, EXIT_COMPLETE, id="complete"),
    pytest.param({"mechanisms": None, "refuse_pass": True}, EXIT_FAILED, id="login-refused"),
    pytest.param({"refuse_top": {1}}, EXIT_FAILED, id="protocol-error"),
    pytest.param({"silent_in_retr": 1}, EXIT_FAILED, id="time-out"),
])
def test_exit_status(build, faults, status, tmp_path):
    with _peer(**faults) as peer:
        inst = install(build, tmp_path / "inst", peer.port, pop3={"Timeout": 2500})
        out = run_mailpull(inst)
    assert out.returncode == status, out.log


@pytest.mark.parametrize("build", build_params())
def test_exit_status_without_a_server_or_a_library(build, tmp_path):
    with _peer() as peer:
        port = peer.port
    inst = install(build, tmp_path / "inst", port, pop3={"Timeout": 2500})
    assert run_mailpull(inst).returncode == EXIT_FAILED
    (inst.app_dir / "pmusers.dll").unlink()
    assert run_mailpull(inst).returncode == EXIT_FAILED


@pytest.mark.skipif(not dovecot_fixture.available(), reason="dovecot is not installed")
@pytest.mark.parametrize("build", build_params())
def test_two_mailboxes_each_with_its_own_section_and_log(build, tmp_path):
    office2_pdf = pdf_bytes("office 2")
    with Dovecot(password=POP3_PASSWORD) as first, Dovecot(user="office2", password="other") as second:
        first.add_message(FAX)
        second.add_message(fax_mail(AUTHORISED, "+4930999", [("memo.pdf", office2_pdf, "application/pdf")]))
        inst = install(build, tmp_path / "inst", first.port, pop3={"Timeout": 20000})
        office2 = {"Address": "127.0.0.1", "Port": second.port, "UserName": "office2",
                   "Password": inst.stored_password("other"), "Timeout": 20000, "DeleteAll": 1}
        # The section is written by hand, as an operator adds it.
        with open(inst.ini_path, "ab") as ini:
            ini.write(b"\r\n[POP3.office2]\r\n" + b"".join(f"{k}={v}\r\n".encode() for k, v in office2.items()))

        out2 = run_mailpull(inst, "POP3.office2", section="POP3.office2")
        assert out2.returncode == EXIT_COMPLETE, out2.log
        assert "# UserName: office2" in out2.lines()
        assert out2.tasks == [merged_task(inst, "+4930999", AUTHORISED, ["memo.pdf"])]
        assert second.remaining() == [], "DeleteAll of [POP3.office2] was not used"
        assert not (inst.fetch_logs_dir / "mailpull.log").exists()

        out1 = run_mailpull(inst)
        assert out1.returncode == EXIT_COMPLETE, out1.log
        assert "# UserName: fax" in out1.lines()
        assert "office2" not in out1.log
        assert len(out1.tasks) == 2
        assert len(first.remaining()) == 1, "[POP3] keeps its messages"
        assert (inst.fetch_logs_dir / fetch_log_name("POP3.office2")).is_file()
