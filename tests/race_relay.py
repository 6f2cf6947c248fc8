#!/usr/bin/env python3
"""A packet race relay for tests, written from the wire description alone.

It serves up to four UDP ports on loopback (127.0.0.1, or an address per port),
or the addresses and ports it is given, as the relays of one network.
Each request frame is opened with the flow's key, de-duplicated per flow by
its sequence number and forwarded once to its destination; every answer from
the destination goes back with one answer sequence number of the flow over
every port the flow has used. Switches make it misbehave the way a network or
a faulty relay can.

It prints "PORTS p0 p1 ..." once it listens and "FLOW address port" for each
new flow, and runs until killed.
"""

import argparse
import hashlib
import heapq
import hmac
import ipaddress
import select
import socket
import struct
import sys
import time

from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

MAGIC = b"TRVP"
VERSION = 1
REQUEST, ANSWER = 1, 2
HEADER = 55
TAG = 16
MAX_FRAME = 1380


def flow_aead(key, label, session, flow_id):
    digest = hmac.new(key, label + session + struct.pack(">Q", flow_id), hashlib.sha256).digest()
    return AESGCM(digest)


def nonce(sequence, kind):
    return struct.pack(">II", sequence, kind) + bytes(4)


def encode(aead, kind, session, flow_id, sequence, address, port, payload):
    ip = ipaddress.ip_address(address)
    if ip.version == 4:
        family, raw = 4, bytes(12) + ip.packed
    else:
        family, raw = 6, ip.packed
    header = (MAGIC + bytes([VERSION, kind]) + session + struct.pack(">QI", flow_id, sequence) + bytes([family]) +
              raw + struct.pack(">HH", port, len(payload)))
    return header + aead.encrypt(nonce(sequence, kind), payload, header)


def decode(packet, key, label):
    """(session, flow, sequence, kind, address, port, payload, aead), or None."""
    if len(packet) < HEADER + TAG or len(packet) > MAX_FRAME or packet[:4] != MAGIC or packet[4] != VERSION:
        return None
    kind = packet[5]
    session = packet[6:22]
    flow_id, sequence = struct.unpack(">QI", packet[22:34])
    family = packet[34]
    raw = packet[35:51]
    port, length = struct.unpack(">HH", packet[51:55])
    if len(packet) != HEADER + length + TAG or flow_id == 0 or sequence == 0:
        return None
    aead = flow_aead(key, label, session, flow_id)
    try:
        payload = aead.decrypt(nonce(sequence, kind), packet[HEADER:], packet[:HEADER])
    except InvalidTag:
        return None
    if family == 4 and raw[:12] == bytes(12):
        address = str(ipaddress.IPv4Address(raw[12:]))
    elif family == 6:
        address = str(ipaddress.IPv6Address(raw))
    else:
        return None
    return session, flow_id, sequence, kind, address, port, payload, aead


