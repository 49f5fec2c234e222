"""What the end-to-end tests of mailpull share: the builds to test, an
installation pointed at a POP3 server, one run of the program, and what the
run left behind (log, tasks, saved files), plus fax mails made with Python's
email package.

The builds come from the environment: PM_BUILD_DIR (default build/linux) and
PM_WIN_BUILD_DIR (default build/windows32), and PM_WIN64_BUILD_DIR (default
build/windows; installation.TARGETS). A build whose mailpull binary or host kit is missing
is skipped.
"""

from __future__ import annotations

import subprocess
import time
from dataclasses import dataclass
from email.message import EmailMessage
from email.utils import make_msgid
from pathlib import Path

import pytest

from installation import lay_out_installation, target_builds

AUTHORISED = "sender@example.com"
STRANGER = "stranger@example.org"
POP3_USER = "fax"
POP3_PASSWORD = "secret"

# Exit statuses: a complete run, a run that ended on an error, a command line
# that was not understood.
EXIT_COMPLETE, EXIT_FAILED, EXIT_USAGE = 0, 1, 2

BEGIN_LINE = "---------------- Begin Session ----------------"
END_LINE = "----------------- End Session -----------------"


def _binary(build: Path, windows: bool) -> Path:
    return build / "mailpull" / ("mailpull.exe" if windows else "mailpull")


def build_params() -> list:
    """pytest parameters, one per target: ("linux", dir) and ("windows", dir)."""
    params = []
    for name, build, windows in target_builds():
        ready = _binary(build, windows).is_file() and (build / "kit" / "pmf32.dll").is_file()
        marks = [] if ready else [pytest.mark.skip(reason=f"no mailpull build in {build}")]
        params.append(pytest.param(build, id=name, marks=marks))
    return params


@dataclass
class Outcome:
    """What one run of mailpull left behind."""
    returncode: int
    seconds: float
    log: str                  # the fetch log, decoded as Latin-1
    tasks: list[str]          # contents of the task files, sorted by content
    saved: dict[str, bytes]   # saved attachments by file name
    stdout: bytes = b""
    stderr: bytes = b""

    def lines(self) -> list[str]:
        return self.log.split("\r\n")


def install(build: Path, dest: Path, port: int, *, pop3: dict | None = None,
            settings: dict | None = None, users=(AUTHORISED,), **layout):
    """An installation whose [POP3] section names 127.0.0.1:port with the test
    user; `pop3` adds or overrides keys (the password is given in clear and
    stored through the kit's pmpasswd); `layout` goes to lay_out_installation."""
    values = {"Address": "127.0.0.1", "Port": port, "UserName": POP3_USER, "Password": POP3_PASSWORD}
    values.update(pop3 or {})
    return lay_out_installation(build, dest, users=users, pop3=values, settings=settings, **layout)


def fetch_log_name(section: str = "POP3", suffix: str = ".log") -> str:
    """The name of a mailbox's file in the fetch log folder (log, state)."""
    return "mailpull" + ("" if section.upper() == "POP3" else "." + section) + suffix


def run_mailpull(inst, *args: str, timeout: float = 240, section: str = "POP3", env=None) -> Outcome:
    """Runs mailpull once in the installation (with `args`) and collects what
    it left; `section` names the mailbox whose log is read."""
    started = time.monotonic()
    done = subprocess.run(inst.command("mailpull", *args), env=env or inst.env, stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout, check=False)
    seconds = time.monotonic() - started
    log_file = inst.fetch_logs_dir / fetch_log_name(section)
    log = log_file.read_bytes().decode("latin-1") if log_file.is_file() else ""
    tasks = sorted(p.read_bytes().decode("latin-1") for p in inst.spool_dir.glob("*.tsk"))
    saved = {p.name: p.read_bytes() for p in inst.temp_dir.iterdir() if p.is_file()}
    return Outcome(done.returncode, seconds, log, tasks, saved, done.stdout, done.stderr)


def merged_task(inst, subject: str, sender: str, files: list[str]) -> str:
    """The task line mailpull writes for one message when files are merged."""
    args = "".join(f'/f:"{inst.native(inst.temp_dir / f)}" ' for f in files)
    return f"/del /pop3 /s /t:{subject} /email:{sender} {args}\r\n"


def one_file_task(inst, subject: str, sender: str, file: str) -> str:
    return f'/del /pop3 /s /t:{subject} /email:{sender} /f:"{inst.native(inst.temp_dir / file)}"\r\n'


def pdf_bytes(label: str, size: int = 3000) -> bytes:
    """A small PDF-looking body, distinct per label, with every byte value."""
    head = f"%PDF-1.4\n% {label}\n".encode()
    body = bytes((i * 7 + len(label)) % 256 for i in range(size))
    return head + body + b"\n%%EOF\n"


def fax_mail(sender: str, subject: str | None, attachments=(), *, message_id: bool = True,
             display_name: str = "Fax User") -> bytes:
    """A fax mail as a mail client writes it: a text part and the attachments
    (name, bytes, MIME type) base64-encoded with Content-Disposition
    attachment. `subject` None leaves the Subject header out."""
    msg = EmailMessage()
    msg["From"] = f"{display_name} <{sender}>"
    msg["To"] = "fax@pelmora.test"
    if subject is not None:
        msg["Subject"] = subject
    if message_id:
        msg["Message-ID"] = make_msgid(domain="example.com")
    msg.set_content("Please fax the attached document.\n")
    for name, data, mime in attachments:
        maintype, subtype = mime.split("/", 1)
        msg.add_attachment(data, maintype=maintype, subtype=subtype, filename=name)
    return msg.as_bytes(policy=msg.policy.clone(linesep="\r\n"))
