"""pmsmtp end to end: a log is cut at the append that takes it over its size
limit, keeping one ".old" copy."""

import re

from installation import DEFAULT_ALLOWED_EXT
from pmsmtp_fixture import LOG_TRUNCATED, RUNNING, build, make_server, readable_text, split_lines, wait_until

STAMP = re.compile(rb"^\d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d\.\d{3} (\d+ )?")


def test_oversized_full_log_is_cut_at_the_append_that_passes_its_limit(build, make_server):
    # Limit 0: every append passes it, so every append cuts the log, and the
    # log holds the header of its last cut alone.
    server = make_server(build, settings={"SMTPServer": {"ServerLogFileSize": 0}}).start(ready=None)
    old_path = server.inst.logs_dir / "pmsmtpserver.log.old"
    truncated = [LOG_TRUNCATED, f"  Port = {server.inst.smtp_port}", "  Version = 1.0", "  Language = Russian",
                 "  LogSize = 0", f"  AllowedFileExt = {DEFAULT_ALLOWED_EXT}", "  WinVersion = 3"]
    def cut_at_last_start_line() -> bool:
        # The copy may be seen while it is being written, still empty.
        lines = split_lines(old_path.read_bytes()) if old_path.exists() else []
        return bool(lines) and lines[-1].endswith(b" Server Run... Ok")

    wait_until(cut_at_last_start_line, server.patience, "the cut at the last start line")
    assert server.texts() == truncated

    # A connection: its lines are cut when they are appended, not only
    # after it ends.
    now = server.log_bytes()
    with server.connect(server.inst.smtp_port):
        wait_until(lambda: b"Client connected. IP = 127.0.0.1" in old_path.read_bytes(), server.patience,
                   "the cut of the connection's first lines")
        old = old_path.read_bytes()
        assert old.startswith(now)
        cut = [STAMP.sub(b"", line) for line in split_lines(old)[len(split_lines(now)):]]
        assert cut[0] == b"Client connected. IP = 127.0.0.1"
        assert re.fullmatch(rb"< 220 \S+ ESMTP Ostrel .+", cut[1]), cut[1]
    wait_until(lambda: old_path.read_bytes().endswith(b" Client disconnect\r\n"), server.patience,
               "the cut of the disconnect's line")
    cut = [STAMP.sub(b"", line) for line in split_lines(old_path.read_bytes())[len(split_lines(now)):]]
    # The client closes with the greeting unread, so its end may come as a
    # reset: the error and the disconnect are then one event, one append.
    assert cut in ([b"Client disconnect"], [b"Client error :104", b"Client disconnect"],
                   [b"Client error :10054", b"Client disconnect"]), cut
    wait_until(lambda: server.texts() == truncated, server.patience, "the new log")


def test_oversized_readable_log_is_cut_without_lines(build, make_server):
    server = make_server(build, settings={"Server": {"ServerLog2FileSize": 10}}).start()
    # Each line passes the limit of 10 bytes alone: it is cut as it is
    # appended, and the copy holds the last line.
    wait_until(lambda: not server.readable_log.exists(), server.patience, "the cut of the readable log")
    old = server.inst.logs_dir / "pmserver.txt.old"
    assert [readable_text(line) for line in split_lines(old.read_bytes())] == [RUNNING]
    assert "Log truncated" not in " ".join(server.texts())
