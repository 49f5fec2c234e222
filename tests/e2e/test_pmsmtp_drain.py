"""pmsmtp end to end: a stop loses no reply, a client that does not read its
replies loses none either, and a killed server leaves nothing that nothing
names.

- A stop in the middle of many ends of data (the stop command, a port change,
  quit, SIGTERM on Linux, the end of the Windows session under Wine): every
  message that became a task was answered 250 first; a client in its data is
  told 421.
- A client that sends 200,000 NOOPs and QUIT before it reads anything gets
  every reply and the 221 once it reads, and the full log stays within its
  size limit all the while.
- A server killed with SIGKILL within 30 ms of the ends of data, round after
  round: after each restart no attachment lies in temp that no task names,
  no task placeholder of its own is left in spool, and every message
  answered 250 has its task.
"""

from __future__ import annotations

import random
import re
import signal
import socket
import subprocess
import threading
import time

import pytest

from installation import WINE_RUNNER, free_port
from mail_corpus import AUTHORISED, RECIPIENT, Attachment, RawSmtp, document, python_mail
from pmsmtp_fixture import build, build_params, make_server, wait_until  # noqa: F401

SHUTDOWN = re.compile(rb"^421 4\.3\.2 \S+ Service not available, closing transmission channel$")
DOC = re.compile(rb"doc-(\d+)\.pdf")


def start(build, make_server, **smtp_settings):
    settings = {"SMTPServer": {"FullLogging": 0, **smtp_settings}}
    return make_server(build, settings=settings, users=(AUTHORISED,)).start()


def first_reply(client: RawSmtp, timeout: float) -> bytes | None:
    """The next reply line, or None when the connection ends without one."""
    client.sock.settimeout(timeout)
    try:
        return client.reply()[-1]
    except (AssertionError, OSError):
        return None


def tasks_of(server) -> dict[int, bytes]:
    """The message number of every task's document, with the task."""
    found = {}
    for task in server.inst.spool_dir.glob("*.tsk"):
        content = task.read_bytes()
        for number in DOC.findall(content):
            found[int(number)] = content
    return found


# --- a stop in the middle of ends of data ------------------------------------------

def command_latency(server) -> float:
    """Seconds from the start of a pmctl command to the server's carrying it
    out, measured with a ping."""
    times = []
    for _ in range(3):
        seen = server.texts().count("Server still a live")
        started = time.monotonic()
        ping = threading.Thread(target=lambda: server.pmctl("ping"))
        ping.start()
        server.wait_for_line("Server still a live", seen + 1)
        times.append(time.monotonic() - started)
        ping.join(timeout=server.patience)
    return sorted(times)[1]


def stop_command(server):
    server.pmctl("stop", "--timeout", str(int(server.patience * 2000)))
    return False


def port_change(server):
    server.inst.write_settings({"SMTPServer": {"Port": free_port()}})
    server.pmctl("reconfigure", "--timeout", str(int(server.patience * 2000)))
    return False


def quit_command(server):
    server.pmctl("quit", "--timeout", str(int(server.patience * 2000)))
    return True


def sigterm(server):
    server.process.send_signal(signal.SIGTERM)
    return True


def end_of_session(server):
    done = subprocess.run([str(WINE_RUNNER), "wineboot", "--end-session"], env=server.env,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=120, check=False)
    assert done.returncode == 0, done.stdout.decode(errors="replace")
    return True


STOPS = {"stop": stop_command, "port change": port_change, "quit": quit_command, "sigterm": sigterm,
         "end of session": end_of_session}


def race_params():
    params = []
    for target in build_params():
        for name, stop in STOPS.items():
            if (name == "sigterm" and target.id != "linux") or (name == "end of session" and target.id == "linux"):
                continue
            params.append(pytest.param(target.values[0], stop, id=f"{target.id}-{name}", marks=target.marks))
    return params


