#!/usr/bin/env python3
"""A POP3 server (RFC 1939, AUTH of RFC 1734 with CRAM-MD5, LOGIN and PLAIN)
that can misbehave on purpose, for the end-to-end tests of mailpull.

It does what a well-behaved server never does, as a test asks: cuts its
replies into pieces at chosen bytes, lists its mechanisms in lower case,
refuses a mechanism, a LOGIN user name, USER, PASS or a TOP, goes silent or
closes the connection in the middle of a RETR. It keeps every command it
received, and notes every command that came before the reply to the previous
one had been sent whole (a client that stopped reading too early).

Python 3 standard library only. Usage:

    with FaultPeer(PeerScript(messages=[...], split={"top": [3, 7]})) as peer:
        ... run mailpull against 127.0.0.1:peer.port ...
    peer.commands            # what the client sent, in order
    peer.mailbox_after()     # the messages left once a QUIT removed the DELEs
"""

from __future__ import annotations

import base64
import hashlib
import hmac
import select
import socket
import threading
import time
from dataclasses import dataclass, field

# Pause between two pieces of one reply: long enough for the client to take
# each piece by itself.
PIECE_PAUSE = 0.15


@dataclass
class PeerScript:
    """What the peer does. Every fault is off by default."""
    user: str = "fax"
    password: str = "secret"
    messages: list[bytes] = field(default_factory=list)
    # The bare AUTH: the list as the peer writes it, or None for "-ERR".
    mechanisms: list[str] | None = field(default_factory=lambda: ["CRAM-MD5", "LOGIN", "PLAIN"])
    refuse_auth: set[str] = field(default_factory=set)    # "auth X" refused for these (upper case)
    refuse_login_user: bool = False                       # the base64 user name of LOGIN refused
    refuse_user: bool = False
    refuse_pass: bool = False
    refuse_top: set[int] = field(default_factory=set)
    # Verb (lower case, "greeting" for the greeting) -> byte offsets at which
    # its reply is cut into pieces.
    split: dict[str, list[int]] = field(default_factory=dict)
    silent_in_retr: int | None = None     # sends half of this message, then answers nothing
    close_in_retr: int | None = None      # sends half of this message, then closes
    refuse_retr: set[int] = field(default_factory=set)
    silent_greeting: bool = False
    # UIDL (RFC 1939): off, the peer refuses it as a server without it does;
    # on, message n has the unique id "uid-n" (stable across sessions).
    uidl: bool = False
    # A hostile server: the reply to one command never ends. "stat-line": a
    # STAT line without CR LF; "top-lines": header lines without the end
    # line; "top-drip": a header line now and then, never the end; "retr-line":
    # a RETR line without CR LF; "retr-base64": an attachment's base64 lines
    # without end; "retr-drip": the same, 78 KB every 0.2 s.
    endless: str | None = None
    endless_in: int | None = None             # the endless RETR for this message only (None: every one)
    stat_reply: bytes | None = None           # in place of the true STAT line
    auth_status_only: bool = False            # a bare AUTH answered by "+OK" alone
    list_sizes: dict[int, int] = field(default_factory=dict)  # LIST announces these sizes
    refuse_bare_list: bool = False            # a LIST without argument gets "-ERR"; LIST n is answered
    greeting: bytes = b"+OK fault peer ready <1896.697170952@peer.test>\r\n"


def _dot_stuff(message: bytes) -> bytes:
    lines = message.replace(b"\r\n", b"\n").split(b"\n")
    if lines and lines[-1] == b"":
        lines.pop()
    out = [(b"." + line) if line.startswith(b".") else line for line in lines]
    return b"".join(line + b"\r\n" for line in out)


def _headers_of(message: bytes) -> bytes:
    text = message.replace(b"\r\n", b"\n")
    head = text.split(b"\n\n", 1)[0]
    return _dot_stuff(head + b"\n\n")


