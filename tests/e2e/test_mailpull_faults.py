"""mailpull against the project's fault-injecting POP3 peer: what a
well-behaved server never does. The DELE and QUIT rules are checked from the
commands the peer received."""

from __future__ import annotations

import pytest

from mailpull_fixture import (AUTHORISED, BEGIN_LINE, END_LINE, EXIT_COMPLETE, EXIT_FAILED, POP3_PASSWORD,
                              POP3_USER, build_params, fax_mail, install, merged_task, pdf_bytes, run_mailpull)
from pop3_fault_peer import FaultPeer, PeerScript

# A short wait for data: silence costs the tests seconds, not minutes.
SHORT_TIMEOUT_MS = 2500

PDFS = [pdf_bytes(f"doc {i}") for i in range(1, 6)]
FAXES = [fax_mail(AUTHORISED, f"+49301{i}", [(f"doc{i}.pdf", PDFS[i - 1], "application/pdf")])
         for i in range(1, 6)]


def _script(**faults) -> PeerScript:
    return PeerScript(user=POP3_USER, password=POP3_PASSWORD, **faults)


def _run(build, tmp_path, script: PeerScript, timeout_ms: int = SHORT_TIMEOUT_MS, settings=None,
         prepare=None, **pop3):
    """One run against a peer playing `script`; `prepare(inst)` may change the
    installation before the run."""
    with FaultPeer(script) as peer:
        inst = install(build, tmp_path / "inst", peer.port, pop3={"Timeout": timeout_ms, **pop3},
                       settings=settings)
        if prepare:
            prepare(inst)
        out = run_mailpull(inst)
    # Only a run that went through to its QUIT is a complete one.
    assert out.returncode == (EXIT_COMPLETE if peer.quit_seen else EXIT_FAILED), out.log
    lines = out.lines()
    # Once both libraries are loaded the socket exists: the end line follows,
    # exactly once. Before that the run stops without it.
    assert lines.count(END_LINE) == (1 if "Load pmf32.dll... Ok" in lines else 0), out.log
    return peer, inst, out


def _session_commands(peer: FaultPeer) -> list[str]:
    """The commands after the login. Unless a test says otherwise the peer
    refuses UIDL, so every message is new to mailpull."""
    commands = peer.commands
    return commands[commands.index("stat"):] if "stat" in commands else []


# --- replies in pieces ---------------------------------------------------------

SPLITS = [
    pytest.param({"stat": [5]}, id="stat-split-in-the-text"),
    pytest.param({"stat": [len("+OK 1 1234\r")]}, id="stat-CR-and-LF-apart"),
    pytest.param({"auth": [len("+OK\r\n"), len("+OK\r\nCRAM-MD5\r\n")]}, id="mechanism-list-in-three-pieces"),
    pytest.param({"auth": [len("+OK\r\nCRAM-MD5\r\nLOGIN\r\nPLAIN\r\n.\r")]}, id="mechanism-list-end-split"),
    pytest.param({"top": [-3]}, id="top-final-dot-line-split"),
    pytest.param({"top": [-5, -4, -2, -1]}, id="top-end-in-single-bytes"),
    pytest.param({"retr": [-5]}, id="retr-CR-LF-dot-CR-LF-split-before"),
    pytest.param({"retr": [-3]}, id="retr-final-dot-line-split"),
    pytest.param({"retr": [7, 100, 1001, 2002]}, id="retr-many-pieces"),
    pytest.param({"sasl": [2]}, id="sasl-reply-split"),
    pytest.param({"dele": [1], "quit": [4]}, id="dele-and-quit-split"),
    pytest.param({"list": [3, len("+OK\r\n1")]}, id="size-list-split"),
]