def race(server, stop, adjust: float, spacing: float = 0.001) -> tuple[set[int], set[int], set[int]]:
    """A hundred clients end their data `spacing` apart (1 ms), and `stop`
    lands about a quarter of the way in. The numbers of the messages answered 250, of the
    clients told 421, and of the messages that became tasks."""
    clients = []
    for i in range(100):
        client = RawSmtp(server.inst.smtp_port, timeout=server.patience)
        client.envelope(AUTHORISED.encode(), [RECIPIENT.encode()])
        client.send_data(python_mail([Attachment(f"doc-{i}.pdf", document(f"message {i}", 20_000))]))
        clients.append(client)
    # The stop is set off ahead by the time it takes to reach the server
    # (under Wine mostly the start of a program).
    latency = (0.0 if stop is sigterm else command_latency(server)) + adjust
    results: list[bool] = []
    stopping = threading.Thread(target=lambda: results.append(stop(server)))
    lead = latency - 25 * spacing
    if lead >= 0:
        stopping.start()
        time.sleep(lead)
    started = time.monotonic()
    for i, client in enumerate(clients):
        if lead < 0 and i == round(-lead / spacing):
            stopping.start()
        time.sleep(max(0.0, started + i * spacing - time.monotonic()))
        try:
            client.sock.sendall(b".\r\n")
        except OSError:
            pass  # closed by the stop already
    replies = [first_reply(client, server.patience) for client in clients]
    stopping.join(timeout=server.patience * 4)
    assert results, "the stop did not return"
    if results[0]:
        assert server.wait_exit(timeout=server.patience * 3) == 0
    else:
        server.wait_for_line("Server Stop")
    for client in clients:
        client.drop()

    answered = {i for i, reply in enumerate(replies) if reply == b"250 OK"}
    told_421 = {i for i, reply in enumerate(replies) if reply is not None and SHUTDOWN.match(reply)}
    unanswered = {i for i, reply in enumerate(replies) if reply is None}
    assert answered | told_421 | unanswered == set(range(100)), replies
    stored = set(tasks_of(server))
    print(f"stop set off {latency * 1000:.0f} ms ahead: {len(answered)} answered 250, {len(told_421)} told 421,"
          f" {len(unanswered)} without a reply, {len(stored)} tasks, {len(stored - answered)} stored without 250")
    return answered, told_421, stored


@pytest.mark.parametrize("build, stop", race_params())
def test_a_stop_among_ends_of_data_answers_every_message_it_stores(build, stop, make_server):
    # A start of a program under Wine varies by more than the hundred ends of
    # data last: a stop that landed before or after all of them is tried
    # again, with a server of its own, set off earlier or later, and with the
    # ends of data spread wider (on a busy machine the start of a program
    # varies by more than 100 ms).
    landed_inside = False
    adjust = 0.0
    spacing = 0.001
    for attempt in range(6):
        server = make_server(build, name=f"try{attempt}", users=(AUTHORISED,),
                             settings={"SMTPServer": {"FullLogging": 0, "MaxConnections": 200,
                                                      "MaxConnectionsPerClient": 200}}).start()
        answered, told_421, stored = race(server, stop, adjust, spacing)
        assert stored - answered == set(), f"stored without a 250: {sorted(stored - answered)}"
        assert answered - stored == set(), f"250 without a task: {sorted(answered - stored)}"
        server.close()
        if answered and told_421:
            landed_inside = True
            break
        adjust += 0.1 if answered else -0.03
        spacing *= 2
    assert landed_inside, "the stop never landed among the ends of data"


# --- a client that does not read --------------------------------------------------

