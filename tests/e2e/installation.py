#!/usr/bin/env python3
"""Lays out a complete installation of the mail gateway from a build folder.

This is the fixture of the end-to-end tests and the tool behind the demo:

    python3 tests/e2e/installation.py --build build/linux --dest demo

The layout, under ``dest``::

    app/        the reference host kit (pmf32.dll, pmcommon.dll, pmusers.dll,
                res.dll, pelmora.exe stand-in, pmpasswd) and the programs
                pmsmtp / mailpull when they are built; main.ini with
                [Path] DataPath pointing at data/, users.txt (the authorised
                senders), pmcommon.ini (error-mail relay, optional),
                pelmora-stand-in.ini (how long the stand-in runs)
    app/outbox/ error e-mails written by pmcommon.dll when no relay is set
    data/       pelmora.ini (commented), spool/, temp/, logs/ (and Logs/ on
                POSIX, where names are case-sensitive), In/, Out/
    registry/   empty registry files (POSIX), so that the machine's own
                registry files cannot steer the programs

Public interface (kept stable for the other end-to-end tests):

    lay_out_installation(build_dir, dest, *, users=("sender@example.com",),
                         settings=None, pop3=None, relay=None, mail_from=None,
                         linger=2, product="pelmora", with_programs=True,
                         replace=False, copy_programs=False) -> Installation

    build_dir      the CMake build folder (Linux or the mingw-w64 cross-build;
                   which one is read from its CMakeCache.txt)
    dest           the folder to create; it must not exist or be empty unless
                   replace=True and it holds an installation made here before
    users          addresses written to users.txt, one a line
    settings       {section: {key: value}} merged over the defaults of
                   pelmora.ini (a value of None removes the key)
    pop3           {key: value} for section [POP3]; a "Password" given here is
                   the clear text and is stored through pmpasswd
    relay          None (error mails go to app/outbox/) or {"Host": ...,
                   "Port": ..., "User": ..., "Password": clear text}
    mail_from      the From address of the error mails ([Mail] From)
    linger         seconds that the pelmora.exe stand-in keeps running
    product        "pelmora" or "quiltra": which res.dll the application
                   folder gets
    with_programs  put pmsmtp and mailpull into app/ when they are built
    copy_programs  copy the build's programs and libraries; by default they
                   are hard links to the build's files (copies where the
                   build is on another file system), so a test that changes
                   one of them in place (mode, contents) sets this

The returned ``Installation`` names every folder and file (see the class),
the free ports chosen for SMTP and the readable log, the environment to run
the programs with (``env``) and ``command(program, *args)``, the argument
list that starts a program of the installation (through Wine for the Windows
build).
"""

from __future__ import annotations

import argparse
import errno
import os
import shutil
import socket
import subprocess
import sys
import time
from dataclasses import dataclass, field
from pathlib import Path

REPO_ROOT = Path(__file__).resolve().parents[2]
WINE_RUNNER = REPO_ROOT / "cmake" / "wine-run.sh"
MARKER = ".pm-installation"

KIT_FILES = ("pmf32.dll", "pmcommon.dll", "pmusers.dll", "res.dll", "pelmora.exe")
PROGRAMS = ("pmsmtp", "mailpull")

DEFAULT_ALLOWED_EXT = "tif,pdf,wav,txt,jpg,bmp,png,gif,rtf,doc,docx,xls,xlsx"


class LayoutError(RuntimeError):
    """The build folder lacks something the installation needs."""


# The builds the end-to-end tests run against: (name, environment variable,
# default folder or None for a target tested only when its variable is set,
# Windows build). "windows" is the build a release ships, the 32-bit one
# (build/windows32); "windows64" is the x86-64 build (build/windows), which
# runs the files that conftest.py's WINDOWS64_FILES names. A target whose
# build is missing is skipped.
TARGETS = (("linux", "PM_BUILD_DIR", "build/linux", False),
           ("windows", "PM_WIN_BUILD_DIR", "build/windows32", True),
           ("windows64", "PM_WIN64_BUILD_DIR", "build/windows", True))


