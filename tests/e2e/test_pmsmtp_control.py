"""pmsmtp end to end: the control block driven through pmctl, as the fax
application drives it: stop, run, ping, an unknown command, quit and
reconfigure, with SMTP clients connected."""

from pmsmtp_fixture import (RUNNING, SESSION_COMPLETED, STOPPED, UNLOADED, build, closed_by_peer, free_port,
                            full_log_client, make_server, port_accepts, read_until)


def connect_clients(server, count):
    clients = [server.connect(server.inst.smtp_port) for _ in range(count)]
    server.wait_for_line("Client connected. IP = 127.0.0.1", count)
    return clients


def test_stop_run_ping_and_unknown_commands(build, make_server):
    server = make_server(build).start()
    clients = connect_clients(server, 3)

    mark = len(server.texts())
    assert server.command("stop") == 0
    assert server.texts_after(mark) == ["Client disconnect"] * 3 + ["Server Stop"]
    for client in clients:
        assert closed_by_peer(client, server.patience)
        client.close()
    assert server.status() == (0, 0)
    assert not port_accepts(server.inst.smtp_port)

    # A second stop, a ping and a value that is no command.
    rows = [("stop", 0, []), ("ping", 0, ["Server still a live"]), ("7", 0, []), ("ping", 0, ["Server still a live"])]
    for command, active, lines in rows:
        mark = len(server.texts())
        assert server.command(command) == active, command
        assert server.texts_after(mark) == lines, command
        assert server.status() == (0, active), command

    mark = len(server.texts())
    assert server.command("run") == 1
    assert server.texts_after(mark) == ["Server Run"]
    assert port_accepts(server.inst.smtp_port)
    assert server.readable_texts()[-3:] == [RUNNING, STOPPED, RUNNING]


def test_quit_disconnects_the_clients_and_ends_the_program(build, make_server):
    server = make_server(build).start()
    clients = connect_clients(server, 2)
    server.command("quit")
    assert server.wait_exit() == 0
    assert server.texts()[-5:] == ["Client disconnect", "Client disconnect", "Server Stop", "Server Destroy",
                                   SESSION_COMPLETED]
    assert server.readable_texts()[-2:] == [STOPPED, UNLOADED]
    for client in clients:
        assert closed_by_peer(client, server.patience)
        client.close()


def test_reconfigure_reads_quiet_ignoring_with_its_other_default(build, make_server):
    server = make_server(build, settings={"SMTPServer": {"QuietIgnoring": None}}).start()
    assert "  QuietIgnoring = false" in server.texts()
    mark = len(server.texts())
    assert server.command("reconfigure") == 1
    assert server.texts_after(mark) == ["Change Server Param", "QuietIgnoring = true"]
    mark = len(server.texts())
    assert server.command("reconfigure") == 1
    assert server.texts_after(mark) == ["Change Server Param"]


def test_port_change_while_clients_are_connected(build, make_server):
    server = make_server(build).start()
    old_port = server.inst.smtp_port
    clients = connect_clients(server, 2)
    new_port = free_port()
    server.inst.write_settings({"SMTPServer": {"Port": new_port, "FaxDomain": "fax.example.com"}})

    mark = len(server.texts())
    assert server.command("reconfigure") == 1
    assert server.texts_after(mark) == [
        "Change Server Param",
        "  FaxDomain = fax.example.com",
        "Client disconnect",
        "Client disconnect",
        "Server Stop",
        f"Server Port = {new_port}",
        "Server Run",
    ]
    for client in clients:
        assert closed_by_peer(client, server.patience)
        client.close()
    assert port_accepts(new_port)
    assert not port_accepts(old_port)
    server.wait_for_line("Client disconnect", 3)

    # Letter case alone is no change.
    server.inst.write_settings({"SMTPServer": {"FaxDomain": "FAX.Example.COM"}})
    mark = len(server.texts())
    server.command("reconfigure")
    assert server.texts_after(mark) == ["Change Server Param"]


def test_reconfigure_creates_a_full_log_socket(build, make_server):
    server = make_server(build).start()
    log_port1 = free_port()
    server.inst.write_settings({"SMTPServer": {"LogPort1": log_port1}})
    mark = len(server.texts())
    server.command("reconfigure")
    assert server.texts_after(mark) == ["Change Server Param", "Create LogSocket... Ok",
                                        f"LogSocket Port = {log_port1}"]
    with full_log_client(server, log_port1) as client:
        # Its clients receive the lines written after they connect.
        server.command("stop")
        data = read_until(client, lambda d: d.endswith(b" Server Stop\0"), server.patience)
        assert data.count(b"\0") == 1
