#!/usr/bin/env python3
"""Writes reality_hello.txt: REALITY ClientHello messages of the five browser
profiles, built here independently from the protocol description with
Python's `cryptography` package (X25519, P-256, HKDF-SHA256, AES-256-GCM).

Every random draw comes from one stream: block i is SHA-256(seed || i as a
32-bit big-endian number), the blocks concatenated. Draws in order: the
X25519 private key (32 bytes, clamped), the client random (32), the GREASE
seed (5), the shuffle (chrome only), then per extension in final order the
P-256 scalar (32 bytes, drawn again until it lies in [1, n-1]) and the ECH
GREASE choices. A uniform pick in [0, n) draws a 32-bit little-endian value
and retries while it is >= n * floor(2^32 / n); a pick among one value draws
nothing.
"""
import hashlib
import os
import struct

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, x25519
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

P256_ORDER = 0xFFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551


class Stream:
    def __init__(self, seed):
        self.seed, self.block, self.buf = seed, 0, b""

    def take(self, n):
        while len(self.buf) < n:
            self.buf += hashlib.sha256(self.seed + struct.pack(">I", self.block)).digest()
            self.block += 1
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def below(self, n):
        if n <= 1:
            return 0
        limit = (1 << 32) // n * n
        while True:
            r = struct.unpack("<I", self.take(4))[0]
            if r < limit:
                return r % n


def u16(v):
    return struct.pack(">H", v)


def vec16(b):
    return u16(len(b)) + b


def grease(b):
    return 0x0A0A + 0x1010 * (b >> 4)


CHROME_SUITES = [0x0A0A, 0x1301, 0x1302, 0x1303, 0xC02B, 0xC02F, 0xC02C, 0xC030, 0xCCA9, 0xCCA8, 0xC013, 0xC014,
                 0x009C, 0x009D, 0x002F, 0x0035]
SUITES = {
    "chrome": CHROME_SUITES,
    "edge": CHROME_SUITES,
    "firefox": [0x1301, 0x1303, 0x1302, 0xC02B, 0xC02F, 0xCCA9, 0xCCA8, 0xC02C, 0xC030, 0xC00A, 0xC009, 0xC013,
                0xC014, 0x009C, 0x009D, 0x002F, 0x0035],
    "safari": [0x0A0A, 0x1301, 0x1302, 0x1303, 0xC02C, 0xC02B, 0xCCA9, 0xC030, 0xC02F, 0xCCA8, 0xC00A, 0xC009,
               0xC014, 0xC013, 0x009D, 0x009C, 0x0035, 0x002F, 0xC008, 0xC012, 0x000A],
    "ios": [0x0A0A, 0x1301, 0x1302, 0x1303, 0xC02C, 0xC02B, 0xCCA9, 0xC030, 0xC02F, 0xCCA8, 0xC024, 0xC023,
            0xC00A, 0xC009, 0xC028, 0xC027, 0xC014, 0xC013, 0x009D, 0x009C, 0x003D, 0x003C, 0x0035, 0x002F,
            0xC008, 0xC012, 0x000A],
}
CHROME_SIG = [0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601]
SAFARI_SIG = [0x0403, 0x0804, 0x0401, 0x0503, 0x0203, 0x0805, 0x0805, 0x0501, 0x0806, 0x0601, 0x0201]
SAFARI_VERSIONS = [0x0A0A, 0x0304, 0x0303, 0x0302, 0x0301]

