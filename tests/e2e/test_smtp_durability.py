"""pmsmtp end to end: nothing acknowledged is lost. A message is answered
"250 OK" only once its files and its task are stored; when storing fails
(a full disk, a spool that cannot be made) the client is told 451 and
nothing of the message stays; a server killed in the middle of transfers
leaves only its own part files in temp, which its next start removes.
"""

import os
import re
import subprocess
import threading

import pytest

from mail_corpus import AUTHORISED, RECIPIENT, Attachment, RawSmtp, document, python_mail, split_at_line
from pmsmtp_fixture import build, make_server, wait_until

LOCAL_ERROR = b"451 Requested action aborted: local error in processing"
PART_FILE = re.compile(r"^~pms[0-9A-F]{8}\.part$")
JOURNAL = re.compile(r"^~pms[0-9A-F]{8}\.jnl$")


def start(build, make_server, **smtp_settings):
    settings = {"SMTPServer": {"FullLogging": 0, **smtp_settings}}
    return make_server(build, settings=settings, users=(AUTHORISED,)).start()


def send(server, message: bytes) -> bytes:
    client = RawSmtp(server.inst.smtp_port)
    client.envelope(AUTHORISED.encode(), [RECIPIENT.encode()])
    client.send_data(message)
    reply = client.end_data()
    client.quit()
    return reply


@pytest.fixture
def small_disk(tmp_path):
    """Mounts a 2 MiB tmpfs at a folder (the temp folder of an installation)
    for the test; skipped where mounting is not allowed."""
    mounted = []

    def mount(folder):
        done = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=2m", "tmpfs", str(folder)],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if done.returncode != 0:
            pytest.skip(f"cannot mount a small disk: {done.stdout.decode(errors='replace').strip()}")
        mounted.append(folder)

    yield mount
    for folder in mounted:
        subprocess.run(["umount", "-l", str(folder)], check=False)


def test_full_disk_gives_451_and_leaves_no_partial_message(build, make_server, small_disk):
    server = make_server(build, settings={"SMTPServer": {"FullLogging": 0}}, users=(AUTHORISED,))
    small_disk(server.inst.temp_dir)
    server.start()
    documents = [document(f"doc {i}", 300_000) for i in range(12)]
    replies = [send(server, python_mail([Attachment(f"doc{i}.pdf", pdf)])) for i, pdf in enumerate(documents)]

    stored = [i for i, reply in enumerate(replies) if reply == b"250 OK"]
    refused = [i for i, reply in enumerate(replies) if reply == LOCAL_ERROR]
    assert len(stored) + len(refused) == len(replies), replies
    assert stored and refused, replies
    # Every message told 250 is whole, with its task; the others left nothing.
    assert sorted(p.name for p in server.inst.temp_dir.iterdir()) == sorted(f"doc{i}.pdf" for i in stored)
    for i in stored:
        assert (server.inst.temp_dir / f"doc{i}.pdf").read_bytes() == documents[i]
    tasks = [t.read_bytes() for t in server.inst.spool_dir.glob("*.tsk")]
    assert sorted(re.search(rb"doc(\d+)\.pdf", t).group(1) for t in tasks) == sorted(str(i).encode() for i in stored)
    # The sender is not told the message had no attachment.
    assert server.inst.outbox() == []
    texts = server.session_texts()
    assert len([t for t in texts if t.startswith("Message not stored: ")]) == len(refused)


def test_spool_that_cannot_be_made_gives_451(build, make_server):
    server = start(build, make_server)
    spool = server.inst.spool_dir
    spool.rmdir()
    spool.write_bytes(b"")  # a file where the folder should be
    pdf = document("doc", 30_000)
    assert send(server, python_mail([Attachment("doc.pdf", pdf)])) == LOCAL_ERROR
    assert list(server.inst.temp_dir.iterdir()) == []
    assert server.inst.outbox() == []
    # Once the spool can be made again, the message the client sends again
    # becomes its task.
    spool.unlink()
    assert send(server, python_mail([Attachment("doc.pdf", pdf)])) == b"250 OK"
    assert [p.name for p in server.inst.temp_dir.iterdir()] == ["doc.pdf"]
    assert len(list(spool.glob("*.tsk"))) == 1


