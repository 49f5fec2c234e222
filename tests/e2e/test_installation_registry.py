"""Windows: the fax application's installation found through the registry.

The fax application is a 32-bit program, so its HKLM values sit in the
32-bit view of the registry (HKLM\\Software\\WOW6432Node on a 64-bit
Windows; the tests' Wine prefix is one). A pmsmtp that is not installed in
the application folder finds that folder ("Path") and the data folder
("DataPath") there, in either build."""

import shutil
import subprocess

import pytest

from installation import WINE_RUNNER
from pmsmtp_fixture import build_params, make_server  # noqa: F401 (fixture)

KEY = r"HKLM\Software\Norlo\Pelmora"

WINDOWS_BUILDS = [p for p in build_params() if p.id != "linux"]


def reg(server, *args: str) -> None:
    done = subprocess.run([str(WINE_RUNNER), "reg", *args, "/f"], env=server.env, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, timeout=120, check=False)
    assert done.returncode == 0, done.stdout.decode(errors="replace")


@pytest.fixture
def machine_key():
    """Writes values of KEY in one registry view; both views' keys are deleted
    afterwards."""
    written = []

    def write(server, view: str, name: str, value: str) -> None:
        written.append((server, view))
        reg(server, "add", KEY, "/v", name, "/t", "REG_SZ", "/d", value, f"/reg:{view}")

    yield write
    for server, view in written:
        subprocess.run([str(WINE_RUNNER), "reg", "delete", KEY, "/f", f"/reg:{view}"], env=server.env,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120, check=False)


@pytest.mark.parametrize("build", WINDOWS_BUILDS)
def test_application_and_data_folders_from_the_32_bit_view(build, make_server, machine_key):
    # main.ini without a DataPath: the data folder is the machine's value.
    server = make_server(build)
    inst = server.inst
    (inst.app_dir / "main.ini").write_bytes(b"[Path]\r\nDataPath=\r\n")
    gateway = inst.root / "gateway"
    gateway.mkdir()
    shutil.move(inst.exe("pmsmtp"), gateway / "pmsmtp.exe")
    server.argv = [str(WINE_RUNNER), str(gateway / "pmsmtp.exe")]

    machine_key(server, "32", "Path", inst.native(inst.app_dir, directory=True))
    machine_key(server, "32", "DataPath", inst.native(inst.data_dir, directory=True))
    # What a 64-bit program would have written: never read.
    decoy = inst.root / "decoy"
    machine_key(server, "64", "Path", inst.native(decoy, directory=True))
    machine_key(server, "64", "DataPath", inst.native(decoy, directory=True))

    server.start()  # waits for "Server Run... Ok" in data/logs
    assert "Load pmusers.dll... Ok" in server.texts()
    assert f"  Port = {inst.smtp_port}" in server.texts()
    assert not decoy.exists()
    assert server.command("quit") in (0, 1)
    assert server.wait_exit() == 0
