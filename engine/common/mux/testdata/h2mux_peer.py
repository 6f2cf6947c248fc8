#!/usr/bin/python3
"""An independent h2mux peer on Debian's python3-h2, for the multiplex tests.

  h2mux_peer.py server [padding]
      listens on a loopback port, prints it, serves one connection: every
      stream is echoed after its stream request
  h2mux_peer.py client padding|plain HOST:PORT
      opens three streams to echo.test:7 with payloads past the windows,
      checks the echoes, prints "ok"

The outer framing (connection request, padding of the first 16 writes each
way, stream request and response) is written here from the protocol's
description; HTTP/2 itself is the library's.
"""
import random
import socket
import struct
import sys

import h2.config
import h2.connection
import h2.events
import h2.exceptions

PADDED_WRITES = 16


class Padding:
    """The padding layer of one connection, both directions."""

    def __init__(self, on):
        self.on = on
        self.written = 0
        self.records = 0
        self.buf = b""
        self.left = 0      # payload bytes of the current record still to come
        self.skip = 0      # padding bytes of the current record still to skip

    def frame(self, data):
        out = b""
        while data:
            if not self.on or self.written >= PADDED_WRITES:
                return out + data
            piece, data = data[:65535], data[65535:]
            pad = 256 + random.randrange(512)
            out += struct.pack(">HH", len(piece), pad) + piece + bytes(pad)
            self.written += 1
        return out

    def feed(self, data):
        if not self.on:
            return data
        self.buf += data
        out = b""
        while self.buf:
            if self.left:
                take = self.buf[: self.left]
                self.buf = self.buf[len(take):]
                self.left -= len(take)
                out += take
            elif self.skip:
                n = min(self.skip, len(self.buf))
                self.buf = self.buf[n:]
                self.skip -= n
            elif self.records < PADDED_WRITES:
                if len(self.buf) < 4:
                    break
                self.left, self.skip = struct.unpack(">HH", self.buf[:4])
                self.buf = self.buf[4:]
                self.records += 1
            else:
                out += self.buf
                self.buf = b""
        return out


def address(host, port):
    name = host.encode()
    return bytes([3, len(name)]) + name + struct.pack(">H", port)


def read_exactly(sock, n, pending):
    while len(pending) < n:
        chunk = sock.recv(65536)
        if not chunk:
            raise EOFError("connection ended in the connection request")
        pending += chunk
    return pending[:n], pending[n:]


def serve(padding_required):
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    print(listener.getsockname()[1], flush=True)
    sock, _ = listener.accept()
    head, rest = read_exactly(sock, 2, b"")
    version, protocol = head
    if protocol != 2:
        raise SystemExit("unexpected protocol %d" % protocol)
    padded = False
    if version == 1:
        flag, rest = read_exactly(sock, 1, rest)
        padded = flag[0] == 1
        if padded:
            length, rest = read_exactly(sock, 2, rest)
            _, rest = read_exactly(sock, struct.unpack(">H", length)[0], rest)
    if padding_required and not padded:
        raise SystemExit("client sent no padding")
    layer = Padding(padded)
    # A tunnel's CONNECT has no :path, which this library would insist on.
    conn = h2.connection.H2Connection(
        h2.config.H2Configuration(client_side=False, validate_inbound_headers=False))
    conn.initiate_connection()
    sock.sendall(layer.frame(conn.data_to_send()))
    streams = {}  # id -> [request bytes seen, answered]
    data = layer.feed(rest)
    while True:
        for event in conn.receive_data(data) if data else []:
            if isinstance(event, h2.events.RequestReceived):
                headers = dict(event.headers)
                if headers.get(b":method") != b"CONNECT":
                    conn.send_headers(event.stream_id, [(":status", "405")], end_stream=True)
                    continue
                conn.send_headers(event.stream_id, [(":status", "200")])
                streams[event.stream_id] = [b"", False]
            elif isinstance(event, h2.events.DataReceived):
                conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
                state = streams.get(event.stream_id)
                if state is None:
                    continue
                body = event.data
                if not state[1]:
                    state[0] += body
                    request = state[0]
                    if len(request) < 4:
                        continue
                    # flags, then the address form and port
                    kind = request[2]
                    alen = {1: 4, 4: 16}.get(kind)
                    alen = alen if alen is not None else request[3] + 1
                    end = 3 + alen + 2
                    if len(request) < end:
                        continue
                    state[1] = True
                    body = b"\x00" + request[end:]
                step = conn.max_outbound_frame_size
                try:
                    for at in range(0, len(body), step):
                        conn.send_data(event.stream_id, body[at:at + step])
                except h2.exceptions.StreamClosedError:
                    pass  # reset by the client in the same read
            elif isinstance(event, h2.events.StreamEnded):
                # The client may have reset the stream right behind its end.
                try:
                    conn.end_stream(event.stream_id)
                except h2.exceptions.StreamClosedError:
                    pass
            elif isinstance(event, h2.events.ConnectionTerminated):
                return
        out = conn.data_to_send()
        if out:
            sock.sendall(layer.frame(out))
        chunk = sock.recv(65536)
        if not chunk:
            return
        data = layer.feed(chunk)


