"""pmsmtp end to end: after every SMTP connection the fax application is
started with "/h" when it does not run (the kit's stand-in pelmora.exe
records each start with its arguments), never a second copy while one runs,
and on POSIX the ended ones do not pile up as zombies.
"""

import os
import re
import signal
from pathlib import Path

import pytest

from pmsmtp_fixture import build, build_params, fax_applications, make_server, wait_no_fax_application, wait_until

START_LINE = re.compile(r"\S+, \d\d \S+ \d{4} \d\d:\d\d:\d\d [+-]\d{4} (\d+) /h")


def one_connection(server, index: int) -> None:
    """A connection that says HELO and QUIT; returns once it has ended."""
    with server.smtp() as client:
        client.helo("client.example")
    server.wait_for_line("Client disconnect", index)


def stop_stand_ins(server) -> None:
    """Ends the stand-ins of this installation that still linger."""
    app = str(server.inst.app_dir)
    native = server.inst.native(server.inst.app_dir, directory=True).lower()
    for pid in fax_applications():
        try:
            command = Path(f"/proc/{pid}/cmdline").read_bytes().replace(b"\0", b" ").decode(errors="replace")
        except OSError:
            continue
        if app in command or native in command.lower():
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass


def test_started_with_h_after_a_connection_when_not_running(build, make_server):
    wait_no_fax_application()
    server = make_server(build, linger=0).start()
    one_connection(server, 1)
    starts = wait_until(server.inst.starts, server.patience, "the first start")
    assert len(starts) == 1 and START_LINE.fullmatch(starts[0]), starts
    # Once it has ended, the next connection starts it again.
    wait_no_fax_application(server.patience)
    one_connection(server, 2)
    starts = wait_until(lambda: len(server.inst.starts()) >= 2 and server.inst.starts(), server.patience,
                        "the second start")
    assert len(starts) == 2 and START_LINE.fullmatch(starts[1]), starts


def test_not_started_twice_while_it_runs(build, make_server):
    wait_no_fax_application()
    server = make_server(build, linger=60).start()
    try:
        one_connection(server, 1)
        wait_until(server.inst.starts, server.patience, "the first start")
        wait_until(fax_applications, server.patience, "the fax application to run")
        for index in (2, 3):
            one_connection(server, index)
        assert len(server.inst.starts()) == 1
    finally:
        stop_stand_ins(server)


@pytest.mark.parametrize("target", build_params(windows_too=False))
def test_ended_starts_leave_no_zombies_behind(target, make_server):
    wait_no_fax_application()
    server = make_server(target, linger=0).start()
    for index in range(1, 6):
        one_connection(server, index)
        wait_until(lambda: len(server.inst.starts()) >= index, server.patience, f"start {index}")
        wait_no_fax_application(server.patience)
    children = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            stat = (entry / "stat").read_text()
        except OSError:
            continue
        fields = stat[stat.rfind(")") + 2:].split()
        if int(fields[1]) == server.process.pid:
            children.append((entry.name, fields[0]))
    # Each start reaps the ones that ended before it: at most the last one
    # waits for the next start.
    assert len([c for c in children if c[1] == "Z"]) <= 1, children


def test_programs_of_another_namespace_do_not_count(build, make_server, monkeypatch):
    # A server with a fax application that runs, both of this test's namespace ...
    first = make_server(build, name="first", linger=60).start()
    try:
        one_connection(first, 1)
        wait_until(fax_applications, first.patience, "the first fax application")
        # ... keep neither a server of another namespace from running, nor
        # that server from starting its own fax application.
        other_space = os.environ["PM_OBJECT_NAMESPACE"] + "-other"
        monkeypatch.setenv("PM_OBJECT_NAMESPACE", other_space)
        second = make_server(build, name="second", linger=0).start()
        one_connection(second, 1)
        starts = wait_until(second.inst.starts, second.patience, "the second server's start")
        assert len(starts) == 1 and START_LINE.fullmatch(starts[0]), starts
        assert first.running() and second.running()
        assert len(first.inst.starts()) == 1
    finally:
        stop_stand_ins(first)
