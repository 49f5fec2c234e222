"""The documents against the programs: the steps of docs/install-linux.md
and of README-Windows.txt are run as they are written, from the release
archive to the first fax task (what only root or systemd can do is done in
a folder of the test's own: the archive unpacked below it, the data folder's
paths moved below it, the account left out), and the words of the
documents name only commands, files and keys that exist."""

import os
import re
import shlex
import shutil
import smtplib
import subprocess
import tarfile
import time
import zipfile
from pathlib import Path

import pytest

from installation import WINE_RUNNER, free_port, native_path, target_builds
from mailpull_fixture import fax_mail, pdf_bytes

REPO = Path(__file__).resolve().parents[2]
BUILDS = {name: path for name, path, _ in target_builds()}
SENDER = "sender@example.com"
DOCS = [REPO / "README.md", *sorted((REPO / "docs").glob("*.md")), REPO / "packaging/windows/README-Windows.txt"]


def code_block(text: str, heading: str) -> list[str]:
    """The commands of the first indented block after `heading`, with their
    continuation lines joined."""
    section = text[text.index(heading):]
    lines, started = [], False
    for line in section.splitlines()[1:]:
        if line.startswith("    "):
            started = True
            lines.append(line[4:])
        elif started and line.strip():
            break
    commands = []
    for line in lines:
        if commands and commands[-1].endswith("\\"):
            commands[-1] = commands[-1][:-1] + " " + line.strip()
        else:
            commands.append(line.split("  #")[0].strip())
    return [c for c in commands if c]


def run(argv, env, timeout=60) -> subprocess.CompletedProcess:
    return subprocess.run(argv, env=env, capture_output=True, text=True, timeout=timeout, check=False)


def cpack(build: Path, dest: Path) -> list[Path]:
    from test_install import installing
    with installing(build):
        subprocess.run(["cpack", "--config", str(build / "CPackConfig.cmake"), "-B", str(dest)], check=True,
                       capture_output=True)
    return sorted(p for p in dest.iterdir() if p.is_file() and "-debug-" not in p.name)


def edit_settings(ini: Path, port: int) -> None:
    """What the reader is told to set: English texts, the fax domain, the
    port, with the ';' of each removed; and the readable log on."""
    text = ini.read_text()
    for key, value in [("Language", "English"), ("FaxDomain", "fax.example.com"), ("Port", str(port)),
                       ("ReadableLogging", "1"), ("LogPort2", "0")]:
        text, count = re.subn(rf"^;{key}=.*$", f"{key}={value}", text, count=1, flags=re.M)
        assert count == 1, key
    ini.write_text(text)


def send_fax(port: int) -> None:
    deadline = time.monotonic() + 60
    while True:
        try:
            with smtplib.SMTP("127.0.0.1", port, timeout=30) as client:
                client.sendmail(SENDER, ["5551234@fax.example.com"],
                                fax_mail(SENDER, "fax", [("doc.pdf", pdf_bytes("docs"), "application/pdf")]))
            return
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.2)


def first_task(spool: Path, timeout: float) -> Path:
    deadline = time.monotonic() + timeout
    while not list(spool.glob("*.tsk")):
        assert time.monotonic() < deadline, "no fax task in the spool"
        time.sleep(0.1)
    return next(spool.glob("*.tsk"))