def target_builds(windows_too: bool = True) -> list[tuple[str, Path, bool]]:
    """(name, build folder, Windows build) per target, the folders from the
    environment or their defaults; relative ones are taken from the
    repository root."""
    builds = []
    for name, variable, default, windows in TARGETS:
        if windows and not windows_too:
            continue
        value = os.environ.get(variable) or default
        if not value:
            continue
        path = Path(value)
        builds.append((name, path if path.is_absolute() else REPO_ROOT / path, windows))
    return builds


# Ports for the tests' servers come from a block of ports that one test
# process claims for as long as it runs (a lock file held open), below the
# kernel's range for outgoing connections: parallel workers, and other test
# runs on the machine, never pick the same port, and no client's local port
# takes one between its choice and its use.
PORT_BLOCK_SIZE = 250
PORT_BLOCKS_START = 12000
PORT_LOCK_DIR = Path("/tmp/pm-e2e-ports")


class _PortBlock:
    def __init__(self):
        self.ports: range | None = None
        self.next = 0
        self._lock = None
        self._pid = None

    def _claim(self) -> None:
        import fcntl
        self._pid = os.getpid()
        top = 32768
        try:
            top = min(top, int(Path("/proc/sys/net/ipv4/ip_local_port_range").read_text().split()[0]))
        except (OSError, ValueError, IndexError):
            pass
        PORT_LOCK_DIR.mkdir(mode=0o777, exist_ok=True)
        for index in range((top - PORT_BLOCKS_START) // PORT_BLOCK_SIZE):
            lock = open(PORT_LOCK_DIR / f"block-{index}.lock", "a")
            try:
                fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except OSError:
                lock.close()
                continue
            self._lock = lock
            start = PORT_BLOCKS_START + index * PORT_BLOCK_SIZE
            self.ports = range(start, start + PORT_BLOCK_SIZE)
            return
        self.ports = None  # every block taken: the kernel's choice below

    def take(self) -> int | None:
        if self._pid != os.getpid():  # first use, or a forked child
            self._claim()
        if self.ports is None:
            return None
        for _ in range(len(self.ports)):
            port = self.ports[self.next % len(self.ports)]
            self.next += 1
            if _bindable(port):
                return port
        return None


def _bindable(port: int) -> bool:
    """Nothing is bound to `port` on the loopback addresses, nor waits on it
    (a bind without SO_REUSEADDR fails then)."""
    for family, host in ((socket.AF_INET, "127.0.0.1"), (socket.AF_INET6, "::1")):
        try:
            with socket.socket(family, socket.SOCK_STREAM) as s:
                s.bind((host, port))
        except OSError as e:
            if family == socket.AF_INET6 and e.errno in (errno.EADDRNOTAVAIL, errno.EAFNOSUPPORT):
                continue  # no IPv6 loopback here
            return False
    return True


_port_block = _PortBlock()


def wine_prefix_template() -> Path:
    """The prefix that private ones are copied from: PM_WINEPREFIX_TEMPLATE,
    else PM_WINEPREFIX, else build/wineprefix."""
    value = os.environ.get("PM_WINEPREFIX_TEMPLATE") or os.environ.get("PM_WINEPREFIX")
    return Path(value) if value else REPO_ROOT / "build" / "wineprefix"


def private_wine_prefix(dest: Path) -> Path:
    """A Wine prefix of its own at `dest`, with its own Wine server: the
    template (made first when missing) laid out again with hard links, the
    registry files copied, since Wine writes them (a new file renamed over
    the old one) and a test may change them. A few MB instead of a new
    prefix's 1.3 GB and its quarter minute."""
    template = wine_prefix_template()
    if not (template / ".pm-prefix-ready").is_file():
        subprocess.run([str(WINE_RUNNER), "--make-prefix"], env=dict(os.environ, PM_WINEPREFIX=str(template)),
                       check=True, timeout=600)
    dest = Path(dest)

    def link_unless_written(source, target):
        name = os.path.basename(source)
        place_file(Path(source), Path(target), copy=name.endswith(".reg") or name.startswith("."))

    shutil.copytree(template, dest, symlinks=True, copy_function=link_unless_written)
    return dest


def free_port() -> int:
    """A TCP port on 127.0.0.1 (and ::1) that nothing listens on right now,
    from this process's own block of ports."""
    port = _port_block.take()
    if port is not None:
        return port
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_greeting(process, port: int, expect: bytes = b"", timeout: float = 30.0,
                      interval: float = 0.05, host: str = "127.0.0.1") -> bool:
    """Waits until the server on `host`:`port` greets with a line that
    starts with `expect`, and says QUIT (SMTP and POP3 alike). False when
    `process` ends first; TimeoutError after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if process.poll() is not None:
            return False
        try:
            with socket.create_connection((host, port), timeout=1) as s:
                s.settimeout(5)
                if s.recv(512).startswith(expect):
                    s.sendall(b"QUIT\r\n")
                    return True
        except OSError:
            pass
        time.sleep(interval)
    raise TimeoutError(f"nothing greeted on port {port} within {timeout} s")


def end_process(process) -> None:
    """Ends a server the tests started (terminate, then kill after 10 s) and
    closes its stderr pipe; None or an ended process is fine."""
    if process is None:
        return
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
    if process.stderr:
        process.stderr.close()


def place_file(source: Path, target: Path, copy: bool = False) -> None:
    """Puts the build's file `source` at `target`: a hard link, which costs
    no disk and keeps the program's own path (a symbolic link would make a
    program find its folder in the build), or a copy across file systems or
    with `copy`. A test that changes such a file in place asks for copies."""
    if not copy:
        try:
            os.link(source, target)
            return
        except OSError:
            pass
    shutil.copy2(source, target)


def is_windows_build(build_dir: Path) -> bool:
    cache = Path(build_dir) / "CMakeCache.txt"
    if cache.is_file():
        for line in cache.read_text(errors="replace").splitlines():
            if line.startswith("CMAKE_SYSTEM_NAME:") or line.startswith("CMAKE_CROSSCOMPILING_EMULATOR:"):
                if "Windows" in line or "wine" in line:
                    return True
    # Fall back on the kit itself: a PE image starts with "MZ".
    probe = Path(build_dir) / "kit" / "pmf32.dll"
    if probe.is_file():
        with open(probe, "rb") as f:
            return f.read(2) == b"MZ"
    return False


@dataclass
class Installation:
    build_dir: Path
    root: Path
    app_dir: Path
    data_dir: Path
    spool_dir: Path
    temp_dir: Path
    logs_dir: Path          # pmsmtp's logs ("logs")
    fetch_logs_dir: Path    # mailpull's log folder ("Logs"; the same folder on Windows)
    outbox_dir: Path
    ini_path: Path          # data/pelmora.ini
    users_path: Path        # app/users.txt
    starts_log: Path        # app/pelmora-starts.log, written by the stand-in
    smtp_port: int
    log_port1: int
    log_port2: int
    windows: bool
    users: list[str]
    env: dict[str, str] = field(default_factory=dict)

    @property
    def exe_suffix(self) -> str:
        return ".exe" if self.windows else ""

    def exe(self, program: str) -> Path:
        """Path of a program of the application folder ("pmsmtp", "mailpull",
        "pmpasswd"; "pelmora.exe" is named in full)."""
        if program.endswith(".exe"):
            return self.app_dir / program
        return self.app_dir / (program + self.exe_suffix)

    def has(self, program: str) -> bool:
        return self.exe(program).is_file()

    def command(self, program: str, *args: str) -> list[str]:
        """Argument list that runs `program` of the installation; no shell."""
        argv = [str(self.exe(program)), *args]
        return [str(WINE_RUNNER), *argv] if self.windows else argv

    def native(self, path: Path | str, directory: bool = False) -> str:
        """A path as the programs of this build see it: Wine's Z: drive with
        backslashes for the Windows build. Directories end with the separator."""
        return native_path(Path(path), self.windows, directory)

    def starts(self) -> list[str]:
        """Lines of the stand-in's start log, one per start of pelmora.exe."""
        if not self.starts_log.is_file():
            return []
        return [l for l in self.starts_log.read_text(errors="replace").splitlines() if l.strip()]

    def outbox(self) -> list[Path]:
        """Error e-mails written so far, oldest first by name."""
        return sorted(self.outbox_dir.glob("*.eml"))

    def stored_password(self, clear: str) -> str:
        """The stored form of a password, made by the kit's pmpasswd."""
        return store_password(self, clear)

    def write_settings(self, settings: dict) -> None:
        """Merges {section: {key: value}} into pelmora.ini (rewritten whole)."""
        sections = read_simple_ini(self.ini_path)
        merge_settings(sections, settings)
        write_pelmora_ini(self.ini_path, sections)


