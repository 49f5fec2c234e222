"""A private Postfix instance that relays every message it accepts to one
SMTP server, for end-to-end tests of pmsmtp with a real mail server as its
client.

Nothing of the machine's own mail system is used or changed: the instance
has its own config_directory, queue_directory and data_directory in a folder
of its own, listens only on 127.0.0.1 on a free port, runs its master in the
foreground as a child of the test (``master -c DIR -d``, never ``postfix
start``, whose scripts would look at /etc/postfix) and is ended with it. Its
daemons run as the existing unprivileged user ``postfix`` (group
``postdrop`` for the maildrop folders), which Debian's package creates; the
master must be started as root. Postfix logs to ``maillog`` in the folder
(postlogd), not to syslog.

    relay = PostfixRelay(relay_port=pmsmtp_port)
    relay.start()            # raises PostfixUnavailable when it cannot run
    relay.port               # its SMTP port
    relay.wait_delivered(n)  # until n messages were handed on ("status=sent")
    relay.stop()

`main_cf` adds or replaces settings of main.cf, for instance TLS towards
the relay host (smtp_tls_security_level=verify, smtp_tls_CAfile=...) or
for its own clients (smtpd_tls_cert_file=...); tlsmgr, which both need, is
always in master.cf.
"""

from __future__ import annotations

import grp
import os
import pwd
import re
import shutil
import socket
import ssl
import subprocess
import tempfile
import time
from pathlib import Path

from installation import free_port, wait_for_greeting

MASTER = Path("/usr/lib/postfix/sbin/master")
DAEMON_DIR = MASTER.parent
MAIL_OWNER = "postfix"
SETGID_GROUP = "postdrop"

# The services a relaying instance needs; no chroot, so that the daemons
# need nothing copied into the queue folder.
MASTER_CF = """\
# service type  private unpriv  chroot  wakeup  maxproc command
{listen} inet  n       -       n       -       -       smtpd
pickup    unix  n       -       n       60      1       pickup
cleanup   unix  n       -       n       -       0       cleanup
qmgr      unix  n       -       n       300     1       qmgr
rewrite   unix  -       -       n       -       -       trivial-rewrite
bounce    unix  -       -       n       -       0       bounce
defer     unix  -       -       n       -       0       bounce
trace     unix  -       -       n       -       0       bounce
verify    unix  -       -       n       -       1       verify
flush     unix  n       -       n       1000?   0       flush
proxymap  unix  -       -       n       -       -       proxymap
smtp      unix  -       -       n       -       -       smtp
relay     unix  -       -       n       -       -       smtp
error     unix  -       -       n       -       -       error
retry     unix  -       -       n       -       -       error
discard   unix  -       -       n       -       -       discard
anvil     unix  -       -       n       -       1       anvil
scache    unix  -       -       n       -       1       scache
postlog   unix-dgram n  -       n       -       1       postlogd
tlsmgr    unix  -       -       n       1000?   1       tlsmgr
"""

# Queue folders: (name, mode, group owner is postdrop).
QUEUE_FOLDERS = [
    ("active", 0o700, False), ("bounce", 0o700, False), ("corrupt", 0o700, False),
    ("defer", 0o700, False), ("deferred", 0o700, False), ("flush", 0o700, False),
    ("hold", 0o700, False), ("incoming", 0o700, False), ("private", 0o700, False),
    ("saved", 0o700, False), ("trace", 0o700, False), ("maildrop", 0o1730, True),
    ("public", 0o710, True),
]


class PostfixUnavailable(RuntimeError):
    """Postfix is not installed here, or cannot be run (not root)."""


def postfix_problem() -> str | None:
    """Why a private instance cannot run on this machine, or None."""
    if not MASTER.is_file():
        return f"{MASTER} is missing (Debian package postfix)"
    if os.geteuid() != 0:
        return "the Postfix master must be started as root"
    try:
        pwd.getpwnam(MAIL_OWNER)
        grp.getgrnam(SETGID_GROUP)
    except KeyError:
        return f"user {MAIL_OWNER} or group {SETGID_GROUP} is missing"
    return None


