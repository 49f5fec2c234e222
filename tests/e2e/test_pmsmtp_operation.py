"""pmsmtp end to end, as an operator meets it: the status after the server was
killed, the signals that end it, the lines it prints on a terminal, what a
second copy says, a reconfigure that leaves it deaf, and --help/--version of
the programs."""

import os
import re
import select
import shutil
import signal
import socket
import subprocess
from pathlib import Path

import pytest

from installation import WINE_RUNNER, find_program
from pmsmtp_fixture import SESSION_COMPLETED, build, free_port, make_server, port_accepts, wait_until

REPO = Path(__file__).resolve().parents[2]


def project_version() -> str:
    text = (REPO / "CMakeLists.txt").read_text()
    return re.search(r"project\(\S+ VERSION (\S+)", text).group(1)


def posix_only(server):
    if server.windows:
        pytest.skip("a POSIX matter: Windows removes a mapping with its last handle itself")


def test_killed_server_leaves_no_live_block_behind(build, make_server):
    server = make_server(build)
    posix_only(server)
    server.start()
    assert server.status() == (0, 1)
    server.process.kill()
    server.wait_exit()

    for command in ("status", "quit"):
        done = server.pmctl(command, check=False)
        assert done.returncode == 1, command
        assert "no server runs" in done.stderr, command
        assert "ServerActive" not in done.stdout, command

    again = make_server(build, name="again").start()
    assert again.status() == (0, 1)
    assert port_accepts(again.inst.smtp_port)
    assert again.command("quit") in (0, 1)
    assert again.wait_exit() == 0
    # The block went with its last holder.
    assert again.pmctl("status", check=False).returncode == 1


@pytest.mark.parametrize("signal_number", [signal.SIGHUP, signal.SIGTERM], ids=["SIGHUP", "SIGTERM"])
def test_signals_end_the_server_through_its_normal_stop(build, make_server, signal_number):
    server = make_server(build)
    posix_only(server)
    server.start()
    server.process.send_signal(signal_number)
    assert server.wait_exit() == 0
    assert server.texts()[-3:] == ["Server Stop", "Server Destroy", SESSION_COMPLETED]
    assert server.pmctl("status", check=False).returncode == 1


def run_on_terminal(server, seconds: float, until=(b"Server Run",)) -> bytes:
    """Starts pmsmtp with its standard error on a pseudo-terminal and returns
    what it printed there within `seconds`, or once it printed a whole line
    "pmsmtp: <start>..." for every start of `until` (the server is left
    running)."""
    leader, follower = os.openpty()
    server.process = subprocess.Popen(server.inst.command("pmsmtp"), env=server.env, cwd=server.inst.root,
                                      stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=follower)
    os.close(follower)
    printed = b""
    try:
        deadline = seconds
        while deadline > 0:
            ready, _, _ = select.select([leader], [], [], 0.1)
            deadline -= 0.1
            if ready:
                try:
                    printed += os.read(leader, 4096)
                except OSError:
                    break
            lines = printed.replace(b"\r", b"")
            if all(re.search(rb"^pmsmtp: " + re.escape(start) + rb".*\n", lines, re.M) for start in until):
                break
    finally:
        os.close(leader)
    return printed


def test_failures_are_printed_on_a_terminal(build, make_server):
    server = make_server(build)
    posix_only(server)
    blocker = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    blocker.bind(("127.0.0.1", server.inst.smtp_port))
    blocker.listen()
    try:
        printed = run_on_terminal(server, server.patience, (b"Server Run", b"Error: "))
        printed = printed.decode(errors="replace").replace("\r", "")
        server.wait_for_line("Server Run... Failed")
    finally:
        blocker.close()
    assert "pmsmtp: Server Run... Failed\n" in printed
    assert re.search(r"^pmsmtp: Error: .+$", printed, re.M), printed
    assert "Read IniFile" not in printed


