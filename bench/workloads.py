#!/usr/bin/env python3
"""Runs what users run on a volume: ext4 on a loop device over quorlet.fs
served by quorletfs, over the same file served by passfs (the pass-through
floor) and over a plain sparse 1 GiB file, rounds interleaved, in both loop
modes (the default, which writes through the backing file's page cache, and
direct I/O). Each target and mode gets fresh backing files for each mkfs.ext4
(default, then lazy); on the lazy one it copies a generated tree and syncs,
reads the tree back cold, and runs fio 4k random writes with an fsync every
32 writes inside the ext4. It prints times and IOPS per round and as medians,
with ratios to the plain file and to the floor.

Called by bench/workloads after the build; see bench/workloads --help."""

import argparse
import json
import os
import random
import signal
import statistics
import subprocess
import sys
import time

import compare

LAZY = "lazy_itable_init=1,lazy_journal_init=1"
MODES = ["default", "direct"]
# (key, label, what is measured): seconds, or fio's IOPS.
WORKLOADS = [("mkfs", "mkfs.ext4, default options", "s"),
             ("mkfs_lazy", f"mkfs.ext4 -E {LAZY}", "s"),
             ("copy", "copy the tree, then sync", "s"),
             ("read", "read it back, cold", "s"),
             ("fsync32", "fio 4k random write, fsync every 32", "IOPS")]
UNITS = {key: unit for key, _, unit in WORKLOADS}
WAIT = 600  # seconds any one step may take before the run gives up


def run(argv, **kwargs):
    """Runs a command to completion, bounded; returns its standard output."""
    done = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, timeout=WAIT, **kwargs)
    if done.returncode != 0:
        raise RuntimeError(f"{' '.join(argv)} failed ({done.returncode}): {done.stderr.decode().strip()[:500]}")
    return done.stdout.decode()


def timed(argv, **kwargs):
    started = time.monotonic()
    run(argv, **kwargs)
    return time.monotonic() - started


def make_tree(root, total):
    """Writes a fixed tree of about total bytes: the same seed gives the same
    names, sizes and bytes, with sizes spread from 512 bytes to 4 MiB so that
    both the many small files and the few large ones of a real tree show."""
    rng = random.Random(17)
    written, number = 0, 0
    while written < total:
        folder = os.path.join(root, f"d{number // 64:03}", f"e{number % 64 // 8}")
        os.makedirs(folder, exist_ok=True)
        size = min(int(2 ** rng.uniform(9, 22)), total - written)
        with open(os.path.join(folder, f"f{number:05}"), "wb") as f:
            f.write(rng.randbytes(size))
        written += size
        number += 1
    return number