@pytest.mark.parametrize("build", build_params())
@pytest.mark.parametrize("split", SPLITS)
def test_reply_split_into_pieces(build, split, tmp_path):
    script = _script(messages=[FAXES[0]], split=_resolve_cuts(split, FAXES[0]))
    peer, inst, out = _run(build, tmp_path, script, DeleteAll=1)
    assert peer.early_commands == [], "a command came before the reply was whole"
    assert _session_commands(peer) == ["stat", "uidl", "list", "top 1 0", "retr 1", "dele 1", "quit"]
    assert peer.mailbox_after() == []
    assert out.tasks == [merged_task(inst, "+493011", AUTHORISED, ["doc1.pdf"])]
    assert out.saved == {"doc1.pdf": PDFS[0]}
    assert out.lines()[-2] == END_LINE


def _resolve_cuts(split: dict, message: bytes) -> dict:
    """Negative offsets count from the end of the reply they cut."""
    from pop3_fault_peer import _dot_stuff, _headers_of
    lengths = {
        "top": len(b"+OK\r\n" + _headers_of(message) + b".\r\n"),
        "retr": len(b"+OK message follows\r\n" + _dot_stuff(message) + b".\r\n"),
    }
    resolved = {}
    for verb, cuts in split.items():
        resolved[verb] = [c if c >= 0 else lengths[verb] + c for c in cuts]
    return resolved


# --- login paths -------------------------------------------------------------

@pytest.mark.parametrize("build", build_params())
@pytest.mark.parametrize("faults,login", [
    pytest.param({"mechanisms": ["cram-md5", "login", "plain"]}, ["auth", "auth CRAM-MD5", "<response>"],
                 id="lower-case-list-selects-cram-md5"),
    pytest.param({"mechanisms": ["CRAM-MD5", "LOGIN"], "refuse_auth": {"CRAM-MD5"}},
                 ["auth", "auth CRAM-MD5", "auth LOGIN", "<response>", "<response>"],
                 id="refused-cram-md5-then-login"),
    pytest.param({"mechanisms": ["LOGIN", "PLAIN"], "refuse_login_user": True},
                 ["auth", "auth LOGIN", "<response>", "user fax", "pass secret"],
                 id="refused-login-user-then-user-pass-not-plain"),
    pytest.param({"mechanisms": ["X-PLAINISH"]}, ["auth", "AUTH PLAIN", "user fax", "pass secret"],
                 id="plain-inside-a-longer-word-counts-as-listed"),
    pytest.param({"mechanisms": None}, ["auth", "user fax", "pass secret"], id="no-auth-command"),
    pytest.param({"mechanisms": ["DIGEST-MD5"]}, ["auth", "user fax", "pass secret"], id="none-of-ours"),
])
def test_login_path(build, faults, login, tmp_path):
    peer, inst, out = _run(build, tmp_path, _script(messages=[FAXES[0]], **faults))
    commands = peer.commands[:peer.commands.index("stat")]
    shape = [c if c.split(" ")[0].lower() in ("auth", "user", "pass") else "<response>" for c in commands]
    assert shape == login
    assert out.tasks == [merged_task(inst, "+493011", AUTHORISED, ["doc1.pdf"])]
    assert POP3_PASSWORD not in out.log


@pytest.mark.parametrize("build", build_params())
@pytest.mark.parametrize("faults,error", [
    pytest.param({"mechanisms": None, "refuse_user": True}, "Unknown user", id="user-refused"),
    pytest.param({"mechanisms": None, "refuse_pass": True}, "Invalid password", id="pass-refused"),
])
def test_login_refused(build, faults, error, tmp_path):
    peer, inst, out = _run(build, tmp_path, _script(messages=[FAXES[0]], **faults), DeleteAll=1)
    lines = out.lines()
    assert lines[-3:] == [END_LINE, "Error: " + error, ""]
    assert "stat" not in peer.commands
    assert not peer.quit_seen
    assert out.tasks == []


# --- the run broken off ------------------------------------------------------------

