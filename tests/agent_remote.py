"""A loopback server for the tests of socket relays (nc, socat): the relay
connects to it as to a remote program that prompts and answers."""

from __future__ import annotations

import socket
import threading


class Remote:
    """Greets with `remote> ` and answers each line it gets with
    `remote got LINE` and the prompt again; `bye` ends the connection;
    `pause` is answered with `working` and a newline, and the prompt only
    once `resume` is set. `lines` holds every line it got, in order."""

    def __init__(self) -> None:
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port: int = self.listener.getsockname()[1]
        self.lines: list[str] = []
        self.resume = threading.Event()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self) -> None:
        try:
            conn, _ = self.listener.accept()
        except OSError:
            return  # closed before anyone connected
        with conn, conn.makefile("rwb", buffering=0) as f:
            f.write(b"remote> ")
            for line in f:
                self.lines.append(line.decode().strip())
                if self.lines[-1] == "bye":
                    return
                if self.lines[-1] == "pause":
                    f.write(b"working\n")
                    self.resume.wait()
                    f.write(b"remote> ")
                    continue
                f.write(b"remote got " + line + b"remote> ")

    def close(self) -> None:
        self.listener.close()
