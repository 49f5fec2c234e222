"""pmsmtp end to end: start lines, the end, a missing host library, a second
copy, and a taken SMTP port, which the server says and tries again."""

import re
import shutil
import socket
from pathlib import Path

from pmsmtp_fixture import (LOADED, RUNNING, SESSION_COMPLETED, SESSION_STARTED, STOPPED, UNLOADED, build, free_port,
                            make_server, port_accepts, wait_until)


def test_start_lines_in_order_and_the_end(build, make_server):
    log_port1 = free_port()
    server = make_server(build, settings={"SMTPServer": {"LogPort1": log_port1, "AllowedExt": "PDF,TIF",
                                                         "FaxDomain": "fax.example.com"}})
    inst = server.inst
    server.start()
    assert server.texts() == [
        SESSION_STARTED,
        "Read IniFile... Ok",
        f"  Port = {inst.smtp_port}",
        f"  LogPort1 = {log_port1}",
        f"  LogPort2 = {inst.log_port2}",
        "  Version = 1.0",
        "  Language = Russian",
        "  LogSize = 2097152",
        "  ReadableLogSize = 2097152",
        "  AllowedFileExt = pdf,tif",
        "  FaxDomain = fax.example.com",
        "  MegreFile = true",
        "  AttachmentOnly = true",
        "  QuietIgnoring = false",
        "InitializeSecurityDescriptor... Ok",
        "CreateFileMapping(PMServerMapFile)... Ok",
        "MapViewOfFile... Ok",
        "Create LogSocket... Ok",
        f"LogSocket Port = {log_port1}",
        "Create ReadableLogSocket... Ok",
        f"ReadableLogSocket Port = {inst.log_port2}",
        "Load pmf32.dll... Ok",
        "Load pmcommon.dll... Ok",
        "WinVersion = 3",
        "Load pmusers.dll... Ok",
        "Server Socket Create... Ok",
        "Server Run... Ok",
    ]
    assert server.readable_texts() == [LOADED, RUNNING]
    assert server.status() == (0, 1)
    assert port_accepts(inst.smtp_port)

    assert server.command("quit") in (0, 1)
    assert server.wait_exit() == 0
    assert server.texts()[-3:] == ["Server Stop", "Server Destroy", SESSION_COMPLETED]
    assert server.readable_texts() == [LOADED, RUNNING, STOPPED, UNLOADED]
    assert not port_accepts(inst.smtp_port)


def test_missing_users_library_ends_the_server_without_a_port(build, make_server):
    server = make_server(build)
    (server.inst.app_dir / "pmusers.dll").unlink()
    server.start(ready=None)
    assert server.wait_exit() == 0
    texts = server.texts()
    assert texts[-4] == "Load pmusers.dll... Failed"
    assert re.fullmatch(r"ErrorCode = \d+", texts[-3]), texts[-3]
    assert texts[-2:] == ["Server Destroy", SESSION_COMPLETED]
    assert "Server Socket Create... Ok" not in texts
    assert server.readable_texts() == [UNLOADED]
    assert not port_accepts(server.inst.smtp_port)


def test_second_copy_ends_at_once_without_a_line(build, make_server):
    first = make_server(build, name="first").start()
    lines = first.log_bytes()
    second = make_server(build, name="second")
    second.start(ready=None)
    assert second.wait_exit() == 0
    assert not second.full_log.exists()
    assert first.running()
    assert first.log_bytes() == lines


def test_taken_smtp_port_leaves_the_server_running_until_a_run_command(build, make_server):
    server = make_server(build)
    port = server.inst.smtp_port
    blocker = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    blocker.bind(("127.0.0.1", port))
    blocker.listen()
    try:
        server.start(ready="Server Run... Failed")
        wait_until(lambda: len(server.texts()) > server.texts().index("Server Run... Failed") + 2, server.patience,
                   "the line of the port that does not listen")
        texts = server.texts()
        failed = texts.index("Server Run... Failed")
        assert texts[failed + 1].startswith("Error: ")
        reason = texts[failed + 1][len("Error: "):]
        assert texts[failed + 2] == f"Error: SMTP port {port} cannot be opened: {reason}; trying again every 30 s"
        assert len(texts) == failed + 3
        assert server.running()
        assert server.status() == (0, 0)

        # Still taken: the try is logged with the socket layer's error, the
        # reason that did not change is not said again.
        assert server.command("run") == 0
        texts = server.texts()
        assert texts[failed + 3] == "Server Run"
        assert texts[failed + 4].startswith("Start: ")
        assert len(texts) == failed + 5
    finally:
        blocker.close()

    assert server.command("run") == 1
    assert server.texts()[-1] == "Server Run"
    wait_until(lambda: port_accepts(port), server.patience, "the SMTP port to accept")
    not_listening = f"SMTP-порт {port} не открыт: ".encode("cp1251")
    readable = server.readable_texts()
    assert readable[0] == LOADED and readable[2:] == [RUNNING, RUNNING], readable
    assert readable[1].startswith(not_listening) and readable[1].endswith(" 30 \xf1".encode("latin-1")), readable


def test_a_taken_port_is_loud_and_taken_again_once_free(build, make_server):
    """Another program holds the SMTP port at the start: pmctl status exits 3
    and says Listening = 0 with the port, the readable log says why in
    English, and the server listens by itself once the port is free."""
    server = make_server(build, settings={"User": {"Language": "English"}})
    shutil.copy2(Path(__file__).resolve().parents[2] / "smtpserver" / "lang" / "English.lng", server.inst.data_dir)
    port = server.inst.smtp_port
    blocker = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    blocker.bind(("127.0.0.1", port))
    blocker.listen()
    try:
        server.start(ready="Server Run... Failed")
        done = server.pmctl("status", check=False)
        assert done.returncode == 3, done.stdout + done.stderr
        assert "Listening = 0\n" in done.stdout and f"Port = {port}\n" in done.stdout
        assert f"does not listen on port {port}" in done.stderr
        assert server.pmctl("ping", check=False).returncode == 3
        line = f"SMTP port {port} cannot be opened: ".encode()
        wait_until(lambda: any(t.startswith(line) for t in server.readable_texts()), server.patience,
                   "the readable-log line")
    finally:
        blocker.close()
    # The next try, at most 30 s later, takes the port.
    wait_until(lambda: server.pmctl("status", check=False).returncode == 0, 30 + server.patience * 2,
               "the server to listen again")
    assert port_accepts(port)
    assert server.readable_texts()[-1] == f"SMTP server listening on port {port}".encode()
    assert "Listening = 1\n" in server.pmctl("status").stdout