@pytest.mark.parametrize("build", build_params())
@pytest.mark.parametrize("delete_all", [1, 0], ids=["DeleteAll", "keep"])
def test_top_refused(build, delete_all, tmp_path):
    # The DELE commands of a run go out after its last message: a run that
    # ends without QUIT sends none, since the server would drop them anyway.
    peer, inst, out = _run(build, tmp_path, _script(messages=FAXES[:3], refuse_top={2}), DeleteAll=delete_all)
    assert out.lines()[-3:] == [END_LINE, "Error: Receive headers", ""]
    assert _session_commands(peer) == ["stat", "uidl", "list", "top 1 0", "retr 1", "top 2 0"]
    assert not peer.quit_seen
    assert len(peer.mailbox_after()) == 3
    assert out.tasks == [merged_task(inst, "+493011", AUTHORISED, ["doc1.pdf"])]


@pytest.mark.parametrize("build", build_params())
@pytest.mark.parametrize("fault,error", [
    pytest.param({"silent_in_retr": 3}, "Talk timeout", id="silent-in-retr"),
    pytest.param({"close_in_retr": 3}, "Connection closed", id="closed-in-retr"),
])
def test_retrieval_broken_off_in_message_3_of_5(build, fault, error, tmp_path):
    peer, inst, out = _run(build, tmp_path, _script(messages=FAXES, **fault), DeleteAll=1)
    lines = out.lines()
    assert lines[-3:] == [END_LINE, "Error: " + error, ""]
    assert f"# Message 3 not faxed: cut off: {error}" in lines
    assert _session_commands(peer) == ["stat", "uidl", "list", "top 1 0", "retr 1", "top 2 0", "retr 2", "top 3 0",
                                       "retr 3"]
    assert not peer.quit_seen
    assert len(peer.mailbox_after()) == 5, "without QUIT the server keeps every message"
    assert len(out.tasks) == 2
    assert "doc3.pdf" not in out.saved


@pytest.mark.parametrize("build", build_params())
@pytest.mark.parametrize("delete_all", [1, 0], ids=["DeleteAll", "DeleteAfterPutInSched"])
def test_refused_retrieval_is_passed_over_and_the_run_goes_on(build, delete_all, tmp_path):
    # The connection stays in step after a refused RETR: the other messages
    # are fetched and deleted, the refused one stays on the server under
    # every setting, its sender hears of it, and later runs pass over it.
    script = _script(messages=FAXES, uidl=True, refuse_retr={3})
    with FaultPeer(script) as peer:
        inst = install(build, tmp_path / "inst", peer.port,
                       pop3={"Timeout": SHORT_TIMEOUT_MS, "DeleteAll": delete_all, "DeleteAfterPutInSched": 1})
        first = run_mailpull(inst)
        lines = first.lines()
        assert first.returncode == EXIT_COMPLETE, first.log
        assert "# Message 3 not faxed: Retrieve refused" in lines
        assert f"# Error mail sent to {AUTHORISED} (reason 3)" in lines
        assert _session_commands(peer) == ["stat", "uidl", "list", "top 1 0", "retr 1", "top 2 0", "retr 2",
                                           "top 3 0", "retr 3", "top 4 0", "retr 4", "top 5 0", "retr 5",
                                           "dele 1", "dele 2", "dele 4", "dele 5", "quit"]
        assert peer.mailbox_after() == [FAXES[2]]
        assert len(first.tasks) == 4 and "doc3.pdf" not in first.saved
        assert _state(inst) == ["uid-1 faxed", "uid-2 faxed", "uid-3 failed", "uid-4 faxed", "uid-5 faxed"]
        # The peer offers all five again (its deletions last one session).
        script.refuse_retr = set()
        peer.commands.clear()
        second = run_mailpull(inst)
    assert second.returncode == EXIT_COMPLETE, second.log
    assert "# Message 3 not faxed: could not be fetched in an earlier run, kept on the server" in second.lines()
    assert _session_commands(peer) == ["stat", "uidl", "list", "dele 1", "dele 2", "dele 4", "dele 5", "quit"]
    assert len(second.tasks) == 4 and len(list(inst.outbox())) == 1


