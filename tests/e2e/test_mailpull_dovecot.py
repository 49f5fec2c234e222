"""mailpull against a real POP3 server: a private Dovecot (Debian's
dovecot-pop3d) on 127.0.0.1, one login path per configuration, and every row
of the deletion table over a mailbox of fax mails."""

from __future__ import annotations

import os

import pytest

import dovecot_fixture
from dovecot_fixture import Dovecot
from mailpull_fixture import (AUTHORISED, END_LINE, POP3_PASSWORD, STRANGER, build_params, fax_mail,
                              install, merged_task, one_file_task, pdf_bytes, run_mailpull)

pytestmark = pytest.mark.skipif(not dovecot_fixture.available(), reason="dovecot is not installed")

ORDER_PDF = pdf_bytes("order")
PAGE1_PDF = pdf_bytes("page 1", 5000)
PAGE2_TIF = b"II*\x00" + bytes(range(256)) * 20
STRANGER_PDF = pdf_bytes("stranger")
NO_ID_PDF = pdf_bytes("no id")

# The mailbox of the deletion tests, in delivery order.
MAILBOX = [
    ("one pdf", fax_mail(AUTHORISED, "+4930111", [("order.pdf", ORDER_PDF, "application/pdf")])),
    ("two attachments", fax_mail(AUTHORISED, "+4930222", [("page1.pdf", PAGE1_PDF, "application/pdf"),
                                                           ("page2.tif", PAGE2_TIF, "image/tiff")])),
    ("unauthorised sender", fax_mail(STRANGER, "+4930333", [("x.pdf", STRANGER_PDF, "application/pdf")])),
    ("incomplete headers", fax_mail(AUTHORISED, "+4930444", [("y.pdf", NO_ID_PDF, "application/pdf")],
                                    message_id=False)),
    ("disallowed type", fax_mail(AUTHORISED, "+4930555", [("setup.exe", b"MZ\x90\x00", "application/octet-stream")])),
]


def _normalised(data: bytes) -> bytes:
    return data.replace(b"\r\n", b"\n")


def _fetch(build, tmp_path, server: Dovecot, settings=None, **pop3):
    """One mailpull run against `server` in a fresh installation whose every
    wait for data is 20 s; `pop3` adds keys of section [POP3]."""
    inst = install(build, tmp_path / "inst", server.port, pop3={"Timeout": 20000, **pop3}, settings=settings)
    out = run_mailpull(inst)
    assert out.returncode == 0
    return inst, out


@pytest.mark.parametrize("build", build_params())
@pytest.mark.parametrize("mechanisms,scheme,expected,absent", [
    pytest.param(["cram-md5"], "PLAIN", ["< auth CRAM-MD5"], ["< user "], id="cram-md5"),
    pytest.param(["login"], "PLAIN", ["< auth LOGIN", "< " + "*" * 8], ["< user ", "< auth CRAM-MD5"], id="login"),
    pytest.param(["plain"], "PLAIN", ["< AUTH PLAIN", "< " + "*" * 16], ["< user "], id="plain"),
    pytest.param(["plain", "login", "cram-md5"], "PLAIN", ["< auth CRAM-MD5"], ["< auth LOGIN", "< user "],
                 id="all-three-cram-md5-first"),
    pytest.param(["cram-md5", "plain"], "SHA256", ["< auth CRAM-MD5", "< user fax", "< pass ******"],
                 ["< AUTH PLAIN"], id="user-pass-after-failed-cram-md5"),
])
def test_login_path(build, mechanisms, scheme, expected, absent, tmp_path):
    with Dovecot(mechanisms=mechanisms, scheme=scheme, password=POP3_PASSWORD) as server:
        server.add_message(MAILBOX[0][1])
        inst, out = _fetch(build, tmp_path, server)
        lines = out.lines()
        for line in expected:
            assert line in lines, out.log
        for prefix in absent:
            assert not any(l.startswith(prefix) for l in lines), out.log
        assert "# MessagesCount: 1" in lines, out.log
        assert out.tasks == [merged_task(inst, "+4930111", AUTHORISED, ["order.pdf"])]
        assert out.saved == {"order.pdf": ORDER_PDF}
        assert POP3_PASSWORD not in out.log
        assert lines[-2] == END_LINE


