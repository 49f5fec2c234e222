"""Linux: the order of what reaches the disk and the peer, read from the
system calls the programs make (strace -y names each descriptor's file).
A reply or a DELE that the peer may act upon comes only after every file it
depends on, and the folder entries, were flushed: pmsmtp's "250 OK" after the
attachments, the temp folder, the task and the spool folder, in that order;
mailpull's "dele" after the same, which it flushes together for the whole
run (its DELE commands wait for the run's last message). A crash of the
system after the acknowledgement then takes back nothing that was
acknowledged.
"""

from __future__ import annotations

import re
import shutil
import subprocess

import pytest

from installation import target_builds
from mail_corpus import AUTHORISED, RECIPIENT, Attachment, RawSmtp, document, python_mail
from mailpull_fixture import POP3_PASSWORD, POP3_USER, fax_mail, install, pdf_bytes, run_mailpull
from pmsmtp_fixture import make_server, wait_until
from pop3_fault_peer import FaultPeer, PeerScript

LINUX_BUILDS = [pytest.param(build, id=name) for name, build, windows in target_builds() if not windows]

def _can_trace() -> bool:
    """strace is installed and the machine lets it trace (ptrace allowed)."""
    if shutil.which("strace") is None:
        return False
    return subprocess.run(["strace", "-f", "-o", "/dev/null", "true"], stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL).returncode == 0


pytestmark = pytest.mark.skipif(not _can_trace(), reason="needs strace and ptrace")

TRACED = "trace=openat,write,sendto,fsync,fdatasync,rename,renameat,renameat2,close"


class Trace:
    """The lines strace wrote, with the position of the events looked for."""

    def __init__(self, path):
        self.lines = path.read_text(errors="replace").splitlines()

    def first(self, pattern: str, after: int = -1) -> int:
        rx = re.compile(pattern)
        for i, line in enumerate(self.lines):
            if i > after and rx.search(line):
                return i
        raise AssertionError(f"no system call matches {pattern!r}")

    def last(self, pattern: str, before: int) -> int:
        rx = re.compile(pattern)
        found = [i for i, line in enumerate(self.lines[:before]) if rx.search(line)]
        assert found, f"no system call matches {pattern!r} before line {before}"
        return found[-1]

    def flushes_of(self, path) -> list[int]:
        """Flushes of the file or folder at `path`, also under the name of a
        part file before it was renamed to `path`."""
        names = [str(path).rstrip("/")]
        renamed = re.compile(r'rename(?:at2?)?\(.*"([^"]+)".*"' + re.escape(names[0]) + '"')
        names += [m.group(1) for m in map(renamed.search, self.lines) if m]
        rx = re.compile(r"f(?:data)?sync\(\d+<(?:" + "|".join(map(re.escape, names)) + r")/?>\)\s+= 0")
        return [i for i, line in enumerate(self.lines) if rx.search(line)]


def assert_stored_before(trace: Trace, acknowledged: int, files, temp_dir, spool_dir) -> None:
    """Everything the acknowledgement at line `acknowledged` relies on was
    flushed before it: each file, the temp folder after the last file, each
    task before its name, and the spool folder after the last task."""
    for path in files:
        assert any(i < acknowledged for i in trace.flushes_of(path)), f"{path.name} not flushed before it"
    task = trace.last(r"rename(?:at2?)?\(.*tsk[0-9A-F]+\.tmp.*tsk[0-9A-F]+\.tsk", acknowledged)
    last_file_flush = max(max(i for i in trace.flushes_of(p) if i < acknowledged) for p in files)
    assert any(last_file_flush < i < task for i in trace.flushes_of(temp_dir)), "temp folder not flushed before the task"
    assert any(task < i < acknowledged for i in trace.flushes_of(spool_dir)), "spool folder not flushed after the task"


