"""A private Dovecot POP3 (and, when asked, IMAP) server for the end-to-end
tests of mailpull.

Started as an ordinary process (``dovecot -F -c <config>``) on 127.0.0.1 and a
free port, with everything in a temporary folder of its own: configuration,
base_dir, state_dir, log, a passwd-file with one user and that user's
Maildir. It never reads /etc/dovecot and never touches the machine's own mail
system. Plaintext logins are allowed (the tests stay on loopback), and the
test chooses which SASL mechanisms the server offers.

    with Dovecot(mechanisms=["cram-md5"]) as server:
        server.add_message(raw_bytes)
        ... run mailpull against 127.0.0.1:server.port, user server.user ...
        server.remaining()     # the messages the mailbox still holds

    with Dovecot(imap=True, cert=..., address="127.0.0.5") as server:
        ... IMAP on server.imap_port (STARTTLS) and server.imaps_port ...
        server.add_folder("Faxed"); server.remaining("Faxed"); server.seen()

Run as root (as CI does), the login processes run as "dovenull", the
internal ones as "dovecot" and the mail processes as "nobody"; Dovecot
refuses root for all three. Run as another user, everything runs as that
user.
"""

from __future__ import annotations

import base64
import grp
import hashlib
import hmac
import json
import os
import pwd
import shutil
import subprocess
import tempfile
import time
from pathlib import Path

from installation import end_process, free_port, wait_for_greeting
from tls_fixture import write_openssl_config

DOVECOT = shutil.which("dovecot") or "/usr/sbin/dovecot"


def available() -> bool:
    return os.path.isfile(DOVECOT) and os.access(DOVECOT, os.X_OK)


def imap_available() -> bool:
    """Debian's dovecot-imapd brings the imap program that the IMAP service runs."""
    return available() and os.path.isfile("/usr/lib/dovecot/imap")


def _user_or(name: str, fallback: str) -> str:
    try:
        pwd.getpwnam(name)
        return name
    except KeyError:
        return fallback


class DovecotError(RuntimeError):
    pass


