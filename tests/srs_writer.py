#!/usr/bin/python3
"""Writes binary rule-set files for tests.

Reads a source rule-set document (JSON: "version" and "rules", the keys of
headless rules, plus "adguard_domain" for AdGuard lines) on standard input
and writes the binary file to standard output. Written from the file layout
alone: magic "SRS", a version byte, then a zlib stream of the rules.

  --legacy-suffix   write suffixes without a leading dot in the legacy form
                    (the domain itself plus the dotted suffix)
"""

import ipaddress
import json
import struct
import sys
import zlib

ITEM = {
    "query_type": 0, "network": 1, "domain": 2, "domain_keyword": 3, "domain_regex": 4,
    "source_ip_cidr": 5, "ip_cidr": 6, "source_port": 7, "source_port_range": 8, "port": 9,
    "port_range": 10, "process_name": 11, "process_path": 12, "package_name": 13, "wifi_ssid": 14,
    "wifi_bssid": 15, "adguard_domain": 16, "process_path_regex": 17, "network_type": 18,
    "network_is_expensive": 19, "network_is_constrained": 20, "network_interface_address": 21,
    "default_interface_address": 22,
}
FINAL = 255
INTERFACE_TYPE = {"wifi": 0, "cellular": 1, "ethernet": 2, "other": 3}
QUERY_TYPE = {"A": 1, "NS": 2, "CNAME": 5, "MX": 15, "TXT": 16, "AAAA": 28, "SRV": 33, "HTTPS": 65}
SUFFIX_DOT = 13  # after a suffix written with a leading "."
SUFFIX = 10  # after a suffix written without one
ADGUARD_OPEN = 8  # a line that may continue past the domain's end


def uvarint(n):
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


def text(s):
    b = s.encode() if isinstance(s, str) else bytes(s)
    return uvarint(len(b)) + b


def text_list(items):
    return uvarint(len(items)) + b"".join(text(s) for s in items)


def u16_list(items):
    return uvarint(len(items)) + b"".join(struct.pack(">H", v) for v in items)


def address(addr):
    packed = addr.packed
    return uvarint(len(packed)) + packed


def prefix(p):
    net = ipaddress.ip_network(p, strict=False)
    return address(net.network_address) + bytes([net.prefixlen])


def as_list(v):
    return v if isinstance(v, list) else [v]


def succinct_trie(keys):
    """The trie of sorted unique byte keys: leaf bitmap, label bitmap, labels."""
    keys = sorted(set(keys))
    # Nodes in breadth-first order; each is the range of keys sharing its path.
    nodes = [(0, len(keys), 0)]  # (first key, end key, depth)
    leaves, label_bits, labels = [], [], []
    i = 0
    while i < len(nodes):
        lo, hi, depth = nodes[i]
        leaves.append(lo < hi and len(keys[lo]) == depth)
        k = lo
        while k < hi:
            if len(keys[k]) == depth:
                k += 1
                continue
            c = keys[k][depth]
            end = k
            while end < hi and len(keys[end]) > depth and keys[end][depth] == c:
                end += 1
            label_bits.append(0)
            labels.append(c)
            nodes.append((k, end, depth + 1))
            k = end
        label_bits.append(1)
        i += 1

    def words(bits):
        out = [0] * ((len(bits) + 63) // 64)
        for n, bit in enumerate(bits):
            if bit:
                out[n // 64] |= 1 << (n % 64)
        return uvarint(len(out)) + b"".join(struct.pack(">Q", w) for w in out)

    return bytes([1]) + words(leaves) + words(label_bits) + uvarint(len(labels)) + bytes(labels)


def domain_keys(domains, suffixes, legacy):
    keys = [d[::-1].encode() for d in domains]
    for s in suffixes:
        if s.startswith("."):
            keys.append(s[::-1].encode() + bytes([SUFFIX_DOT]))
        elif legacy:
            keys.append(s[::-1].encode())
            keys.append(("." + s)[::-1].encode() + bytes([SUFFIX_DOT]))
        else:
            keys.append(s[::-1].encode() + bytes([SUFFIX]))
    return keys


def adguard_key(line):
    if line.startswith("||"):
        line, lead = line[2:], bytes([SUFFIX])
    elif line.startswith("|"):
        line, lead = line[1:], b""
    else:
        lead = bytes([SUFFIX_DOT])
    closed = line.endswith("^")
    if closed:
        line = line[:-1]
    body = lead + line.encode()
    if not closed:
        if body.endswith(b"."):
            body = body[:-1]
        body += bytes([ADGUARD_OPEN])
    return body[::-1]


def range_set(prefixes):
    nets = [ipaddress.ip_network(p, strict=False) for p in prefixes]
    ranges = []
    for version in (4, 6):
        spans = sorted((int(n.network_address), int(n.broadcast_address)) for n in nets if n.version == version)
        merged = []
        for lo, hi in spans:
            if merged and lo <= merged[-1][1] + 1:
                merged[-1][1] = max(merged[-1][1], hi)
            else:
                merged.append([lo, hi])
        make = ipaddress.IPv4Address if version == 4 else ipaddress.IPv6Address
        ranges += [(make(lo), make(hi)) for lo, hi in merged]
    out = bytes([1]) + struct.pack(">Q", len(ranges))
    for lo, hi in ranges:
        out += address(lo) + address(hi)
    return out


def default_rule(rule, legacy):
    out = bytearray([0])
    for key, code in ITEM.items():
        if code == 2:
            domains, suffixes = as_list(rule.get("domain", [])), as_list(rule.get("domain_suffix", []))
            if domains or suffixes:
                out += bytes([code]) + succinct_trie(domain_keys(domains, suffixes, legacy))
            continue
        if key not in rule:
            continue
        value = rule[key]
        if code in (19, 20):
            if value:
                out.append(code)
            continue
        out.append(code)
        if code == 0:
            out += u16_list([QUERY_TYPE[v] if isinstance(v, str) else v for v in as_list(value)])
        elif code in (5, 6):
            out += range_set(as_list(value))
        elif code in (7, 9):
            out += u16_list(as_list(value))
        elif code == 16:
            out += succinct_trie([adguard_key(line) for line in as_list(value)])
        elif code == 18:
            types = [INTERFACE_TYPE[t] for t in as_list(value)]
            out += uvarint(len(types)) + bytes(types)
        elif code == 21:
            out += uvarint(len(value))
            for name, prefixes in value.items():
                out += bytes([INTERFACE_TYPE[name]]) + uvarint(len(as_list(prefixes)))
                out += b"".join(prefix(p) for p in as_list(prefixes))
        elif code == 22:
            out += uvarint(len(as_list(value))) + b"".join(prefix(p) for p in as_list(value))
        else:
            out += text_list(as_list(value))
    out += bytes([FINAL, 1 if rule.get("invert") else 0])
    return bytes(out)


def write_rule(rule, legacy):
    if rule.get("type", "default") == "logical":
        out = bytes([1, {"and": 0, "or": 1}[rule["mode"]]]) + uvarint(len(rule["rules"]))
        out += b"".join(write_rule(r, legacy) for r in rule["rules"])
        return out + bytes([1 if rule.get("invert") else 0])
    return default_rule(rule, legacy)


def write(document, legacy=False):
    body = uvarint(len(document["rules"])) + b"".join(write_rule(r, legacy) for r in document["rules"])
    return b"SRS" + bytes([document.get("version", 3)]) + zlib.compress(body)


if __name__ == "__main__":
    sys.stdout.buffer.write(write(json.load(sys.stdin), legacy="--legacy-suffix" in sys.argv[1:]))
