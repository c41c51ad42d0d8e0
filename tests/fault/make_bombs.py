#!/usr/bin/python3
"""Writes the compressed bodies of the bounded-body tests into a folder:
a few KB to a MB each that decode to 1 to 4 GiB of zeros.

gzip.bin, deflate.bin  1 GiB, about 1,000 to 1 (each 4 KiB read decodes
                       to 4 MiB)
br.bin                 2 GiB (zeros and a random byte every 2 KiB) at
                       brotli quality 1, about 400 to 1
zstd.bin               4 GiB at zstd level 19, about 32,000 to 1
nested.bin             gzip of the gzip of 1 GiB (Content-Encoding: gzip,
                       gzip), about 200,000 to 1
text.gz, text.sha256   no bomb: 48 MiB of words, gzip at about 2.5 to 1,
                       and the SHA-256 of the text
"""
import hashlib
import random
import os
import subprocess
import sys
import zlib

import brotli

MIB = 1 << 20
GIB = 1 << 30
ZEROS = bytes(MIB)


def deflated(size, wbits):
    c = zlib.compressobj(9, zlib.DEFLATED, wbits)
    parts = [c.compress(ZEROS) for _ in range(size // MIB)]
    parts.append(c.flush())
    return b"".join(parts)


def write(folder, name, data):
    with open(os.path.join(folder, name + ".tmp"), "wb") as f:
        f.write(data)
    os.replace(os.path.join(folder, name + ".tmp"), os.path.join(folder, name))


def text(size):
    rng = random.Random(1)
    words = [("w%d" % i).encode() * rng.randint(1, 3) for i in range(5000)]
    lines = []
    total = 0
    while total < size:
        line = b" ".join(rng.choice(words) for _ in range(20)) + b"\n"
        lines.append(line)
        total += len(line)
    return b"".join(lines)


def main():
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)
    words = text(48 * MIB)
    c = zlib.compressobj(6, zlib.DEFLATED, 31)
    write(folder, "text.gz", c.compress(words) + c.flush())
    write(folder, "text.sha256", hashlib.sha256(words).hexdigest().encode())
    write(folder, "gzip.bin", deflated(GIB, 31))
    write(folder, "deflate.bin", deflated(GIB, 15))
    inner = deflated(GIB, 31)
    outer = zlib.compressobj(9, zlib.DEFLATED, 31)
    write(folder, "nested.bin", outer.compress(inner) + outer.flush())
    # Zeros with a random byte every 2 KiB keep brotli near 400 to 1, so
    # that one read decodes to a few MiB and the bomb runs for seconds.
    rng = random.Random(2)
    b = brotli.Compressor(quality=1)
    parts = []
    for _ in range(2 * GIB // MIB):
        chunk = bytearray(MIB)
        for i in range(0, MIB, 2048):
            chunk[i + rng.randrange(2048)] = rng.randrange(1, 256)
        parts.append(b.process(bytes(chunk)))
    parts.append(b.finish())
    write(folder, "br.bin", b"".join(parts))
    with open(os.path.join(folder, "zstd.bin"), "wb") as out:
        subprocess.run("head -c %d /dev/zero | zstd -19 -q -c" % (4 * GIB), shell=True,
                       stdout=out, check=True)


if __name__ == "__main__":
    main()