def test_running_server_says_so_on_a_terminal_and_nothing_without_one(build, make_server):
    server = make_server(build)
    posix_only(server)
    printed = run_on_terminal(server, server.patience)
    assert printed.replace(b"\r", b"") == b"pmsmtp: Server Run... Ok\n"
    server.close()

    quiet = make_server(build, name="quiet").start()
    quiet.close()
    assert quiet.output.read_bytes() == b""


def test_second_copy_names_the_one_that_runs(build, make_server):
    first = make_server(build, name="first")
    posix_only(first)
    first.start()
    second = make_server(build, name="second")
    done = subprocess.run(second.inst.command("pmsmtp"), env=second.env, cwd=second.inst.root,
                          stdin=subprocess.DEVNULL, capture_output=True, timeout=second.patience, check=False)
    assert done.returncode == 0
    assert not second.full_log.exists()
    assert f"another copy runs: process {first.process.pid}, ".encode() in done.stderr, done.stderr


def test_reconfigure_that_leaves_the_server_deaf_fails(build, make_server):
    server = make_server(build).start()
    server.inst.write_settings({"SMTPServer": {"Port": 99999}})
    done = server.pmctl("reconfigure", "--timeout", str(int(server.patience * 1000)), check=False)
    assert done.returncode == 3, done
    assert "ServerActive = 0" in done.stdout
    assert "does not listen" in done.stderr

    server.inst.write_settings({"SMTPServer": {"Port": free_port()}})
    assert server.command("reconfigure") == 1


@pytest.mark.parametrize("program", ["pmsmtp", "pmctl", "pmpasswd"])
def test_help_and_version(build, make_server, program):
    server = make_server(build)
    exe = find_program(server.inst.build_dir, program, server.windows)
    argv = [str(WINE_RUNNER), str(exe)] if server.windows else [str(exe)]
    version = subprocess.run(argv + ["--version"], env=server.env, capture_output=True, text=True,
                             timeout=server.patience, check=False)
    assert version.returncode == 0
    assert version.stdout.strip() == f"{program} {project_version()}"
    usage = subprocess.run(argv + ["--help"], env=server.env, capture_output=True, text=True,
                           timeout=server.patience, check=False)
    assert usage.returncode == 0
    assert usage.stdout.startswith(f"usage: {program}")
    assert not server.full_log.exists()


def run_check(server) -> subprocess.CompletedProcess:
    """pmctl check from the installation's application folder, where the
    programs find their data folder."""
    exe = find_program(server.inst.build_dir, "pmctl", server.windows)
    shutil.copy2(exe, server.inst.app_dir / exe.name)
    argv = [str(server.inst.app_dir / exe.name), "check"]
    if server.windows:
        argv = [str(WINE_RUNNER), *argv]
    return subprocess.run(argv, env=server.env, capture_output=True, text=True, timeout=server.patience * 2,
                          check=False)


def test_pmctl_check_reads_the_installation_as_the_programs_do(build, make_server):
    server = make_server(build, settings={"SMTPServer": {"AllowedExt": "PDF"}})
    done = run_check(server)
    assert done.returncode == 0, done.stdout + done.stderr
    assert re.search(r"^  AllowedExt = pdf    \(file\)$", done.stdout, re.M), done.stdout
    assert "error:" not in done.stdout

    server.inst.write_settings({"SMTPServer": {"Port": "abc", "Potr": "25"}})
    done = run_check(server)
    assert done.returncode == 1
    assert 'error: [SMTPServer] Port = "abc" is not a whole number; the programs use 25' in done.stdout
    assert "error: [SMTPServer] Potr is not a key of the programs (a typo?)" in done.stdout


def test_server_with_the_system_log_runs_and_ends_as_usual(build, make_server):
    server = make_server(build, settings={"SMTPServer": {"SystemLog": 1}}).start()
    assert server.status() == (0, 1)
    assert server.command("quit") in (0, 1)
    assert server.wait_exit() == 0
    assert server.texts()[-3:] == ["Server Stop", "Server Destroy", SESSION_COMPLETED]
