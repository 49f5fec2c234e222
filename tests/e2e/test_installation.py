"""The installation fixture: what lay_out_installation() builds, and the
kit's stand-in and password tool inside it."""

import ctypes
import socket
import subprocess
import sys
from pathlib import Path

import pytest

import installation
from installation import LayoutError, find_program, free_port, lay_out_installation, read_simple_ini, target_builds

BUILDS = {name: build for name, build, _ in target_builds()}


@pytest.fixture(params=sorted(BUILDS))
def build_dir(request):
    path = BUILDS[request.param]
    if not (path / "kit" / "pmf32.dll").is_file():
        pytest.skip(f"no host kit built in {path}")
    return path


def test_programs_are_links_to_the_build_unless_copies_are_asked_for(build_dir, tmp_path):
    linked = lay_out_installation(build_dir, tmp_path / "linked")
    copied = lay_out_installation(build_dir, tmp_path / "copied", copy_programs=True)
    built = {"pmf32.dll": build_dir / "kit" / "pmf32.dll", "pmsmtp": find_program(build_dir, "pmsmtp", linked.windows)}
    for name, source in built.items():
        if source is None:
            continue
        program = name if name.endswith(".dll") else name + linked.exe_suffix
        assert (linked.app_dir / program).samefile(source), program
        assert not (copied.app_dir / program).samefile(source), program
        assert (copied.app_dir / program).read_bytes() == source.read_bytes(), program


def test_free_ports_of_two_test_processes_never_meet():
    mine = [free_port() for _ in range(5)]
    script = "import installation; print(*(installation.free_port() for _ in range(5)))"
    other = subprocess.run([sys.executable, "-c", script], cwd=Path(__file__).parent, capture_output=True, text=True,
                           timeout=60, check=True)
    theirs = [int(p) for p in other.stdout.split()]
    assert len(set(mine)) == 5 and len(set(theirs)) == 5
    assert not set(mine) & set(theirs)
    # Below the kernel's range for the local ports of outgoing connections.
    low = int(Path("/proc/sys/net/ipv4/ip_local_port_range").read_text().split()[0])
    assert max(mine + theirs) < low


def test_a_port_in_use_is_passed_over():
    free_port()
    block = installation._port_block
    upcoming = block.ports[block.next % len(block.ports)]
    with socket.socket() as holder:
        try:
            holder.bind(("127.0.0.1", upcoming))
            holder.listen()
        except OSError:
            pass  # in use already, which is just as good
        assert free_port() != upcoming


def test_layout_holds_the_kit_settings_and_folders(build_dir, tmp_path):
    inst = lay_out_installation(build_dir, tmp_path / "inst", users=("anna@example.com", "carl@example.com"))

    for name in ("pmf32.dll", "pmcommon.dll", "pmusers.dll", "res.dll", "pelmora.exe", "main.ini",
                 "users.txt", "pmcommon.ini", "pelmora-stand-in.ini"):
        assert (inst.app_dir / name).is_file(), name
    assert inst.has("pmpasswd")
    for folder in (inst.spool_dir, inst.temp_dir, inst.logs_dir, inst.fetch_logs_dir, inst.outbox_dir):
        assert folder.is_dir(), folder

    main_ini = read_simple_ini(inst.app_dir / "main.ini")
    assert main_ini["Path"]["DataPath"] == inst.native(inst.data_dir, directory=True)

    settings = read_simple_ini(inst.ini_path)
    assert settings["SMTPServer"]["Port"] == str(inst.smtp_port)
    assert settings["SMTPServer"]["LogPort2"] == str(inst.log_port2)
    assert settings["SMTPServer"]["MegreFile"] == "1"
    assert settings["Server"]["ServerLog2FileSize"] == "2097152"
    assert settings["User"]["Language"] == "Russian"
    assert settings["POP3"]["Port"] == "110"
    assert inst.ini_path.read_bytes().count(b"\r\n; ") > 10  # commented

    users = [l for l in inst.users_path.read_text().splitlines() if l and not l.startswith("#")]
    assert users == ["anna@example.com", "carl@example.com"]
    if not inst.windows:
        assert Path(inst.env["PM_REGISTRY_HKCU"]).read_text() == ""
        # The programs find the kit beside them, as on Windows.
        assert str(inst.app_dir) not in inst.env.get("LD_LIBRARY_PATH", "").split(":")


