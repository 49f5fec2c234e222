"""Install rules and release archives: a staging installation of the Linux
build has the documented layout and units that systemd accepts, rated safe
by its security check; the Windows ZIP of the 32-bit build holds the 32-bit
programs and tools, made to be copied into one folder; the archives of both
builds hold stripped programs and libraries, whose debug information is an
archive of its own that each file's .gnu_debuglink names."""

import contextlib
import fcntl
import os
import re
import shutil
import struct
import subprocess
import tarfile
import zipfile
import zlib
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
MAN_PAGES = [f"share/man/man8/{program}.8" for program in ("pmsmtp", "mailpull", "pmctl", "pmpasswd")]
GATEWAY_FILES = {"pmsmtp", "mailpull", "pmctl", "pmpasswd", "English.lng", "pelmora.ini.example", "README.md",
                 "CHANGELOG.md", *(f"docs/{doc.name}" for doc in (REPO / "docs").glob("*.md")), *MAN_PAGES,
                 *(f"lib/systemd/system/{unit}" for unit in UNITS),
                 "lib/sysusers.d/pelmora.conf", "lib/tmpfiles.d/pelmora.conf", "lib/logrotate.d/pelmora"}
KIT_FILES = {"pmf32.dll", "pmcommon.dll", "pmusers.dll", "res.dll", "pelmora.exe", "main.ini", "users.txt"}
ZIP_FILES = {"pmsmtp.exe", "mailpull.exe", "pmctl.exe", "pmpasswd.exe", "English.lng", "pelmora.ini.example",
             "README-Windows.txt"}


def installed_files(root: Path) -> set[str]:
    return {str(p.relative_to(root)) for p in root.rglob("*") if p.is_file()}