@pytest.mark.parametrize("build", build_params())
@pytest.mark.parametrize("fault,goes_on", [
    pytest.param({"close_in_retr": 1}, False, id="closed"),
    pytest.param({"refuse_retr": {1}}, True, id="refused"),
])
def test_broken_retrieval_does_not_wait_out_the_timeout(build, fault, goes_on, tmp_path):
    # A minute of wait for data: the run must go on or end long before it.
    peer, inst, out = _run(build, tmp_path, _script(messages=FAXES[:2], **fault), timeout_ms=60000)
    assert out.seconds < 30
    assert "retr 1" in peer.commands
    assert ("retr 2" in peer.commands) == goes_on
    assert peer.quit_seen == goes_on


@pytest.mark.parametrize("build", build_params())
def test_silent_greeting_is_connect_timeout(build, tmp_path):
    peer, inst, out = _run(build, tmp_path, _script(silent_greeting=True))
    lines = out.lines()
    assert lines[-4:] == ["Error: Connect timeout", "Error: Connect timeout", END_LINE, ""]
    assert peer.commands == []


@pytest.mark.parametrize("build", build_params())
def test_negative_greeting_is_only_logged(build, tmp_path):
    peer, inst, out = _run(build, tmp_path, _script(messages=[FAXES[0]], greeting=b"-ERR busy, try later\r\n"))
    assert "-ERR busy, try later" in out.lines()
    assert peer.quit_seen
    assert out.tasks == [merged_task(inst, "+493011", AUTHORISED, ["doc1.pdf"])]


@pytest.mark.parametrize("build", build_params())
def test_nobody_listening(build, tmp_path):
    with FaultPeer(_script()) as peer:
        port = peer.port
    inst = install(build, tmp_path / "inst", port, pop3={"Timeout": SHORT_TIMEOUT_MS})
    out = run_mailpull(inst)
    assert out.returncode == EXIT_FAILED
    lines = out.lines()
    assert lines[-3].startswith("Error: ")
    assert lines[-2:] == [END_LINE, ""]


# --- the start of a run --------------------------------------------------------------

@pytest.mark.parametrize("build", build_params())
@pytest.mark.parametrize("password", [POP3_PASSWORD, ""], ids=["password", "empty-password"])
def test_start_lines_and_password_stars(build, password, tmp_path):
    # An empty password is a CRAM-MD5 login with an empty key.
    script = PeerScript(user=POP3_USER, password=password, messages=[])
    peer, inst, out = _run(build, tmp_path, script, Password=password)
    lines = out.lines()
    assert lines[0] == BEGIN_LINE
    assert lines[1].startswith("# Date: ")
    assert lines[2:8] == ["# Address: 127.0.0.1", f"# Port: {peer.port}", f"# UserName: {POP3_USER}",
                          "Load pmusers.dll... Ok", "Load pmf32.dll... Ok", "# Password: " + "*" * len(password)]
    assert lines[8] == ""
    assert lines[9].startswith("+OK fault peer ready")
    assert "< auth CRAM-MD5" in lines
    assert "< user fax" not in lines, "the CRAM-MD5 login failed"
    assert peer.quit_seen


@pytest.mark.parametrize("build", build_params())
@pytest.mark.parametrize("library", ["pmusers.dll", "pmf32.dll"])
def test_missing_library_ends_the_run(build, library, tmp_path):
    peer, inst, out = _run(build, tmp_path, _script(messages=[FAXES[0]]),
                           prepare=lambda inst: (inst.app_dir / library).unlink())
    lines = out.lines()
    failed = lines.index(f"Load {library}... Failed")
    assert lines[failed + 1].startswith("ErrorCode = ")
    assert int(lines[failed + 1][len("ErrorCode = "):]) != 0
    assert lines[failed + 2:] == [""]
    assert peer.commands == []


