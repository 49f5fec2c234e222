"""What an operator sees of accepted mail: a readable-log line for every
stored message, the task in pmctl queue with its sender, number, file and
size, and the counters of pmctl status; and pmctl check on the surprises of
a settings file, each named."""

import re
import shutil
import subprocess
from pathlib import Path

from installation import WINE_RUNNER, find_program
from mailpull_fixture import fax_mail, pdf_bytes
from pmsmtp_fixture import build, make_server, wait_until

REPO = Path(__file__).resolve().parents[2]
SENDER = "sender@example.com"


def app_pmctl(server, *args: str) -> subprocess.CompletedProcess:
    """pmctl from the installation's application folder, where it finds the
    data folder as the programs do."""
    exe = find_program(server.inst.build_dir, "pmctl", server.windows)
    target = server.inst.app_dir / exe.name
    if not target.exists():
        shutil.copy2(exe, target)
    argv = [str(target), *args]
    if server.windows:
        argv = [str(WINE_RUNNER), *argv]
    return subprocess.run(argv, env=server.env, capture_output=True, text=True, timeout=server.patience * 2,
                          check=False)


def english_server(build, make_server, **settings):
    server = make_server(build, users=(SENDER,),
                         settings={"User": {"Language": "English"},
                                   "SMTPServer": {"FaxDomain": "fax.example.com", **settings}})
    shutil.copy2(REPO / "smtpserver" / "lang" / "English.lng", server.inst.data_dir)
    return server.start()


def test_a_stored_fax_is_seen_in_the_log_the_queue_and_the_counters(build, make_server):
    server = english_server(build, make_server)
    document = pdf_bytes("queue")
    with server.smtp() as client:
        client.sendmail(SENDER, ["5551234@fax.example.com"],
                        fax_mail(SENDER, "fax", [("doc.pdf", document, "application/pdf")]))
        refused = client.sendmail(SENDER, ["5551234@other.example.com", "5559876@fax.example.com"],
                                  fax_mail(SENDER, "fax", [("b.pdf", document, "application/pdf")]))
        assert list(refused) == ["5551234@other.example.com"]
    tasks = wait_until(lambda: len(list(server.inst.spool_dir.glob("*.tsk"))) == 2 and
                       sorted(p.name for p in server.inst.spool_dir.glob("*.tsk")), server.patience, "two tasks")
    stored = [t for t in server.readable_texts() if t.startswith(b"Message from ")]
    assert len(stored) == 2, server.readable_texts()
    names = [re.fullmatch(rb"Message from <sender@example.com> to (\S+) stored: (\S+); task (tsk\w{4}\.tsk)", line)
             for line in stored]
    assert all(names), stored
    assert [(m.group(1), m.group(2)) for m in names] == [(b"5551234@fax.example.com", b"doc.pdf"),
                                                        (b"5559876@fax.example.com", b"b.pdf")]
    assert sorted(m.group(3).decode() for m in names) == tasks

    queue = app_pmctl(server, "queue")
    assert queue.returncode == 0, queue.stderr
    assert "spool " in queue.stdout and ": 2 task(s)\n" in queue.stdout, queue.stdout
    for task, number, file in [(names[0].group(3).decode(), "5551234@fax.example.com", "doc.pdf"),
                               (names[1].group(3).decode(), "5559876@fax.example.com", "b.pdf")]:
        assert re.search(rf"^  {task}  age \d+s  from {SENDER}  to {re.escape(number)}$", queue.stdout, re.M), \
            queue.stdout
        assert re.search(rf"^    \S.*{re.escape(file)}  {len(document)} bytes$", queue.stdout, re.M), queue.stdout
    assert ": 0 e-mail(s)\n" in queue.stdout

    status = server.pmctl("status")
    counters = dict(re.findall(r"^(\w+) = (.+)$", status.stdout, re.M))
    assert counters["Listening"] == "1" and counters["Port"] == str(server.inst.smtp_port)
    assert (counters["MessagesStored"], counters["RefusedRecipient"], counters["RefusedSender"]) == ("2", "1", "0")


def test_check_names_every_surprise_of_a_settings_file(build, make_server):
    server = make_server(build)
    server.inst.write_settings({"POP3": {"Password": "secret123"}, "User": {"Language": "Englsh"}})
    ini = server.inst.data_dir / "pelmora.ini"
    ini.write_bytes(ini.read_bytes() + b"[SMTPServer]\r\nFaxDomain=second\r\n")
    done = app_pmctl(server, "check")
    assert done.returncode == 1, done.stdout + done.stderr
    for error in ["error: [SMTPServer] appears again on line ",
                  "error: [POP3] Password is not a stored password",
                  "error: [User] Language = Englsh: there is no "]:
        assert error in done.stdout, (error, done.stdout)
    changed = app_pmctl(server, "check", "-n")
    assert "  Language = Englsh    (file)\n" in changed.stdout
    assert "MegreFile" not in changed.stdout