def test_a_client_that_pipelines_without_reading_gets_every_reply(build, make_server):
    limit = 2 * 1024 * 1024
    server = start(build, make_server, ServerLogFileSize=limit)
    commands = 200_000
    sock = server.connect(server.inst.smtp_port)
    sock.settimeout(None)
    sizes = []
    watching = threading.Event()

    def watch_log():
        while not watching.is_set():
            try:
                sizes.append(server.full_log.stat().st_size)
            except FileNotFoundError:
                pass
            time.sleep(0.005)

    sent = [0]

    def write():
        data = b"NOOP\r\n" * commands + b"QUIT\r\n"
        view = memoryview(data)
        while sent[0] < len(data):
            sent[0] += sock.send(view[sent[0]:sent[0] + 65536])

    watcher = threading.Thread(target=watch_log)
    writer = threading.Thread(target=write)
    watcher.start()
    writer.start()
    # Nothing is read until the writer is done or can send no more.
    last, still_since = -1, time.monotonic()
    while writer.is_alive() and time.monotonic() - still_since < 2.0:
        if sent[0] != last:
            last, still_since = sent[0], time.monotonic()
        time.sleep(0.05)
    received = bytearray()
    sock.settimeout(server.patience * 4)
    while True:
        chunk = sock.recv(1 << 20)
        if not chunk:
            break
        received += chunk
    writer.join(timeout=server.patience)
    server.wait_for_line("Client disconnect")
    watching.set()
    watcher.join()
    sock.close()

    lines = bytes(received).split(b"\r\n")
    assert lines[-1] == b""
    assert lines[0].startswith(b"220 ")
    assert lines[1:-2] == [b"250 OK"] * commands, (len(lines), lines[-4:])
    assert lines[-2] == b"221 Bye"
    # The log is cut at the append that passes its limit; an append holds at
    # most 64 KiB of lines.
    largest = max(sizes + [server.full_log.stat().st_size])
    print(f"log at most {largest} bytes (limit {limit}); {len(sizes)} looks")
    assert largest <= limit + 64 * 1024 + 4096, largest


# --- kill -9 in the middle of stores ----------------------------------------------

KILL_ROUNDS = 30


def test_a_killed_server_leaves_nothing_that_nothing_names(build, make_server):
    server = start(build, make_server)
    temp, spool = server.inst.temp_dir, server.inst.spool_dir
    # The fax application's files: never touched.
    theirs = {temp / "scan.pdf": b"%PDF", spool / "tsk0001.tmp": b"being written by the fax application"}
    for path, data in theirs.items():
        path.write_bytes(data)
    rng = random.Random(20270103)
    acknowledged: set[int] = set()
    number = 0
    for round_ in range(KILL_ROUNDS):
        clients = []
        for _ in range(4):
            client = RawSmtp(server.inst.smtp_port, timeout=server.patience)
            client.envelope(AUTHORISED.encode(), [RECIPIENT.encode()])
            client.send_data(python_mail([Attachment(f"doc-{number}.pdf", document(f"m {number}", 60_000)),
                                          Attachment(f"doc-{number}.tif", document(f"t {number}", 300_000))]))
            clients.append((number, client))
            number += 1
        for _, client in clients:
            client.sock.sendall(b".\r\n")
        time.sleep(rng.uniform(0, 0.03))
        server.process.kill()
        server.process.wait(timeout=server.patience)
        for n, client in clients:
            if first_reply(client, 2.0) == b"250 OK":
                acknowledged.add(n)
            client.drop()

        server.start(ready=None)
        server.wait_for_line("Server Run... Ok", round_ + 2)
        tasks = tasks_of(server)
        named = {m.group(0).decode() for content in tasks.values() for m in re.finditer(rb"doc-\d+\.(pdf|tif)", content)}
        left = {p.name for p in temp.iterdir()} - {"scan.pdf"}
        assert left - named == set(), f"round {round_}: files no task names: {sorted(left - named)}"
        placeholders = {p.name for p in spool.glob("tsk*.tmp")}
        assert placeholders == {"tsk0001.tmp"}, f"round {round_}: {sorted(placeholders)}"
        assert acknowledged - set(tasks) == set(), f"round {round_}: 250 without a task"
        for path, data in theirs.items():
            assert path.read_bytes() == data
    removed = [t for t in server.texts() if re.match(r"Removed \d+ files of \d+ unfinished stores", t)]
    print(f"{number} messages, {len(acknowledged)} acknowledged, {len(tasks_of(server))} tasks; {removed}")