class FaultPeer:
    """The peer: a listening socket on 127.0.0.1 and a free port, one thread
    per connection. Use it as a context manager or call start() / stop()."""

    def __init__(self, script: PeerScript):
        self.script = script
        self.commands: list[str] = []
        self.early_commands: list[str] = []   # sent before the previous reply was whole
        self.sessions = 0
        self.quit_seen = False
        self._deleted_on_quit: set[int] | None = None
        self._lock = threading.Lock()
        self._listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._listener.bind(("127.0.0.1", 0))
        self._listener.listen(8)
        self.port = self._listener.getsockname()[1]
        self._stop = threading.Event()
        self._threads: list[threading.Thread] = []
        self._open: list[socket.socket] = []

    # --- lifecycle ---------------------------------------------------------

    def start(self) -> "FaultPeer":
        t = threading.Thread(target=self._accept_loop, daemon=True)
        t.start()
        self._threads.append(t)
        return self

    def stop(self) -> None:
        self._stop.set()
        try:
            self._listener.close()
        except OSError:
            pass
        with self._lock:
            for s in self._open:
                try:
                    s.close()
                except OSError:
                    pass
        for t in self._threads:
            t.join(timeout=5)

    def __enter__(self) -> "FaultPeer":
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()

    # --- results -----------------------------------------------------------

    def mailbox_after(self) -> list[bytes]:
        """The messages the mailbox holds now: those deleted in a session that
        ended with QUIT are gone."""
        deleted = self._deleted_on_quit or set()
        return [m for i, m in enumerate(self.script.messages, 1) if i not in deleted]

    # --- the protocol --------------------------------------------------------

    def _accept_loop(self) -> None:
        try:
            self._listener.settimeout(0.2)
        except OSError:
            return  # stopped before the loop began
        while not self._stop.is_set():
            try:
                conn, _ = self._listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            with self._lock:
                self._open.append(conn)
                self.sessions += 1
            t = threading.Thread(target=self._serve, args=(conn,), daemon=True)
            t.start()
            self._threads.append(t)

    def _send(self, conn: socket.socket, verb: str, data: bytes) -> None:
        cuts = [c for c in sorted(self.script.split.get(verb, [])) if 0 < c < len(data)]
        pieces = [data[a:b] for a, b in zip([0] + cuts, cuts + [len(data)])]
        for i, piece in enumerate(pieces):
            conn.sendall(piece)
            if i + 1 < len(pieces):
                time.sleep(PIECE_PAUSE)
                readable, _, _ = select.select([conn], [], [], 0)
                if readable:
                    self.early_commands.append(verb)

    def _serve(self, conn: socket.socket) -> None:
        buffer = b""
        state = {"user": None, "authed": False, "deleted": set(), "sasl": None}

        def read_line() -> bytes | None:
            nonlocal buffer
            while b"\r\n" not in buffer:
                try:
                    chunk = conn.recv(65536)
                except OSError:
                    return None
                if not chunk:
                    return None
                buffer += chunk
            line, buffer = buffer.split(b"\r\n", 1)
            return line

        try:
            if self.script.silent_greeting:
                while not self._stop.is_set() and read_line() is not None:
                    pass
                return
            self._send(conn, "greeting", self.script.greeting)
            while not self._stop.is_set():
                raw = read_line()
                if raw is None:
                    return
                line = raw.decode("latin-1")
                with self._lock:
                    self.commands.append(line)
                if not self._handle(conn, line, state):
                    return
        finally:
            try:
                conn.close()
            except OSError:
                pass

    def _handle(self, conn: socket.socket, line: str, state: dict) -> bool:
        """Answers one command line; False ends the connection."""
        s = self.script
        if state.get("mute"):
            return True  # gone silent: commands are still taken in, never answered
        sasl = state["sasl"]
        if sasl is not None:
            return self._sasl_step(conn, line, state)
        verb, _, arg = line.partition(" ")
        verb = verb.lower()
        send = lambda data: self._send(conn, verb, data)
        if verb == "auth" and not arg and s.auth_status_only:
            send(b"+OK\r\n")
        elif verb == "auth" and not arg:
            if s.mechanisms is None:
                send(b"-ERR unknown command\r\n")
            else:
                send(b"+OK\r\n" + b"".join(m.encode() + b"\r\n" for m in s.mechanisms) + b".\r\n")
        elif verb == "auth":
            mech = arg.strip().upper()
            listed = s.mechanisms is not None and mech in [m.upper() for m in s.mechanisms]
            if not listed or mech in s.refuse_auth:
                send(b"-ERR mechanism refused\r\n")
            elif mech == "CRAM-MD5":
                challenge = b"<1896.697170952@peer.test>"
                state["sasl"] = ("CRAM-MD5", challenge)
                send(b"+ " + base64.b64encode(challenge) + b"\r\n")
            elif mech == "LOGIN":
                state["sasl"] = ("LOGIN-USER", None)
                send(b"+ " + base64.b64encode(b"Username:") + b"\r\n")
            else:
                state["sasl"] = ("PLAIN", None)
                send(b"+ \r\n")
        elif verb == "user":
            if s.refuse_user or arg != s.user:
                send(b"-ERR unknown user\r\n")
            else:
                state["user"] = arg
                send(b"+OK\r\n")
        elif verb == "pass":
            if s.refuse_pass or state["user"] is None or arg != s.password:
                send(b"-ERR invalid password\r\n")
            else:
                state["authed"] = True
                send(b"+OK logged in\r\n")
        elif not state["authed"] and verb != "quit":
            send(b"-ERR log in first\r\n")
        elif verb == "stat" and s.endless == "stat-line":
            self._send_endlessly(conn, b"+OK 1 ", lambda: b"1" * 65536)
            return False
        elif verb == "stat":
            live = self._live(state)
            send(s.stat_reply or b"+OK %d %d\r\n" % (len(live), sum(len(m) for _, m in live)))
        elif verb == "top" and s.endless in ("top-lines", "top-drip"):
            drip = s.endless == "top-drip"
            line = b"X-Filler: " + b"f" * 60 + b"\r\n"
            self._send_endlessly(conn, b"+OK\r\n", lambda: line if drip else line * 1000, pause=0.5 if drip else 0)
            return False
        elif verb == "list" and not arg.split():
            if s.refuse_bare_list:
                send(b"-ERR unknown command\r\n")
            else:
                send(b"+OK\r\n" + b"".join(b"%d %d\r\n" % (i, s.list_sizes.get(i, len(m)))
                                            for i, m in self._live(state)) + b".\r\n")
        elif verb == "list":
            n = int(arg.split()[0])
            if not self._exists(n, state):
                send(b"-ERR no such message\r\n")
            else:
                send(b"+OK %d %d\r\n" % (n, s.list_sizes.get(n, len(s.messages[n - 1]))))
        elif verb == "retr" and s.endless == "retr-line" and self._endless_retr(arg):
            self._send_endlessly(conn, b"+OK message follows\r\n", lambda: b"A" * 65536)
            return False
        elif verb == "retr" and s.endless in ("retr-base64", "retr-drip") and self._endless_retr(arg):
            head = (b"+OK message follows\r\nFrom: " + s.messages[0].split(b"From: ", 1)[1].split(b"\n", 1)[0].strip() +
                    b"\r\nSubject: 123\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\n"
                    b"Content-Type: application/pdf\r\nContent-Disposition: attachment; filename=\"endless.pdf\"\r\n"
                    b"Content-Transfer-Encoding: base64\r\n\r\n")
            line = base64.b64encode(b"%PDF" + b"\0" * 53) + b"\r\n"
            self._send_endlessly(conn, head, lambda: line * 1000, pause=0.2 if s.endless == "retr-drip" else 0)
            return False
        elif verb == "top":
            n = int(arg.split()[0])
            if n in s.refuse_top or not self._exists(n, state):
                send(b"-ERR no such message\r\n")
            else:
                send(b"+OK\r\n" + _headers_of(s.messages[n - 1]) + b".\r\n")
        elif verb == "retr":
            n = int(arg)
            if n in s.refuse_retr or not self._exists(n, state):
                send(b"-ERR no such message\r\n")
                return True
            data = b"+OK message follows\r\n" + _dot_stuff(s.messages[n - 1]) + b".\r\n"
            if n == s.silent_in_retr:
                conn.sendall(data[: len(data) // 2])
                state["mute"] = True
                return True
            if n == s.close_in_retr:
                conn.sendall(data[: len(data) // 2])
                return False
            send(data)
        elif verb == "uidl" and s.uidl and not arg:
            send(b"+OK\r\n" + b"".join(b"%d uid-%d\r\n" % (i, i) for i, _ in self._live(state)) + b".\r\n")
        elif verb == "dele":
            n = int(arg)
            if self._exists(n, state):
                state["deleted"].add(n)
                send(b"+OK deleted\r\n")
            else:
                send(b"-ERR no such message\r\n")
        elif verb == "quit":
            self.quit_seen = True
            self._deleted_on_quit = set(state["deleted"])
            send(b"+OK bye\r\n")
            return False
        else:
            send(b"-ERR unknown command\r\n")
        return True

    def _send_endlessly(self, conn: socket.socket, first: bytes, more, pause: float = 0.0) -> None:
        """Sends `first`, then more() again and again, until the client goes
        away or the peer stops."""
        try:
            conn.sendall(first)
            while not self._stop.is_set():
                conn.sendall(more())
                if pause:
                    time.sleep(pause)
        except OSError:
            pass

    def _sasl_step(self, conn: socket.socket, line: str, state: dict) -> bool:
        s = self.script
        kind, data = state["sasl"]
        send = lambda reply: self._send(conn, "sasl", reply)
        try:
            decoded = base64.b64decode(line, validate=False)
        except ValueError:
            decoded = b""
        if kind == "CRAM-MD5":
            state["sasl"] = None
            expected = s.user.encode() + b" " + hmac.new(s.password.encode(), data, hashlib.md5).hexdigest().encode()
            ok = decoded == expected and not s.refuse_pass
        elif kind == "LOGIN-USER":
            if s.refuse_login_user or decoded != s.user.encode():
                state["sasl"] = None
                send(b"-ERR unknown user\r\n")
                return True
            state["sasl"] = ("LOGIN-PASS", None)
            send(b"+ " + base64.b64encode(b"Password:") + b"\r\n")
            return True
        elif kind == "LOGIN-PASS":
            state["sasl"] = None
            ok = decoded == s.password.encode() and not s.refuse_pass
        else:  # PLAIN
            state["sasl"] = None
            ok = decoded == b"\0" + s.user.encode() + b"\0" + s.password.encode() and not s.refuse_pass
        if ok:
            state["authed"] = True
            send(b"+OK logged in\r\n")
        else:
            send(b"-ERR authentication failed\r\n")
        return True

    def _endless_retr(self, arg: str) -> bool:
        return self.script.endless_in is None or arg.strip() == str(self.script.endless_in)

    def _exists(self, n: int, state: dict) -> bool:
        return 1 <= n <= len(self.script.messages) and n not in state["deleted"]

    def _live(self, state: dict) -> list[tuple[int, bytes]]:
        return [(i, m) for i, m in enumerate(self.script.messages, 1) if i not in state["deleted"]]


if __name__ == "__main__":
    import argparse
    parser = argparse.ArgumentParser(description="Run the fault peer with an empty mailbox.")
    parser.add_argument("--seconds", type=float, default=60.0)
    args = parser.parse_args()
    with FaultPeer(PeerScript()) as peer:
        print(f"listening on 127.0.0.1:{peer.port} (user fax, password secret)")
        time.sleep(args.seconds)
