"""Windows: what the shipped files are. The build a release ships is 32-bit
(PE32), since the fax application's libraries are; both programs are
GUI-subsystem programs without a window; the kit's libraries export the
interface's undecorated names; every executable and library of ours carries
the project's version and an application manifest."""

import re
from pathlib import Path

import pytest

from installation import KIT_FILES, lay_out_installation, target_builds
from pe_image import PE32, PE32_PLUS, RT_MANIFEST, RT_STRING, RT_VERSION, SUBSYSTEM_CONSOLE, SUBSYSTEM_GUI, read_pe

WINDOWS_BUILDS = [pytest.param(build, id=name) for name, build, windows in target_builds() if windows]

EXPORTS = {
    "pmf32.dll": ["EnumRasEntries", "GetVerEx", "TestProcessExec"],
    "pmcommon.dll": ["SendErrorEmailToSender"],
    "pmusers.dll": ["GetEmailIDByName"],
    "res.dll": [],
}


def cached(build, variable: str) -> str:
    cache = (build / "CMakeCache.txt").read_text(errors="replace")
    match = re.search(rf"^{variable}:\w+=(.*)$", cache, re.M)
    assert match, f"no {variable} in the build's cache"
    return match.group(1)


def project_version(build) -> tuple[int, int, int, int]:
    return tuple(int(n) for n in cached(build, "CMAKE_PROJECT_VERSION").split(".")) + (0,)


@pytest.fixture(params=WINDOWS_BUILDS)
def shipped(request, tmp_path):
    """(build, the files of an installation's application folder and pmctl)."""
    build = request.param
    if not (build / "kit" / "pmf32.dll").is_file() or not (build / "smtpserver" / "pmsmtp.exe").is_file():
        pytest.skip(f"no Windows build in {build}")
    inst = lay_out_installation(build, tmp_path / "inst")
    files = {name: inst.app_dir / name for name in KIT_FILES}
    for program in ("pmsmtp", "mailpull", "pmpasswd"):
        files[program + ".exe"] = inst.exe(program)
    files["pmctl.exe"] = build / "kit" / "pmctl.exe"
    files["res.dll (signing application)"] = build / "hostkit" / "res" / "quiltra" / "res.dll"
    return build, files


def test_images_of_the_build_s_machine_and_the_programs_windowless(shipped):
    # The 32-bit build (windows32, the i686 tools) is the one a release ships.
    build, files = shipped
    linker = Path(cached(build, "CMAKE_LINKER")).name
    expected_magic = PE32 if linker.startswith("i686-") else PE32_PLUS
    for name, path in files.items():
        assert read_pe(path).magic == expected_magic, name
    for program in ("pmsmtp.exe", "mailpull.exe", "pelmora.exe"):
        assert read_pe(files[program]).subsystem == SUBSYSTEM_GUI, program
    for tool in ("pmctl.exe", "pmpasswd.exe"):  # run from a terminal
        assert read_pe(files[tool]).subsystem == SUBSYSTEM_CONSOLE, tool


def test_kit_libraries_export_the_undecorated_names(shipped):
    _, files = shipped
    for name, exports in EXPORTS.items():
        assert sorted(read_pe(files[name]).exports) == exports, name


def test_every_file_carries_the_version_and_a_manifest(shipped):
    build, files = shipped
    version = project_version(build)
    for name, path in files.items():
        image = read_pe(path)
        assert RT_VERSION in image.resource_types, name
        assert RT_MANIFEST in image.resource_types, name
        assert image.file_version == version, name
    for name in ("res.dll", "res.dll (signing application)"):
        assert RT_STRING in read_pe(files[name]).resource_types, name