class Flow:
    def __init__(self, destination, source=None):
        self.destination = destination
        self.ports = {}  # port index -> the outbound's address seen there
        self.seen = set()
        self.answer_sequence = 0
        self.last_answer = None
        self.upstream = socket.socket(socket.AF_INET6 if ":" in destination[0] else socket.AF_INET, socket.SOCK_DGRAM)
        if source and ":" not in destination[0]:
            self.upstream.bind((source, 0))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--key", required=True, help="the race key, hexadecimal")
    p.add_argument("--label", required=True, help="the 30-byte key-derivation label, hexadecimal")
    p.add_argument("--ports", type=int, default=4)
    p.add_argument("--hosts", default="127.0.0.1",
                   help="comma-separated loopback addresses, one per port; the last serves the rest")
    p.add_argument("--bind", action="append", default=[],
                   help="HOST:PORT to serve, in place of --ports and --hosts (repeatable)")
    p.add_argument("--source", help="the address flows leave from towards their destinations")
    p.add_argument("--delay", action="append", default=[], help="PORT:MS, delay of answers on a port")
    p.add_argument("--drop", action="append", type=int, default=[], help="a port whose answers are dropped")
    p.add_argument("--duplicate", action="store_true", help="send every answer copy twice")
    p.add_argument("--replay", action="store_true", help="send the flow's previous answer again before each one")
    p.add_argument("--corrupt", action="store_true", help="flip a ciphertext bit of every answer")
    p.add_argument("--wrong", choices=["session", "flow", "kind", "destination"],
                   help="answer with this field wrong")
    args = p.parse_args()
    key = bytes.fromhex(args.key)
    label = bytes.fromhex(args.label)
    delays = {int(d.split(":")[0]): int(d.split(":")[1]) / 1000 for d in args.delay}

    hosts = args.hosts.split(",")
    sockets = []
    if args.bind:
        endpoints = [(b.rsplit(":", 1)[0], int(b.rsplit(":", 1)[1])) for b in args.bind]
    else:
        endpoints = [(hosts[min(index, len(hosts) - 1)], 0) for index in range(args.ports)]
    for endpoint in endpoints:
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind(endpoint)
        sockets.append(s)
    print("PORTS " + " ".join(str(s.getsockname()[1]) for s in sockets), flush=True)

    flows = {}  # (session, flow id) -> Flow
    by_upstream = {}  # upstream socket -> (session, flow id)
    pending = []  # (due, order, socket, bytes, address)
    order = 0

    def answer(flow_key, payload):
        nonlocal order
        session, flow_id = flow_key
        flow = flows[flow_key]
        flow.answer_sequence += 1
        address, port = flow.destination
        kind = ANSWER
        if args.wrong == "session":
            session = bytes(b ^ 0xFF for b in session)
        elif args.wrong == "flow":
            flow_id ^= 1
        elif args.wrong == "kind":
            kind = REQUEST
        elif args.wrong == "destination":
            port ^= 1
        # Sealed with the flow's true key, so only the changed field is wrong.
        aead = flow_aead(key, label, flow_key[0], flow_key[1])
        frame = encode(aead, kind, session, flow_id, flow.answer_sequence, address, port, payload)
        if args.corrupt:
            frame = frame[:HEADER] + bytes([frame[HEADER] ^ 1]) + frame[HEADER + 1:]
        copies = [frame, frame] if args.duplicate else [frame]
        if args.replay and flow.last_answer is not None:
            copies.insert(0, flow.last_answer)
        flow.last_answer = frame
        now = time.monotonic()
        for index, peer in flow.ports.items():
            if index in args.drop:
                continue
            for c in copies:
                order += 1
                heapq.heappush(pending, (now + delays.get(index, 0), order, sockets[index], c, peer))

    while True:
        timeout = None
        if pending:
            timeout = max(0, pending[0][0] - time.monotonic())
        readable, _, _ = select.select(sockets + list(by_upstream), [], [], timeout)
        for s in readable:
            data, peer = s.recvfrom(65535)
            if s in by_upstream:
                answer(by_upstream[s], data)
                continue
            frame = decode(data, key, label)
            if frame is None or frame[3] != REQUEST:
                continue
            session, flow_id, sequence, _, address, port, payload, _ = frame
            flow_key = (session, flow_id)
            flow = flows.get(flow_key)
            if flow is None:
                flow = flows[flow_key] = Flow((address, port), args.source)
                by_upstream[flow.upstream] = flow_key
                print("FLOW %s %d" % (address, port), flush=True)
            flow.ports[sockets.index(s)] = peer
            if sequence in flow.seen:
                continue
            flow.seen.add(sequence)
            flow.upstream.sendto(payload, flow.destination)
        now = time.monotonic()
        while pending and pending[0][0] <= now:
            _, _, s, frame, peer = heapq.heappop(pending)
            s.sendto(frame, peer)


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(0)
