"""What every end-to-end test gets from its test process, alone or one of
pytest-xdist's workers ("-n N"), so that tests run side by side, and beside
other runs on the machine, without seeing one another:

- a Wine prefix of the process's own (its own Wine server), a hard-linked copy
  of the template prefix (installation.private_wine_prefix), named by
  PM_WINEPREFIX for the rest of the run;
- an object namespace of each test's own, PM_OBJECT_NAMESPACE, which every
  program started by the test inherits: its control block, and the kit's
  single-instance and fax application tests, see that namespace only;
- ports from a block that the process holds alone (installation.free_port).

The x86-64 Windows build (target "windows64", PM_WIN64_BUILD_DIR) runs only
the files of WINDOWS64_FILES below; the 32-bit build that a release ships
and the Linux build run every file.
"""

from __future__ import annotations

import itertools
import os
import shutil
import subprocess
from pathlib import Path

import pytest

from installation import private_wine_prefix, target_builds

# What differs between the two Windows builds: the registry view a 32-bit
# program sees, the process list and the single-instance test, loading the
# kit's libraries and their exports, the control block, and TLS with the
# prefix's trusted roots. The dialogue and the mail handling are the same
# code on both and run against the 32-bit build only.
WINDOWS64_FILES = {
    "test_installation_registry.py",
    "test_kit_relay_tls.py",
    "test_mailpull_command_line.py",
    "test_mailpull_tls.py",
    "test_pmsmtp_control.py",
    "test_pmsmtp_operation.py",
    "test_pmsmtp_start.py",
    "test_pmsmtp_tls.py",
    "test_smtp_fax_start.py",
    "test_windows_binaries.py",
}

WORKER = os.environ.get("PYTEST_XDIST_WORKER", "main")
_tests = itertools.count()


def _windows_builds() -> bool:
    return any(windows and (build / "kit" / "pmf32.dll").is_file() for _, build, windows in target_builds())


def pytest_collection_modifyitems(config, items):
    """Leaves out the windows64 cases of the files not in WINDOWS64_FILES."""
    kept, left_out = [], []
    for item in items:
        callspec = getattr(item, "callspec", None)
        on_64 = callspec is not None and "windows64" in callspec.id.split("-")
        (left_out if on_64 and item.path.name not in WINDOWS64_FILES else kept).append(item)
    if left_out:
        config.hook.pytest_deselected(items=left_out)
        items[:] = kept


@pytest.fixture(scope="session", autouse=True)
def wine_prefix(tmp_path_factory):
    """The Wine prefix of this test process; None without a Windows build."""
    if not _windows_builds() or shutil.which("wine") is None:
        yield None
        return
    prefix = tmp_path_factory.getbasetemp() / "wine"
    # A rerun of a failed test may set the session up again: the prefix
    # made the first time serves, and it is never its own template.
    if not prefix.is_dir():
        os.environ.setdefault("PM_WINEPREFIX_TEMPLATE", os.environ.get("PM_WINEPREFIX", ""))
        private_wine_prefix(prefix)
    os.environ["PM_WINEPREFIX"] = str(prefix)
    # Its Wine server comes and goes with the programs. One kept for the
    # whole run (wineserver -p) halves the Windows tests' time, but made
    # crypt32 refuse good certificate chains now and then ("certificate
    # signature failure"), so it is not kept.
    yield prefix
    subprocess.run(["wineserver", "-k"], env=dict(os.environ, WINEPREFIX=str(prefix)), check=False, timeout=60)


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


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    # crypt32 under Wine now and then refuses good chains ("certificate
    # signature failure"), and then goes on refusing them as long as the
    # prefix's Wine server lives: the test that saw it is run once more
    # (scripts/test.sh), with a Wine server started anew.
    outcome = yield
    report = outcome.get_result()
    prefix = os.environ.get("PM_WINEPREFIX")
    if report.failed and prefix and "certificate signature failure" in str(report.longrepr):
        subprocess.run(["wineserver", "-k"], env=dict(os.environ, WINEPREFIX=prefix), check=False, timeout=60)
