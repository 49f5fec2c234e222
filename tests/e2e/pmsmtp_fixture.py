"""What the end-to-end tests of pmsmtp share: the builds to test, one running
server in an installation of its own, the kit's pmctl to drive its control
block, and readers for its two logs and its log ports.

The builds come from the environment: PM_BUILD_DIR (default build/linux) and
PM_WIN_BUILD_DIR (default build/windows32), and PM_WIN64_BUILD_DIR (default
build/windows; installation.TARGETS). A build whose pmsmtp, pmctl or host kit is missing is
skipped.

Only one pmsmtp may run in an object namespace (the engine library's
single-instance test counts the processes of PM_OBJECT_NAMESPACE), and each
test has a namespace of its own (conftest.py), so tests run side by side
while the servers of one test share theirs.

Server.smtp() gives Python's smtplib client on the SMTP port.
fax_applications() and wait_no_fax_application() look for the pelmora.exe
processes of the test's namespace, which keep pmsmtp from starting the fax
application (the kit's TestProcessExec looks at the same processes).
"""

from __future__ import annotations

import itertools
import os
import re
import smtplib
import socket
import subprocess
import time
from pathlib import Path

import pytest

from installation import WINE_RUNNER, free_port, lay_out_installation, target_builds

SESSION_STARTED = "---------------------- Session started ---------------------"
SESSION_COMPLETED = "--------------------- Session completed --------------------"
LOG_TRUNCATED = "---------------------- Log truncated ---------------------"

# The built-in operator texts, as the server emits them (Windows-1251).
LOADED = "SMTP-cервер загружен".encode("cp1251")
RUNNING = "SMTP-cервер запущен".encode("cp1251")
STOPPED = "SMTP-cервер остановлен".encode("cp1251")
UNLOADED = "SMTP-cервер выгружен".encode("cp1251")

STAMP = re.compile(rb"^\d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d\.\d{3} ")
# A time of day in the user's locale ("10:52:07", "10:52:07 AM", ...).
LOCALE_TIME = rb"\d{1,2}[:.]\d\d[:.]\d\d(?: ?[AP]M)?"

_namespaces = itertools.count()


def build_params(windows_too: bool = True) -> list:
    """pytest parameters, one per target: ("linux", dir) and ("windows", dir)."""
    params = []
    for name, build, windows in target_builds(windows_too):
        suffix = ".exe" if windows else ""
        ready = ((build / "smtpserver" / ("pmsmtp" + suffix)).is_file()
                 and (build / "kit" / ("pmctl" + suffix)).is_file()
                 and (build / "kit" / "pmf32.dll").is_file())
        marks = [] if ready else [pytest.mark.skip(reason=f"no pmsmtp build in {build}")]
        params.append(pytest.param(build, id=name, marks=marks))
    return params


@pytest.fixture(params=build_params())
def build(request):
    """The build folder of each target in turn."""
    return request.param


def wait_until(condition, timeout: float, what: str, interval: float = 0.02):
    """Polls `condition` until it returns something true; fails after `timeout`."""
    deadline = time.monotonic() + timeout
    while True:
        result = condition()
        if result:
            return result
        if time.monotonic() >= deadline:
            raise AssertionError(f"timed out after {timeout} s waiting for {what}")
        time.sleep(interval)


def split_lines(data: bytes) -> list[bytes]:
    lines = data.split(b"\r\n")
    if lines and lines[-1] == b"":
        lines.pop()
    return lines


