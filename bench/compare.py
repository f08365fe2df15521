#!/usr/bin/env python3
"""Runs the same fio jobs on quorletfs, on two floor filesystems and on a plain
sparse file, rounds interleaved, and prints tables of medians. The floors
show the same namespace as quorletfs: nullfs stores nothing (what FUSE
costs by itself), passfs passes each request to a plain file with one pread
or pwrite (what FUSE and the disk cost, without the store).

Called by bench/run after the build; see bench/run --help."""

import argparse
import ctypes
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

VOLUME_SIZE = 1 << 30
BLOCK_SIZE = 4096
WORKING_SET = 256 << 20
FULL_INDEX_BLOCKS = VOLUME_SIZE // BLOCK_SIZE
PR_SET_CHILD_SUBREAPER = 36
TARGETS = ["floor", "pass", "quorletfs", "plain"]


class Interrupted(Exception):
    pass


def on_signal(signum, _frame):
    raise Interrupted(signal.Signals(signum).name)


# (name, fio rw, block size, jobs, end_fsync); end_fsync jobs skip nullfs,
# whose fsync does nothing.
def job_table():
    jobs = []
    for rw, bs, label in (("write", "1m", "seq write 1M"), ("read", "1m", "seq read 1M"),
                          ("randwrite", "4k", "rand write 4k"), ("randread", "4k", "rand read 4k")):
        for numjobs in (1, 4):
            jobs.append((f"{label} x{numjobs}", rw, bs, numjobs, False))
    for rw, bs, label in (("write", "1m", "seq write 1M"), ("randwrite", "4k", "rand write 4k")):
        for numjobs in (1, 4):
            jobs.append((f"{label} x{numjobs} +fsync", rw, bs, numjobs, True))
    return jobs