def native_path(path: Path, windows: bool, directory: bool = False) -> str:
    text = str(Path(path).resolve())
    if windows:
        text = "Z:" + text.replace("/", "\\")
        sep = "\\"
    else:
        sep = "/"
    if directory and not text.endswith(sep):
        text += sep
    return text


def find_program(build_dir: Path, name: str, windows: bool) -> Path | None:
    file_name = name + (".exe" if windows else "")
    for sub in ("smtpserver", "mailpull", "hostkit", "kit", "."):
        candidate = build_dir / sub / file_name
        if candidate.is_file():
            return candidate
    for candidate in sorted(build_dir.rglob(file_name)):
        if candidate.is_file() and "CMakeFiles" not in candidate.parts:
            return candidate
    return None


# --- pelmora.ini -------------------------------------------------------------

# Section -> list of (key, default, comment). The defaults are those the
# programs use when the key is missing, except the ports (free ports here).
PELMORA_INI_LAYOUT = [
    ("SMTPServer", [
        ("Logging", "1", "write the full log logs/pmsmtpserver.log (0 or 1)"),
        ("ReadableLogging", "1", "write the readable log logs/pmserver.txt (0 or 1)"),
        ("Port", None, "TCP port of the SMTP service"),
        ("LogPort1", "0", "TCP port serving the full log live; 0: none"),
        ("LogPort2", None, "TCP port serving the readable log live; 0: none"),
        ("ServerLogFileSize", "2097152", "size limit of the full log in bytes; one .old copy is kept"),
        ("AllowedExt", DEFAULT_ALLOWED_EXT, "allowed attachment extensions, comma-separated, without dots"),
        ("FullLogging", "0", "also write the message data lines into the full log"),
        ("MegreFile", "1", "one task for all attachments of a message (1) or one per attachment (0)"),
        ("FaxDomain", "", "when set, recipients must be in this domain"),
        ("AttachmentOnly", "1", "only parts marked as attachments are saved"),
        ("QuietIgnoring", "0", "drop disallowed attachments without an error e-mail"),
        ("TlsCertificate", "", "STARTTLS: PEM file of the server's certificate and its chain (relative to this "
         "folder or a full path); empty: no STARTTLS"),
        ("TlsKey", "", "PEM file of its private key; empty: the key is in the certificate file"),
        ("TlsKeyPassword", "", "pass phrase of an encrypted key: the stored form made by pmpasswd"),
        ("RequireTls", "0", "1: MAIL FROM only under TLS (530 before STARTTLS)"),
        ("BindAddress", "", "local address of the SMTP port; empty: every IPv4 address; an IPv6 address,"
                            " or :: for every address of both families"),
        ("AllowedClients", "", "clients served, comma-separated addresses and CIDR ranges (192.168.1.0/24,"
                               " 2001:db8::/32); empty: everyone; others get 554 and a readable-log line"),
        ("CommandTimeout", "300", "seconds to wait for the next command line before 421 and close; 0: for ever"),
        ("DataTimeout", "600", "seconds to wait for more of a message's data; the message is given up; 0: for ever"),
        ("DataMinRate", "1024", "bytes a second a message's data must average once DataTimeout has passed since"
                                " its 354; slower: 421, the message is given up; 0: no such bound"),
        ("MaxConnections", "100", "SMTP connections served at once; more get 421; 0: no limit"),
        ("MaxConnectionsPerClient", "10", "connections served at once from one client address; 0: no limit"),
        ("RequireAuth", "0", "1: MAIL FROM only after SMTP AUTH with a login of smtpusers.txt (made with"
                             " pmpasswd --smtp-user ADDRESS, readable by the data folder's owner only);"
                             " AUTH is offered under TLS or to loopback clients"),
        ("SystemLog", "0", "1: readable-log lines and failures also to the journal or syslog, or the Windows Event Log"),
    ]),
    ("Server", [
        ("ServerLog2FileSize", "2097152", "size limit of the readable log in bytes"),
    ]),
    ("User", [
        ("Language", "Russian", "language of the operator texts; a file <Language>.lng beside this file"),
    ]),
    ("NorloDrv", [
        ("NTService", "1", "3: the fax application runs as a service"),
    ]),
    ("History", [
        ("ProductVersion", "1.0", "version of the fax application, only logged"),
        ("VersionCode", "0", "bit 0x2000 marks a network-client installation"),
    ]),
    ("Send", [
        ("SendPath", None, "outgoing folder of the fax application"),
    ]),
    ("Receive1", [
        ("RecPath", None, "incoming folder of the fax application"),
    ]),
    ("POP3", [
        ("Address", "", "POP3 server of the mailbox that mailpull fetches"),
        ("Port", "110", "its TCP port"),
        ("UserName", "", "mailbox user"),
        ("Password", "", "the stored form made by pmpasswd, never the clear text"),
        ("DeleteAfterPutInSched", "0", "delete a message once its tasks are written"),
        ("DeleteAll", "0", "delete every fetched message"),
        ("MaxLogSize", "1048576", "size limit of Logs/mailpull.log in bytes"),
        ("RememberMessages", "1", "remember the messages handled (UIDL), so that each is faxed once"),
        ("ErrorMail", "1", "error e-mail to a known sender whose message brought nothing to fax"),
        ("Security", "none", "none, tls (POP3 over TLS, usually on port 995) or stls (STLS on port 110)"),
        ("CAFile", "", "PEM file of CAs to trust for the server (empty: the system's store)"),
        ("VerifyCertificate", "1", "0 accepts any server certificate: for test servers only"),
        ("SystemLog", "0", "1: the run's errors also to the journal or syslog, or the Windows Event Log"),
    ]),
]