@pytest.mark.parametrize("spool_works", [True, False], ids=["stored", "spool broken"])
def test_clients_at_once_each_get_their_reply_once_their_message_is_stored(build, make_server, spool_works):
    """Several clients at once (their messages are stored while the others
    are served), each pipelining QUIT behind the end of the data: every
    client gets its own reply and then 221, and every 250 has its task."""
    server = start(build, make_server)
    if not spool_works:
        server.inst.spool_dir.rmdir()
        server.inst.spool_dir.write_bytes(b"")
    idle = RawSmtp(server.inst.smtp_port)  # another connection open throughout
    clients, rounds = 6, 5
    replies: dict[tuple[int, int], list[bytes]] = {}

    def client(number: int) -> None:
        for round_ in range(rounds):
            smtp = RawSmtp(server.inst.smtp_port)
            smtp.envelope(AUTHORISED.encode(), [RECIPIENT.encode()])
            smtp.send_data(python_mail([Attachment(f"doc-{number}-{round_}.pdf", document("d", 20_000))]))
            smtp.sock.sendall(b".\r\nQUIT\r\n")
            got = smtp.reply() + smtp.reply()
            replies[(number, round_)] = got
            smtp.sock.close()

    threads = [threading.Thread(target=client, args=(n,)) for n in range(clients)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=120)
    idle.drop()
    assert len(replies) == clients * rounds
    wanted = [b"250 OK" if spool_works else LOCAL_ERROR, b"221 Bye"]
    assert all([line.rstrip(b"\r\n") for line in got] == wanted for got in replies.values()), replies
    tasks = [t.read_bytes() for t in server.inst.spool_dir.glob("*.tsk")] if spool_works else []
    named = sorted(re.search(rb"doc-(\d+)-(\d+)\.pdf", t).groups() for t in tasks)
    assert named == (sorted((str(n).encode(), str(r).encode()) for n in range(clients) for r in range(rounds))
                     if spool_works else [])
    if not spool_works:
        assert list(server.inst.temp_dir.iterdir()) == []
        assert server.inst.outbox() == []


def test_killed_server_leaves_its_part_files_which_the_next_start_removes(build, make_server):
    server = start(build, make_server)
    temp = server.inst.temp_dir
    # The fax application's files, an empty one among them, and a part file
    # of mailpull: none of them is pmsmtp's.
    others = {"scan.pdf": b"%PDF", "empty.pdf": b"", "~pm00C0FFEE.part": b"mailpull's"}
    for name, data in others.items():
        (temp / name).write_bytes(data)
    clients = []
    for i in range(4):
        message = python_mail([Attachment("scan.pdf", document(f"scan {i}", 2_000_000))])
        head, _ = split_at_line(message, len(message) // 2)
        client = RawSmtp(server.inst.smtp_port)
        client.envelope(AUTHORISED.encode(), [RECIPIENT.encode()])
        client.send_data(head)
        clients.append(client)
    wait_until(lambda: len([p for p in temp.iterdir() if PART_FILE.match(p.name)]) == 4, server.patience,
               "a part file per transfer")
    server.process.kill()
    server.process.wait(timeout=server.patience)
    for client in clients:
        client.drop()
    # No placeholder under a final name: only the part files and the stores'
    # journals are new.
    left = sorted(p.name for p in temp.iterdir())
    assert sorted(n for n in left if not PART_FILE.match(n) and not JOURNAL.match(n)) == sorted(others)

    server.start(ready=None)
    server.wait_for_line("Server Run... Ok", 2)  # the second start's
    assert {p.name: p.read_bytes() for p in temp.iterdir()} == others
    assert "Removed 4 part files of an earlier run from temp" in server.texts()