@pytest.mark.parametrize("build", build_params())
def test_logging_off_writes_no_log(build, tmp_path):
    peer, inst, out = _run(build, tmp_path, _script(messages=[FAXES[0]]),
                           settings={"SMTPServer": {"Logging": 0}},
                           prepare=lambda inst: inst.fetch_logs_dir.rmdir())
    assert not inst.fetch_logs_dir.exists(), "the log folder was created"
    assert peer.quit_seen
    assert out.tasks == [merged_task(inst, "+493011", AUTHORISED, ["doc1.pdf"])]


@pytest.mark.parametrize("build", build_params())
def test_unwritable_log_leaves_the_run_unchanged(build, tmp_path):
    # A folder where the log file should be: every write to the log fails.
    blocked = lambda inst: (inst.fetch_logs_dir / "mailpull.log").mkdir()
    peer, inst, out = _run(build, tmp_path, _script(messages=[FAXES[0]]), prepare=blocked, DeleteAll=1)
    assert (inst.fetch_logs_dir / "mailpull.log").is_dir()
    assert _session_commands(peer) == ["stat", "uidl", "list", "top 1 0", "retr 1", "dele 1", "quit"]
    assert out.tasks == [merged_task(inst, "+493011", AUTHORISED, ["doc1.pdf"])]


# --- each message handled once --------------------------------------------------

@pytest.mark.parametrize("build", build_params())
def test_run_broken_off_does_not_fax_its_messages_again(build, tmp_path):
    # Run 1 goes silent in message 3 of 5 (no QUIT, nothing deleted); run 2
    # passes over the two messages already faxed and the one cut off, which
    # stays on the server, and fetches the other two.
    script = _script(messages=FAXES, uidl=True, silent_in_retr=3)
    with FaultPeer(script) as peer:
        inst = install(build, tmp_path / "inst", peer.port, pop3={"Timeout": SHORT_TIMEOUT_MS})
        first = run_mailpull(inst)
        assert first.returncode == EXIT_FAILED
        assert first.lines()[-3:] == [END_LINE, "Error: Talk timeout", ""]
        assert "# Message 3 not faxed: cut off: Talk timeout" in first.lines()
        assert len(first.tasks) == 2
        script.silent_in_retr = None
        peer.commands.clear()
        second = run_mailpull(inst)
    assert second.returncode == EXIT_COMPLETE, second.log
    assert _session_commands(peer) == ["stat", "uidl", "list", "top 4 0", "retr 4", "top 5 0", "retr 5", "quit"]
    run2 = second.lines()[len(first.lines()) - 1:]
    assert "# Message 1 not faxed: already handled" in run2
    assert "# Message 2 not faxed: already handled" in run2
    assert "# Message 3 not faxed: could not be fetched in an earlier run, kept on the server" in run2
    assert "# MessagesPassedOver: 3" in run2
    assert len(second.tasks) == 4, "a message was faxed twice"
    assert _state(inst) == ["uid-1 faxed", "uid-2 faxed", "uid-3 failed", "uid-4 faxed", "uid-5 faxed"]


# --- a broken or hostile server ------------------------------------------------

@pytest.mark.parametrize("build", build_params())
@pytest.mark.parametrize("fault,error", [
    pytest.param({"endless": "stat-line"}, "Reply line longer than 65536 bytes", id="stat-line-never-ends"),
    pytest.param({"endless": "top-lines"}, "Reply longer than 1048576 bytes", id="top-reply-never-ends"),
    # Dropped at what LIST announced, then read on in vain: the rest of a
    # message is skipped up to 1 GiB. A line inside a message is bounded
    # by the message, not by the reply line's bound.
    pytest.param({"endless": "retr-line", "list_sizes": {1: 10**6}}, "Message longer than 1073741824 bytes",
                 id="retr-line-never-ends"),
    pytest.param({"endless": "retr-base64"}, "Message longer than 1073741824 bytes", id="base64-body-never-ends"),
])
def test_hostile_reply_ends_the_run_at_its_bound(build, fault, error, tmp_path):
    peer, inst, out = _run(build, tmp_path, _script(messages=[FAXES[0]], **fault), DeleteAll=0)
    lines = out.lines()
    assert lines[-3:] == [END_LINE, "Error: " + error, ""]
    assert len(out.log) < 2 * 1024 * 1024, "the log copied the endless reply"
    assert out.saved == {}, "an unfinished attachment was left in temp"
    assert out.tasks == []
    assert not peer.quit_seen


