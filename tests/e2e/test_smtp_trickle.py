"""pmsmtp end to end: one client that trickles its lines byte by byte, or
holds its connection open in the middle of a message, does not keep the
server from serving every other connection meanwhile. A check of order, not
of speed: the other conversations all end while the slow line is still
unfinished. Inside a message, clients that trickle are cut once DataTimeout
has passed since their 354 (a few seconds here), and a slow but steady
sender is not.
"""

import threading
import time

from pmsmtp_fixture import build, make_server, read_until, split_lines, wait_until

SENDER = "sender@example.com"
MESSAGE = (b"Subject: Fax\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
           b"--b\r\nContent-Type: application/pdf; name=\"doc.pdf\"\r\n"
           b"Content-Disposition: attachment; filename=\"doc.pdf\"\r\nContent-Transfer-Encoding: base64\r\n\r\n"
           b"JVBERi0xLjQK\r\n--b--\r\n")


def test_other_connections_are_served_while_one_line_trickles(build, make_server):
    server = make_server(build, users=(SENDER,)).start()
    slow = server.smtp()
    # A client in the middle of its data, silent from here on.
    stalled = server.smtp()
    stalled.ehlo("stalled.example")
    stalled.mail(SENDER)
    stalled.rcpt("1@fax.example.com")
    assert stalled.docmd("DATA")[0] == 354
    stalled.send(b"Subject: never ends\r\n\r\nhalf a line")

    line = b"HELO " + b"trickling.example" * 3 + b"\r\n"
    delay = 0.15
    state = {"finished": False}

    def trickle():
        for i in range(len(line)):
            slow.send(line[i:i + 1])
            time.sleep(delay)
        state["finished"] = True

    sender = threading.Thread(target=trickle)
    sender.start()
    try:
        for _ in range(5):
            with server.smtp() as client:
                client.ehlo("quick.example")
                assert client.sendmail(SENDER, ["1@fax.example.com"], MESSAGE) == {}
        assert not state["finished"], "the quick conversations took longer than the trickle"
    finally:
        sender.join()
    code, text = slow.getreply()
    assert code == 250 and text.endswith(b" Hello " + line[5:-2] + b" [127.0.0.1]")
    assert slow.docmd("QUIT")[0] == 221
    stalled.close()
    slow.close()
    server.wait_for_line("Client disconnect", 7)
    assert len(list(server.inst.spool_dir.glob("*.tsk"))) == 5


def test_tricklers_inside_data_are_cut_at_the_deadline_and_a_real_client_is_then_served(build, make_server):
    """100 connections that each send a byte every half second inside DATA
    fill the server's limit; DataTimeout after its 354 each one is below
    DataMinRate and is cut with the time-out's reply, its message dropped."""
    grace = 4
    server = make_server(build, users=(SENDER,),
                         settings={"SMTPServer": {"DataTimeout": grace, "MaxConnections": 100,
                                                  "MaxConnectionsPerClient": 0}}).start()
    tricklers = [server.connect(server.inst.smtp_port) for _ in range(100)]
    try:
        for s in tricklers:
            read_until(s, lambda d: b"\r\n" in d, server.patience)
        # All of them into their data at about the same time.
        for s in tricklers:
            s.sendall(b"HELO t\r\nMAIL FROM:<" + SENDER.encode() + b">\r\nRCPT TO:<1@fax>\r\nDATA\r\n")
        started = {}
        for s in tricklers:
            read_until(s, lambda d: b"354 " in d, server.patience)
            started[s] = time.monotonic()
            s.sendall(MESSAGE[:MESSAGE.index(b"JVBERi0")])  # into an attachment
        with server.connect(server.inst.smtp_port) as late:
            assert read_until(late, lambda d: b"\r\n" in d, server.patience).startswith(b"421 4.7.0 ")

        cut = {}
        replies = {s: b"" for s in tricklers}
        deadline = time.monotonic() + grace + server.patience
        while len(cut) < len(tricklers) and time.monotonic() < deadline:
            for s in tricklers:
                if s in cut:
                    continue
                s.setblocking(False)
                try:
                    s.sendall(b"J")
                    while True:
                        chunk = s.recv(4096)
                        if not chunk:
                            cut[s] = time.monotonic() - started[s]
                            break
                        replies[s] += chunk
                except (BlockingIOError, InterruptedError):
                    pass
                except OSError:
                    cut[s] = time.monotonic() - started[s]
            time.sleep(0.5)  # the trickle's own pace
        assert len(cut) == len(tricklers), f"{len(tricklers) - len(cut)} tricklers still open"
        for s in tricklers:
            assert split_lines(replies[s])[-1].startswith(b"421 4.4.2 "), replies[s]
            assert replies[s].endswith(b" Timeout, closing connection\r\n")
        assert min(cut.values()) >= grace - 0.5
    finally:
        for s in tricklers:
            s.close()

    with server.smtp() as client:
        client.ehlo("real.example")
        assert client.sendmail(SENDER, ["1@fax.example.com"], MESSAGE) == {}
    server.wait_for_line("Client disconnect", 101)
    texts = server.session_texts()
    slow = [t for t in texts if t.startswith("Timeout, data too slow (")]
    assert len(slow) == 100 and slow[0].endswith(" less than 1024 bytes/s)")
    assert texts.count("Data transfer not finished, message dropped") == 100
    assert len(list(server.inst.spool_dir.glob("*.tsk"))) == 1
    # The real message's attachment alone: nothing of the dropped ones.
    assert [p.name for p in server.inst.temp_dir.glob("*")] == ["doc.pdf"]


def test_a_slow_but_steady_sender_gets_through_past_data_timeout(build, make_server):
    server = make_server(build, users=(SENDER,), settings={"SMTPServer": {"DataTimeout": 2}}).start()
    with server.smtp() as client:
        client.ehlo("slow.example")
        client.mail(SENDER)
        client.rcpt("1@fax.example.com")
        assert client.docmd("DATA")[0] == 354
        head, body = MESSAGE[:MESSAGE.index(b"JVBERi0")], b"JVBERi0xLjQK" * 125 + b"\r\n"
        client.send(head)
        started = time.monotonic()
        # About 3 KB a second, each pause within DataTimeout, for twice as long.
        while time.monotonic() - started < 5:
            client.send(body)
            time.sleep(0.5)
        client.send(b"--b--\r\n.\r\n")
        assert client.getreply()[0] == 250
        assert time.monotonic() - started >= 4
    wait_until(lambda: list(server.inst.spool_dir.glob("*.tsk")), server.patience, "the task")
