#!/usr/bin/env python3
"""Checks a TUIC authenticate message against the TLS key log of its
connection, computing the token from the published description alone: the
TLS 1.3 exporter (RFC 8446 section 7.5) with the UUID's 16 bytes as label,
the password as context and 32 bytes of output.

Usage: tuic_token.py KEYLOG UUID PASSWORD MESSAGE_HEX

MESSAGE_HEX is the whole 50-byte message as it crossed the wire. Prints
"token matches" and exits 0 when one of the log's EXPORTER_SECRET lines
gives the message's token; says why and exits 1 otherwise.
"""
import hashlib
import hmac
import sys
import uuid


def hkdf_expand(hash_name, secret, info, length):
    out, block, counter = b"", b"", 1
    while len(out) < length:
        block = hmac.new(secret, block + info + bytes([counter]), hash_name).digest()
        out += block
        counter += 1
    return out[:length]


def hkdf_expand_label(hash_name, secret, label, context, length):
    full = b"tls13 " + label
    info = length.to_bytes(2, "big") + bytes([len(full)]) + full + bytes([len(context)]) + context
    return hkdf_expand(hash_name, secret, info, length)


def exporter(secret, label, context, length):
    # The suite's hash is the one whose digest is as long as the secret.
    hash_name = {32: "sha256", 48: "sha384"}[len(secret)]
    empty = hashlib.new(hash_name, b"").digest()
    derived = hkdf_expand_label(hash_name, secret, label, empty, len(secret))
    return hkdf_expand_label(hash_name, derived, b"exporter", hashlib.new(hash_name, context).digest(), length)


def main():
    keylog, user, password, message_hex = sys.argv[1:5]
    message = bytes.fromhex(message_hex)
    uuid_bytes = uuid.UUID(user).bytes
    if len(message) != 50 or message[:2] != b"\x05\x00" or message[2:18] != uuid_bytes:
        print("not an authenticate message of this user: " + message_hex)
        return 1
    secrets = []
    with open(keylog) as f:
        for line in f:
            parts = line.split()
            if len(parts) == 3 and parts[0] == "EXPORTER_SECRET":
                secrets.append(bytes.fromhex(parts[2]))
    if not secrets:
        print("no EXPORTER_SECRET in " + keylog)
        return 1
    for secret in secrets:
        if exporter(secret, uuid_bytes, password.encode(), 32) == message[18:]:
            print("token matches")
            return 0
    print("no exporter secret gives the token " + message[18:].hex())
    return 1


if __name__ == "__main__":
    sys.exit(main())
