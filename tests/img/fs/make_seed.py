#!/usr/bin/env python3
"""Writes a fuzz seed (see sparse_bytes.h) from an image: its length and its
non-zero 512-byte sectors, merged into patches, up to a budget of bytes.

usage: make_seed.py IMAGE SEED [MAX_BYTES] [START LENGTH]"""
import struct
import sys


def main():
    image, seed = sys.argv[1], sys.argv[2]
    budget = int(sys.argv[3]) if len(sys.argv) > 3 else 65536
    with open(image, "rb") as f:
        f.seek(0, 2)
        size = f.tell()
        start, length = (int(sys.argv[4]), int(sys.argv[5])) if len(sys.argv) > 5 else (0, size)
        out = bytearray(struct.pack("<I", (length + 4095) // 4096))
        sector, spent = 0, 0
        while sector * 512 < length and spent < budget:
            f.seek(start + sector * 512)
            run = bytearray()
            first = sector
            while sector * 512 < length and len(run) < 65024:
                block = f.read(512)
                if not block.strip(b"\0"):
                    break
                run += block
                sector += 1
            if run:
                out += struct.pack("<IH", first, len(run)) + run
                spent += len(run)
            else:
                sector += 1
    with open(seed, "wb") as f:
        f.write(out)


if __name__ == "__main__":
    main()
