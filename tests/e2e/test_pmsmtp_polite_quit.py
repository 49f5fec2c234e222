"""Windows: pmsmtp asked to end the way Windows asks a program with windows,
through its hidden window: taskkill without /f (WM_CLOSE), and the end of the
session at log-off or shutdown (WM_QUERYENDSESSION, WM_ENDSESSION). Each
ends the server through its normal stop, with its end lines."""

import subprocess

import pytest

from installation import WINE_RUNNER
from pmsmtp_fixture import SESSION_COMPLETED, STOPPED, UNLOADED, build_params, make_server, port_accepts  # noqa: F401

WINDOWS_BUILDS = [p for p in build_params() if p.id != "linux"]

REQUESTS = {
    "taskkill": ["taskkill", "/im", "pmsmtp.exe"],
    "end of session": ["wineboot", "--end-session"],
}


def is_64_bit(exe) -> bool:
    """Whether a PE image is for x86-64 (the machine field of its header)."""
    with open(exe, "rb") as f:
        image = f.read(4096)
    header = int.from_bytes(image[0x3C:0x40], "little")
    return int.from_bytes(image[header + 4:header + 6], "little") == 0x8664


@pytest.mark.parametrize("request_name", sorted(REQUESTS))
@pytest.mark.parametrize("build", WINDOWS_BUILDS)
def test_polite_request_ends_the_server_through_its_stop(build, request_name, make_server):
    server = make_server(build).start()
    # The tool of the program's own bitness: under Wine a 32-bit taskkill
    # does not find 64-bit processes.
    bitness = ["--64"] if is_64_bit(server.inst.exe("pmsmtp")) else []
    done = subprocess.run([str(WINE_RUNNER), *bitness, *REQUESTS[request_name]], env=server.env,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=120, check=False)
    assert done.returncode == 0, done.stdout.decode(errors="replace")
    assert server.wait_exit() == 0
    assert server.texts()[-3:] == ["Server Stop", "Server Destroy", SESSION_COMPLETED]
    assert server.readable_texts()[-2:] == [STOPPED, UNLOADED]
    assert not port_accepts(server.inst.smtp_port)
