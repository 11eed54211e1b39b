#!/usr/bin/env python3
"""Reads a language pack on its own and prints its count, then one line per record: the key and the
payload in hexadecimal. Exits with 2 when the framing does not hold."""
import struct
import sys

SIGNATURE = b"ORV LANGUAGE FILE"


def main(path):
    data = open(path, "rb").read()
    if not data.startswith(SIGNATURE):
        print("bad signature")
        return 2
    (count,) = struct.unpack_from("<i", data, len(SIGNATURE))
    pos = len(SIGNATURE) + 4
    lines = []
    while pos < len(data):
        if pos + 8 > len(data):
            print("truncated record at %d" % pos)
            return 2
        size, key = struct.unpack_from("<iI", data, pos)
        end = pos + 4 + size
        if size < 8 or end > len(data):
            print("bad size at %d" % pos)
            return 2
        (trailer,) = struct.unpack_from("<i", data, end - 4)
        if trailer != size + 4:
            print("bad trailer at %d" % pos)
            return 2
        lines.append("%d %s" % (key, data[pos + 8:end - 4].hex()))
        pos = end
    if len(lines) != count:
        print("count %d but %d records" % (count, len(lines)))
        return 2
    print("count %d" % count)
    print("\n".join(lines))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