def assert_flushed_together_before(trace: Trace, acknowledged: int, files, temp_dir, spool_dir) -> None:
    """Everything the acknowledgement at line `acknowledged` relies on was
    flushed before it, in one go: each file and each task, then the temp
    and spool folders after the last of them."""
    tasks = [re.search(r'"([^"]+\.tsk)"', trace.lines[i]).group(1)
             for i, line in enumerate(trace.lines[:acknowledged])
             if re.search(r"rename(?:at2?)?\(.*tsk[0-9A-F]+\.tmp.*tsk[0-9A-F]+\.tsk", line)]
    assert tasks, "no task was written"
    last = 0
    for path in list(files) + tasks:
        flushed = [i for i in trace.flushes_of(path) if i < acknowledged]
        assert flushed, f"{path} not flushed before it"
        last = max(last, max(flushed))
    for folder in (temp_dir, spool_dir):
        assert any(last < i < acknowledged for i in trace.flushes_of(folder)), f"{folder} not flushed after its files"


@pytest.mark.parametrize("build", LINUX_BUILDS)
@pytest.mark.parametrize("merged", [1, 0], ids=["one task", "a task per file"])
def test_pmsmtp_answers_250_after_everything_is_flushed(build, make_server, tmp_path, merged):
    server = make_server(build, settings={"SMTPServer": {"FullLogging": 0, "MegreFile": merged}},
                         users=(AUTHORISED,)).start()
    trace_file = tmp_path / "pmsmtp.trace"
    said = tmp_path / "strace.out"
    with open(said, "wb") as out:
        tracer = subprocess.Popen(["strace", "-f", "-y", "-e", TRACED, "-o", str(trace_file),
                                   "-p", str(server.process.pid)], stderr=out)
    try:
        wait_until(lambda: b"attached" in said.read_bytes() or tracer.poll() is not None, 10, "strace to attach")
        assert tracer.poll() is None, said.read_text(errors="replace")
        small = document("first", 20_000)
        big = document("second", 600_000)  # goes through a part file
        client = RawSmtp(server.inst.smtp_port)
        client.envelope(AUTHORISED.encode(), [RECIPIENT.encode()])
        client.send_data(python_mail([Attachment("first.pdf", small), Attachment("second.pdf", big)]))
        assert client.end_data().startswith(b"250")
        client.quit()
    finally:
        # strace ends with the server it follows, its trace complete (an
        # interrupted strace has been seen to hang while it let go of a
        # thread that was ending).
        server.close()
        tracer.wait(timeout=30)
    inst = server.inst
    trace = Trace(trace_file)
    answered = trace.first(r'(?:sendto|write)\(\d+<(?:TCP|socket).*"250 OK\\r\\n"')
    assert_stored_before(trace, answered, [inst.temp_dir / "first.pdf", inst.temp_dir / "second.pdf"],
                         inst.temp_dir, inst.spool_dir)


@pytest.mark.parametrize("build", LINUX_BUILDS)
@pytest.mark.parametrize("merged", [1, 0], ids=["one task", "a task per file"])
def test_mailpull_deletes_after_everything_is_flushed(build, tmp_path, merged):
    mail = fax_mail(AUTHORISED, "5551234", [("first.pdf", pdf_bytes("first", 20_000), "application/pdf"),
                                            ("second.pdf", pdf_bytes("second", 600_000), "application/pdf")])
    with FaultPeer(PeerScript(user=POP3_USER, password=POP3_PASSWORD, messages=[mail])) as peer:
        inst = install(build, tmp_path / "inst", peer.port,
                       pop3={"DeleteAfterPutInSched": 1, "MegreFile": merged})
        trace_file = tmp_path / "mailpull.trace"
        traced = inst.command("mailpull")
        inst.command = lambda program, *args: ["strace", "-f", "-y", "-e", TRACED, "-o", str(trace_file), *traced, *args]
        outcome = run_mailpull(inst)
    assert outcome.returncode == 0, outcome.log
    assert sorted(outcome.saved) == ["first.pdf", "second.pdf"]
    assert peer.mailbox_after() == []
    trace = Trace(trace_file)
    deleted = trace.first(r'(?:sendto|write)\(\d+<(?:TCP|socket).*"dele 1\\r\\n"')
    assert_flushed_together_before(trace, deleted, [inst.temp_dir / "first.pdf", inst.temp_dir / "second.pdf"],
                                   inst.temp_dir, inst.spool_dir)