# (name, parameters) per profile, from the profile tables.
EXTENSIONS = {
    "chrome": [("grease",), ("sni",), ("ems",), ("reneg",), ("groups", [0x0A0A, 0x1D, 0x17, 0x18]), ("ecpf",),
               ("ticket",), ("alpn",), ("status",), ("sigalgs", CHROME_SIG), ("sct",), ("keyshare", True, False),
               ("psk",), ("versions", [0x0A0A, 0x0304, 0x0303]), ("compress", 2), ("alps",),
               ("ech", [1], [144, 176, 208, 240]), ("grease",), ("padding",)],
    "firefox": [("sni",), ("ems",), ("reneg",), ("groups", [0x1D, 0x17, 0x18, 0x19, 0x100, 0x101]), ("ecpf",),
                ("ticket",), ("alpn",), ("status",), ("delegated", [0x0403, 0x0503, 0x0603, 0x0203]),
                ("keyshare", False, True), ("versions", [0x0304, 0x0303]),
                ("sigalgs", [0x0403, 0x0503, 0x0603, 0x0804, 0x0805, 0x0806, 0x0401, 0x0501, 0x0601, 0x0203,
                             0x0201]), ("psk",), ("rsl", 16385), ("ech", [1, 3], [239])],
    "safari": [("grease",), ("sni",), ("ems",), ("reneg",), ("groups", [0x0A0A, 0x1D, 0x17, 0x18, 0x19]), ("ecpf",),
               ("alpn",), ("status",), ("sigalgs", SAFARI_SIG), ("sct",), ("keyshare", True, False), ("psk",),
               ("versions", SAFARI_VERSIONS), ("compress", 1), ("grease",), ("padding",)],
    "ios": [("grease",), ("sni",), ("ems",), ("reneg",), ("groups", [0x0A0A, 0x1D, 0x17, 0x18, 0x19]), ("ecpf",),
            ("alpn",), ("status",), ("sigalgs", SAFARI_SIG), ("sct",), ("keyshare", True, False), ("psk",),
            ("versions", SAFARI_VERSIONS), ("grease",), ("padding",)],
    "edge": [("grease",), ("sni",), ("ems",), ("reneg",), ("groups", [0x0A0A, 0x1D, 0x17, 0x18]), ("ecpf",),
             ("ticket",), ("alpn",), ("status",), ("sigalgs", CHROME_SIG), ("sct",), ("keyshare", True, False),
             ("psk",), ("versions", SAFARI_VERSIONS), ("compress", 2), ("grease",), ("padding",)],
}