def client(target, padding):
    host, port = target.rsplit(":", 1)
    sock = socket.create_connection((host, int(port)))
    layer = Padding(padding)
    conn = h2.connection.H2Connection(
        h2.config.H2Configuration(client_side=True, validate_outbound_headers=False))
    conn.initiate_connection()
    if padding:
        pad = 256 + random.randrange(512)
        request = bytes([1, 2, 1]) + struct.pack(">H", pad) + bytes(pad)
    else:
        request = bytes([0, 2])
    payloads = {}
    for i in range(3):
        sid = conn.get_next_available_stream_id()
        conn.send_headers(sid, [(":method", "CONNECT"), (":authority", "localhost")])
        payloads[sid] = bytes([(i * 7 + j) % 251 for j in range(150000 + i)])
    # Bodies go out as the windows allow.
    outgoing = {sid: struct.pack(">H", 0) + address("echo.test", 7) + p for sid, p in payloads.items()}
    received = {sid: b"" for sid in payloads}
    statuses = {}
    first = True
    while True:
        for sid in list(outgoing):
            window = min(conn.local_flow_control_window(sid), conn.max_outbound_frame_size)
            while outgoing[sid] and window > 0:
                piece, outgoing[sid] = outgoing[sid][:window], outgoing[sid][window:]
                conn.send_data(sid, piece)
                window = min(conn.local_flow_control_window(sid), conn.max_outbound_frame_size)
            if not outgoing[sid]:
                del outgoing[sid]
        out = conn.data_to_send()
        if out:
            framed = layer.frame(out)
            if first:
                framed = request + framed
                first = False
            sock.sendall(framed)
        if all(len(received[s]) == len(payloads[s]) + 1 for s in payloads):
            break
        chunk = sock.recv(65536)
        if not chunk:
            raise SystemExit("server ended the connection")
        for event in conn.receive_data(layer.feed(chunk)):
            if isinstance(event, h2.events.ResponseReceived):
                statuses[event.stream_id] = dict(event.headers).get(b":status")
            elif isinstance(event, h2.events.DataReceived):
                conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
                received[event.stream_id] += event.data
            elif isinstance(event, h2.events.StreamReset):
                raise SystemExit("stream %d reset" % event.stream_id)
    for sid, payload in payloads.items():
        if statuses.get(sid) != b"200":
            raise SystemExit("stream %d: status %r" % (sid, statuses.get(sid)))
        if received[sid] != b"\x00" + payload:
            raise SystemExit("stream %d: echo differs (%d bytes)" % (sid, len(received[sid])))
    conn.close_connection()
    sock.sendall(layer.frame(conn.data_to_send()))
    sock.close()
    print("ok")


if __name__ == "__main__":
    if sys.argv[1] == "server":
        serve(len(sys.argv) > 2 and sys.argv[2] == "padding")
    else:
        client(sys.argv[3], sys.argv[2] == "padding")
