#!/usr/bin/env python3
"""A small agent of a running quillmered, in Python with the standard library only.

It speaks the daemon's local protocol from scratch: WebSocket framing over the
workspace's Unix socket, the hello with the token's fingerprint, then protocol
2 requests (open, read, edit, watch, close) and the events a watch delivers.

    python3 examples/agent_client.py SOCKET [--room ROOM] [--kind KIND] [--text TEXT]

The access token comes from the environment (QUILLMERE_TOKEN, never the
command line); its fingerprint is the first 16 hex digits of its SHA-256.
FINGERPRINT may be given instead when only that is known (scripts/run-local
prints it). The client opens the surface, reads its text, appends TEXT,
watches the surface, appends once more, prints the change event that edit
causes, closes the handle and says goodbye. Exit status 0 when every step
worked, 1 otherwise.
"""

import argparse
import base64
import hashlib
import json
import os
import socket
import struct
import sys
import time

WS_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"  # appended to the key in the upgrade answer


class Closed(Exception):
    """The daemon closed the connection (code and reason)."""

    def __init__(self, code, reason):
        super().__init__(f"closed by the daemon: {code} {reason}")
        self.code = code
        self.reason = reason


class WebSocket:
    """A client WebSocket over a connected stream socket: text frames out
    (masked, as clients must), whole messages in (fragments joined, pings
    answered)."""

    def __init__(self, sock):
        self.sock = sock
        self.buffer = b""

    @classmethod
    def connect_unix(cls, path, timeout=10.0):
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        sock.settimeout(timeout)
        sock.connect(path)
        ws = cls(sock)
        ws._handshake()
        return ws

    def _handshake(self):
        key = base64.b64encode(os.urandom(16)).decode()
        request = (
            "GET / HTTP/1.1\r\n"
            "Host: localhost\r\n"
            "Upgrade: websocket\r\n"
            "Connection: Upgrade\r\n"
            f"Sec-WebSocket-Key: {key}\r\n"
            "Sec-WebSocket-Version: 13\r\n\r\n"
        )
        self.sock.sendall(request.encode())
        while b"\r\n\r\n" not in self.buffer:
            self._fill()
        head, self.buffer = self.buffer.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        if not lines[0].startswith("HTTP/1.1 101"):
            raise RuntimeError(f"upgrade refused: {lines[0]}")
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
        if headers.get("sec-websocket-accept") != _accept_of(key):
            raise RuntimeError("the upgrade answer does not match our key")

    def _fill(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise Closed(1006, "connection lost")
        self.buffer += chunk

    def _take(self, n):
        while len(self.buffer) < n:
            self._fill()
        out, self.buffer = self.buffer[:n], self.buffer[n:]
        return out

    def _send_frame(self, opcode, payload):
        header = bytes([0x80 | opcode])
        n = len(payload)
        if n < 126:
            header += bytes([0x80 | n])
        elif n < 65536:
            header += bytes([0x80 | 126]) + struct.pack("!H", n)
        else:
            header += bytes([0x80 | 127]) + struct.pack("!Q", n)
        mask = os.urandom(4)
        masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        self.sock.sendall(header + mask + masked)

    def send_text(self, text):
        self._send_frame(0x1, text.encode("utf-8"))

    def close(self, code=1000, reason=""):
        try:
            self._send_frame(0x8, struct.pack("!H", code) + reason.encode("utf-8"))
            # Wait for the daemon's Close answer, then drop the stream.
            while True:
                self.recv_message()
        except (Closed, OSError):
            pass
        finally:
            self.sock.close()

    def recv_message(self):
        """The next whole message: ("text", str) or ("binary", bytes)."""
        parts = []
        first_opcode = None
        while True:
            b0, b1 = self._take(2)
            fin, opcode = b0 & 0x80, b0 & 0x0F
            n = b1 & 0x7F
            if n == 126:
                (n,) = struct.unpack("!H", self._take(2))
            elif n == 127:
                (n,) = struct.unpack("!Q", self._take(8))
            if b1 & 0x80:  # servers never mask; unmask anyway if one did
                mask = self._take(4)
                payload = bytes(b ^ mask[i % 4] for i, b in enumerate(self._take(n)))
            else:
                payload = self._take(n)
            if opcode == 0x9:  # ping: answer with the same payload
                self._send_frame(0xA, payload)
                continue
            if opcode == 0xA:
                continue
            if opcode == 0x8:
                code = struct.unpack("!H", payload[:2])[0] if len(payload) >= 2 else 1005
                raise Closed(code, payload[2:].decode("utf-8", "replace"))
            if opcode != 0x0:
                first_opcode = opcode
            parts.append(payload)
            if fin:
                data = b"".join(parts)
                return ("text", data.decode("utf-8")) if first_opcode == 0x1 else ("binary", data)


def _accept_of(key):
    return base64.b64encode(hashlib.sha1((key + WS_GUID).encode()).digest()).decode()


def fingerprint_of(token):
    """The credential a client presents: 16 hex digits of SHA-256(token)."""
    return hashlib.sha256(token.encode("utf-8")).hexdigest()[:16]


class Agent:
    """Protocol 2 over one WebSocket: requests matched to replies by id,
    events kept in arrival order until asked for."""

    def __init__(self, ws):
        self.ws = ws
        self.next_id = 1
        self.events = []

    def hello(self, fp, client="python-example"):
        self.ws.send_text(json.dumps({"op": "hello", "protocol": {"major": 2, "minor": 0}, "fp": fp, "client": client}))
        kind, text = self.ws.recv_message()
        reply = json.loads(text)
        if not reply.get("ok"):
            raise RuntimeError(f"hello refused: {json.dumps(reply.get('error'))}")
        return reply

    def request(self, op, **args):
        request_id = self.next_id
        self.next_id += 1
        self.ws.send_text(json.dumps({"id": request_id, "op": op, "args": args}))
        while True:
            kind, text = self.ws.recv_message()
            if kind != "text":
                continue
            message = json.loads(text)
            if "event" in message:
                self.events.append(message)
            elif message.get("id") == request_id:
                if not message["ok"]:
                    raise RuntimeError(f"{op} failed: {json.dumps(message['error'])}")
                return message["result"]

    def next_event(self, timeout):
        deadline = time.monotonic() + timeout
        while not self.events:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("no event in time")
            self.ws.sock.settimeout(left)
            kind, text = self.ws.recv_message()
            if kind == "text":
                message = json.loads(text)
                if "event" in message:
                    self.events.append(message)
        return self.events.pop(0)


def main():
    parser = argparse.ArgumentParser(description="A small quillmered agent in plain Python.")
    parser.add_argument("socket", help="the daemon's workspace socket")
    parser.add_argument("--fingerprint", help="the token's fingerprint (default: from QUILLMERE_TOKEN)")
    parser.add_argument("--room", default="!example:localhost")
    parser.add_argument("--kind", default="markdown")
    parser.add_argument("--text", default="Hello from Python.\n")
    args = parser.parse_args()

    fp = args.fingerprint
    if fp is None:
        token = os.environ.get("QUILLMERE_TOKEN")
        if not token:
            print("agent_client: set QUILLMERE_TOKEN or pass --fingerprint", file=sys.stderr)
            return 2
        fp = fingerprint_of(token)

    try:
        ws = WebSocket.connect_unix(args.socket)
        agent = Agent(ws)
        hello = agent.hello(fp)
        print(f"hello: {hello['daemon']} session {hello['session']}")
        opened = agent.request("open", room=args.room, kind=args.kind)
        handle = opened["handle"]
        print(f"open: handle {handle}")
        text = agent.request("read", handle=handle, view="text")["value"]
        print(f"read: {len(text)} characters")
        agent.request("edit", handle=handle, ops=[{"op": "append", "text": args.text}])
        print("edit: appended")
        sub = agent.request("watch", handle=handle, events=["changed"])["sub"]
        print(f"watch: sub {sub}")
        agent.request("edit", handle=handle, ops=[{"op": "append", "text": args.text}])
        event = agent.next_event(timeout=10)
        print(f"event: {event['event']} origin {event['origin']}")
        agent.request("close", handle=handle)
        print("close: done")
        ws.close()
    except (OSError, RuntimeError, Closed, TimeoutError) as err:
        print(f"agent_client: {err}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
