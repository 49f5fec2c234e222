"""One running pmsmtp per build and test module for the mail-to-fax road, and
what a message left behind: the full log of its connection, the saved
attachments in DataDir/temp, the tasks in DataDir/spool, the readable log and
the kit's error e-mails.

    road.begin(MegreFile=1, QuietIgnoring=0, ...)
        applies the attachment switches of section "SMTPServer" (pelmora.ini,
        then the reconfigure command, only when they change) and empties
        temp, spool and outbox; the logs are read from here on
    road.finish(connections=1) -> Transcript
        waits until that many SMTP connections have ended and returns them

Every server runs with FullLogging on unless told otherwise, so that the
full log holds every data line as it arrived: Session.message() rebuilds the
message from it, which lets the tests compare the saved files with what the
email package finds in the very bytes that the client sent.

Only one pmsmtp may run on a machine: run these tests under
    flock /tmp/pmsmtp-e2e.lock /usr/bin/python3 -m pytest tests/e2e/test_smtp_road_*.py
"""

from __future__ import annotations

import os
import re
from dataclasses import dataclass, field
from email import message_from_bytes
from email.policy import default as default_policy
from pathlib import Path

from mail_corpus import AUTHORISED, FAX_DOMAIN, QUOTED_SENDER
from pmsmtp_fixture import STAMP, Server, readable_text, split_lines, wait_until
from installation import DEFAULT_ALLOWED_EXT, lay_out_installation


def stored_line(sender: str, recipients: list[str], files: list[str], tasks: list[str]) -> bytes:
    """The readable log's built-in line for a message whose tasks were
    written: sender, recipients, the files' names, the task files."""
    return (f"Сообщение от <{sender}> для {', '.join(recipients)} принято: {', '.join(files)}; "
            f"задание {', '.join(tasks)}").encode("cp1251")


def task_names(after_data: list[bytes]) -> list[str]:
    """The task files that the "Create task" lines of a transaction name."""
    return [m.group(1).decode() for l in after_data if (m := re.fullmatch(rb'Create task "(tsk\w+\.tsk)" in spool', l))]

# The attachment switches a test may set, with the values every test starts
# from (those of a fresh installation, FullLogging aside).
SWITCHES = {
    "MegreFile": 1,
    "QuietIgnoring": 0,
    "AttachmentOnly": 1,
    "FullLogging": 1,
    "AllowedExt": DEFAULT_ALLOWED_EXT,
    "FaxDomain": FAX_DOMAIN,
}

CONNECTED = b"Client connected. IP = "
DISCONNECTED = b"Client disconnect"
TASK_LINE = re.compile(rb'^Create task "(tsk[0-9A-F]{4}\.tsk)" in spool$')


@dataclass
class Session:
    """The full-log texts of one SMTP connection, socket handle removed."""
    handle: bytes
    lines: list[bytes] = field(default_factory=list)
    ended: bool = False

    def _data_span(self) -> tuple[int, int]:
        """The lines of the data phase: after "Starting data transfer" up to
        "Finish data transfer", or to the end when the data broke off;
        empty before the data phase."""
        if b"Starting data transfer" not in self.lines:
            return len(self.lines), len(self.lines)
        start = self.lines.index(b"Starting data transfer") + 1
        end = self.lines.index(b"Finish data transfer", start) if b"Finish data transfer" in self.lines[start:] \
            else len(self.lines)
        return start, end

    def message(self) -> bytes:
        """The message data as the client sent it, transparency dots removed
        (needs FullLogging)."""
        start, end = self._data_span()
        data = [l[2:] for l in self.lines[start:end] if l.startswith(b"> ")]
        assert data and data[-1] == b".", self.lines[start:end][-5:]
        data = [l[1:] if l.startswith(b".") else l for l in data[:-1]]
        return b"".join(l + b"\r\n" for l in data)

    def walker(self) -> list[bytes]:
        """What the MIME walker logged while the data came in."""
        start, end = self._data_span()
        return [l for l in self.lines[start:end] if not l.startswith(b"> ")]

    def after_data(self) -> list[bytes]:
        """The lines from the end-of-data line up to the next command."""
        _, end = self._data_span()
        rest = self.lines[end:]
        for i, line in enumerate(rest):
            if line.startswith(b"> "):
                return rest[:i]
        return rest


@dataclass
class Transcript:
    sessions: list[Session]
    server_lines: list[bytes]

    @property
    def only(self) -> Session:
        assert len(self.sessions) == 1, [s.lines[:3] for s in self.sessions]
        return self.sessions[0]


def parse_full_log(data: bytes) -> Transcript:
    """Splits full-log lines into connections (by the socket handle between
    "Client connected" and "Client disconnect") and server lines."""
    sessions: list[Session] = []
    open_sessions: dict[bytes, Session] = {}
    server_lines: list[bytes] = []
    for raw in split_lines(data):
        text = STAMP.sub(b"", raw)
        m = re.match(rb"^(\d+) (.*)$", text, re.S)
        if m and m.group(2).startswith(CONNECTED):
            session = Session(m.group(1), [m.group(2)])
            sessions.append(session)
            open_sessions[m.group(1)] = session
        elif m and m.group(1) in open_sessions:
            session = open_sessions[m.group(1)]
            session.lines.append(m.group(2))
            if m.group(2) == DISCONNECTED:
                session.ended = True
                del open_sessions[m.group(1)]
        else:
            server_lines.append(text)
    return Transcript(sessions, server_lines)