class Bench:
    def __init__(self, args):
        self.args = args
        self.work = tempfile.mkdtemp(prefix="quorlet-bench-", dir=os.path.abspath(args.dir))
        self.mounts = []     # mount points still mounted
        self.servers = []    # serving processes we have not reaped
        self.fio = None
        libc = ctypes.CDLL(None, use_errno=True)
        # The servers detach from their launcher; as subreaper we inherit
        # them, so we know their PIDs and can reap them.
        if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
            raise OSError(ctypes.get_errno(), "prctl(PR_SET_CHILD_SUBREAPER)")

    # -- processes and mounts ----------------------------------------------

    def children(self):
        found = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open(f"/proc/{entry}/stat") as f:
                    stat = f.read()
            except OSError:
                continue
            ppid = int(stat[stat.rindex(")") + 2:].split()[1])
            if ppid == os.getpid():
                found.append(int(entry))
        return found

    def mount(self, argv, mountpoint):
        """Starts a server; returns (pid, seconds from exec to a usable mount)."""
        before = set(self.children())
        started = time.monotonic()
        launcher = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                    stderr=subprocess.STDOUT)
        self.mounts.append(mountpoint)
        served = os.path.join(mountpoint, "quorlet.fs")
        deadline = started + 10
        while not os.path.exists(served):
            if time.monotonic() > deadline:
                raise RuntimeError(f"{argv[0]} did not mount {mountpoint} within 10 s")
            if launcher.poll() not in (None, 0):
                raise RuntimeError(f"{argv[0]} failed: {launcher.stdout.read().decode().strip()}")
            time.sleep(0.0002)
        elapsed = time.monotonic() - started
        out, _ = launcher.communicate(timeout=10)
        if launcher.returncode != 0:
            raise RuntimeError(f"{argv[0]} exited with {launcher.returncode}: {out.decode().strip()}")
        servers = [pid for pid in self.children() if pid not in before]
        if len(servers) != 1:
            raise RuntimeError(f"expected one serving process for {mountpoint}, found {servers}")
        self.servers.append(servers[0])
        return servers[0], elapsed

    def unmount(self, mountpoint, pid):
        detach(mountpoint)
        self.mounts.remove(mountpoint)
        self.reap(pid)

    def reap(self, pid, grace=10):
        deadline = time.monotonic() + grace
        while time.monotonic() < deadline:
            done, _ = os.waitpid(pid, os.WNOHANG)
            if done == pid:
                break
            time.sleep(0.01)
        else:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
        self.servers.remove(pid)

    def cleanup(self):
        if self.fio is not None and self.fio.poll() is None:
            self.fio.kill()
            self.fio.wait()
        for mountpoint in self.mounts:
            detach(mountpoint)
        self.mounts.clear()
        for pid in list(self.servers):
            self.reap(pid, grace=5)
        shutil.rmtree(self.work, ignore_errors=True)

    # -- targets -------------------------------------------------------------

    def fresh_dir(self, name):
        path = tempfile.mkdtemp(prefix=name + "-", dir=self.work)
        os.mkdir(os.path.join(path, "mnt"))
        return path

    def open_target(self, target):
        """Returns (file to run fio on, serving pid or None, directory)."""
        path = self.fresh_dir(target)
        mnt = os.path.join(path, "mnt")
        if target == "floor":
            pid, _ = self.mount([self.args.nullfs, mnt], mnt)
        elif target == "pass":
            backing = os.path.join(path, "pass.img")
            with open(backing, "wb") as f:
                f.truncate(VOLUME_SIZE)
            pid, _ = self.mount([self.args.passfs, backing, mnt], mnt)
        elif target in ("quorletfs", "baseline"):
            binary = self.args.quorletfs if target == "quorletfs" else self.args.baseline
            pid, _ = self.mount([binary, os.path.join(path, "quorlet.idx"),
                                 os.path.join(path, "quorlet.dat"), mnt], mnt)
        else:
            plain = os.path.join(path, "plain.img")
            with open(plain, "wb") as f:
                f.truncate(VOLUME_SIZE)
            return plain, None, path
        return os.path.join(mnt, "quorlet.fs"), pid, path

    def close_target(self, pid, path):
        if pid is not None:
            self.unmount(os.path.join(path, "mnt"), pid)
        shutil.rmtree(path, ignore_errors=True)

    # -- fio -------------------------------------------------------------------

    def fio_run(self, filename, rw, bs, numjobs, end_fsync, timed, server=None):
        region = WORKING_SET // numjobs
        argv = ["fio", "--name=bench", f"--filename={filename}", f"--rw={rw}", f"--bs={bs}",
                f"--numjobs={numjobs}", f"--size={region}", f"--offset_increment={region}",
                "--ioengine=psync", f"--direct={0 if self.args.buffered else 1}",
                "--allow_file_create=0", "--fallocate=none", "--group_reporting",
                f"--end_fsync={1 if end_fsync else 0}", "--output-format=json"]
        if timed:
            argv += ["--time_based", f"--runtime={self.args.runtime}", f"--ramp_time={self.args.ramp}"]
        cpu_before, wall_before = cpu_seconds(server), time.monotonic()
        self.fio = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=self.work)
        out, err = self.fio.communicate()
        if self.fio.returncode != 0:
            raise RuntimeError(f"fio {rw} on {filename} failed: {err.decode().strip()[:500]}")
        self.fio = None
        job = json.loads(out[out.index(b"{"):])["jobs"][0]
        side = job["read" if "read" in rw else "write"]
        p99 = side["clat_ns"].get("percentile", {}).get("99.000000", 0) / 1000
        figures = {"mbs": side["bw_bytes"] / 1e6, "iops": side["iops"], "p99": p99}
        if server is not None and side["iops"] > 0:
            # The server's CPU time per fio request: steal and contention on a
            # shared machine disturb it far less than the throughput.
            busy = (cpu_seconds(server) - cpu_before) / (time.monotonic() - wall_before)
            figures["cpu"] = busy / side["iops"] * 1e6
        return figures

    def round(self, results, memory):
        for target in TARGETS:
            filename, pid, path = self.open_target(target)
            try:
                # Reads must find stored blocks: the working set is written once.
                self.fio_run(filename, "write", "1m", 1, False, timed=False)
                for name, rw, bs, numjobs, end_fsync in job_table():
                    if end_fsync and target == "floor":
                        continue
                    figures = self.fio_run(filename, rw, bs, numjobs, end_fsync, timed=True, server=pid)
                    results.setdefault((name, target), []).append(figures)
                    print(f"  {target:9} {name:24} {figures['mbs']:9.1f} MB/s", file=sys.stderr)
                if pid is not None:
                    memory.setdefault(target, []).append(peak_memory(pid))
            finally:
                self.close_target(pid, path)

    # -- start-up ------------------------------------------------------------

    def startup_times(self, full, count=5):
        times = []
        for _ in range(count):
            path = self.fresh_dir("startup")
            index = os.path.join(path, "quorlet.idx")
            data = os.path.join(path, "quorlet.dat")
            if full:
                with open(index, "wb") as f:
                    f.write(b"".join(((block + 1) * BLOCK_SIZE).to_bytes(8, "little")
                                     for block in range(FULL_INDEX_BLOCKS)))
                with open(data, "wb") as f:
                    f.truncate((FULL_INDEX_BLOCKS + 1) * BLOCK_SIZE)
            mnt = os.path.join(path, "mnt")
            pid, elapsed = self.mount([self.args.quorletfs, index, data, mnt], mnt)
            hwm = peak_memory(pid)
            self.close_target(pid, path)
            times.append(elapsed)
        return statistics.median(times), hwm


