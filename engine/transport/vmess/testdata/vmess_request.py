#!/usr/bin/env python3
"""Builds a VMess AEAD request from the protocol's published description,
independently of the engine's codec, and prints it with the values the
codec's tests compare against, as JSON.

Usage: vmess_request.py UUID UNIX_TIME PORT PAYLOAD

The request asks for a TCP stream to 127.0.0.1:PORT with AES-128-GCM,
chunk masking and global padding, and carries PAYLOAD in one chunk followed
by the empty chunk that ends the body.
"""
import hashlib
import hmac
import json
import os
import struct
import sys
import uuid
import zlib

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM


def kdf(key, *path):
    """HMAC-SHA256 keyed "VMess AEAD KDF"; each path element wraps the level
    below as an HMAC whose hash function is that level."""

    def level(n, data):
        if n == 0:
            return hmac.new(b"VMess AEAD KDF", data, hashlib.sha256).digest()
        k = path[n - 1]
        if len(k) > 64:
            k = level(n - 1, k)
        k = k.ljust(64, b"\0")
        inner = level(n - 1, bytes(b ^ 0x36 for b in k) + data)
        return level(n - 1, bytes(b ^ 0x5C for b in k) + inner)

    return level(len(path), key)


def main():
    user = uuid.UUID(sys.argv[1]).bytes
    now = int(sys.argv[2])
    port = int(sys.argv[3])
    payload = sys.argv[4].encode()

    cmd_key = hashlib.md5(user + b"c48619fe-8f02-49e0-b9e9-edf763e17e21").digest()

    # The authentication ID.
    plain = struct.pack(">q", now) + os.urandom(4)
    plain += struct.pack(">I", zlib.crc32(plain) & 0xFFFFFFFF)
    auth_key = kdf(cmd_key, b"AES Auth ID Encryption")[:16]
    enc = Cipher(algorithms.AES(auth_key), modes.ECB()).encryptor()
    auth_id = enc.update(plain) + enc.finalize()

    # The header: version 1, body IV and key, response auth, options 0x0d
    # (chunk stream, masking, global padding), padding length and security 3
    # (AES-128-GCM), a zero byte, command 1 (TCP), port, IPv4 127.0.0.1,
    # padding, FNV-1a.
    body_iv, body_key = os.urandom(16), os.urandom(16)
    padding = os.urandom(5)
    header = bytes([1]) + body_iv + body_key + bytes([0x42, 0x0D, len(padding) << 4 | 3, 0, 1])
    header += struct.pack(">H", port) + bytes([1, 127, 0, 0, 1]) + padding
    fnv = 0x811C9DC5
    for b in header:
        fnv = ((fnv ^ b) * 0x01000193) & 0xFFFFFFFF
    header += struct.pack(">I", fnv)

    nonce = os.urandom(8)
    length_key = kdf(cmd_key, b"VMess Header AEAD Key_Length", auth_id, nonce)[:16]
    length_iv = kdf(cmd_key, b"VMess Header AEAD Nonce_Length", auth_id, nonce)[:12]
    header_key = kdf(cmd_key, b"VMess Header AEAD Key", auth_id, nonce)[:16]
    header_iv = kdf(cmd_key, b"VMess Header AEAD Nonce", auth_id, nonce)[:12]
    request = auth_id
    request += AESGCM(length_key).encrypt(length_iv, struct.pack(">H", len(header)), auth_id)
    request += nonce
    request += AESGCM(header_key).encrypt(header_iv, header, auth_id)

    # The body: each chunk's padding length is the next 16-bit SHAKE128 word
    # modulo 64, its size is masked with the word after it; nonces count
    # from 0 in front of bytes 2..11 of the IV.
    shake = hashlib.shake_128(body_iv).digest(64)
    words = [struct.unpack(">H", shake[i : i + 2])[0] for i in range(0, 64, 2)]
    aead = AESGCM(body_key)
    for count, data in enumerate([payload, b""]):
        pad = words[2 * count] % 64
        sealed = aead.encrypt(struct.pack(">H", count) + body_iv[2:12], data, None)
        size = len(sealed) + pad
        request += struct.pack(">H", size ^ words[2 * count + 1]) + sealed + os.urandom(pad)

    json.dump(
        {
            "cmd_key": cmd_key.hex(),
            "auth_key": auth_key.hex(),
            "kdf_header_key": header_key.hex(),
            "auth_id": auth_id.hex(),
            "nonce": nonce.hex(),
            "request": request.hex(),
            "response_key": hashlib.sha256(body_key).digest()[:16].hex(),
            "response_iv": hashlib.sha256(body_iv).digest()[:16].hex(),
        },
        sys.stdout,
    )


if __name__ == "__main__":
    main()