def hello(profile, sni, alpn, seed, unix_time, server_pub, short_id):
    rnd = Stream(seed)
    priv = bytearray(rnd.take(32))
    priv[0] &= 0xF8
    priv[31] = (priv[31] & 0x7F) | 0x40
    priv = bytes(priv)
    pub = x25519.X25519PrivateKey.from_private_bytes(priv).public_key().public_bytes(
        serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    client_random = rnd.take(32)
    b = rnd.take(5)
    g_cipher, g_group, g_ext1, g_ext2, g_version = (grease(x) for x in b)
    if b[2] >> 4 == b[3] >> 4:
        g_ext2 ^= 0x1010

    exts = list(EXTENSIONS[profile])
    if profile == "chrome":
        pos = [i for i, e in enumerate(exts) if e[0] not in ("grease", "padding")]
        for i in range(len(pos) - 1, 0, -1):
            j = rnd.below(i + 1)
            exts[pos[i]], exts[pos[j]] = exts[pos[j]], exts[pos[i]]

    def lst(values, g):
        return b"".join(u16(g if v == 0x0A0A else v) for v in values)

    head = u16(0x0303) + client_random + bytes([32]) + bytes(32)
    head += vec16(lst(SUITES[profile], g_cipher)) + b"\x01\x00"
    out = b""
    grease_seen = 0
    protocols = alpn or ["h2", "http/1.1"]
    for e in exts:
        kind = e[0]
        if kind == "grease":
            out += (u16(g_ext1) + vec16(b"")) if grease_seen == 0 else (u16(g_ext2) + vec16(b"\x00"))
            grease_seen += 1
        elif kind == "sni":
            name = sni.encode()
            out += u16(0) + vec16(u16(len(name) + 3) + b"\x00" + vec16(name))
        elif kind == "ems":
            out += u16(23) + vec16(b"")
        elif kind == "reneg":
            out += u16(65281) + vec16(b"\x00")
        elif kind == "groups":
            out += u16(10) + vec16(vec16(lst(e[1], g_group)))
        elif kind == "ecpf":
            out += u16(11) + vec16(b"\x01\x00")
        elif kind == "ticket":
            out += u16(35) + vec16(b"")
        elif kind == "alpn":
            out += u16(16) + vec16(vec16(b"".join(bytes([len(p)]) + p.encode() for p in protocols)))
        elif kind == "status":
            out += u16(5) + vec16(b"\x01\x00\x00\x00\x00")
        elif kind == "sigalgs":
            out += u16(13) + vec16(vec16(lst(e[1], 0)))
        elif kind == "sct":
            out += u16(18) + vec16(b"")
        elif kind == "keyshare":
            body = b""
            if e[1]:
                body += u16(g_group) + u16(1) + b"\x00"
            body += u16(0x1D) + u16(32) + pub
            if e[2]:
                while True:
                    k = int.from_bytes(rnd.take(32), "big")
                    if 0 < k < P256_ORDER:
                        break
                point = ec.derive_private_key(k, ec.SECP256R1()).public_key().public_bytes(
                    serialization.Encoding.X962, serialization.PublicFormat.UncompressedPoint)
                body += u16(0x17) + u16(65) + point
            out += u16(51) + vec16(vec16(body))
        elif kind == "psk":
            out += u16(45) + vec16(b"\x01\x01")
        elif kind == "versions":
            out += u16(43) + vec16(bytes([2 * len(e[1])]) + lst(e[1], g_version))
        elif kind == "compress":
            out += u16(27) + vec16(b"\x02" + u16(e[1]))
        elif kind == "alps":
            out += u16(17513) + vec16(b"\x00\x03\x02h2")
        elif kind == "ech":
            aead = e[1][rnd.below(len(e[1]))]
            config_id = rnd.take(1)
            enc = rnd.take(32)
            plen = e[2][rnd.below(len(e[2]))]
            payload = rnd.take(plen)
            out += u16(65037) + vec16(b"\x00" + u16(1) + u16(aead) + config_id + vec16(enc) + vec16(payload))
        elif kind == "delegated":
            out += u16(34) + vec16(vec16(lst(e[1], 0)))
        elif kind == "rsl":
            out += u16(28) + vec16(u16(e[1]))
        elif kind == "padding":
            length = 4 + len(head) + 2 + len(out)
            if 256 <= length <= 511:
                out += u16(21) + vec16(bytes(max(1, 508 - length)))
        else:
            raise ValueError(kind)
    body = head + vec16(out)
    message = b"\x01" + len(body).to_bytes(3, "big") + body

    shared = x25519.X25519PrivateKey.from_private_bytes(priv).exchange(
        x25519.X25519PublicKey.from_public_bytes(server_pub))
    auth = HKDF(algorithm=hashes.SHA256(), length=32, salt=client_random[:20], info=b"REALITY").derive(shared)
    plain = b"\x01\x08\x01\x00" + (unix_time & 0xFFFFFFFF).to_bytes(4, "big") + short_id
    sealed = AESGCM(auth).encrypt(client_random[20:], plain, message)
    return message[:39] + sealed + message[71:], auth


CASES = [
    ("chrome", "chrome", "vesk.test", [], "01"),
    ("chrome, another seed", "chrome", "vesk.test", [], "02"),
    ("chrome with alpn", "chrome", "www.example.com", ["http/1.1"], "03"),
    ("firefox", "firefox", "vesk.test", [], "04"),
    ("safari", "safari", "vesk.test", [], "05"),
    # Past the padding range: no padding extension.
    ("safari, long name", "safari", "a" * 240 + ".vesk.test", [], "06"),
    ("ios", "ios", "vesk.test", [], "07"),
    ("edge", "edge", "vesk.test", ["h2"], "08"),
]
SERVER_PUB = x25519.X25519PrivateKey.from_private_bytes(bytes(range(32))).public_key().public_bytes(
    serialization.Encoding.Raw, serialization.PublicFormat.Raw)
SHORT_ID = bytes.fromhex("0123456789abcdef")
UNIX_TIME = 1767225600  # 2026-01-01T00:00:00Z

lines = [
    "# REALITY ClientHello messages with a fixed random stream and clock (see the script for the draws).",
    "# oracle: tests/vectors/make_reality_hello.py (Python cryptography: X25519, P-256, HKDF-SHA256, AES-256-GCM)",
]
for name, profile, sni, alpn, seed in CASES:
    message, auth = hello(profile, sni, alpn, bytes.fromhex(seed), UNIX_TIME, SERVER_PUB, SHORT_ID)
    lines += ["", f"[{name}]", f'profile = "{profile}"', f'sni = "{sni}"', f'alpn = "{",".join(alpn)}"',
              f"seed = {seed}", f"unix_time = {UNIX_TIME:016x}", f"server_public_key = {SERVER_PUB.hex()}",
              f"short_id = {SHORT_ID.hex()}", f"auth_key = {auth.hex()}", "hello = " + message.hex()[:96]]
    rest = message.hex()[96:]
    lines += ["    " + rest[i:i + 96] for i in range(0, len(rest), 96)]
with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "reality_hello.txt"), "w") as f:
    f.write("\n".join(lines) + "\n")