def test_settings_are_merged_over_the_defaults(build_dir, tmp_path):
    inst = lay_out_installation(build_dir, tmp_path / "inst",
                                settings={"SMTPServer": {"Port": 2626, "FaxDomain": "fax.example", "Logging": None},
                                          "Extra": {"Key": "value"}})
    settings = read_simple_ini(inst.ini_path)
    assert inst.smtp_port == 2626
    assert settings["SMTPServer"]["Port"] == "2626"
    assert settings["SMTPServer"]["FaxDomain"] == "fax.example"
    assert "Logging" not in settings["SMTPServer"]
    assert settings["Extra"] == {"Key": "value"}

    inst.write_settings({"SMTPServer": {"QuietIgnoring": 1}})
    assert read_simple_ini(inst.ini_path)["SMTPServer"]["QuietIgnoring"] == "1"
    assert read_simple_ini(inst.ini_path)["SMTPServer"]["Port"] == "2626"


def test_stand_in_records_its_starts(build_dir, tmp_path):
    inst = lay_out_installation(build_dir, tmp_path / "inst", linger=0)
    for args in (["/h"], []):
        done = subprocess.run(inst.command("pelmora.exe", *args), env=inst.env, timeout=120,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        assert done.returncode == 0
    starts = inst.starts()
    assert len(starts) == 2
    assert starts[0].endswith(" /h")
    fields = starts[1].split()
    assert fields[-1].isdigit()  # the pid, no arguments after it


def test_passwords_are_stored_never_in_the_clear(build_dir, tmp_path):
    inst = lay_out_installation(build_dir, tmp_path / "inst",
                                pop3={"Address": "127.0.0.1", "UserName": "fax", "Password": "pop3-secret"},
                                relay={"Host": "127.0.0.1", "Port": 2525, "User": "relay", "Password": "relay-secret"})
    stored = read_simple_ini(inst.ini_path)["POP3"]["Password"]
    assert stored.startswith("pm2:")
    assert len(stored) <= 139
    relay = read_simple_ini(inst.app_dir / "pmcommon.ini")["Relay"]
    assert relay["Password"].startswith("pm2:")
    for path in (inst.ini_path, inst.app_dir / "pmcommon.ini"):
        text = path.read_text(errors="replace")
        assert "pop3-secret" not in text and "relay-secret" not in text
    assert (inst.app_dir / "pmf32.key").is_file()
    if not inst.windows:
        assert (inst.app_dir / "pmf32.key").stat().st_mode & 0o077 == 0
        # The engine library of the installation decodes what pmpasswd stored.
        engine = ctypes.CDLL(str(inst.app_dir / "pmf32.dll"))
        source = ctypes.create_string_buffer(stored.encode(), 140)
        clear = ctypes.create_string_buffer(40)
        engine.EnumRasEntries(2, 0, source, clear)
        assert clear.value == b"pop3-secret"


def test_users_library_answers_from_the_installation(build_dir, tmp_path):
    inst = lay_out_installation(build_dir, tmp_path / "inst", users=("anna@example.com",))
    if inst.windows:
        pytest.skip("the Windows libraries are exercised by the programs under Wine")
    users = ctypes.CDLL(str(inst.app_dir / "pmusers.dll"))
    users.GetEmailIDByName.restype = ctypes.c_int32
    assert users.GetEmailIDByName(b"ANNA@example.com") == 0
    assert users.GetEmailIDByName(b"bob@example.com") == -1


def test_destination_is_replaced_only_when_asked(build_dir, tmp_path):
    dest = tmp_path / "inst"
    lay_out_installation(build_dir, dest)
    (dest / "data" / "spool" / "tsk0001.tsk").write_text("left over")
    with pytest.raises(LayoutError):
        lay_out_installation(build_dir, dest)
    lay_out_installation(build_dir, dest, replace=True)
    assert not (dest / "data" / "spool" / "tsk0001.tsk").exists()

    foreign = tmp_path / "foreign"
    foreign.mkdir()
    (foreign / "important.txt").write_text("keep me")
    with pytest.raises(LayoutError):
        lay_out_installation(build_dir, foreign, replace=True)
    assert (foreign / "important.txt").read_text() == "keep me"


def test_command_line_lays_out_a_demo(build_dir, tmp_path):
    script = Path(__file__).with_name("installation.py")
    done = subprocess.run(["python3", str(script), "--build", str(build_dir), "--dest", str(tmp_path / "demo"),
                           "--port", "2727", "--user", "demo@example.com"],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert "SMTP port:          2727" in done.stdout
    assert read_simple_ini(tmp_path / "demo" / "data" / "pelmora.ini")["SMTPServer"]["Port"] == "2727"