class RoadServer:
    """pmsmtp in an installation of its own, kept running across the tests of
    a module. Users: AUTHORISED and QUOTED_SENDER."""

    def __init__(self, build: Path, root: Path):
        self.inst = lay_out_installation(
            build, root / "inst", users=(AUTHORISED, QUOTED_SENDER), linger=10,
            settings={"SMTPServer": {**SWITCHES, "ServerLogFileSize": 1 << 30},
                      "Server": {"ServerLog2FileSize": 1 << 30}})
        self.server = Server(self.inst)
        # File names from the messages are written in the locale's code set
        # (Linux: UTF-8) or the ANSI code page that Wine derives from it
        # (Windows-1252).
        self.server.env["LC_ALL"] = "C.UTF-8"
        self.switches = dict(SWITCHES)
        self.port = self.inst.smtp_port
        self.patience = self.server.patience
        self._log_from = 0
        self._readable_from = 0
        self._common_from = 0

    def __enter__(self) -> "RoadServer":
        self.server.start()
        return self

    def __exit__(self, *exc) -> None:
        self.server.close()

    # --- settings and a fresh start ---------------------------------------------

    def begin(self, **switches) -> "RoadServer":
        wanted = {**SWITCHES, **switches}
        if wanted != self.switches:
            self.inst.write_settings({"SMTPServer": wanted})
            self.server.command("reconfigure")
            self.switches = wanted
        for folder in (self.inst.temp_dir, self.inst.spool_dir, self.inst.outbox_dir):
            folder.mkdir(parents=True, exist_ok=True)
            for entry in folder.iterdir():
                entry.unlink()
        self._log_from = len(self.server.log_bytes())
        self._readable_from = len(self._readable_bytes())
        self._common_from = len(self._common_bytes())
        return self

    # --- after the message ------------------------------------------------------

    def transcript(self) -> Transcript:
        return parse_full_log(self.server.log_bytes()[self._log_from:])

    def finish(self, connections: int = 1) -> Transcript:
        """Waits until `connections` SMTP connections begun since begin() have
        ended, and returns the log since begin()."""
        def ended():
            t = self.transcript()
            return t if sum(s.ended for s in t.sessions) >= connections else None
        return wait_until(ended, self.patience, f"{connections} connection(s) to end")

    def saved(self) -> dict[str, bytes]:
        """The files of DataDir/temp by name."""
        return {p.name: p.read_bytes() for p in sorted(self.inst.temp_dir.iterdir())}

    def tasks(self, transcript: Transcript) -> list[bytes]:
        """The task files in the order the log names them; every file of the
        spool folder must be named there."""
        names = [m.group(1).decode() for s in transcript.sessions for l in s.lines
                 if (m := TASK_LINE.match(l))]
        on_disk = sorted(p.name for p in self.inst.spool_dir.iterdir())
        assert sorted(names) == on_disk, (names, on_disk)
        return [(self.inst.spool_dir / n).read_bytes() for n in names]

    def saved_ansi(self) -> dict[bytes, bytes]:
        """The files of DataDir/temp by name as the program wrote it, in the
        system's ANSI code page (Wine keeps the names in UTF-8 on disk)."""
        def ansi(name: str) -> bytes:
            return name.encode("cp1252") if self.inst.windows else os.fsencode(name)
        return {ansi(p.name): p.read_bytes() for p in sorted(self.inst.temp_dir.iterdir())}

    def temp_path(self, name: str | bytes) -> bytes:
        """The full path of a saved attachment as pmsmtp writes it in a task;
        a str name is encoded in the ANSI code page, bytes are taken as they are."""
        folder = self.inst.native(self.inst.temp_dir, directory=True).encode(self.ansi)
        return folder + (name if isinstance(name, bytes) else name.encode(self.ansi))

    @property
    def ansi(self) -> str:
        """The code set of file names in the logs and tasks."""
        return "cp1252" if self.inst.windows else "utf-8"

    def _readable_bytes(self) -> bytes:
        path = self.server.readable_log
        return path.read_bytes() if path.is_file() else b""

    def readable(self) -> list[bytes]:
        """Readable-log texts since begin(), date and time removed."""
        return [readable_text(l) for l in split_lines(self._readable_bytes()[self._readable_from:])]

    def _common_bytes(self) -> bytes:
        path = self.inst.data_dir / "pmcommon.log"  # the data folder that main.ini names
        return path.read_bytes() if path.is_file() else b""

    def common_log(self) -> list[str]:
        """The kit's pmcommon.log lines since begin(), date removed."""
        text = self._common_bytes()[self._common_from:].decode("utf-8", errors="replace")
        return [re.sub(r"^\w{3}, \d\d \w{3} \d{4} \d\d:\d\d:\d\d [+-]\d{4} ", "", l) for l in text.splitlines()]

    def error_mails(self):
        """The error e-mails of the kit's pmcommon.dll since begin(), parsed."""
        return [message_from_bytes(p.read_bytes(), policy=default_policy) for p in self.inst.outbox()]

    def wait_for_error_mails(self, count: int):
        return wait_until(lambda: len(self.inst.outbox()) >= count and self.error_mails(), self.patience,
                          f"{count} error mail(s)")


def task_line(first: bool, recipient: str, sender: str, files: list[bytes] | None) -> bytes:
    """One line of a pmsmtp task, CR LF included: the first names the files,
    a further recipient's line ends in a bare /f:."""
    start = b"/del /s" if first else b"/s"
    line = start + b" /t:" + recipient.encode() + b" /email:" + sender.encode()
    if files is None:
        return line + b" /f:\r\n"
    return line + b"".join(b' /f:"' + f + b'"' for f in files) + b"\r\n"


__all__ = ["RoadServer", "SWITCHES", "Session", "Transcript", "parse_full_log", "task_line"]
