#!/usr/bin/env python3
"""Files pmsmtp.exe opens per message under Wine: the Windows build's
NtCreateFile calls, counted from Wine's own trace (WINEDEBUG=trace+file),
while the Linux load client sends messages over reused connections.

    python3 bench/wine_file_opens.py --build build/windows32 --client build/linux \
        [--connections 8] [--messages 500] [--size 2]

Each name opened is counted by its kind (the attachment, the task, the
journal, the full log, a folder), so that the figure shows where the opens
go; strace cannot see them, since the Wine server opens the files.
"""

from __future__ import annotations

import argparse
import collections
import os
import re
import sys
import tempfile
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO / "bench"))
sys.path.insert(0, str(REPO / "tests" / "e2e"))

import smtp_load  # noqa: E402

OPEN = re.compile(r'NtCreateFile .*?name=L"([^"]*)"')


def kind(name: str) -> str:
    lowered = name.replace("\\\\", "\\").lower()  # the trace doubles each backslash
    for pattern, label in ((r"\\spool\\tsk[0-9a-f]+\.tmp$", "task placeholder"),
                           (r"\\spool\\tsk[0-9a-f]+\.tsk$", "task"),
                           (r"\\temp\\~pms[0-9a-f]+\.jnl$", "journal"),
                           (r"\\temp\\.*\.pdf$", "attachment"),
                           (r"pmsmtpserver\.log$", "full log"),
                           (r"pmserver\.txt$", "readable log"),
                           (r"\\(temp|spool)\\?$", "folder")):
        if re.search(pattern, lowered):
            return label
    return "other"


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=str(REPO / "build" / "windows32"))
    parser.add_argument("--client", default=str(REPO / "build" / "linux"), help="the Linux build with the load client")
    parser.add_argument("--connections", type=int, default=8)
    parser.add_argument("--messages", type=int, default=500)
    parser.add_argument("--size", type=int, default=2, metavar="KB")
    args = parser.parse_args()
    os.environ["WINEDEBUG"] = "trace+file"
    client = Path(args.client).resolve() / "bench" / "smtp_load_client"
    with tempfile.TemporaryDirectory(prefix="pm-wine-opens-", dir="/dev/shm") as folder:
        root = Path(folder)
        message_file = root / "message.eml"
        smtp_load.write_stuffed(message_file, smtp_load.fax_message(args.size * 1024))
        server = smtp_load.Pmsmtp(Path(args.build).resolve(), root)
        server.start()
        try:
            smtp_load.throughput(client, server, args.connections, 20, message_file)  # warm
            before = server.server.output.stat().st_size
            smtp_load.throughput(client, server, args.connections, args.messages, message_file)
            with open(server.server.output, "rb") as trace:
                trace.seek(before)
                names = [m.group(1) for m in OPEN.finditer(trace.read().decode("latin-1"))]
                counts = collections.Counter(kind(name) for name in names)
                others = collections.Counter(re.sub(r"[0-9A-Fa-f]{4,}", "N", name) for name in names
                                             if kind(name) == "other")
        finally:
            server.stop()
    total = sum(counts.values())
    print(f"{args.messages} messages of {args.size} KB over {args.connections} connections: "
          f"{total / args.messages:.2f} opens per message")
    for label, count in counts.most_common():
        print(f"  {label:17} {count / args.messages:.2f}")
    for name, count in others.most_common(5):
        print(f"    other: {name} {count / args.messages:.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
