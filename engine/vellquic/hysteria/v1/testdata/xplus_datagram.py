#!/usr/bin/env python3
"""Undoes XPlus on one captured datagram from the published description
alone: a 16-byte salt, then the payload XORed with SHA-256(key || salt),
byte i with pad byte i mod 32. Checks that what comes out is a QUIC Initial
of version 1 (RFC 9000 section 17.2.2).

Usage: xplus_datagram.py KEY DATAGRAM_HEX

Prints the payload's first 16 bytes in hex and exits 0 for an Initial; says
why and exits 1 otherwise.
"""
import hashlib
import sys


def main():
    key, datagram_hex = sys.argv[1:3]
    datagram = bytes.fromhex(datagram_hex)
    if len(datagram) <= 16:
        print("too short: %d bytes" % len(datagram))
        return 1
    salt, scrambled = datagram[:16], datagram[16:]
    pad = hashlib.sha256(key.encode() + salt).digest()
    payload = bytes(b ^ pad[i % 32] for i, b in enumerate(scrambled))
    print(payload[:16].hex())
    first = payload[0]
    # Long header, fixed bit, packet type 0 (Initial).
    if first & 0xF0 != 0xC0:
        print("first byte %02x is no Initial's" % first)
        return 1
    if payload[1:5] != b"\x00\x00\x00\x01":
        print("version " + payload[1:5].hex())
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