class Server:
    """One pmsmtp process in its installation."""

    def __init__(self, inst):
        self.inst = inst
        self.windows = inst.windows
        # Seconds to allow for anything the program does: Wine is slower.
        self.patience = 30.0 if self.windows else 10.0
        self.env = dict(inst.env)
        # The test's namespace (conftest.py), else one of the server's own:
        # its control block, and the processes its single-instance test sees.
        # The test's namespace is cleaned up after the test, one of its own here.
        self._own_namespace = not self.env.get("PM_OBJECT_NAMESPACE")
        self.namespace = self.env.get("PM_OBJECT_NAMESPACE") or f"e2e{os.getpid()}x{next(_namespaces)}"
        self.env["PM_OBJECT_NAMESPACE"] = self.namespace
        self.process = None
        self.output = None
        # How the server is started; a test may start a copy from elsewhere.
        self.argv = inst.command("pmsmtp")
        self.full_log = inst.logs_dir / "pmsmtpserver.log"
        self.readable_log = inst.logs_dir / "pmserver.txt"

    # --- the process --------------------------------------------------------------

    def start(self, ready: str | None = "Server Run... Ok") -> "Server":
        """Starts pmsmtp and waits until the full log holds `ready` (None: no wait)."""
        # The program writes nothing; what lands here comes from Wine or the
        # sanitizers, and is shown when the start fails.
        self.output = self.inst.root / f"pmsmtp-{next(_namespaces)}.out"
        with open(self.output, "wb") as out:
            self.process = subprocess.Popen(self.argv, env=self.env, cwd=self.inst.root,
                                            stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
        if ready:
            self.wait_for_line(ready)
        return self

    def running(self) -> bool:
        return self.process is not None and self.process.poll() is None

    def wait_exit(self, timeout: float | None = None) -> int:
        return self.process.wait(timeout=timeout or self.patience)

    def close(self) -> None:
        """Ends the server if it still runs, and removes its control block
        when the namespace is the server's own (another server of the test
        may hold the test's)."""
        if self.running():
            try:
                self.pmctl("quit", check=False)
                self.process.wait(timeout=self.patience)
            except (subprocess.TimeoutExpired, OSError):
                self.process.kill()
                self.process.wait(timeout=self.patience)
        if self._own_namespace:
            try:
                os.remove(f"/dev/shm/PMServerMapFile.{self.namespace}")
            except FileNotFoundError:
                pass

    # --- the control block ------------------------------------------------------

    def pmctl(self, *args: str, check: bool = True) -> subprocess.CompletedProcess:
        exe = self.inst.build_dir / "kit" / ("pmctl.exe" if self.windows else "pmctl")
        argv = [str(exe), *args]
        if self.windows:
            argv = [str(WINE_RUNNER), *argv]
        done = subprocess.run(argv, env=self.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              timeout=self.patience * 2, check=False, text=True)
        if check and done.returncode != 0:
            raise AssertionError(f"pmctl {' '.join(args)} failed ({done.returncode}): {done.stderr}")
        return done

    def command(self, name: str) -> int:
        """Sends a command through pmctl; returns the ServerActive it printed.
        A server that does not listen makes pmctl exit 3 after ping, a stop
        included."""
        done = self.pmctl(name, "--timeout", str(int(self.patience * 1000)), check=False)
        if done.returncode not in (0, 3):
            raise AssertionError(f"pmctl {name} failed ({done.returncode}): {done.stderr}")
        match = re.search(r"ServerActive = (-?\d+)", done.stdout)
        assert match, done.stdout
        return int(match.group(1))

    def status(self) -> tuple[int, int]:
        """(Command, ServerActive) as the block holds them; pmctl exits 3
        while the port does not listen."""
        done = self.pmctl("status", check=False)
        if done.returncode not in (0, 3):
            raise AssertionError(f"pmctl status failed ({done.returncode}): {done.stderr}")
        out = done.stdout
        command = int(re.search(r"Command = (-?\d+)", out).group(1))
        active = int(re.search(r"ServerActive = (-?\d+)", out).group(1))
        return command, active

    # --- the logs -----------------------------------------------------------------

    def log_bytes(self) -> bytes:
        return self.full_log.read_bytes() if self.full_log.is_file() else b""

    def lines(self) -> list[str]:
        """The full log's texts, time stamps removed (connection lines keep
        their socket handle in front)."""
        return [STAMP.sub(b"", line).decode("cp1251") for line in split_lines(self.log_bytes())]

    def session_texts(self) -> list[str]:
        """The full log's texts with every socket handle removed."""
        return [re.sub(r"^\d+ ", "", line) for line in self.lines()]

    def texts(self) -> list[str]:
        """The full log's texts with socket handles removed too."""
        return [re.sub(r"^\d+ (?=Client |Receive Error)", "", line) for line in self.lines()]

    def readable_texts(self) -> list[bytes]:
        """The readable log's texts, date and time removed (bytes, as written)."""
        if not self.readable_log.is_file():
            return []
        return [readable_text(line) for line in split_lines(self.readable_log.read_bytes())]

    def wait_for_line(self, text: str, count: int = 1) -> list[str]:
        def seen():
            if self.process is not None and self.process.poll() is not None and self.texts().count(text) < count:
                output = self.output.read_bytes()[-2000:].decode(errors="replace")
                raise AssertionError(f"pmsmtp ended (status {self.process.returncode}) before {text!r};"
                                     f" log: {self.texts()[-8:]} (does another pmsmtp run?); output: {output}")
            return self.texts().count(text) >= count
        wait_until(seen, self.patience, f"{text!r} in the full log")
        return self.texts()

    def texts_after(self, count: int) -> list[str]:
        return self.texts()[count:]

    # --- sockets ------------------------------------------------------------------

    def connect(self, port: int, host: str = "127.0.0.1") -> socket.socket:
        s = socket.create_connection((host, port), timeout=self.patience)
        s.settimeout(self.patience)
        return s

    def smtp(self) -> "smtplib.SMTP":
        """Python's SMTP client connected to the SMTP port; its greeting is
        kept as `.greeting` ((code, text))."""
        client = smtplib.SMTP(timeout=self.patience)
        client.greeting = client.connect("127.0.0.1", self.inst.smtp_port)
        return client

    def disconnects(self) -> int:
        """How many SMTP connections have ended so far ("Client disconnect")."""
        return self.texts().count("Client disconnect")


def readable_text(line: bytes) -> bytes:
    """The text of a readable-log line whose date and time are in a locale
    format with blanks inside ("12/18/2026 10:52:07 AM text")."""
    match = re.match(rb"^\S+ " + LOCALE_TIME + rb" ", line)
    return line[match.end():] if match else line


def full_log_client(server: "Server", port: int) -> socket.socket:
    """A client of the full-log socket, returned once it hears the server's
    lines. That socket has no connect event, so pings are sent until one
    arrives; everything it received so far is consumed."""
    client = server.connect(port)
    deadline = time.monotonic() + server.patience
    data = b""
    while b"Server still a live\0" not in data:
        if time.monotonic() >= deadline:
            raise AssertionError(f"the full-log client heard no ping; received: {data!r}")
        server.command("ping")
        client.settimeout(0.5)
        try:
            while b"Server still a live\0" not in data:
                chunk = client.recv(65536)
                if not chunk:
                    raise AssertionError("the full-log socket closed the connection")
                data += chunk
        except socket.timeout:
            pass
    client.settimeout(server.patience)
    return client


def port_accepts(port: int, host: str = "127.0.0.1") -> bool:
    try:
        with socket.create_connection((host, port), timeout=2):
            return True
    except OSError:
        return False


def read_until(sock: socket.socket, predicate, timeout: float) -> bytes:
    """Reads from `sock` until `predicate(data)` holds; returns all data read."""
    data = b""
    deadline = time.monotonic() + timeout
    while not predicate(data):
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            raise AssertionError(f"timed out; received so far: {data!r}")
        sock.settimeout(remaining)
        chunk = sock.recv(65536)
        if not chunk:
            raise AssertionError(f"connection closed; received so far: {data!r}")
        data += chunk
    return data


def closed_by_peer(sock: socket.socket, timeout: float) -> bool:
    """True when the peer closes `sock` within `timeout` (data before is ignored)."""
    sock.settimeout(timeout)
    try:
        while True:
            if not sock.recv(65536):
                return True
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False


# --- the fax application -------------------------------------------------------

def in_namespace(pid: int | str, namespace: str) -> bool:
    """The process `pid` was started with PM_OBJECT_NAMESPACE=`namespace`
    (Wine gives a Windows program's process the environment it runs with)."""
    try:
        environ = Path(f"/proc/{pid}/environ").read_bytes()
    except OSError:
        return False
    return f"PM_OBJECT_NAMESPACE={namespace}".encode() in environ.split(b"\0")


def fax_applications(namespace: str | None = None) -> list[int]:
    """Process ids of the pelmora.exe processes of `namespace` (default: the
    running test's), native or under Wine: what the kit's TestProcessExec
    finds. Without any namespace, every one on the machine."""
    namespace = namespace or os.environ.get("PM_OBJECT_NAMESPACE")
    found = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            stat = (entry / "stat").read_text(errors="replace")
            if stat[stat.rfind(")") + 2:][:1] in ("Z", "X"):
                continue
            names = [(entry / "comm").read_text(errors="replace").strip()]
            argv = (entry / "cmdline").read_bytes().split(b"\0")
            names += [re.split(r"[\\/]", a.decode(errors="replace"))[-1] for a in argv[:2] if a]
        except OSError:
            continue
        if any(n.lower() == "pelmora.exe" for n in names) and (not namespace or in_namespace(entry.name, namespace)):
            found.append(int(entry.name))
    return found


def wait_no_fax_application(timeout: float = 120.0, namespace: str | None = None) -> None:
    """Waits until no pelmora.exe of the test's namespace runs, so that a
    test can see pmsmtp start one; those started before linger for as long
    as their installation says. Fails after `timeout`."""
    deadline = time.monotonic() + timeout
    while fax_applications(namespace):
        if time.monotonic() >= deadline:
            raise AssertionError(f"a pelmora.exe of this test still runs after {timeout} s: {fax_applications()}")
        time.sleep(0.05)


@pytest.fixture
def make_server(tmp_path):
    """Lays out an installation and returns an unstarted Server on it:
    make_server(build, settings=..., name=...). Every server is ended after
    the test."""
    servers = []

    def make(build, settings=None, name="inst", **layout):
        inst = lay_out_installation(build, tmp_path / name, settings=settings, **layout)
        server = Server(inst)
        servers.append(server)
        return server

    yield make
    for server in servers:
        server.close()


__all__ = ["LOADED", "RUNNING", "STOPPED", "UNLOADED", "SESSION_STARTED", "SESSION_COMPLETED",
           "LOG_TRUNCATED", "LOCALE_TIME", "Server", "build", "build_params", "closed_by_peer", "fax_applications",
           "free_port", "full_log_client", "in_namespace", "wait_no_fax_application",
           "make_server", "port_accepts", "read_until", "readable_text", "split_lines", "wait_until"]