@pytest.mark.parametrize("build", build_params())
@pytest.mark.parametrize("delete_all,delete_after_put,kept", [
    pytest.param(1, 0, [], id="DeleteAll"),
    pytest.param(1, 1, [], id="DeleteAll-and-DeleteAfterPutInSched"),
    pytest.param(0, 1, ["unauthorised sender", "incomplete headers", "disallowed type"], id="DeleteAfterPutInSched"),
    pytest.param(0, 0, [name for name, _ in MAILBOX], id="keep-all"),
])
def test_deletion_table(build, delete_all, delete_after_put, kept, tmp_path):
    with Dovecot(password=POP3_PASSWORD) as server:
        for _, message in MAILBOX:
            server.add_message(message)
        inst, out = _fetch(build, tmp_path, server, DeleteAll=delete_all, DeleteAfterPutInSched=delete_after_put)
        lines = out.lines()

        assert out.tasks == sorted([
            merged_task(inst, "+4930111", AUTHORISED, ["order.pdf"]),
            merged_task(inst, "+4930222", AUTHORISED, ["page1.pdf", "page2.tif"]),
        ])
        assert out.saved == {"order.pdf": ORDER_PDF, "page1.pdf": PAGE1_PDF, "page2.tif": PAGE2_TIF}
        assert "# MessagesCount: 5" in lines
        assert lines.count("# Sender authorized") == 3       # the two faxes and the .exe
        assert lines.count("# Sender not authorized") == 1
        assert "## Failed decode file: Invalid file type" in lines
        assert not any("4930444" in l for l in lines if l.startswith("# ")), "incomplete headers were logged"
        deletes = [l for l in lines if l.startswith("< dele ")]
        expected_deletes = {(1, 0): 5, (1, 1): 5, (0, 1): 2, (0, 0): 0}[(delete_all, delete_after_put)]
        assert len(deletes) == len(set(deletes)) == expected_deletes
        assert lines[-4:] == ["< quit", "+OK Logging out" + (", messages deleted." if expected_deletes else "."),
                              END_LINE, ""]

        remaining = [_normalised(m) for m in server.remaining()]
        assert remaining == [_normalised(m) for name, m in MAILBOX if name in kept]

        # The next run finds what was kept and passes over all of it: every
        # message was handled once.
        again = run_mailpull(inst)
        assert again.returncode == 0
        run2 = again.lines()[len(lines) - 1:]
        assert f"# MessagesCount: {len(kept)}" in run2
        assert not any(l.startswith("< top") or l.startswith("< retr") for l in run2), again.log
        if kept:
            assert f"# MessagesPassedOver: {len(kept)}" in run2
        assert again.tasks == out.tasks


@pytest.mark.parametrize("build", build_params())
def test_without_remember_messages_every_run_faxes_the_kept_messages_again(build, tmp_path):
    with Dovecot(password=POP3_PASSWORD) as server:
        server.add_message(MAILBOX[0][1])
        inst, out = _fetch(build, tmp_path, server, RememberMessages=0)
        assert "< uidl" not in out.lines()
        again = run_mailpull(inst)
        assert again.returncode == 0
        assert len(again.tasks) == 2
        assert sorted(again.saved) == ["order (2).pdf", "order.pdf"]
        assert not (inst.fetch_logs_dir / "mailpull.uidl").exists()


@pytest.mark.parametrize("build", build_params())
def test_three_runs_fax_a_kept_message_once(build, tmp_path):
    with Dovecot(password=POP3_PASSWORD) as server:
        server.add_message(MAILBOX[0][1])
        inst, out = _fetch(build, tmp_path, server)
        for _ in range(2):
            again = run_mailpull(inst)
            assert again.returncode == 0
        assert again.tasks == out.tasks
        assert again.saved == {"order.pdf": ORDER_PDF}
        assert again.lines().count("# MessagesPassedOver: 1") == 2
        # A message the server no longer lists is pruned from the state.
        for path in server.maildir.glob("*/*.pm-test*"):
            path.unlink()
        server.add_message(MAILBOX[1][1])
        third = run_mailpull(inst)
        assert third.returncode == 0, third.log
        assert len(third.tasks) == 2
        state = [l for l in (inst.fetch_logs_dir / "mailpull.uidl").read_text().splitlines()
                 if not l.startswith("#")]
        assert len(state) == 1 and state[0].endswith(" faxed"), state


BARE_FROM = fax_mail(AUTHORISED, "+4930666", [("bare.pdf", ORDER_PDF, "application/pdf")]).replace(
    f"From: Fax User <{AUTHORISED}>".encode(), f"From: {AUTHORISED}".encode())