class Workloads(compare.Bench):
    def __init__(self, args):
        super().__init__(args)
        self.loops = []        # loop devices we attached
        self.ext4 = []         # ext4 mount points still mounted
        self.tmpfs = None      # the tmpfs that holds the source tree

    def cleanup(self):
        for mountpoint in reversed(self.ext4):
            if subprocess.run(["umount", mountpoint], stderr=subprocess.DEVNULL).returncode != 0:
                subprocess.run(["umount", "-l", mountpoint], stderr=subprocess.DEVNULL)
        self.ext4.clear()
        for device in reversed(self.loops):
            subprocess.run(["losetup", "-d", device], stderr=subprocess.DEVNULL)
        self.loops.clear()
        if self.tmpfs is not None:
            subprocess.run(["umount", "-l", self.tmpfs], stderr=subprocess.DEVNULL)
            self.tmpfs = None
        super().cleanup()

    # -- the source tree, outside the timed part --------------------------------

    def source_tree(self, total):
        self.tmpfs = os.path.join(self.work, "source")
        os.mkdir(self.tmpfs)
        run(["mount", "-t", "tmpfs", "-o", f"size={total + (64 << 20)}", "quorlet-bench-tree", self.tmpfs])
        tree = os.path.join(self.tmpfs, "tree")
        files = make_tree(tree, total)
        return tree, files

    # -- loop devices and ext4 ------------------------------------------------

    def attach(self, filename, mode):
        device = run(["losetup", "--find", "--show", f"--direct-io={'on' if mode == 'direct' else 'off'}",
                      filename]).strip()
        self.loops.append(device)
        with open(f"/sys/block/{os.path.basename(device)}/loop/dio") as f:
            dio = f.read().strip() == "1"
        # The kernel falls back to the page cache where the file refuses
        # O_DIRECT; then the figures would name the wrong mode.
        if dio != (mode == "direct"):
            raise RuntimeError(f"{device} over {filename}: direct I/O is {'on' if dio else 'off'}, asked {mode}")
        return device

    def detach_loop(self, device):
        run(["losetup", "-d", device])
        self.loops.remove(device)

    def mount_ext4(self, device, mountpoint):
        run(["mount", "-t", "ext4", device, mountpoint])
        self.ext4.append(mountpoint)

    def unmount_ext4(self, mountpoint):
        run(["umount", mountpoint])
        self.ext4.remove(mountpoint)

    def drop_caches(self, filename, device):
        """Leaves nothing of the target in the page cache: what the loop device
        wrote into the backing file's cache is forced first, since dirty pages
        stay cached."""
        fd = os.open(filename, os.O_RDONLY)
        try:
            os.fsync(fd)
        finally:
            os.close(fd)
        run(["blockdev", "--flushbufs", device])
        with open("/proc/sys/vm/drop_caches", "w") as f:
            f.write("3\n")

    # -- one target in one loop mode --------------------------------------------

    def mkfs(self, target, mode, options):
        """Times mkfs.ext4 on a fresh target; returns (seconds, data file
        bytes for quorletfs targets or None, and the target still open with
        its loop device)."""
        filename, pid, path = self.open_target(target)
        device = self.attach(filename, mode)
        seconds = timed(["mkfs.ext4", "-q", "-F"] + options + [device])
        data = os.path.join(path, "quorlet.dat")
        size = os.path.getsize(data) if os.path.exists(data) else None
        return seconds, size, (filename, pid, path, device)

    def close(self, opened):
        filename, pid, path, device = opened
        self.detach_loop(device)
        self.close_target(pid, path)

    def fsync32(self, directory):
        argv = ["fio", "--name=fsync32", f"--directory={directory}", "--rw=randwrite", "--bs=4k",
                f"--size={self.args.fio_size}m", "--fsync=32", "--ioengine=psync", "--time_based",
                f"--runtime={self.args.runtime}", "--output-format=json"]
        out = run(argv, cwd=self.work)
        return json.loads(out[out.index("{"):])["jobs"][0]["write"]["iops"]

    def use(self, opened, tree, figures):
        """On the ext4 just made: copies the tree and syncs, reads it back
        cold, and runs the fio job; returns the copy's and the sync's parts."""
        filename, _, path, device = opened
        disk = os.path.join(path, "ext4")
        os.mkdir(disk)
        self.mount_ext4(device, disk)
        copy = os.path.join(disk, "tree")
        # sync -f forces this ext4 alone: a plain sync would also wait for
        # whatever else the machine has written.
        copying = timed(["cp", "-a", tree, copy])
        syncing = timed(["sync", "-f", disk])
        figures["copy"] = copying + syncing
        self.unmount_ext4(disk)
        self.drop_caches(filename, device)
        self.mount_ext4(device, disk)
        figures["read"] = timed(["sh", "-c", 'find "$1" -type f -exec cat {} + >/dev/null', "read", copy])
        # Checked after the timing, from the cache now warm.
        run(["diff", "-r", "-q", tree, copy])
        figures["fsync32"] = self.fsync32(disk)
        self.unmount_ext4(disk)
        return copying, syncing

    def target(self, target, mode, tree, results, sizes):
        figures = {}
        for key, options in (("mkfs", []), ("mkfs_lazy", ["-E", LAZY])):
            figures[key], size, opened = self.mkfs(target, mode, options)
            if size is not None:
                sizes.setdefault((target, key), []).append(size)
            if key == "mkfs":
                self.close(opened)
        try:
            copying, syncing = self.use(opened, tree, figures)
        finally:
            self.close(opened)
        for key, value in figures.items():
            results.setdefault((key, mode, target), []).append(value)
        print(f"  {mode:7} {target:9} " + "  ".join(f"{key} {figure(value, UNITS[key])}" for key, value in figures.items())
              + f" (cp {copying:.3f}, sync {syncing:.3f})", file=sys.stderr)


# -- tables ----------------------------------------------------------------------


def figure(value, unit):
    return f"{value:.0f}" if unit == "IOPS" else f"{value:.3f}"


def ratio(value, other):
    """Time over time, or IOPS over IOPS."""
    return f"{value / other:.2f}" if other else "-"