class Dovecot:
    """One private Dovecot instance with one POP3 user."""

    def __init__(self, mechanisms=("plain", "login", "cram-md5"), user: str = "fax",
                 password: str = "secret", scheme: str = "PLAIN", *, address: str = "127.0.0.1",
                 ssl: str = "no", cert=None, oauth2_key: bytes | None = None,
                 any_certificate: bool = False, tls_versions: tuple[str, str] | None = None,
                 imap: bool = False):
        """`scheme` is how the passwd-file keeps the password: "PLAIN", or
        "SHA256" (a hash, with which CRAM-MD5 cannot succeed while the
        plaintext mechanisms still do). `oauth2_key` adds an oauth2 passdb
        for XOAUTH2 and OAUTHBEARER that checks access tokens offline: JWTs
        signed with this HS256 key (see make_token), the user in "sub".

        TLS: `ssl` is Dovecot's setting ("no", "yes": STLS offered,
        "required": no login without TLS) and `cert` the server's CertPair
        (tls_fixture); with it a POP3S listener opens on `pop3s_port`.
        Dovecot counts a connection whose two ends have the same address as
        secured and then allows plaintext logins without TLS: a TLS test
        listens on another loopback `address` (127.0.0.5), which the client
        reaches from 127.0.0.1.

        `any_certificate` lets Dovecot present a certificate that its
        OpenSSL would refuse to load at security level 2 (a weak key or
        digest), so that the client is the one to judge it; `tls_versions`
        ("TLSv1.1", "TLSv1.1") are the oldest and newest versions it speaks
        (default: TLS 1.2 and newer). Both go through an OpenSSL
        configuration file of the instance's own.

        `imap` opens IMAP beside POP3 on `imap_port` (STARTTLS when `cert`
        is given) and, with `cert`, IMAPS on `imaps_port`."""
        self.imap = imap
        self.imap_port = 0
        self.imaps_port = 0
        self.address = address
        self.ssl = ssl
        self.cert = cert
        self.pop3s_port = 0
        self.mechanisms = list(mechanisms)
        self.scheme = scheme
        self.user = user
        self.password = password
        self.oauth2_key = oauth2_key
        self.any_certificate = any_certificate
        self.tls_versions = tls_versions
        self.port = 0
        # Short path: Dovecot's sockets live under base_dir.
        self.root = Path(tempfile.mkdtemp(prefix="pm-dovecot-", dir="/tmp"))
        os.chmod(self.root, 0o755)
        self.home = self.root / "home" / user
        self.maildir = self.home / "Maildir"
        self.log_path = self.root / "dovecot.log"
        self._process: subprocess.Popen | None = None
        self._count = 0
        if os.geteuid() == 0:
            mail = pwd.getpwnam(_user_or("nobody", "root"))
            self._mail_uid, self._mail_gid = mail.pw_uid, mail.pw_gid
            self._login_user = _user_or("dovenull", "nobody")
            self._internal_user = _user_or("dovecot", "nobody")
        else:
            me = pwd.getpwuid(os.geteuid())
            self._mail_uid, self._mail_gid = me.pw_uid, me.pw_gid
            self._login_user = self._internal_user = me.pw_name

    # --- lifecycle -----------------------------------------------------------

    def __enter__(self) -> "Dovecot":
        self.start()
        return self

    def __exit__(self, *exc) -> None:
        self.stop()
        shutil.rmtree(self.root, ignore_errors=True)

    def start(self) -> None:
        for sub in ("cur", "new", "tmp"):
            (self.maildir / sub).mkdir(parents=True, exist_ok=True)
        self._own(self.root / "home")
        if self.scheme == "SHA256":
            stored = base64.b64encode(hashlib.sha256(self.password.encode()).digest()).decode()
        else:
            stored = self.password
        (self.root / "passwd").write_text(f"{self.user}:{{{self.scheme}}}{stored}::::::\n")
        os.chmod(self.root / "passwd", 0o644)
        if self.oauth2_key is not None:
            self._write_oauth2_files()
        self.port = free_port()
        if self.cert is not None:
            self.pop3s_port = free_port()
        if self.imap:
            self.imap_port = free_port()
            if self.cert is not None:
                self.imaps_port = free_port()
        config = self.root / "dovecot.conf"
        config.write_text(self._config())
        self._process = subprocess.Popen([DOVECOT, "-F", "-c", str(config)], stdin=subprocess.DEVNULL,
                                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        try:
            if wait_for_greeting(self._process, self.port, b"+OK", timeout=15, host=self.address):
                return
        except TimeoutError:
            self.stop()
            raise DovecotError("dovecot did not answer in time:\n" + self.log()) from None
        err = self._process.stderr.read().decode(errors="replace") if self._process.stderr else ""
        raise DovecotError(f"dovecot ended at start ({self._process.returncode}): {err}\n{self.log()}")

    def stop(self) -> None:
        end_process(self._process)
        self._process = None

    def log(self) -> str:
        return self.log_path.read_text(errors="replace") if self.log_path.is_file() else ""

    # --- the mailbox -----------------------------------------------------------

    def add_message(self, data: bytes) -> None:
        """Delivers a message into the Maildir (LF line ends, as Maildir keeps
        them; Dovecot serves them with CR LF). Messages are numbered in the
        order added."""
        self._count += 1
        name = f"{1700000000 + self._count}.M{self._count}P{os.getpid()}.pm-test"
        tmp = self.maildir / "tmp" / name
        tmp.write_bytes(data.replace(b"\r\n", b"\n"))
        os.utime(tmp, (1700000000 + self._count, 1700000000 + self._count))
        os.chown(tmp, self._mail_uid, self._mail_gid)
        os.rename(tmp, self.maildir / "new" / name)

    def _folder_dir(self, folder: str | None) -> Path:
        # Maildir++: a folder "Faxed" is the directory ".Faxed".
        return self.maildir if folder is None else self.maildir / ("." + folder)

    def remaining(self, folder: str | None = None) -> list[bytes]:
        """The messages still in the mailbox (or in IMAP `folder`), in the
        order they were added (LF line ends)."""
        return [p.read_bytes() for p in self._message_files(folder)]

    def _message_files(self, folder: str | None = None) -> list[Path]:
        top = self._folder_dir(folder)
        files = [p for sub in ("new", "cur") if (top / sub).is_dir() for p in (top / sub).iterdir() if p.is_file()]
        files.sort(key=lambda p: p.name)
        return files

    def seen(self) -> list[bool]:
        """Whether each message of INBOX carries the \\Seen flag (Maildir's
        "S" after ":2,")."""
        return ["S" in p.name.partition(":2,")[2] for p in self._message_files()]

    def add_folder(self, name: str) -> None:
        """An IMAP folder beside INBOX, subscribed to nothing."""
        top = self._folder_dir(name)
        for sub in ("cur", "new", "tmp"):
            (top / sub).mkdir(parents=True, exist_ok=True)
        (top / "maildirfolder").touch()
        self._own(top)

    def uid_validity(self) -> int:
        """The UIDVALIDITY of INBOX, as Dovecot keeps it (0 before any IMAP
        session made it)."""
        uidlist = self.maildir / "dovecot-uidlist"
        if not uidlist.is_file():
            return 0
        head = uidlist.read_text().split("\n", 1)[0].split()
        return next((int(w[1:]) for w in head if w.startswith("V")), 0)

    def renew_uid_validity(self) -> None:
        """Makes INBOX anew as a server does after a restore: its UIDs and
        UIDVALIDITY are forgotten, the messages stay. Dovecot takes the time
        as the new UIDVALIDITY, so this waits until it differs."""
        old = self.uid_validity()
        self.stop()
        for p in self.maildir.iterdir():
            if p.is_file() and p.name.startswith("dovecot"):
                p.unlink()
        deadline = time.monotonic() + 5
        while int(time.time()) <= old and time.monotonic() < deadline:
            time.sleep(0.05)
        self.start_again()

    def start_again(self) -> None:
        config = self.root / "dovecot.conf"
        self._process = subprocess.Popen([DOVECOT, "-F", "-c", str(config)], stdin=subprocess.DEVNULL,
                                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        wait_for_greeting(self._process, self.port, b"+OK", timeout=15, host=self.address)

    # --- internals -------------------------------------------------------------

    def _write_oauth2_files(self) -> None:
        # The key dict holds the key, base64-encoded, under
        # <prefix>/<azp or "default">/<alg>/<kid or "default">.
        keys = self.root / "oauth2-keys" / "default" / "HS256"
        keys.mkdir(parents=True)
        (keys / "default").write_bytes(base64.b64encode(self.oauth2_key))
        (self.root / "oauth2.conf").write_text(
            "introspection_mode = local\n"
            f"local_validation_key_dict = fs:posix:prefix={self.root}/oauth2-keys/\n"
            "username_attribute = sub\n")
        for folder, dirs, files in os.walk(self.root / "oauth2-keys"):
            os.chmod(folder, 0o755)
            for f in files:
                os.chmod(os.path.join(folder, f), 0o644)
        os.chmod(self.root / "oauth2.conf", 0o644)

    def _oauth2_passdb(self) -> str:
        if self.oauth2_key is None:
            return ""
        return ("passdb {\n  driver = oauth2\n  mechanisms = xoauth2 oauthbearer\n"
                f"  args = {self.root}/oauth2.conf\n}}\n")

    def make_token(self, user: str | None = None, lifetime: int = 3600, key: bytes | None = None) -> str:
        """An access token as an OAuth 2.0 provider would issue it: a JWT
        (RFC 7519) signed with HS256, for `user` (default the mailbox user),
        expiring in `lifetime` seconds (negative: expired already)."""
        def b64url(data: bytes) -> str:
            return base64.urlsafe_b64encode(data).rstrip(b"=").decode()
        now = int(time.time())
        header = b64url(json.dumps({"alg": "HS256", "typ": "JWT"}).encode())
        claims = b64url(json.dumps({"sub": user or self.user, "iat": now - 60, "nbf": now - 60,
                                    "exp": now + lifetime}).encode())
        signed = f"{header}.{claims}".encode()
        signature = hmac.new(key or self.oauth2_key, signed, hashlib.sha256).digest()
        return f"{header}.{claims}.{b64url(signature)}"

    def _own(self, top: Path) -> None:
        for folder, dirs, files in os.walk(top):
            os.chown(folder, self._mail_uid, self._mail_gid)
            for f in files:
                os.chown(os.path.join(folder, f), self._mail_uid, self._mail_gid)

    def _openssl_config(self) -> str:
        """import_environment with an OpenSSL configuration of the
        instance's own, when it needs one: Dovecot has no setting for the
        newest version nor for the security level."""
        if not self.any_certificate and self.tls_versions is None:
            return ""
        config = write_openssl_config(self.root / "openssl.cnf", self.any_certificate, self.tls_versions)
        return f"import_environment = TZ OPENSSL_CONF={config}\n"

    def _ssl_config(self) -> str:
        if self.cert is None:
            return "ssl = no\ndisable_plaintext_auth = no"
        oldest = self.tls_versions[0] if self.tls_versions else "TLSv1.2"
        ciphers = "ssl_cipher_list = DEFAULT:@SECLEVEL=0\n" if self.any_certificate else ""
        return (f"ssl = {self.ssl}\n"
                f"ssl_cert = <{self.cert.cert}\n"
                f"ssl_key = <{self.cert.key}\n"
                f"ssl_min_protocol = {oldest}\n"
                f"{ciphers}"
                f"{self._openssl_config()}"
                f"disable_plaintext_auth = {'yes' if self.ssl == 'required' else 'no'}")

    def _config(self) -> str:
        root = self.root
        internal_group = grp.getgrgid(pwd.getpwnam(self._internal_user).pw_gid).gr_name
        return f"""# Private test instance; reads nothing from /etc/dovecot.
base_dir = {root}/run
state_dir = {root}/state
instance_name = pm-test-{self.port}
log_path = {self.log_path}
protocols = {"pop3 imap" if self.imap else "pop3"}
listen = {self.address}
{self._ssl_config()}
auth_mechanisms = {" ".join(self.mechanisms)}
default_internal_user = {self._internal_user}
default_internal_group = {internal_group}
default_login_user = {self._login_user}
first_valid_uid = {min(self._mail_uid, 500)}
first_valid_gid = {min(self._mail_gid, 500)}
mail_location = maildir:~/Maildir
mail_fsync = never
{self._oauth2_passdb()}passdb {{
  driver = passwd-file
  args = username_format=%u {root}/passwd
}}
userdb {{
  driver = static
  args = uid={self._mail_uid} gid={self._mail_gid} home={root}/home/%u
}}
service pop3-login {{
  inet_listener pop3 {{
    address = {self.address}
    port = {self.port}
  }}
  inet_listener pop3s {{
    address = {self.address}
    port = {self.pop3s_port}
    ssl = {"yes" if self.cert is not None else "no"}
  }}
}}
service imap-login {{
  inet_listener imap {{
    address = {self.address}
    port = {self.imap_port}
  }}
  inet_listener imaps {{
    address = {self.address}
    port = {self.imaps_port}
    ssl = {"yes" if self.cert is not None else "no"}
  }}
}}
"""
