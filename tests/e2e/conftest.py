"""What every end-to-end test gets from its test process, alone or one of
pytest-xdist's workers ("-n N"), so that tests run side by side, and beside
other runs on the machine, without seeing one another:

- a Wine prefix of the process's own (one Wine server), a hard-linked copy
  of the template prefix (installation.private_wine_prefix), named by
  PM_WINEPREFIX for the rest of the run;
- an object namespace of each test's own, PM_OBJECT_NAMESPACE, which every
  program started by the test inherits: its control block, and the kit's
  single-instance and fax application tests, see that namespace only;
- ports from a block that the process holds alone (installation.free_port).
"""

from __future__ import annotations

import itertools
import os
import shutil
import subprocess
from pathlib import Path

import pytest

from installation import WINE_RUNNER, private_wine_prefix, target_builds

WORKER = os.environ.get("PYTEST_XDIST_WORKER", "main")
_tests = itertools.count()


def _windows_builds() -> bool:
    return any(windows and (build / "kit" / "pmf32.dll").is_file() for _, build, windows in target_builds())


@pytest.fixture(scope="session", autouse=True)
def wine_prefix(tmp_path_factory):
    """The Wine prefix of this test process; None without a Windows build."""
    if not _windows_builds() or shutil.which("wine") is None:
        yield None
        return
    prefix = private_wine_prefix(tmp_path_factory.getbasetemp() / "wine")
    os.environ["PM_WINEPREFIX"] = str(prefix)
    env = dict(os.environ, WINEPREFIX=str(prefix))
    # A Wine server that stays for the whole run: every program started
    # otherwise waits for a new one. Its first program starts Wine's own
    # background services, which keep the standard handles they got: here
    # they get none, or a test that reads a program's output to its end
    # would wait for them.
    subprocess.run(["wineserver", "-p"], env=env, check=False, timeout=60)
    subprocess.run([str(WINE_RUNNER), "--64", "wineboot.exe"], env=env, check=False, timeout=300,
                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    yield prefix
    subprocess.run(["wineserver", "-k"], env=env, check=False, timeout=60)


@pytest.fixture(autouse=True)
def object_namespace(monkeypatch):
    """The object namespace of this test."""
    space = f"e2e-{WORKER}-{os.getpid()}-{next(_tests)}"
    monkeypatch.setenv("PM_OBJECT_NAMESPACE", space)
    yield space
    # Blocks that a killed program left behind.
    for block in Path("/dev/shm").glob(f"*.{space}"):
        try:
            block.unlink()
        except OSError:
            pass
