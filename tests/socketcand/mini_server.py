# SPDX-License-Identifier: MIT
"""A small socketcand server for the tests, written from the protocol's description
(its no-bus mode, raw mode and the frames it sends), not from qbe2650-can serve: it
writes frames as the description shows them ('< frame 123 23.424242 11 22 33 44 >',
data bytes one a word, no newlines), records what clients send, and can end its
connections at once."""

import socket
import threading


class MiniServer:
    def __init__(self, buses=("can0",)):
        self.buses = set(buses)
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(8)
        self.port = self.listener.getsockname()[1]
        self.lock = threading.Condition()
        self.received = []      # the elements clients sent after rawmode
        self.connections = []   # the clients in raw mode
        self.running = True
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def _accept(self):
        while self.running:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        conn.sendall(b"< hi >")
        pending = b""
        raw = False
        while True:
            try:
                data = conn.recv(4096)
            except OSError:
                return
            if not data:
                return
            pending += data
            while b">" in pending:
                element, pending = pending.split(b">", 1)
                words = element.strip(b"< \r\n\t").decode().split()
                if not words:
                    continue
                if words[0] == "open":
                    if len(words) == 2 and words[1] in self.buses:
                        conn.sendall(b"< ok >")
                    else:
                        conn.sendall(b"< error could not open bus >")
                        conn.close()
                        return
                elif words[0] == "rawmode":
                    conn.sendall(b"< ok >")
                    raw = True
                    with self.lock:
                        self.connections.append(conn)
                        self.lock.notify_all()
                elif raw and words[0] in ("send", "sendrtr"):
                    with self.lock:
                        self.received.append(" ".join(words))
                        self.lock.notify_all()
                else:
                    conn.sendall(b"< error unknown command >")

    def wait_client(self, timeout=10):
        with self.lock:
            assert self.lock.wait_for(lambda: self.connections, timeout), "no client entered raw mode"

    def wait_received(self, count, timeout=10):
        with self.lock:
            self.lock.wait_for(lambda: len(self.received) >= count, timeout)
            return list(self.received)

    def push(self, text):
        """Sends `text` to every client in raw mode."""
        with self.lock:
            for conn in self.connections:
                conn.sendall(text.encode())

    def drop(self):
        """Ends every connection at once."""
        with self.lock:
            for conn in self.connections:
                conn.shutdown(socket.SHUT_RDWR)
                conn.close()
            self.connections = []

    def close(self):
        self.running = False
        self.drop()
        self.listener.close()