NO_SUBJECT = fax_mail(AUTHORISED, None, [("nosub.pdf", ORDER_PDF, "application/pdf")])


@pytest.mark.parametrize("build", build_params())
@pytest.mark.parametrize("error_mail", [1, 0], ids=["ErrorMail", "no-ErrorMail"])
def test_a_reason_for_every_message_not_faxed(build, error_mail, tmp_path):
    mailbox = [MAILBOX[0][1], BARE_FROM, NO_SUBJECT, MAILBOX[3][1], MAILBOX[2][1], MAILBOX[4][1],
               fax_mail(AUTHORISED, "+4930777", [])]
    with Dovecot(password=POP3_PASSWORD) as server:
        for message in mailbox:
            server.add_message(message)
        inst, out = _fetch(build, tmp_path, server, ErrorMail=error_mail)
        lines = out.lines()
        reasons = [l for l in lines if " not faxed: " in l]
        assert reasons == [
            "# Message 2 not faxed: no sender address in angle brackets in From",
            "# Message 3 not faxed: no fax number in Subject",
            "# Message 4 not faxed: no Message-ID",
            "# Message 5 not faxed: unknown sender",
            "# Message 6 not faxed: type not allowed: setup.exe",
            "# Message 7 not faxed: no allowed attachment",
        ]
        assert len(out.tasks) == 1
        mails = [p.read_bytes().decode("latin-1") for p in inst.outbox()]
        if not error_mail:
            assert mails == []
            assert "Load pmcommon.dll... Ok" not in lines
            return
        assert lines.count("Load pmcommon.dll... Ok") == 1
        assert "# Error mail sent to sender@example.com (reason 5)" in lines
        assert "# Error mail sent to sender@example.com (reason 3)" in lines
        assert len(mails) == 2, "one error mail per message that brought nothing, none to the stranger"
        assert all(f"To: {AUTHORISED}" in m or f"<{AUTHORISED}>" in m for m in mails)
        assert not any(STRANGER in m for m in mails)
        assert any("setup.exe" in m for m in mails)


@pytest.mark.parametrize("build", build_params())
def test_message_announced_too_large_is_not_retrieved(build, tmp_path):
    # About 32 MB once base64-encoded: above the 31457280 bytes of a fax.
    big = fax_mail(AUTHORISED, "+4930999", [("big.pdf", b"%PDF-1.4\n" + bytes(range(256)) * 94_000,
                                             "application/pdf")])
    with Dovecot(password=POP3_PASSWORD) as server:
        server.add_message(big)
        server.add_message(MAILBOX[0][1])
        inst, out = _fetch(build, tmp_path, server, DeleteAfterPutInSched=1)
        lines = out.lines()
        reason = next(l for l in lines if l.startswith("# Message 1 not faxed: "))
        assert reason.startswith("# Message 1 not faxed: too large: ") and reason.endswith(" bytes (at most 31457280)")
        assert "< retr 1" not in lines and "< retr 2" in lines
        assert out.tasks == [merged_task(inst, "+4930111", AUTHORISED, ["order.pdf"])]
        assert out.saved == {"order.pdf": ORDER_PDF}
        assert f"# Error mail sent to {AUTHORISED} (reason 3)" in lines
        assert len(inst.outbox()) == 1, "one error e-mail to the sender of the message too large"
        assert [_normalised(m) for m in server.remaining()] == [_normalised(big)]
        again = run_mailpull(inst)
        assert again.returncode == 0
        assert ("# Message 1 not faxed: could not be fetched in an earlier run, kept on the server"
                in again.lines()[len(lines) - 1:])
        assert again.tasks == out.tasks and len(inst.outbox()) == 1


@pytest.mark.parametrize("build", [p for p in build_params() if p.id == "linux"])
def test_non_ascii_file_name_without_a_locale(build, tmp_path):
    marz = fax_mail(AUTHORISED, "+4930888", [("M\u00e4rz.pdf", ORDER_PDF, "application/pdf")])
    with Dovecot(password=POP3_PASSWORD) as server:
        server.add_message(marz)
        inst = install(build, tmp_path / "inst", server.port, pop3={"Timeout": 20000})
        bare = {k: v for k, v in inst.env.items() if not (k.startswith("LC_") or k in ("LANG", "LANGUAGE"))}
        out = run_mailpull(inst, env=bare)
        assert out.returncode == 0, out.log
        assert os.listdir(bytes(inst.temp_dir)) == ["M\u00e4rz.pdf".encode()]