def read_simple_ini(path: Path) -> dict[str, dict[str, str]]:
    sections: dict[str, dict[str, str]] = {}
    current = None
    if not path.is_file():
        return sections
    for raw in path.read_text(errors="replace").splitlines():
        line = raw.strip()
        if not line or line.startswith(";") or line.startswith("#"):
            continue
        if line.startswith("[") and line.endswith("]"):
            current = sections.setdefault(line[1:-1], {})
        elif "=" in line and current is not None:
            key, value = line.split("=", 1)
            current[key.strip()] = value.strip()
    return sections


def merge_settings(sections: dict[str, dict[str, str]], settings: dict | None) -> None:
    for section, values in (settings or {}).items():
        target = sections.setdefault(section, {})
        for key, value in values.items():
            if value is None:
                target.pop(key, None)
            else:
                target[key] = str(value)


def write_pelmora_ini(path: Path, sections: dict[str, dict[str, str]]) -> None:
    comments = {(s, k): c for s, keys in PELMORA_INI_LAYOUT for k, _, c in keys}
    order = [s for s, _ in PELMORA_INI_LAYOUT] + [s for s in sections if s not in dict(PELMORA_INI_LAYOUT)]
    lines = ["; Settings of the fax application, read by pmsmtp and mailpull.",
             "; Laid out by tests/e2e/installation.py.", ""]
    for section in order:
        values = sections.get(section)
        if not values:
            continue
        lines.append(f"[{section}]")
        for key, value in values.items():
            comment = comments.get((section, key))
            if comment:
                lines.append(f"; {comment}")
            lines.append(f"{key}={value}")
        lines.append("")
    # CR LF, as the fax application writes it; both readers accept either.
    path.write_bytes("\r\n".join(lines).encode("latin-1", errors="replace"))


