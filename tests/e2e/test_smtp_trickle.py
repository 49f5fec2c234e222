"""pmsmtp end to end: one client that trickles its lines byte by byte, or
holds its connection open in the middle of a message, does not keep the
server from serving every other connection meanwhile. A check of order, not
of speed: the other conversations all end while the slow line is still
unfinished.

Run under the machine-wide lock, since only one pmsmtp may run at a time:
    flock /tmp/pmsmtp-e2e.lock /usr/bin/python3 -m pytest tests/e2e/test_smtp_trickle.py
"""

import threading
import time

from pmsmtp_fixture import build, make_server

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