class PostfixRelay:
    def __init__(self, relay_port: int, relay_host: str = "127.0.0.1", main_cf: dict | None = None,
                 parent: str | None = None):
        # A folder of its own under the system's temp folder (or `parent`),
        # which every user may pass through (the daemons run as mail_owner);
        # removed by stop().
        self.root = Path(tempfile.mkdtemp(prefix="pm-postfix-", dir=parent))
        self.relay_host = relay_host
        self.relay_port = relay_port
        self.port = free_port()
        self.config = self.root / "etc"
        self.queue = self.root / "queue"
        self.data = self.root / "data"
        self.maillog = self.root / "maillog"
        self.process: subprocess.Popen | None = None
        self.extra_main_cf = dict(main_cf or {})

    # --- layout -------------------------------------------------------------------

    def _main_cf(self) -> str:
        settings = {
            "compatibility_level": "3.6",
            "config_directory": self.config,
            "queue_directory": self.queue,
            "data_directory": self.data,
            "daemon_directory": DAEMON_DIR,
            "mail_owner": MAIL_OWNER,
            "setgid_group": SETGID_GROUP,
            "myhostname": "relay.e2e.test",
            "mydomain": "e2e.test",
            "myorigin": "$myhostname",
            "mydestination": "",
            "local_transport": "error:no local delivery",
            "alias_maps": "",
            "alias_database": "",
            "inet_interfaces": "127.0.0.1",
            "inet_protocols": "ipv4",
            "mynetworks": "127.0.0.0/8",
            "relayhost": f"[{self.relay_host}]:{self.relay_port}",
            "smtp_dns_support_level": "disabled",
            "smtpd_peername_lookup": "no",
            "smtp_tls_security_level": "none",
            "smtpd_tls_security_level": "none",
            "smtp_connection_cache_on_demand": "no",
            "biff": "no",
            "maillog_file": self.maillog,
            "maillog_file_prefixes": self.root,
            "message_size_limit": "52428800",
            # Retry soon: a test must not wait minutes for a second try.
            "queue_run_delay": "1s",
            "minimal_backoff_time": "1s",
            "maximal_backoff_time": "2s",
        }
        settings.update(self.extra_main_cf)
        return "".join(f"{key} = {value}\n" for key, value in settings.items())

    def lay_out(self) -> None:
        owner = pwd.getpwnam(MAIL_OWNER)
        postdrop = grp.getgrnam(SETGID_GROUP).gr_gid
        for folder in (self.root, self.config, self.queue):
            folder.mkdir(parents=True, exist_ok=True)
            os.chmod(folder, 0o755)
        self.data.mkdir(exist_ok=True)
        os.chown(self.data, owner.pw_uid, owner.pw_gid)
        os.chmod(self.data, 0o700)
        for name, mode, by_postdrop in QUEUE_FOLDERS:
            path = self.queue / name
            path.mkdir(exist_ok=True)
            os.chown(path, owner.pw_uid, postdrop if by_postdrop else owner.pw_gid)
            os.chmod(path, mode)
        (self.queue / "pid").mkdir(exist_ok=True)
        (self.config / "main.cf").write_text(self._main_cf())
        (self.config / "master.cf").write_text(MASTER_CF.format(listen=f"127.0.0.1:{self.port}"))

    # --- the process ----------------------------------------------------------------

    def start(self, timeout: float = 20.0) -> "PostfixRelay":
        problem = postfix_problem()
        if problem:
            raise PostfixUnavailable(problem)
        self.lay_out()
        env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "MAIL_CONFIG": str(self.config)}
        out = open(self.root / "master.out", "wb")
        self.process = subprocess.Popen([str(MASTER), "-c", str(self.config), "-d"], env=env,
                                        stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                                        cwd=self.root)
        out.close()
        try:
            if self.extra_main_cf.get("smtpd_tls_wrappermode") == "yes":
                if self._wait_for_tls_greeting(timeout):
                    return self
            elif wait_for_greeting(self.process, self.port, b"220", timeout, interval=0.1):
                return self
        except TimeoutError:
            diagnostics = self.diagnostics()
            self.stop()
            raise PostfixUnavailable("the Postfix instance did not greet: " + diagnostics) from None
        raise PostfixUnavailable(f"the Postfix master ended ({self.process.returncode}): " + self.diagnostics())

    def _wait_for_tls_greeting(self, timeout: float) -> bool:
        """wait_for_greeting for a listener with TLS from the first byte."""
        context = ssl.create_default_context()
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                return False
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1) as raw:
                    raw.settimeout(5)
                    with context.wrap_socket(raw) as s:
                        if s.recv(512).startswith(b"220"):
                            s.sendall(b"QUIT\r\n")
                            return True
            except OSError:
                pass
            time.sleep(0.1)
        raise TimeoutError(f"nothing greeted over TLS on port {self.port} within {timeout} s")

    def stop(self) -> None:
        if self.process and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(timeout=15)
        self.process = None
        shutil.rmtree(self.root, ignore_errors=True)

    def diagnostics(self) -> str:
        parts = []
        for path in (self.root / "master.out", self.maillog):
            if path.is_file():
                parts.append(path.read_text(errors="replace")[-2000:])
        return " | ".join(parts)

    # --- the log ----------------------------------------------------------------------

    def log(self) -> str:
        return self.maillog.read_text(errors="replace") if self.maillog.is_file() else ""

    def deliveries(self) -> list[str]:
        """The smtp client's lines about messages handed to the relay host."""
        return [line for line in self.log().splitlines() if re.search(r" postfix/smtp\[\d+\]: .* status=", line)]

    def wait_delivered(self, count: int, timeout: float) -> list[str]:
        """Waits until `count` messages went out with status=sent; fails on a
        bounce or after `timeout`."""
        deadline = time.monotonic() + timeout
        while True:
            lines = self.deliveries()
            sent = [l for l in lines if "status=sent" in l]
            bounced = [l for l in lines if "status=bounced" in l]
            if bounced:
                raise AssertionError("Postfix bounced: " + bounced[0])
            if len(sent) >= count:
                return sent
            if time.monotonic() >= deadline:
                raise AssertionError(f"Postfix delivered {len(sent)} of {count} within {timeout} s; "
                                     f"its log: {self.log()[-3000:]}")
            time.sleep(0.1)

