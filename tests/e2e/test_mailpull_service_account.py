"""mailpull and pmpasswd run as a service account: the installation belongs
to root, the data folder and the key to a throwaway system account, and the
run is made as that account against a private Dovecot. Linux only; needs
root to make the account (as CI runs), skipped otherwise."""

from __future__ import annotations

import os
import pwd
import shutil
import subprocess
import tempfile
import uuid
from pathlib import Path

import pytest

import dovecot_fixture
from dovecot_fixture import Dovecot
from mailpull_fixture import (AUTHORISED, END_LINE, EXIT_COMPLETE, POP3_PASSWORD, build_params, fax_mail,
                              install, merged_task, pdf_bytes)

pytestmark = [
    pytest.mark.skipif(not dovecot_fixture.available(), reason="dovecot is not installed"),
    pytest.mark.skipif(os.geteuid() != 0 or not shutil.which("useradd"),
                       reason="making a system account needs root and useradd"),
]

ORDER_PDF = pdf_bytes("service account")


@pytest.fixture
def account():
    """A system account without home or shell, removed afterwards."""
    name = "pm" + uuid.uuid4().hex[:8]
    subprocess.run(["useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin", name],
                   check=True, capture_output=True)
    try:
        yield pwd.getpwnam(name)
    finally:
        subprocess.run(["userdel", name], check=False, capture_output=True)


@pytest.fixture
def open_root():
    """A folder that every account may pass through (pytest's own tmp_path
    is root's alone)."""
    root = Path(tempfile.mkdtemp(prefix="pm-svc-", dir="/tmp"))
    os.chmod(root, 0o755)
    yield root
    shutil.rmtree(root, ignore_errors=True)


def _chown_tree(top: Path, user) -> None:
    for folder, _, files in os.walk(top):
        os.chown(folder, user.pw_uid, user.pw_gid)
        for f in files:
            os.chown(os.path.join(folder, f), user.pw_uid, user.pw_gid)


def _pmpasswd(inst, clear: str, *args: str, user=None) -> subprocess.CompletedProcess:
    return subprocess.run(inst.command("pmpasswd", "--kit", inst.native(inst.app_dir, directory=True), *args),
                          input=(clear + "\n").encode(), capture_output=True, env=inst.env, timeout=60,
                          user=user.pw_uid if user else None, group=user.pw_gid if user else None,
                          extra_groups=[] if user else None)


@pytest.mark.parametrize("build", [p for p in build_params() if p.id == "linux"])
def test_mailpull_and_pmpasswd_as_a_service_account(build, account, open_root):
    with Dovecot(password=POP3_PASSWORD) as server:
        server.add_message(fax_mail(AUTHORISED, "+4930111", [("order.pdf", ORDER_PDF, "application/pdf")]))
        # Laid out by root, as an installer does; the password is stored below.
        # Copies: the modes of every file are set below.
        inst = install(build, open_root / "inst", server.port, pop3={"Timeout": 20000, "Password": None},
                       copy_programs=True)
        for path in [inst.root, *inst.root.rglob("*")]:
            os.chmod(path, 0o755 if path.is_dir() or os.access(path, os.X_OK) else 0o644)
        _chown_tree(inst.data_dir, account)

        # The administrator makes the key for the account and stores the
        # password; the account then stores one itself with the same key.
        made = _pmpasswd(inst, POP3_PASSWORD, "--account", account.pw_name)
        assert made.returncode == 0, made.stderr
        key = os.stat(inst.app_dir / "pmf32.key")
        assert (key.st_uid, key.st_mode & 0o777) == (account.pw_uid, 0o600)
        own = _pmpasswd(inst, POP3_PASSWORD, user=account)
        assert own.returncode == 0, own.stderr
        stored = own.stdout.decode().strip()
        ini = inst.ini_path.read_bytes()
        assert b"[POP3]\r\n" in ini
        inst.ini_path.write_bytes(ini.replace(b"[POP3]\r\n", f"[POP3]\r\nPassword={stored}\r\n".encode(), 1))
        os.chown(inst.ini_path, 0, 0)
        os.chmod(inst.ini_path, 0o644)

        done = subprocess.run(inst.command("mailpull"), env=inst.env, capture_output=True, timeout=120,
                              user=account.pw_uid, group=account.pw_gid, extra_groups=[])
        log = (inst.fetch_logs_dir / "mailpull.log").read_bytes().decode("latin-1")
        lines = log.split("\r\n")
        assert done.returncode == EXIT_COMPLETE, log
        assert "# Password: " + "*" * len(POP3_PASSWORD) in lines
        assert lines[-2] == END_LINE
        tasks = [p.read_bytes().decode("latin-1") for p in inst.spool_dir.glob("*.tsk")]
        assert tasks == [merged_task(inst, "+4930111", AUTHORISED, ["order.pdf"])]
        for made_file in [*inst.spool_dir.iterdir(), *inst.temp_dir.iterdir(), *inst.fetch_logs_dir.iterdir()]:
            assert made_file.stat().st_uid == account.pw_uid, made_file


@pytest.mark.parametrize("build", [p for p in build_params() if p.id == "linux"])
def test_a_key_the_account_cannot_read_is_named_in_the_log(build, account, open_root):
    with Dovecot(password=POP3_PASSWORD) as server:
        inst = install(build, open_root / "inst", server.port, pop3={"Timeout": 20000}, copy_programs=True)
        for path in [inst.root, *inst.root.rglob("*")]:
            if path.name != "pmf32.key":
                os.chmod(path, 0o755 if path.is_dir() or os.access(path, os.X_OK) else 0o644)
        _chown_tree(inst.data_dir, account)
        # Without --account the key is root's.
        denied = _pmpasswd(inst, POP3_PASSWORD, user=account)
        assert denied.returncode != 0
        done = subprocess.run(inst.command("mailpull"), env=inst.env, capture_output=True, timeout=120,
                              user=account.pw_uid, group=account.pw_gid, extra_groups=[])
        lines = (inst.fetch_logs_dir / "mailpull.log").read_bytes().decode("latin-1").split("\r\n")
        assert "# Password: " in lines
        assert any(l.startswith("# The stored password gives no clear password") for l in lines)
        assert done.returncode != EXIT_COMPLETE