# --- messages too large for a fax ----------------------------------------------

# A small attachment, complete long before the bound, then a big one.
BIG_FAX = fax_mail(AUTHORISED, "+4930199", [("first.pdf", pdf_bytes("first"), "application/pdf"),
                                            ("big.pdf", pdf_bytes("big", 300_000), "application/pdf")])


def _state(inst) -> list[str]:
    return [l for l in (inst.fetch_logs_dir / "mailpull.uidl").read_text().splitlines() if not l.startswith("#")]


@pytest.mark.parametrize("build", build_params())
@pytest.mark.parametrize("announced,reason", [
    # LIST says so: never retrieved.
    pytest.param(31457281, "too large: 31457281 bytes (at most 31457280)", id="announced-above-the-cap"),
    # RETR brings more than LIST said: dropped at the bound (1000 + 500 +
    # 65536 bytes) and read to its end; the next message is fetched.
    pytest.param(1000, "too large: more than 67036 bytes (LIST announced 1000)", id="longer-than-announced"),
])
def test_message_too_large_is_not_faxed_and_the_run_goes_on(build, announced, reason, tmp_path):
    script = _script(messages=[BIG_FAX, FAXES[1]], uidl=True, list_sizes={1: announced},
                     split={"retr": [30_000, 100_000, 200_000]})
    peer, inst, out = _run(build, tmp_path, script, DeleteAfterPutInSched=1)
    lines = out.lines()
    assert f"# Message 1 not faxed: {reason}" in lines, out.log
    retrieved = [] if announced > 31457280 else ["retr 1"]
    assert _session_commands(peer) == (["stat", "uidl", "list", "top 1 0"] + retrieved +
                                       ["top 2 0", "retr 2", "dele 2", "quit"])
    assert out.returncode == EXIT_COMPLETE
    assert peer.early_commands == [], "a command went out before the message too large was read to its end"
    assert out.tasks == [merged_task(inst, "+493012", AUTHORISED, ["doc2.pdf"])]
    assert out.saved == {"doc2.pdf": PDFS[1]}, "a file of the message too large was left in temp"
    # Not faxed: kept on the server, its sender told, and remembered so
    # that the next run does not fetch it again.
    assert peer.mailbox_after() == [BIG_FAX]
    assert f"# Error mail sent to {AUTHORISED} (reason 3)" in lines and len(inst.outbox()) == 1
    assert _state(inst) == ["uid-1 failed", "uid-2 faxed"]


@pytest.mark.parametrize("build", build_params())
def test_message_that_never_ends_is_passed_over_by_the_next_run(build, tmp_path):
    # Run 1 drops message 1 at its bound and reads on, in vain, until the
    # run's time is up; it has remembered the message before, so run 2
    # passes over it and fetches message 2.
    script = _script(messages=[FAXES[0], FAXES[1]], uidl=True, endless="retr-drip", endless_in=1)
    with FaultPeer(script) as peer:
        inst = install(build, tmp_path / "inst", peer.port, pop3={"Timeout": SHORT_TIMEOUT_MS, "MaxRunTime": 5})
        first = run_mailpull(inst)
        lines = first.lines()
        assert first.returncode == EXIT_FAILED
        assert any(l.startswith("# Message 1 not faxed: too large: more than ") for l in lines), first.log
        assert lines[-3:] == [END_LINE, "Error: Run time limit reached", ""]
        assert first.tasks == [] and first.saved == {}
        assert first.seconds < 30
        peer.commands.clear()
        second = run_mailpull(inst)
    assert second.returncode == EXIT_COMPLETE, second.log
    assert _session_commands(peer) == ["stat", "uidl", "list", "top 2 0", "retr 2", "quit"]
    assert "# Message 1 not faxed: could not be fetched in an earlier run, kept on the server" in second.lines()
    assert second.tasks == [merged_task(inst, "+493012", AUTHORISED, ["doc2.pdf"])]
    assert _state(inst) == ["uid-1 failed", "uid-2 faxed"]