def default_sections(inst: Installation) -> dict[str, dict[str, str]]:
    sections: dict[str, dict[str, str]] = {}
    for section, keys in PELMORA_INI_LAYOUT:
        values = {}
        for key, default, _ in keys:
            values[key] = default if default is not None else ""
        sections[section] = values
    sections["SMTPServer"]["Port"] = str(inst.smtp_port)
    sections["SMTPServer"]["LogPort1"] = str(inst.log_port1)
    sections["SMTPServer"]["LogPort2"] = str(inst.log_port2)
    sections["Send"]["SendPath"] = inst.native(inst.data_dir / "Out", directory=True)
    sections["Receive1"]["RecPath"] = inst.native(inst.data_dir / "In", directory=True)
    return sections


# --- passwords -----------------------------------------------------------------

def store_password(inst: Installation, clear: str) -> str:
    if not inst.has("pmpasswd"):
        raise LayoutError(f"{inst.exe('pmpasswd')} is missing: build the host kit first")
    argv = inst.command("pmpasswd", "--kit", inst.native(inst.app_dir, directory=True))
    done = subprocess.run(argv, input=(clear + "\n").encode("latin-1"), stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, env=inst.env, timeout=120, check=False)
    if done.returncode != 0:
        raise LayoutError(f"pmpasswd failed ({done.returncode}): {done.stderr.decode(errors='replace')}")
    stored = done.stdout.decode("latin-1").strip()
    if not stored:
        raise LayoutError("pmpasswd printed nothing")
    return stored


