"""pmsmtp end to end: logs over their size limit are cut after an SMTP
connection ends, keeping one ".old" copy."""

import re

from installation import DEFAULT_ALLOWED_EXT
from pmsmtp_fixture import LOADED, LOG_TRUNCATED, RUNNING, build, make_server, readable_text, split_lines, wait_until

STAMP = re.compile(rb"^\d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d\.\d{3} (\d+ )?")


def one_connection(server, count):
    with server.connect(server.inst.smtp_port):
        server.wait_for_line("Client connected. IP = 127.0.0.1", count)
    server.wait_for_line("  WinVersion = 3", count)


def test_oversized_full_log_is_cut_after_a_disconnect(build, make_server):
    server = make_server(build, settings={"SMTPServer": {"ServerLogFileSize": 0}}).start()
    before = server.log_bytes()
    old_path = server.inst.logs_dir / "pmsmtpserver.log.old"
    assert not old_path.exists()

    one_connection(server, 1)
    truncated = [LOG_TRUNCATED, f"  Port = {server.inst.smtp_port}", "  Version = 1.0", "  Language = Russian",
                 "  LogSize = 0", f"  AllowedFileExt = {DEFAULT_ALLOWED_EXT}", "  WinVersion = 3"]
    assert server.texts() == truncated
    old = old_path.read_bytes()
    assert old.startswith(before)
    assert split_lines(old)[-1].endswith(b" Client disconnect")

    # The next cut replaces the copy with the file as it was then.
    now = server.log_bytes()
    with server.connect(server.inst.smtp_port):
        pass
    wait_until(lambda: old_path.read_bytes().startswith(now), server.patience, "the second cut")
    cut = [STAMP.sub(b"", line) for line in split_lines(old_path.read_bytes())[len(split_lines(now)):]]
    assert cut[0] == b"Client connected. IP = 127.0.0.1"
    assert re.fullmatch(rb"< 220 \S+ ESMTP Ostrel .+", cut[1]), cut[1]
    assert cut[2:] == [b"Client disconnect"]
    wait_until(lambda: server.texts() == truncated, server.patience, "the new log")


def test_oversized_readable_log_is_cut_without_lines(build, make_server):
    server = make_server(build, settings={"Server": {"ServerLog2FileSize": 10}}).start()
    assert server.readable_texts() == [LOADED, RUNNING]
    with server.connect(server.inst.smtp_port):
        server.wait_for_line("Client connected. IP = 127.0.0.1")
    server.wait_for_line("Client disconnect")
    # The cut comes last in the disconnect event, after the fax application's start.
    wait_until(lambda: not server.readable_log.exists(), server.patience, "the cut of the readable log")
    old = server.inst.logs_dir / "pmserver.txt.old"
    assert [readable_text(line) for line in split_lines(old.read_bytes())] == [LOADED, RUNNING]
    assert "Log truncated" not in " ".join(server.texts())
