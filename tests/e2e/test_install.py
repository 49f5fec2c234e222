"""Install rules and release archives: a staging installation of the Linux
build has the documented layout and units that systemd accepts, rated safe
by its security check; the Windows ZIP of the 32-bit build holds the 32-bit
programs and tools, made to be copied into one folder."""

import os
import re
import shutil
import struct
import subprocess
import zipfile
from pathlib import Path

import pytest

from installation import target_builds

REPO = Path(__file__).resolve().parents[2]
# The builds the whole suite runs against (PM_BUILD_DIR, PM_WIN_BUILD_DIR),
# so that the archives checked are those of the builds under test.
BUILDS = {name: path for name, path, _ in target_builds()}
LINUX_BUILD = BUILDS["linux"]
WIN32_BUILD = BUILDS["windows"]

UNITS = ["pmsmtp.service", "mailpull.service", "mailpull.timer"]
GATEWAY_FILES = {"pmsmtp", "mailpull", "pmctl", "pmpasswd", "English.lng", "README.md", "mailpull.md",
                 *(f"lib/systemd/system/{unit}" for unit in UNITS),
                 "lib/sysusers.d/pelmora.conf", "lib/tmpfiles.d/pelmora.conf"}
KIT_FILES = {"pmf32.dll", "pmcommon.dll", "pmusers.dll", "res.dll", "pelmora.exe", "main.ini", "users.txt"}
ZIP_FILES = {"pmsmtp.exe", "mailpull.exe", "pmctl.exe", "pmpasswd.exe", "English.lng", "README-Windows.txt"}


def installed_files(root: Path) -> set[str]:
    return {str(p.relative_to(root)) for p in root.rglob("*") if p.is_file()}


def install(build: Path, prefix: Path, component: str) -> None:
    subprocess.run(["cmake", "--install", str(build), "--prefix", str(prefix), "--component", component],
                   check=True, capture_output=True)


@pytest.fixture
def staged(tmp_path):
    if not (LINUX_BUILD / "smtpserver" / "pmsmtp").is_file() or not (LINUX_BUILD / "kit" / "pmf32.dll").is_file():
        pytest.skip(f"no Linux build in {LINUX_BUILD}")
    gateway, kit = tmp_path / "gateway", tmp_path / "kit"
    install(LINUX_BUILD, gateway, "gateway")
    install(LINUX_BUILD, kit, "kit")
    return gateway, kit


def test_staging_install_layout(staged):
    gateway, kit = staged
    assert installed_files(gateway) == GATEWAY_FILES
    assert installed_files(kit) == KIT_FILES
    for program in ("pmsmtp", "mailpull", "pmctl", "pmpasswd"):
        assert os.access(gateway / program, os.X_OK), program
    unit = (gateway / "lib/systemd/system/pmsmtp.service").read_text()
    assert f"ExecStart={gateway}/pmsmtp\n" in unit
    for setting in ("User=pelmora", "Restart=on-failure", "UMask=0027", "Environment=LANG=C.UTF-8",
                    "ProtectSystem=strict", "ReadWritePaths=/var/opt/pelmora", "NoNewPrivileges=yes",
                    "PrivateTmp=yes"):
        assert setting + "\n" in unit, setting
    assert "DataPath=/var/opt/pelmora/\n" in (kit / "main.ini").read_text()
    # The kit's outbox is the one folder of the read-only application folder
    # that the units may write: tmpfiles makes it for the account.
    tmpfiles = (gateway / "lib/tmpfiles.d/pelmora.conf").read_text()
    assert "ReadWritePaths=-" + str(gateway) + "/outbox\n" in unit
    assert f"d {gateway}/outbox 0750 pelmora pelmora -\n" in tmpfiles


def systemd_analyze() -> str:
    tool = shutil.which("systemd-analyze")
    if not tool:
        pytest.skip("systemd-analyze is not installed")
    return tool


def test_installed_units_pass_verify_and_the_security_check(staged):
    tool = systemd_analyze()
    gateway, _ = staged
    units = [str(gateway / "lib/systemd/system" / unit) for unit in UNITS]
    done = subprocess.run([tool, "verify", *units], capture_output=True, text=True, check=False)
    assert done.returncode == 0, done.stderr
    assert done.stderr == "", done.stderr
    for service in ("pmsmtp.service", "mailpull.service"):
        done = subprocess.run([tool, "security", "--offline=yes", "--no-pager",
                               str(gateway / "lib/systemd/system" / service)],
                              capture_output=True, text=True, check=False)
        level = re.search(r"Overall exposure level for \S+: (\d+\.\d+)", done.stdout)
        assert level, done.stdout + done.stderr
        assert float(level.group(1)) <= 4.0, (service, level.group(0))


def pe_machine(data: bytes) -> int:
    offset = struct.unpack_from("<I", data, 0x3C)[0]
    assert data[offset:offset + 4] == b"PE\0\0"
    return struct.unpack_from("<H", data, offset + 4)[0]


def test_windows_zip_holds_the_32_bit_programs(tmp_path):
    config = WIN32_BUILD / "CPackConfig.cmake"
    if not config.is_file() or not (WIN32_BUILD / "smtpserver" / "pmsmtp.exe").is_file():
        pytest.skip(f"no windows32 build in {WIN32_BUILD}")
    subprocess.run(["cpack", "--config", str(config), "-B", str(tmp_path)], check=True, capture_output=True)
    archives = list(tmp_path.glob("*.zip"))
    assert [a.name for a in archives] == [f"pelmora-mailgate-{project_version()}-win32.zip"]
    with zipfile.ZipFile(archives[0]) as archive:
        assert set(archive.namelist()) == ZIP_FILES
        for name in ZIP_FILES:
            if name.endswith(".exe"):
                assert pe_machine(archive.read(name)) == 0x14C, f"{name} is not a 32-bit program"
        readme = archive.read("README-Windows.txt").decode()
    assert project_version() in readme
    assert "Program Files (x86)" in readme


def project_version() -> str:
    return re.search(r"project\(\S+ VERSION (\S+)", (REPO / "CMakeLists.txt").read_text()).group(1)