@pytest.mark.parametrize("build", build_params())
def test_broken_message_count_is_cut_to_the_limit_of_a_run(build, tmp_path):
    script = _script(messages=[FAXES[0]], stat_reply=b"+OK 2147483647 1\r\n")
    peer, inst, out = _run(build, tmp_path, script)
    lines = out.lines()
    assert "# Only the first 10000 messages in this run" in lines
    assert lines[-3:] == [END_LINE, "Error: Receive headers", ""]
    assert _session_commands(peer) == ["stat", "uidl", "list", "top 1 0", "retr 1", "top 2 0"]


@pytest.mark.parametrize("build", build_params())
def test_dripping_server_meets_the_run_time_limit(build, tmp_path):
    peer, inst, out = _run(build, tmp_path, _script(messages=[FAXES[0]], endless="top-drip"), MaxRunTime=4)
    assert out.lines()[-3:] == [END_LINE, "Error: Run time limit reached", ""]
    assert out.seconds < 20


@pytest.mark.parametrize("build", build_params())
def test_bare_auth_answered_by_a_status_line_is_an_empty_list(build, tmp_path):
    peer, inst, out = _run(build, tmp_path, _script(messages=[FAXES[0]], auth_status_only=True),
                           timeout_ms=60000)
    assert peer.commands[:3] == ["auth", f"user {POP3_USER}", f"pass {POP3_PASSWORD}"]
    assert out.tasks == [merged_task(inst, "+493011", AUTHORISED, ["doc1.pdf"])]
    assert out.seconds < 30, "the run waited out the time-out"


@pytest.mark.parametrize("build", build_params())
def test_connect_to_a_full_backlog_is_bounded_by_the_timeout(build, tmp_path):
    import socket
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(0)
    port = listener.getsockname()[1]
    # Connections nobody accepts fill the queue; later ones get no answer.
    fillers = []
    for _ in range(4):
        filler = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        filler.setblocking(False)
        filler.connect_ex(listener.getsockname())
        fillers.append(filler)
    try:
        inst = install(build, tmp_path / "inst", listener.getsockname()[1], pop3={"Timeout": 1500})
        out = run_mailpull(inst)
    finally:
        for filler in fillers:
            filler.close()
        listener.close()
    lines = out.lines()
    # The connect itself timing out names the server; a greeting that never
    # comes is the protocol's own "Connect timeout".
    where = f" (127.0.0.1:{port}, section [POP3] of pelmora.ini)"
    assert "Error: Connect timeout" + where in lines or "Error: Connect timeout" in lines, out.log
    assert lines[-2:] == [END_LINE, ""]
    assert out.seconds < 20


@pytest.mark.parametrize("build", build_params())
def test_a_refused_connection_names_the_server_port_and_section(build, tmp_path):
    import socket
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    # Nothing listens on the port once the probe is closed.
    inst = install(build, tmp_path / "inst", port)
    out = run_mailpull(inst)
    assert out.returncode == EXIT_FAILED, out.log
    errors = [line for line in out.lines() if line.startswith("Error: ")]
    assert len(errors) == 1, out.log
    # The socket layer's words differ between systems; what follows them not.
    assert errors[0].endswith(f" (127.0.0.1:{port}, section [POP3] of pelmora.ini)"), out.log
