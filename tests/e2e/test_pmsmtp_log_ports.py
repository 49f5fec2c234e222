"""pmsmtp end to end: the clients of the full-log and the readable-log
sockets and the bytes they receive and send, and the address the log
sockets listen on."""

import re

from pmsmtp_fixture import (LOCALE_TIME, RUNNING, STOPPED, UNLOADED, build, closed_by_peer, free_port, full_log_client,
                            make_server, port_accepts, read_until, wait_until)


def readable_messages(data: bytes) -> list[bytes]:
    """The texts of readable-log messages: locale time, blank, text, CR LF."""
    assert data.endswith(b"\r\n"), data
    texts = []
    for message in data[:-2].split(b"\r\n"):
        match = re.fullmatch(LOCALE_TIME + rb" (.*)", message, re.S)
        assert match, message
        texts.append(match.group(1))
    return texts


def full_messages(data: bytes) -> list[bytes]:
    """The texts of full-log messages: locale date and time, blank, text, NUL."""
    assert data.endswith(b"\0"), data
    texts = []
    for message in data[:-1].split(b"\0"):
        match = re.fullmatch(rb"\S+ " + LOCALE_TIME + rb" (.*)", message, re.S)
        assert match, message
        texts.append(match.group(1))
    return texts


def lines(count):
    return lambda data: data.count(b"\r\n") >= count


def test_full_and_readable_log_clients_receive_exactly_their_messages(build, make_server):
    log_port1 = free_port()
    server = make_server(build, settings={"SMTPServer": {"LogPort1": log_port1}}).start()
    patience = server.patience
    full = full_log_client(server, log_port1)
    first = server.connect(server.inst.log_port2)
    first_data = read_until(first, lines(1), patience)
    second = server.connect(server.inst.log_port2)
    second_data = read_until(second, lines(1), patience)
    first_data += read_until(first, lines(1), patience)

    # Each connect makes every readable-log client hear the running text.
    assert readable_messages(first_data) == [RUNNING, RUNNING]
    assert readable_messages(second_data) == [RUNNING]
    full_data = read_until(full, lambda d: d.count(b"\0") >= 2, patience)
    assert full_messages(full_data) == [b"Log client connected. IP = 127.0.0.1"] * 2

    # A line sent in goes to every readable-log client, the sender too, and
    # to the readable log file.
    first.sendall(b"hel")
    first.sendall(b"lo\r\n")
    assert readable_messages(read_until(first, lines(1), patience)) == [b"hello"]
    assert readable_messages(read_until(second, lines(1), patience)) == [b"hello"]
    wait_until(lambda: server.readable_texts()[-1] == b"hello", patience, "the line in the readable log")

    server.command("ping")
    assert full_messages(read_until(full, lambda d: d.endswith(b"live\0"), patience)) == [b"Server still a live"]
    server.inst.write_settings({"SMTPServer": {"Logging": 0}})
    server.command("reconfigure")
    size = server.full_log.stat().st_size
    # Without the log file the clients still hear every line.
    server.command("ping")
    assert full_messages(read_until(full, lambda d: d.endswith(b"live\0"), patience)) == [
        b"Change Server Param", b"Server still a live"]
    assert server.full_log.stat().st_size == size

    # At the end every client hears the last texts, then the server closes.
    server.command("quit")
    assert readable_messages(read_until(second, lines(2), patience)) == [STOPPED, UNLOADED]
    assert server.wait_exit() == 0
    for client in (full, first, second):
        assert closed_by_peer(client, patience)
        client.close()


def test_readable_log_client_input_limits(build, make_server):
    server = make_server(build).start()
    patience = server.patience
    with server.connect(server.inst.log_port2) as client:
        read_until(client, lines(1), patience)
        # Two complete lines in one send are both handed on; NUL bytes are dropped.
        client.sendall(b"one\r\ntw\0o\r\n")
        assert readable_messages(read_until(client, lines(2), patience)) == [b"one", b"two"]
        # A line longer than the buffer is dropped up to its CR LF, with one line in the full log.
        client.sendall(b"x" * 9000)
        client.sendall(b"y" * 100 + b"\r\nafter\r\n")
        assert readable_messages(read_until(client, lines(1), patience)) == [b"after"]
        assert server.texts().count("Receive Error, buffer too small") == 1


def test_log_sockets_listen_on_the_loopback_address_unless_told(build, make_server):
    server = make_server(build).start()
    inst = server.inst
    # The SMTP service listens on every address; the log socket on 127.0.0.1 alone.
    assert port_accepts(inst.smtp_port, "127.0.0.2")
    assert port_accepts(inst.log_port2, "127.0.0.1")
    assert not port_accepts(inst.log_port2, "127.0.0.2")

    other = make_server(build, name="other", settings={"SMTPServer": {"LogBindAddress": "127.0.0.2"}})
    server.close()
    other.start()
    assert port_accepts(other.inst.log_port2, "127.0.0.2")
    assert not port_accepts(other.inst.log_port2, "127.0.0.1")