def test_the_linux_steps_lead_to_the_first_fax_task(tmp_path):
    build = BUILDS["linux"]
    if not (build / "CPackConfig.cmake").is_file() or not (build / "kit" / "pmf32.dll").is_file():
        pytest.skip(f"no Linux build in {build}")
    archives = {p.name: p for p in cpack(build, tmp_path / "archives")}
    root = tmp_path / "root"
    root.mkdir()
    prefix, data = root / "opt/pelmora", root / "var/opt/pelmora"

    def moved(word: str) -> str:
        name, equals, value = word.rpartition("=") if word.startswith("LD_") else ("", "", word)
        for real, ours in (("/var/opt/pelmora", data), ("/opt/pelmora", prefix)):
            if value.startswith(real):
                return name + equals + str(ours) + value[len(real):]
        return word

    env = {**os.environ, "PM_REGISTRY_HKLM": str(tmp_path / "hklm.reg"), "PM_REGISTRY_HKCU": str(tmp_path / "hkcu.reg")}
    port = free_port()
    server = None
    steps = code_block((REPO / "docs/install-linux.md").read_text(), "## Steps")
    assert steps[0].startswith("tar -C / -xzf pelmora-mailgate-") and steps[-1].startswith("install -m 0644")
    try:
        for step in steps:
            words = shlex.split(step)
            if words[0] == "tar":
                archive = archives[words[-1]]
                with tarfile.open(archive) as tar:
                    tar.extractall(root)
                # The archive's main.ini names the real data folder.
                main_ini = prefix / "main.ini"
                if main_ini.is_file():
                    main_ini.write_text(main_ini.read_text().replace("/var/opt/pelmora", str(data)))
            elif words[0] == "systemd-sysusers":
                assert "u pelmora " in Path(moved(words[1])).read_text()
            elif words[0] == "systemd-tmpfiles":
                for line in Path(moved(words[-1])).read_text().splitlines():
                    if line.startswith("d /var/opt/pelmora") or line.startswith(f"d {prefix}"):
                        Path(moved(line.split()[1])).mkdir(parents=True, exist_ok=True)
            elif words[0] == "install":
                # The account's owner and group need root: left out.
                kept, skip = [], False
                for word in words[1:]:
                    if skip:
                        skip = False
                    elif word in ("-o", "-g"):
                        skip = True
                    else:
                        kept.append(moved(word))
                if "/etc/logrotate.d/" in kept[-1]:
                    assert Path(kept[-2]).is_file()
                    continue
                done = run(["install", *kept], env)
                assert done.returncode == 0, (step, done.stderr)
            elif words[0] == "editor":
                edit_settings(data / "pelmora.ini", port)
                (prefix / "users.txt").write_text((prefix / "users.txt").read_text() + SENDER + "\n")
            elif words[0] == "runuser":
                command = words[words.index("--") + 1:]
                assert command[0] == "env"
                done = run([moved(w) for w in command], env)
                assert done.returncode == 0, (step, done.stdout, done.stderr)
                assert "error:" not in done.stdout
            elif words[0] == "systemctl" and words[1] == "link":
                for unit in words[2:]:
                    assert Path(moved(unit)).is_file(), unit
            elif words[0] == "systemctl" and words[1] == "enable":
                # What the unit starts, as the unit starts it.
                unit = (prefix / "lib/systemd/system/pmsmtp.service").read_text()
                exec_start = re.search(r"^ExecStart=(\S+)$", unit, re.M).group(1)
                server_env = {**env, "LD_LIBRARY_PATH": str(prefix), "LANG": "C.UTF-8"}
                server = subprocess.Popen([moved(exec_start)], env=server_env, cwd=data,
                                          stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                          stderr=subprocess.DEVNULL)
            else:
                raise AssertionError(f"a step the test does not know: {step}")
        assert server is not None
        send_fax(port)
        task = first_task(data / "spool", 30)
        assert "/t:5551234@fax.example.com /email:sender@example.com" in task.read_text()
        queue = run(["env", f"LD_LIBRARY_PATH={prefix}", str(prefix / "pmctl"), "queue"], env)
        assert task.name in queue.stdout, queue.stdout
        readable = (data / "logs" / "pmserver.txt").read_text(errors="replace")
        assert f"Message from <{SENDER}> to 5551234@fax.example.com stored: doc.pdf; task {task.name}" in readable
    finally:
        if server:
            server.terminate()
            server.wait(timeout=30)


