"""mailpull killed (SIGKILL) at random moments, run after run, against a
private Dovecot: every fax mail becomes exactly one task whatever the moment
of the kill, none is lost, and the run after a kill removes what the killed
one left behind. The IMAP road is killed the same way, its AfterFax deleting
or moving the faxed messages.

The seed of the kill moments is printed; PM_KILL_SEED repeats a run."""

from __future__ import annotations

import os
import random
import re
import subprocess
import time

import pytest

import dovecot_fixture
import tls_fixture
from dovecot_fixture import Dovecot
from installation import is_windows_build, native_path
from mailpull_fixture import (AUTHORISED, EXIT_COMPLETE, POP3_PASSWORD, STRANGER, build_params, fax_mail, install,
                              pdf_bytes, run_mailpull)
from tls_fixture import PrivateCa

pytestmark = pytest.mark.skipif(not dovecot_fixture.available(), reason="dovecot is not installed")

BATCH = 20  # fax mails added whenever the mailbox has none left


def _batch(first: int) -> list[bytes]:
    return [fax_mail(AUTHORISED, f"+49307{n:04d}", [(f"kill{n}.pdf", pdf_bytes(f"kill {n}", 2000 + n),
                                                     "application/pdf")])
            for n in range(first, first + BATCH)]


def _remaining(server) -> int:
    """How many messages the mailbox holds; Dovecot may be moving one."""
    while True:
        try:
            return len(server.remaining())
        except FileNotFoundError:
            time.sleep(0.05)


def _task_subjects(inst) -> list[str]:
    subjects = []
    for task in inst.spool_dir.glob("*.tsk"):
        subjects += re.findall(r"/t:(\+\d+)", task.read_text(errors="replace"))
    return sorted(subjects)


def _leftovers(inst) -> list[str]:
    """Files of mailpull's own in temp and spool that no task names."""
    named = set()
    for task in inst.spool_dir.glob("*.tsk"):
        named |= {os.path.basename(p.replace("\\", "/")) for p in re.findall(r'/f:"([^"]+)"', task.read_text())}
    left = [p.name for p in inst.temp_dir.iterdir() if p.name not in named]
    return sorted(left + [p.name for p in inst.spool_dir.glob("*.tmp")])


def _killed_run(inst, delay: float) -> int | None:
    """Starts mailpull and kills it after `delay` seconds; its exit status
    when it ended before, None when it was killed."""
    process = subprocess.Popen(inst.command("mailpull"), env=inst.env, stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        return process.wait(timeout=delay)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait(timeout=60)
        return None


# Dovecot's IMAP listens here and the client comes from 127.0.0.1, so that
# Dovecot does not count a connection as secured without TLS.
IMAP_ADDRESS = "127.0.0.5"

# How a road empties the mailbox of what it handled: the [POP3] keys, and
# whether the stranger's message (never faxed) is deleted too.
ROADS = {
    "DeleteAll": ({"DeleteAll": 1, "DeleteAfterPutInSched": 1}, True),
    "DeleteAfterPutInSched": ({"DeleteAll": 0, "DeleteAfterPutInSched": 1}, False),
    "imap-AfterFax=delete": ({"Protocol": "imap", "AfterFax": "delete"}, False),
    "imap-AfterFax=move": ({"Protocol": "imap", "AfterFax": "move:Faxed"}, False),
}


def _server(road: str, tmp_path) -> Dovecot:
    if "Protocol" not in ROADS[road][0]:
        return Dovecot(password=POP3_PASSWORD)
    if not dovecot_fixture.imap_available() or not tls_fixture.available():
        pytest.skip("dovecot-imapd or openssl is not installed")
    ca = PrivateCa(tmp_path / "ca")
    server = Dovecot(address=IMAP_ADDRESS, ssl="required", cert=ca.issue("good"), imap=True, password=POP3_PASSWORD)
    server.ca = ca
    return server


@pytest.mark.parametrize("build", build_params())
@pytest.mark.parametrize("road", list(ROADS))
def test_killed_runs_fax_every_message_exactly_once(build, road, tmp_path):
    seed = int(os.environ.get("PM_KILL_SEED", random.randrange(1 << 30)))
    print(f"PM_KILL_SEED={seed}")
    rng = random.Random(seed)
    keys, delete_all = ROADS[road]
    with _server(road, tmp_path) as server:
        server.add_message(fax_mail(STRANGER, "+4930799", [("x.pdf", pdf_bytes("stranger"), "application/pdf")]))
        added = []
        port = server.port
        if "Protocol" in keys:
            if keys["AfterFax"].startswith("move:"):
                server.add_folder("Faxed")
            port = server.imaps_port
            keys = {**keys, "Address": IMAP_ADDRESS, "Security": "tls",
                    "CAFile": native_path(server.ca.cert, is_windows_build(build))}
        inst = install(build, tmp_path / "inst", port, pop3={"Timeout": 20000, "MaxLogSize": 1 << 30, **keys})
        kills_wanted = 30 if inst.windows else 40
        # How long a run takes, for the range of the kill moments: a run of
        # a full batch, measured before the first kill.
        span = 0.0
        kills = runs = 0
        while kills < kills_wanted:
            if _remaining(server) <= (0 if delete_all else 1):
                batch = _batch(len(added))
                for mail in batch:
                    server.add_message(mail)
                added += batch
            runs += 1
            if span == 0.0:
                started = time.monotonic()
                assert _killed_run(inst, 600) == EXIT_COMPLETE
                span = (time.monotonic() - started) * 1.2
                continue
            if _killed_run(inst, rng.uniform(0, span)) is None:
                kills += 1
        # Runs undisturbed until the mailbox is settled.
        for _ in range(3):
            final = run_mailpull(inst)
            if final.returncode == EXIT_COMPLETE and _remaining(server) == (0 if delete_all else 1):
                break
        assert final.returncode == EXIT_COMPLETE, final.log
        log = (inst.fetch_logs_dir / "mailpull.log").read_text(errors="replace")
        settled = len(re.findall(r"# Message \S+ was being stored when a run ended", log))
        removed = len(re.findall(r"Removed \d+ files of \d+ unfinished stores", log))
        print(f"{runs} runs, {kills} killed, {len(added)} fax mails; {settled} stores settled, "
              f"{removed} starts removed leftovers")
        subjects = _task_subjects(inst)
        expected = sorted(f"+49307{n:04d}" for n in range(len(added)))
        twice = sorted({s for s in subjects if subjects.count(s) > 1})
        lost = sorted(set(expected) - set(subjects))
        assert twice == [], f"faxed twice (seed {seed})"
        assert lost == [], f"lost (seed {seed})"
        assert subjects == expected
        assert _leftovers(inst) == [], f"left behind (seed {seed})"
        assert not any(l.endswith((" storing", " tasked")) or " tasked " in l
                       for l in (inst.fetch_logs_dir / "mailpull.uidl").read_text().splitlines())
        assert _remaining(server) == (0 if delete_all else 1)