def spread(values):
    median = statistics.median(values)
    if len(values) < 2 or median == 0:
        return ""
    return f" ±{(max(values) - min(values)) / 2 / median * 100:.0f}%"


def print_tables(results, targets, rounds):
    others = [t for t in targets if t != "plain"]
    for mode in MODES:
        print(f"\nloop {'default mode' if mode == 'default' else '--direct-io=on'}: medians of {rounds} round(s), "
              "± half the spread between rounds\n")
        head = ["workload"] + [f"{t}" for t in targets]
        head += [f"{t}/plain" for t in others] + [f"{t}/pass" for t in others if t != "pass"]
        rows = [head]
        for key, label, unit in WORKLOADS:
            medians = {t: statistics.median(results[(key, mode, t)]) for t in targets}
            row = [f"{label} ({unit})"]
            row += [f"{figure(medians[t], unit)}{spread(results[(key, mode, t)])}" for t in targets]
            row += [ratio(medians[t], medians["plain"]) for t in others]
            row += [ratio(medians[t], medians["pass"]) for t in others if t != "pass"]
            rows.append(row)
        compare.print_rows(rows)

    print("\nper round, ratios (seconds over seconds; for fio, IOPS over IOPS)\n")
    pairs = [(t, "plain") for t in others] + [(t, "pass") for t in others if t != "pass"]
    rows = [["workload", "loop", "ratio"] + [f"round {n}" for n in range(1, rounds + 1)]]
    for key, label, _ in WORKLOADS:
        for mode in MODES:
            for mine, other in pairs:
                rows.append([label, mode, f"{mine}/{other}"] + [
                    f"{a / b:.2f}" for a, b in zip(results[(key, mode, mine)], results[(key, mode, other)])])
    compare.print_rows(rows)

    print("\nper round, raw (seconds; for fio, IOPS)\n")
    rows = [["workload", "loop", "target"] + [f"round {n}" for n in range(1, rounds + 1)]]
    for key, label, unit in WORKLOADS:
        for mode in MODES:
            for t in targets:
                rows.append([label, mode, t] +
                            [figure(v, unit) for v in results[(key, mode, t)]])
    compare.print_rows(rows)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--quorletfs", required=True)
    parser.add_argument("--passfs", required=True)
    parser.add_argument("--dir", required=True, help="where the backing files and the plain file go")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--tree-mb", type=int, default=400, help="size of the generated tree, MB")
    parser.add_argument("--runtime", type=int, default=10, help="seconds of the fio job")
    parser.add_argument("--fio-size", type=int, default=128, help="MiB of the fio job's file")
    parser.add_argument("--baseline", help="another quorletfs binary to run beside this one, e.g. an older build")
    args = parser.parse_args()
    args.nullfs = None
    targets = ["pass", "quorletfs"] + (["baseline"] if args.baseline else []) + ["plain"]

    for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, compare.on_signal)
    bench = Workloads(args)
    results, sizes = {}, {}
    try:
        tree, files = bench.source_tree(args.tree_mb * 1000 * 1000)
        print(f"tree: {files} files, {args.tree_mb} MB, in a tmpfs", file=sys.stderr)
        for number in range(1, args.rounds + 1):
            print(f"round {number} of {args.rounds}", file=sys.stderr)
            for mode in MODES:
                for target in targets:
                    bench.target(target, mode, tree, results, sizes)
    except compare.Interrupted as stop:
        print(f"interrupted by {stop}; cleaning up", file=sys.stderr)
        return 130
    finally:
        bench.cleanup()

    print(f"\n{os.cpu_count()} cores; ext4 on a loop device over a 1 GiB quorlet.fs (quorletfs"
          f"{', baseline' if args.baseline else ''}), over passfs (pass) and over a plain sparse file (plain); "
          f"a tree of {files} files, {args.tree_mb} MB; fio psync, {args.fio_size} MiB file, "
          f"{args.runtime} s. Times in seconds: a ratio above 1 is slower than the other; for fio, IOPS: "
          "above 1 is faster.")
    print_tables(results, targets, args.rounds)
    print("\nquorletfs data file after mkfs.ext4 (bytes, largest of the rounds): " + ", ".join(
        f"{t} {kind} {max(v)}" for (t, kind), v in sorted(sizes.items())))
    return 0


if __name__ == "__main__":
    sys.exit(main())