# --- the layout ------------------------------------------------------------------

def _check_dest(dest: Path, replace: bool) -> None:
    if not dest.exists():
        return
    if not dest.is_dir():
        raise LayoutError(f"{dest} exists and is not a folder")
    if not any(dest.iterdir()):
        return
    if replace and (dest / MARKER).is_file():
        shutil.rmtree(dest)
        return
    raise LayoutError(f"{dest} is not empty" + ("" if replace else " (use replace=True / --replace)")
                      + ("" if (dest / MARKER).is_file() else "; it was not laid out by this tool"))


def lay_out_installation(build_dir, dest, *, users=("sender@example.com",), settings=None,
                         pop3=None, relay=None, mail_from=None, linger=2, product="pelmora",
                         with_programs=True, replace=False, copy_programs=False) -> Installation:
    """Lays out an installation under `dest` from the build folder `build_dir`.

    See the module docstring for the arguments. Raises LayoutError when the
    host kit is not built or `dest` holds something else."""
    build_dir = Path(build_dir).resolve()
    dest = Path(dest).resolve()
    kit = build_dir / "kit"
    if not (kit / "pmf32.dll").is_file():
        raise LayoutError(f"no host kit in {kit}: build {build_dir} first")
    if product not in ("pelmora", "quiltra"):
        raise LayoutError(f"unknown product {product!r}")
    windows = is_windows_build(build_dir)
    _check_dest(dest, replace)

    app = dest / "app"
    data = dest / "data"
    inst = Installation(
        build_dir=build_dir, root=dest, app_dir=app, data_dir=data,
        spool_dir=data / "spool", temp_dir=data / "temp", logs_dir=data / "logs",
        fetch_logs_dir=data / ("logs" if windows else "Logs"), outbox_dir=app / "outbox",
        ini_path=data / "pelmora.ini", users_path=app / "users.txt",
        starts_log=app / "pelmora-starts.log", smtp_port=free_port(), log_port1=0,
        log_port2=free_port(), windows=windows, users=list(users))

    for folder in (app, inst.outbox_dir, data, inst.spool_dir, inst.temp_dir, inst.logs_dir,
                   inst.fetch_logs_dir, data / "In", data / "Out"):
        folder.mkdir(parents=True, exist_ok=True)
    (dest / MARKER).write_text("laid out by tests/e2e/installation.py\n")

    # The kit, with the res.dll of the chosen product.
    res = build_dir / "hostkit" / "res" / product / "res.dll"
    if not res.is_file():
        if product != "pelmora":
            raise LayoutError(f"{res} is missing")
        res = kit / "res.dll"
    for name in KIT_FILES:
        place_file(res if name == "res.dll" else kit / name, app / name, copy_programs)
    pmpasswd = kit / ("pmpasswd" + (".exe" if windows else ""))
    if pmpasswd.is_file():
        place_file(pmpasswd, inst.exe("pmpasswd"), copy_programs)
    if with_programs:
        for name in PROGRAMS:
            found = find_program(build_dir, name, windows)
            if found:
                place_file(found, inst.exe(name), copy_programs)

    # Environment: no search path for the libraries. The engine library is
    # also loaded by bare name, found in the program's own folder as on
    # Windows.
    env = dict(os.environ)
    if windows:
        env.setdefault("PM_WINEPREFIX", str(REPO_ROOT / "build" / "wineprefix"))
    else:
        registry = dest / "registry"
        registry.mkdir(exist_ok=True)
        for root_name in ("hkcu.reg", "hklm.reg"):
            (registry / root_name).write_text("")
        env["PM_REGISTRY_HKCU"] = str(registry / "hkcu.reg")
        env["PM_REGISTRY_HKLM"] = str(registry / "hklm.reg")
    inst.env = env

    # The application folder's main.ini says where the data lives.
    (app / "main.ini").write_bytes(
        ("; Application settings: where the working data lives.\r\n"
         "[Path]\r\n"
         f"DataPath={inst.native(data, directory=True)}\r\n").encode("latin-1"))

    users_text = ["# Addresses of the fax application's users, one a line.",
                  "# Blank lines and lines starting with # are ignored; case does not matter."]
    users_text += list(users)
    inst.users_path.write_text("\n".join(users_text) + "\n")

    (app / "pelmora-stand-in.ini").write_text(
        "; How long the pelmora.exe stand-in keeps running after a start.\n"
        f"[StandIn]\nLinger={linger}\n")

    relay_lines = ["; Error e-mails of pmcommon.dll. Without [Relay] Host they are written",
                   "; as .eml files into the outbox folder beside the library.",
                   "; Security: none, starttls or tls (port 465 unless Port is set); the relay's",
                   "; certificate is checked (VerifyCertificate=1) against the system's CAs and",
                   "; CAFile (PEM, beside the library unless a full path). AUTH (User, Password)",
                   "; goes in the clear only to a relay on a loopback address."]
    if relay:
        relay_lines.append("[Relay]")
        for key in ("Host", "Port", "User", "Security", "CAFile", "VerifyCertificate"):
            if relay.get(key) not in (None, ""):
                relay_lines.append(f"{key}={relay[key]}")
        if relay.get("Password"):
            relay_lines.append("; stored form made by pmpasswd")
            relay_lines.append(f"Password={store_password(inst, relay['Password'])}")
    if mail_from:
        relay_lines += ["[Mail]", f"From={mail_from}"]
    (app / "pmcommon.ini").write_text("\n".join(relay_lines) + "\n")

    sections = default_sections(inst)
    if pop3:
        values = dict(pop3)
        if values.get("Password"):
            values["Password"] = store_password(inst, str(values["Password"]))
        merge_settings(sections, {"POP3": values})
    merge_settings(sections, settings)
    write_pelmora_ini(inst.ini_path, sections)
    smtp = sections.get("SMTPServer", {})
    inst.smtp_port = _int_or(smtp.get("Port"), 25)
    inst.log_port1 = _int_or(smtp.get("LogPort1"), 0)
    inst.log_port2 = _int_or(smtp.get("LogPort2"), 5558)
    return inst


