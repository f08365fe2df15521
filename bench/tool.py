#!/usr/bin/env python3
"""Times quorletfs-img's bulk commands on fragmented volumes; see bench/tool --help.

For each fill it builds a volume of random blocks whose slots are in random
order, as a server leaves a volume whose blocks were first written in random
order, the raw image that it serves, and a qcow2 image of that raw image.
Every round then times each command cold (the page cache of its inputs
dropped) and warm (its inputs read once before), against one sequential
read of the data file (dd iflag=direct) and against qemu-img on the same
image, and an older build's quorletfs-img in the same round when one is
given, whose outputs must be the same bytes.
"""
import argparse
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

BLOCK = 4096
VOLUME_BLOCKS = (1 << 30) // BLOCK


def build_volume(work, fill, seed):
    """Writes v.idx and v.dat: fill percent of the blocks, slots in random order."""
    rng = random.Random(seed)
    blocks = sorted(rng.sample(range(VOLUME_BLOCKS), VOLUME_BLOCKS * fill // 100))
    order = blocks[:]
    rng.shuffle(order)  # the order of first writes: slot k holds order[k - 1]
    entries = bytearray(8 * (blocks[-1] + 1))
    with open(os.path.join(work, "v.dat"), "wb") as data:
        data.write(bytes(BLOCK))  # slot 0 is never used
        for slot, block in enumerate(order, start=1):
            entries[8 * block:8 * block + 8] = (slot * BLOCK).to_bytes(8, "little")
            data.write(rng.randbytes(BLOCK))
    with open(os.path.join(work, "v.idx"), "wb") as index:
        index.write(entries)


def drop_cache(paths):
    for path in paths:
        subprocess.run(["dd", "of=" + path, "oflag=nocache", "conv=notrunc,fdatasync", "count=0", "status=none"],
                       check=True)


def warm_cache(paths):
    for path in paths:
        with open(path, "rb") as f:
            while f.read(1 << 20):
                pass


def timed(argv, ok=(0,)):
    start = time.perf_counter()
    result = subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    elapsed = time.perf_counter() - start
    if result.returncode not in ok:
        sys.exit("bench/tool: %s failed (%d): %s" % (" ".join(argv), result.returncode, result.stderr.decode()))
    return elapsed


def stretches(path):
    """The stretches of data (offset, length) that SEEK_DATA and SEEK_HOLE find in path."""
    found = []
    with open(path, "rb") as f:
        fd, length, at = f.fileno(), os.fstat(f.fileno()).st_size, 0
        while at < length:
            try:
                data = os.lseek(fd, at, os.SEEK_DATA)
            except OSError:
                break
            at = os.lseek(fd, data, os.SEEK_HOLE)
            found.append((data, at - data))
    return found


def floor_read(path, parts):
    """Reads parts of path as fast as a reader that knows them can: each asked for at once, then read."""
    start = time.perf_counter()
    fd = os.open(path, os.O_RDONLY)
    for at, length in parts:
        os.posix_fadvise(fd, at, length, os.POSIX_FADV_WILLNEED)
    for at, length in parts:
        os.pread(fd, length, at)
    os.close(fd)
    return time.perf_counter() - start


def floor_write(path, parts, length):
    """Writes parts of a new file of length random bytes each, and fsyncs it: an output of that layout, with nothing read."""
    payload = memoryview(os.urandom(1 << 20))  # slices of a view copy nothing
    start = time.perf_counter()
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    os.ftruncate(fd, length)
    for at, size in parts:
        for piece in range(0, size, len(payload)):
            os.pwrite(fd, payload[:min(len(payload), size - piece)], at + piece)
    os.fsync(fd)
    os.close(fd)
    elapsed = time.perf_counter() - start
    os.unlink(path)
    return elapsed


def remove(paths):
    for path in paths:
        if os.path.exists(path):
            os.unlink(path)


def jobs(work, img, qemu):
    """(name, inputs, argv, outputs) of each timed command; argv None for qemu-img's missing counterpart."""
    w = lambda name: os.path.join(work, name)  # noqa: E731
    vol = [w("v.idx"), w("v.dat")]
    out = w("out")

    def sync(argv, *files):
        return ["sh", "-c", '"$@" && sync ' + " ".join(files), "sh"] + argv

    return [
        ("convert volume -O raw", vol, img + ["convert", "-q"] + vol + [out + ".img"],
         [out + ".img"], sync(qemu + ["convert", "-f", "qcow2", "-O", "raw", w("q.qcow2"), out + ".img"],
                              out + ".img")),
        ("convert volume -O quorlet", vol, img + ["convert", "-q", "-O", "quorlet"] + vol + [out + ".idx", out + ".dat"],
         [out + ".idx", out + ".dat"],
         sync(qemu + ["convert", "-f", "qcow2", "-O", "qcow2", w("q.qcow2"), out + ".qcow2"], out + ".qcow2")),
        ("compare volume raw", vol + [w("r.img")], img + ["compare", "-q"] + vol + [w("r.img")], [],
         qemu + ["compare", "-q", "-f", "qcow2", "-F", "raw", w("q.qcow2"), w("r.img")]),
        ("measure volume", vol, img + ["measure", "-O", "quorlet"] + vol, [],
         qemu + ["measure", "-f", "qcow2", "-O", "qcow2", w("q.qcow2")]),
        ("measure --exact volume", vol, img + ["measure", "--exact", "-O", "quorlet"] + vol, [],
         qemu + ["measure", "-f", "qcow2", "-O", "qcow2", w("q.qcow2")]),
        ("measure raw", [w("r.img")], img + ["measure", "-O", "quorlet", w("r.img")], [],
         qemu + ["measure", "-f", "raw", "-O", "qcow2", w("r.img")]),
        ("convert raw -O raw", [w("r.img")], img + ["convert", "-q", w("r.img"), out + ".img"], [out + ".img"],
         sync(qemu + ["convert", "-f", "raw", "-O", "raw", w("r.img"), out + ".img"], out + ".img")),
        ("convert raw -O quorlet", [w("r.img")],
         img + ["convert", "-q", "-O", "quorlet", w("r.img"), out + ".idx", out + ".dat"],
         [out + ".idx", out + ".dat"],
         sync(qemu + ["convert", "-f", "raw", "-O", "qcow2", w("r.img"), out + ".qcow2"], out + ".qcow2")),
    ]


# The floor of each command: one read of the data file ("dd"), the raw
# image's stretches read ("read raw"), an output of the raw image's layout
# written ("write raw") or a new volume's ("write volume"), each timed alone.
FLOORS = {
    "convert volume -O raw": ("dd", "write raw"),
    "convert volume -O quorlet": ("dd", "write volume"),
    "compare volume raw": ("dd", "read raw"),
    "measure --exact volume": ("dd",),
    "convert raw -O raw": ("read raw", "write raw"),
    "convert raw -O quorlet": ("read raw", "write volume"),
}


def time_floors(work, mode, layout, times):
    """Times each floor piece once in this round, its inputs cold or warm as the commands' are."""
    w = lambda name: os.path.join(work, name)  # noqa: E731
    (drop_cache if mode == "cold" else warm_cache)([w("r.img")])
    os.sync()
    times.setdefault(("read raw", mode, "floor"), []).append(floor_read(w("r.img"), layout["raw"]))
    os.sync()
    times.setdefault(("write raw", mode, "floor"), []).append(floor_write(w("floor.img"), layout["raw"], 1 << 30))
    os.sync()
    volume = floor_write(w("floor.dat"), [(0, layout["data"])], layout["data"])
    volume += floor_write(w("floor.idx"), [(0, layout["index"])], layout["index"])
    times.setdefault(("write volume", mode, "floor"), []).append(volume)


def same_outputs(outputs, suffix):
    for path in outputs:
        if subprocess.run(["cmp", "-s", path, path + suffix]).returncode != 0:
            return False
    return True


def bench_fill(args, fill):
    work = tempfile.mkdtemp(prefix="tool-", dir=args.dir)
    try:
        build_volume(work, fill, seed=fill)
        img = [os.path.join(args.bin, "quorletfs-img")]
        base = [os.path.join(args.baseline, "quorletfs-img")] if args.baseline else None
        base_exact = base and "--exact" in subprocess.run(base + ["measure", "--help"], capture_output=True,
                                                          text=True).stdout
        subprocess.run(img + ["convert", "-q", os.path.join(work, "v.idx"), os.path.join(work, "v.dat"),
                              os.path.join(work, "r.img")], check=True)
        subprocess.run(["qemu-img", "convert", "-f", "raw", "-O", "qcow2", os.path.join(work, "r.img"),
                        os.path.join(work, "q.qcow2")], check=True)
        dat = os.path.join(work, "v.dat")
        # What a compacted volume holds: every stored block, as convert -O quorlet writes it.
        subprocess.run(img + ["convert", "-q", "-O", "quorlet", os.path.join(work, "r.img"),
                              os.path.join(work, "c.idx"), os.path.join(work, "c.dat")], check=True)
        layout = {"raw": stretches(os.path.join(work, "r.img")),
                  "data": os.path.getsize(os.path.join(work, "c.dat")),
                  "index": os.path.getsize(os.path.join(work, "c.idx"))}
        remove([os.path.join(work, "c.idx"), os.path.join(work, "c.dat")])
        times = {}  # (job, mode, who) -> [seconds per round]
        for _ in range(args.rounds):
            for mode in ("cold", "warm"):
                prepare = drop_cache if mode == "cold" else warm_cache
                prepare([dat])
                times.setdefault(("dd", mode, "new"), []).append(
                    timed(["dd", "if=" + dat, "of=/dev/null", "bs=1M", "iflag=direct", "status=none"]))
                time_floors(work, mode, layout, times)
                for name, inputs, argv, outputs, qemu_argv in jobs(work, img, ["qemu-img"]):
                    runs = [("new", argv), ("qemu", qemu_argv)]
                    if base:
                        # A build older than --exact reads every block by default.
                        runs.append(("old", base + [a for a in argv[1:] if base_exact or a != "--exact"]))
                    for who, run in runs:
                        remove([os.path.join(work, "out" + s) for s in (".img", ".idx", ".dat", ".qcow2")] +
                               ([o + ".old" for o in outputs] if who == "new" else []))
                        # The qemu-img compare of a volume's qcow2 reads q.qcow2, not the volume.
                        prepare(inputs + [os.path.join(work, "q.qcow2"), os.path.join(work, "r.img")])
                        # Any write-back of an earlier output is not this command's.
                        os.sync()
                        times.setdefault((name, mode, who), []).append(timed(run, ok=(0,)))
                        if who == "new" and base:
                            for o in outputs:
                                os.rename(o, o + ".old")
                        if who == "old" and outputs and not same_outputs(outputs, ".old"):
                            sys.exit("bench/tool: %s: this build and the baseline wrote different files" % name)
        report(args, fill, os.path.getsize(dat), times)
    finally:
        shutil.rmtree(work)


def report(args, fill, data_length, times):
    print("\n%d%% stored (data file %d bytes), %d rounds: median seconds (min to max); ratios are medians of the "
          "per-round ratios (min to max)" % (fill, data_length, args.rounds))
    header = "| command | mode | quorletfs-img | ÷ dd | ÷ floor | ÷ qemu-img |"
    if args.baseline:
        header += " baseline | ÷ baseline |"
    print(header)
    print("|" + " --- |" * (header.count("|") - 1))

    def span(values, fmt):
        return (fmt + " (" + fmt + " to " + fmt + ")") % (statistics.median(values), min(values), max(values))

    for mode in ("cold", "warm"):
        dd = times[("dd", mode, "new")]
        print("| dd iflag=direct of the data file | %s | %s | 1 | | |%s" %
              (mode, span(dd, "%.3f"), " | |" if args.baseline else ""))
        for piece in ("read raw", "write raw", "write volume"):
            print("| floor: %s | %s | %s | | | |%s" %
                  (piece, mode, span(times[(piece, mode, "floor")], "%.3f"), " | |" if args.baseline else ""))
        for name, *_ in jobs("", [], []):
            new = times[(name, mode, "new")]
            pieces = [dd if p == "dd" else times[(p, mode, "floor")] for p in FLOORS.get(name, ())]
            floor = span([a / sum(b) for a, b in zip(new, zip(*pieces))], "%.2f") if pieces else ""
            row = "| %s | %s | %s | %s | %s | %s |" % (
                name, mode, span(new, "%.3f"), span([a / b for a, b in zip(new, dd)], "%.2f"), floor,
                span([a / b for a, b in zip(new, times[(name, mode, "qemu")])], "%.2f"))
            if args.baseline:
                old = times[(name, mode, "old")]
                row += " %s | %s |" % (span(old, "%.3f"), span([a / b for a, b in zip(new, old)], "%.2f"))
            print(row)
    sys.stdout.flush()


def main():
    parser = argparse.ArgumentParser(prog="bench/tool")
    parser.add_argument("--bin", required=True)
    parser.add_argument("--baseline")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--fills", default="10,50,100")
    parser.add_argument("--dir", required=True)
    args = parser.parse_args()
    for fill in (int(f) for f in args.fills.split(",")):
        bench_fill(args, fill)


if __name__ == "__main__":
    main()