def test_the_windows_steps_lead_to_the_first_fax_task(tmp_path):
    build = BUILDS["windows"]
    if not (build / "CPackConfig.cmake").is_file() or not (build / "kit" / "pmf32.dll").is_file():
        pytest.skip(f"no windows32 build in {build}")
    [archive] = [p for p in cpack(build, tmp_path / "archives") if p.suffix == ".zip"]
    readme = (REPO / "packaging/windows/README-Windows.txt").read_text()
    app, data = tmp_path / "Pelmora", tmp_path / "Data"
    app.mkdir()
    # Step 1: every file of the archive into the fax application's folder,
    # here the reference host kit's, with the folders the fax application
    # keeps in its data folder.
    assert "Copy every file of this archive into the fax application's folder" in readme
    assert "make the folders spool,\nIn and Out in the data folder" in readme
    for name in ("pmf32.dll", "pmcommon.dll", "pmusers.dll", "res.dll", "pelmora.exe"):
        shutil.copy2(build / "kit" / name, app / name)
    with zipfile.ZipFile(archive) as zip_file:
        zip_file.extractall(app)
    for sub in ("spool", "In", "Out"):
        (data / sub).mkdir(parents=True)
    (app / "users.txt").write_text(SENDER + "\r\n")
    # Where the programs look: [Path] DataPath of main.ini.
    assert "is [Path] DataPath of that main.ini" in readme
    (app / "main.ini").write_text(f"[Path]\r\nDataPath={native_path(data, True, True)}\r\n")
    # Step 2 and 3: English texts, the settings from the example, the check.
    assert "Copy English.lng into the data folder" in readme
    shutil.copy2(app / "English.lng", data / "English.lng")
    shutil.copy2(app / "pelmora.ini.example", data / "pelmora.ini")
    port = free_port()
    edit_settings(data / "pelmora.ini", port)
    env = dict(os.environ)
    assert "  pmctl.exe check" in readme
    done = run([str(WINE_RUNNER), str(app / "pmctl.exe"), "check"], env, timeout=120)
    assert done.returncode == 0, done.stdout + done.stderr
    assert "settings file: " + native_path(data, True, True) + "pelmora.ini" in done.stdout
    # Step 4: the fax application starts pmsmtp.exe.
    server = subprocess.Popen([str(WINE_RUNNER), str(app / "pmsmtp.exe")], env=env, stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        send_fax(port)
        task = first_task(data / "spool", 60)
        assert "/t:5551234@fax.example.com /email:sender@example.com" in task.read_text(errors="replace")
        queue = run([str(WINE_RUNNER), str(app / "pmctl.exe"), "queue"], env, timeout=120)
        assert task.name in queue.stdout, queue.stdout
        status = run([str(WINE_RUNNER), str(app / "pmctl.exe"), "status"], env, timeout=120)
        assert status.returncode == 0 and "Listening = 1" in status.stdout, status.stdout + status.stderr
    finally:
        run([str(WINE_RUNNER), str(app / "pmctl.exe"), "quit"], env, timeout=120)
        try:
            server.wait(timeout=60)
        except subprocess.TimeoutExpired:
            server.kill()


def pmctl_commands() -> set[str]:
    usage = subprocess.run([str(BUILDS["linux"] / "kit" / "pmctl"), "--help"], capture_output=True, text=True,
                           check=True).stdout
    words = set(re.findall(r"pmctl (\w+)", usage))
    words |= set(re.search(r"^  COMMAND\s+(.+)$", usage, re.M).group(1).replace("|", " ").split())
    return words - {"a", "number", "COMMAND"}


def settings_keys() -> set[tuple[str, str]]:
    """(section, key), lower case, of docs/settings.md, which the unit tests
    hold to the table of keys and that to what the programs read."""
    keys, section = set(), None
    for line in (REPO / "docs/settings.md").read_text().splitlines():
        if match := re.fullmatch(r"## \[(\w+)\]", line):
            section = match.group(1).lower()
        elif section and (match := re.match(r"\| `(\w+)` \|", line)):
            keys.add((section, match.group(1).lower()))
    return keys


def test_documents_name_only_what_exists():
    if not (BUILDS["linux"] / "kit" / "pmctl").is_file():
        pytest.skip("no Linux build")
    commands = pmctl_commands()
    keys = settings_keys()
    sections = {section for section, _ in keys}
    for doc in DOCS:
        text = doc.read_text()
        for command in re.findall(r"pmctl(?:\.exe)? ([a-z]\w*)", text):
            assert command in commands, (doc.name, command)
        for section, key in re.findall(r"\[(\w[\w.]*)\] ([A-Z]\w+)", text):
            # Another mailbox has the keys of [POP3]; the kit's own files
            # (pmcommon.ini, main.ini) and the servers' replies are no
            # sections of pelmora.ini.
            section = "POP3" if section.startswith("POP3") else section
            if section.lower() not in sections:
                continue
            assert (section.lower(), key.lower()) in keys, (doc.name, section, key)
        for unit in re.findall(r"\b([\w-]+\.(?:service|timer))\b", text):
            assert (REPO / "packaging/linux" / f"{unit}.in").is_file() or unit.startswith("mailpull-"), \
                (doc.name, unit)
        assert "/var/lib/pelmora" not in text and "useradd" not in text, doc.name