def _int_or(text, default: int) -> int:
    try:
        return int(str(text).strip())
    except (TypeError, ValueError):
        return default


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", required=True, help="the CMake build folder")
    parser.add_argument("--dest", required=True, help="the folder to lay the installation out in")
    parser.add_argument("--user", action="append", dest="users",
                        help="an authorised sender address (repeatable)")
    parser.add_argument("--port", type=int, help="SMTP port (default: a free one)")
    parser.add_argument("--product", default="pelmora", choices=("pelmora", "quiltra"))
    parser.add_argument("--language", help="operator texts from the shipped <LANGUAGE>.lng (default: built-in)")
    parser.add_argument("--replace", action="store_true",
                        help="replace an installation that this tool laid out before")
    args = parser.parse_args(argv)
    settings = {"SMTPServer": {"Port": args.port}} if args.port else {}
    if args.language:
        settings["User"] = {"Language": args.language}
    try:
        # Copies: a demo outlives the build's files.
        inst = lay_out_installation(args.build, args.dest, users=args.users or ("sender@example.com",),
                                    settings=settings, product=args.product, replace=args.replace,
                                    copy_programs=True)
    except LayoutError as e:
        print(f"installation.py: {e}", file=sys.stderr)
        return 1
    if args.language:
        shutil.copy2(REPO_ROOT / "smtpserver" / "lang" / f"{args.language}.lng", inst.data_dir)
    port = inst.smtp_port
    print(f"application folder: {inst.app_dir}")
    print(f"data folder:        {inst.data_dir}")
    print(f"settings:           {inst.ini_path}")
    print(f"SMTP port:          {port}")
    print(f"readable log port:  {inst.log_port2}")
    print(f"users:              {', '.join(inst.users)}")
    missing = [p for p in PROGRAMS if not inst.has(p)]
    if missing:
        print(f"not built yet:      {', '.join(missing)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
