#!/usr/bin/env python3
"""Reads a burn statistics file on its own: prints every record's fields, one "name=value" per line,
and whether its RIPEMD-128 seal over the record key and bytes 0-161 holds.
Usage: read_media_stats.py FILE KEY"""
import struct
import sys

R = [*range(16), 7, 4, 13, 1, 10, 6, 15, 3, 12, 0, 9, 5, 2, 14, 11, 8,
     3, 10, 14, 4, 9, 15, 8, 1, 2, 7, 0, 6, 13, 11, 5, 12, 1, 9, 11, 10, 0, 8, 12, 4, 13, 3, 7, 15, 14, 5, 6, 2]
RP = [5, 14, 7, 0, 9, 2, 11, 4, 13, 6, 15, 8, 1, 10, 3, 12, 6, 11, 3, 7, 0, 13, 5, 10, 14, 15, 8, 12, 4, 9, 1, 2,
      15, 5, 1, 3, 7, 14, 6, 9, 11, 8, 12, 2, 10, 0, 4, 13, 8, 6, 4, 1, 3, 11, 15, 0, 5, 12, 2, 13, 9, 7, 10, 14]
S = [11, 14, 15, 12, 5, 8, 7, 9, 11, 13, 14, 15, 6, 7, 9, 8, 7, 6, 8, 13, 11, 9, 7, 15, 7, 12, 15, 9, 11, 7, 13, 12,
     11, 13, 6, 7, 14, 9, 13, 15, 14, 8, 13, 6, 5, 12, 7, 5, 11, 12, 14, 15, 14, 15, 9, 8, 9, 14, 5, 6, 8, 6, 5, 12]
SP = [8, 9, 9, 11, 13, 15, 15, 5, 7, 7, 8, 11, 14, 14, 12, 6, 9, 13, 15, 7, 12, 8, 9, 11, 7, 7, 12, 7, 6, 15, 13, 11,
      9, 7, 15, 11, 8, 6, 6, 14, 12, 13, 5, 14, 13, 13, 7, 5, 15, 5, 8, 11, 14, 14, 6, 14, 6, 9, 12, 9, 12, 5, 15, 8]
K = [0x00000000, 0x5A827999, 0x6ED9EBA1, 0x8F1BBCDC]
KP = [0x50A28BE6, 0x5C4DD124, 0x6D703EF3, 0x00000000]
M = 0xFFFFFFFF
F = [lambda x, y, z: x ^ y ^ z,
     lambda x, y, z: (x & y) | (~x & z),
     lambda x, y, z: (x | ~y) ^ z,
     lambda x, y, z: (x & z) | (y & ~z)]


def rol(x, n):
    x &= M
    return ((x << n) | (x >> (32 - n))) & M


def ripemd128(data):
    h = [0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476]
    msg = data + b"\x80" + b"\0" * ((55 - len(data)) % 64) + struct.pack("<Q", 8 * len(data))
    for at in range(0, len(msg), 64):
        x = struct.unpack("<16I", msg[at:at + 64])
        a, b, c, d = h
        ap, bp, cp, dp = h
        for j in range(64):
            rnd = j // 16
            t = rol(a + F[rnd](b, c, d) + x[R[j]] + K[rnd], S[j])
            a, d, c, b = d, c, b, t
            t = rol(ap + F[3 - rnd](bp, cp, dp) + x[RP[j]] + KP[rnd], SP[j])
            ap, dp, cp, bp = dp, cp, bp, t
        t = (h[1] + c + dp) & M
        h[1] = (h[2] + d + ap) & M
        h[2] = (h[3] + a + bp) & M
        h[3] = (h[0] + b + cp) & M
        h[0] = t
    return struct.pack("<4I", *h)


def text(record, at, width):
    length = record[at]
    if length > width:
        raise ValueError("text at %d longer than %d" % (at, width))
    return record[at + 1:at + 1 + length].decode("latin-1")


def main():
    if sys.argv[1] == "--digest":
        print(ripemd128(sys.argv[2].encode()).hex())
        return
    data = open(sys.argv[1], "rb").read()
    key = sys.argv[2].encode()
    if len(data) % 178:
        print("size=%d is no whole number of records" % len(data))
        sys.exit(1)
    for n in range(len(data) // 178):
        r = data[178 * n:178 * (n + 1)]
        fields = [
            ("AttemptCount", struct.unpack_from("<I", r, 0)[0]),
            ("SoftId", text(r, 4, 3)),
            ("SoftVersion", text(r, 8, 28)),
            ("UnitString", text(r, 37, 28)),
            ("MediaString", text(r, 66, 16)),
            ("MediaHash", r[83:99].hex().upper()),
            ("MediaProfile", struct.unpack_from("<H", r, 99)[0]),
            ("WriteSpeed", struct.unpack_from("<H", r, 101)[0]),
            ("BurnSize", struct.unpack_from("<I", r, 103)[0]),
            ("WrittenSize", struct.unpack_from("<I", r, 107)[0]),
            ("BurnDate", struct.unpack_from("<d", r, 111)[0]),
            ("CompletionTime", struct.unpack_from("<d", r, 119)[0]),
            ("Success", struct.unpack_from("<b", r, 127)[0]),
            ("WritingMode", text(r, 128, 12)),
            ("BusType", text(r, 141, 8)),
            ("ErrorCode", text(r, 150, 8)),
            ("BurnDVD", r[159]),
            ("Reserved", r[160] | r[161] << 8),
            ("Sealed", int(ripemd128(key + r[:162]) == r[162:178])),
        ]
        for name, value in fields:
            print("%d.%s=%s" % (n, name, value))


main()