@contextlib.contextmanager
def installing(build: Path):
    """The install step (cmake --install, cpack) writes the units into the
    build folder before it copies them: two at once (xdist workers) would
    read each other's half, so they take turns."""
    with open(build / "install.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        yield


def install(build: Path, prefix: Path, component: str) -> None:
    with installing(build):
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
    for setting in ("Type=notify", "NotifyAccess=main", "User=pelmora", "Restart=on-failure", "UMask=0027", "Environment=LANG=C.UTF-8",
                    "ProtectSystem=strict", "ReadWritePaths=/var/opt/pelmora", "NoNewPrivileges=yes",
                    "PrivateTmp=yes"):
        assert setting + "\n" in unit, setting
    assert "DataPath=/var/opt/pelmora/\n" in (kit / "main.ini").read_text()
    # The kit's outbox is the one folder of the read-only application folder
    # that the units may write: tmpfiles makes it for the account.
    tmpfiles = (gateway / "lib/tmpfiles.d/pelmora.conf").read_text()
    assert "ReadWritePaths=-" + str(gateway) + "/outbox\n" in unit
    assert f"d {gateway}/outbox 0750 pelmora pelmora -\n" in tmpfiles
    # The settings example is the one of the source tree, whose test holds it
    # to the table of keys.
    assert (gateway / "pelmora.ini.example").read_bytes() == (REPO / "packaging/pelmora.ini.example").read_bytes()
    # A run is cut off only after MaxRunTime (3600 s by default) has passed.
    fetch = (gateway / "lib/systemd/system/mailpull.service").read_text()
    assert "TimeoutStartSec=65min\n" in fetch


def test_manual_pages_carry_each_programs_help_and_format(staged):
    gateway, _ = staged
    man = shutil.which("man")
    for page in MAN_PAGES:
        program = Path(page).stem
        text = (gateway / page).read_text()
        assert text.startswith(".\\\" "), page
        assert f".TH {program.upper()} 8 " in text
        help_text = subprocess.run([str(gateway / program), "--help"], capture_output=True, text=True,
                                   check=True).stdout
        first = help_text.splitlines()[0]
        assert first.replace("-", "\\-") in text, (page, first)
        if man:
            shown = subprocess.run([man, "-l", "-P", "cat", str(gateway / page)], capture_output=True, text=True,
                                   check=False, env={**os.environ, "MANWIDTH": "100", "LC_ALL": "C.UTF-8"})
            assert shown.returncode == 0, shown.stderr
            assert "SYNOPSIS" in shown.stdout and first.split()[1] in shown.stdout


def test_logrotate_accepts_the_shipped_rules(staged):
    tool = shutil.which("logrotate") or (Path("/usr/sbin/logrotate") if Path("/usr/sbin/logrotate").exists() else None)
    if not tool:
        pytest.skip("logrotate is not installed")
    gateway, _ = staged
    rules = (gateway / "lib/logrotate.d/pelmora").read_text()
    assert "/var/opt/pelmora/logs/pmserver.txt\n" in rules
    done = subprocess.run([str(tool), "--debug", "--state", "/dev/null", str(gateway / "lib/logrotate.d/pelmora")],
                          capture_output=True, text=True, check=False)
    assert "error: " not in done.stderr.replace("error: skipping", ""), done.stderr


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
    with installing(config.parent):
        subprocess.run(["cpack", "--config", str(config), "-B", str(tmp_path)], check=True, capture_output=True)
    archives = sorted(tmp_path.glob("*.zip"))
    assert [a.name for a in archives] == [f"pelmora-mailgate-{project_version()}-win32.zip",
                                          f"pelmora-mailgate-debug-{project_version()}-win32.zip"]
    with zipfile.ZipFile(archives[0]) as archive:
        assert set(archive.namelist()) == ZIP_FILES
        for name in ZIP_FILES:
            if name.endswith(".exe"):
                assert pe_machine(archive.read(name)) == 0x14C, f"{name} is not a 32-bit program"
        readme = archive.read("README-Windows.txt").decode()
    assert project_version() in readme
    assert "Program Files (x86)" in readme


def archive_files(path: Path) -> dict[str, bytes]:
    """The files of a ZIP or tar.gz archive by file name (no folder)."""
    if path.suffix == ".zip":
        with zipfile.ZipFile(path) as archive:
            return {Path(n).name: archive.read(n) for n in archive.namelist() if not n.endswith("/")}
    with tarfile.open(path) as archive:
        return {Path(m.name).name: archive.extractfile(m).read() for m in archive.getmembers() if m.isfile()}


def build_tool(build: Path, name: str) -> str:
    """The build's own binutils tool (CMAKE_OBJDUMP of its cache)."""
    match = re.search(rf"^CMAKE_{name.upper()}:FILEPATH=(.+)$", (build / "CMakeCache.txt").read_text(), re.M)
    assert match, f"no CMAKE_{name.upper()} in {build}"
    return match.group(1)


def sections(objdump: str, path: Path) -> dict[str, bytes]:
    """Section names of a program or library, with the contents of its
    .gnu_debuglink."""
    headers = subprocess.run([objdump, "-h", str(path)], capture_output=True, text=True, check=True).stdout
    found = {m.group(1): b"" for m in re.finditer(r"^\s*\d+ (\S+) ", headers, re.M)}
    if ".gnu_debuglink" in found:
        dump = subprocess.run([objdump, "-s", "-j", ".gnu_debuglink", str(path)], capture_output=True, text=True,
                              check=True).stdout
        words = [w for line in dump.splitlines() if re.match(r"^ [0-9a-f]{4,} ", line)
                 for w in line.split()[1:5] if re.fullmatch(r"[0-9a-f]{2,8}", w)]
        found[".gnu_debuglink"] = bytes.fromhex("".join(words))
    return found


# (target, the shipped programs and libraries, the archives besides the debug one)
RELEASES = [
    ("linux", ["pmsmtp", "mailpull", "pmctl", "pmpasswd", "pmf32.dll", "pmcommon.dll", "pmusers.dll", "pelmora.exe"],
     ["", "hostkit-"]),
    ("windows", ["pmsmtp.exe", "mailpull.exe", "pmctl.exe", "pmpasswd.exe"], [""]),
]


@pytest.mark.parametrize("target, shipped, kinds", RELEASES, ids=[r[0] for r in RELEASES])
def test_archives_hold_stripped_files_whose_debug_information_is_apart(target, shipped, kinds, tmp_path):
    build = BUILDS[target]
    config = build / "CPackConfig.cmake"
    if not config.is_file() or not (build / "kit" / "pmf32.dll").is_file():
        pytest.skip(f"no {target} build in {build}")
    with installing(config.parent):
        subprocess.run(["cpack", "--config", str(config), "-B", str(tmp_path)], check=True, capture_output=True)
    system = "win32" if target == "windows" else "linux-*"
    files = {}
    for kind in kinds:
        [archive] = tmp_path.glob(f"pelmora-mailgate-{kind}{project_version()}-{system}.*")
        files.update(archive_files(archive))
    [debug_archive] = tmp_path.glob(f"pelmora-mailgate-debug-{project_version()}-{system}.*")
    debug = archive_files(debug_archive)
    assert sorted(debug) == sorted(f"{name}.debug" for name in shipped)
    objdump = build_tool(build, "objdump")
    unpacked = tmp_path / "unpacked"
    unpacked.mkdir()
    for name in shipped:
        (unpacked / name).write_bytes(files[name])
        (unpacked / f"{name}.debug").write_bytes(debug[f"{name}.debug"])
        shipped_sections = sections(objdump, unpacked / name)
        assert ".debug_info" not in shipped_sections, f"{name} is not stripped"
        # The link: the debug file's name, NUL, padding to 4 bytes, its CRC-32.
        link = shipped_sections.get(".gnu_debuglink", b"")
        assert link.split(b"\0")[0] == f"{name}.debug".encode(), (name, link)
        assert struct.unpack("<I", link[-4:])[0] == zlib.crc32(debug[f"{name}.debug"]), f"{name}: checksum"
        assert ".debug_info" in sections(objdump, unpacked / f"{name}.debug"), f"{name}.debug"
    # Stripped, the programs are a fraction of the build's.
    program = shipped[0]
    assert len(files[program]) * 2 < (build / "smtpserver" / program).stat().st_size, program


def project_version() -> str:
    return re.search(r"project\(\S+ VERSION (\S+)", (REPO / "CMakeLists.txt").read_text()).group(1)