def detach(mountpoint):
    """Unmounts, lazily if the mount is busy or its server gone."""
    if subprocess.run(["fusermount", "-u", mountpoint], stderr=subprocess.DEVNULL).returncode != 0:
        subprocess.run(["umount", "-l", mountpoint], stderr=subprocess.DEVNULL)


def cpu_seconds(pid):
    if pid is None:
        return 0.0
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # utime and stime, fields 14 and 15 of the whole line, in clock ticks.
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def peak_memory(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise RuntimeError(f"no VmHWM for {pid}")


def cell(values, key, digits=0):
    median = statistics.median(v[key] for v in values)
    text = f"{median:.{digits}f}"
    if len(values) > 1 and median > 0:
        spread = (max(v[key] for v in values) - min(v[key] for v in values)) / 2 / median * 100
        text += f" ±{spread:.0f}%"
    return text


def print_rows(rows):
    rows = [rows[0], ["---"] * len(rows[0])] + rows[1:]
    for row in rows:
        print("| " + " | ".join(row) + " |")


def print_table(results, rounds):
    ratios = [("quorletfs", "pass"), ("quorletfs", "floor"), ("quorletfs", "plain")]
    if "baseline" in TARGETS:
        ratios += [("baseline", "pass"), ("baseline", "floor")]
    rows = [["job"] + [f"{target} MB/s" for target in TARGETS] + [f"{a}/{b}" for a, b in ratios]]
    for name, *_ in job_table():
        row = [name]
        medians = {}
        for target in TARGETS:
            values = results.get((name, target))
            if values:
                medians[target] = statistics.median(v["mbs"] for v in values)
            row.append(cell(values, "mbs", 1) if values else "-")
        for target, other in ratios:
            row.append(f"{medians[target] / medians[other]:.2f}" if medians.get(other) else "-")
        rows.append(row)
    print_rows(rows)
    print(f"\nMedians of {rounds} round(s); ± is half the spread between the lowest and highest round; "
          "floor is nullfs, pass is passfs.")

    print("\n99th percentile completion latency, µs\n")
    rows = [["job"] + TARGETS]
    for name, *_ in job_table():
        rows.append([name] + [cell(results[(name, t)], "p99") if (name, t) in results else "-" for t in TARGETS])
    print_rows(rows)

    servers = [target for target in TARGETS if target != "plain"]
    print("\nserving process CPU time per fio request, µs (the store's own cost is the difference to pass)\n")
    rows = [["job"] + servers]
    for name, *_ in job_table():
        rows.append([name] + [cell(results[(name, t)], "cpu", 1) if (name, t) in results else "-" for t in servers])
    print_rows(rows)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--quorletfs", required=True)
    parser.add_argument("--nullfs", required=True)
    parser.add_argument("--passfs", required=True)
    parser.add_argument("--dir", required=True, help="where the backing files and the plain file go")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--runtime", type=int, default=10, help="seconds per job, after the ramp")
    parser.add_argument("--ramp", type=int, default=2, help="seconds of ramp per job")
    parser.add_argument("--buffered", action="store_true", help="without O_DIRECT (the page cache answers reads)")
    parser.add_argument("--baseline", help="another quorletfs binary to run beside this one, e.g. an older build")
    args = parser.parse_args()
    if args.baseline:
        TARGETS.insert(3, "baseline")

    for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, on_signal)
    bench = Bench(args)
    results, memory = {}, {}
    try:
        for number in range(1, args.rounds + 1):
            print(f"round {number} of {args.rounds}", file=sys.stderr)
            bench.round(results, memory)
        empty, _ = bench.startup_times(full=False)
        full, full_hwm = bench.startup_times(full=True)
    except Interrupted as stop:
        print(f"interrupted by {stop}; cleaning up", file=sys.stderr)
        return 130
    finally:
        bench.cleanup()

    print(f"\n{os.cpu_count()} cores; fio psync, {'buffered' if args.buffered else 'O_DIRECT'}, "
          f"256 MiB working set, {args.runtime} s per job after {args.ramp} s of ramp\n")
    print_table(results, args.rounds)
    print(f"\npeak resident memory (VmHWM) after the run: quorletfs {max(memory['quorletfs'])} KiB, "
          f"floor {max(memory['floor'])} KiB, pass {max(memory['pass'])} KiB; quorletfs after starting on a full index {full_hwm} KiB")
    print(f"start-up, exec to a usable mount (median of 5): empty index {empty * 1000:.1f} ms, "
          f"full index ({FULL_INDEX_BLOCKS} entries) {full * 1000:.1f} ms")
    return 0


if __name__ == "__main__":
    sys.exit(main())
