#!/usr/bin/env python3
"""Times morvane-users on a full user file (32767 records): list, preview,
ages and report in every format, each with its peak memory (the process's
own maximum resident set, as /usr/bin/time reports it), then purge with its
backup beside a plain durable copy of the same file (dd conv=fsync) and
beside morvane-maint's purge. Prints medians.

  users_bench.py MORVANE_USERS MORVANE_MAINT USERBASE_PY [--rounds N] [--folder DIR]
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

from purge_vs_copy import timed  # the same whole-process timing


def peak_kib(command, cwd):
    """The peak resident KiB of one whole process, as /usr/bin/time reports
    it (GNU time, Debian package `time`); none without it. Measured from a
    small parent, since a child forked from Python starts with Python's own
    peak."""
    if not os.path.exists("/usr/bin/time"):
        return None
    with tempfile.NamedTemporaryFile("r") as report:
        subprocess.run(["/usr/bin/time", "-f", "%M", "-o", report.name] + command, cwd=cwd, check=True,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        return int(report.read().split()[-1])


def peak_text(command, cwd):
    peak = peak_kib(command, cwd)
    return "n/a (no /usr/bin/time)" if peak is None else f"{peak / 1024:6.2f} MiB"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("users")
    parser.add_argument("maint")
    parser.add_argument("userbase")
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--folder", default=None, help="where to work (a disk, not a tmpfs, to count fsync)")
    args = parser.parse_args()
    users = os.path.abspath(args.users)
    maint = os.path.abspath(args.maint)

    work = tempfile.mkdtemp(prefix="morvane-users-bench-", dir=args.folder)
    try:
        full = os.path.join(work, "full.USE")
        subprocess.run([sys.executable, args.userbase, "make", full, "--count", "32767"], check=True)
        shutil.copyfile(full, os.path.join(work, "MORVANE.USE"))
        print(f"user file: 32767 records, {os.path.getsize(full)} bytes; {args.rounds} rounds; folder {work}")
        for command in (["list"], ["list", "--keep-days", "30"], ["preview", "30"], ["ages"]):
            for fmt in ("text", "csv", "json"):
                times = [timed([users, "--format", fmt] + command, work) for _ in range(args.rounds)]
                label = f"{' '.join(command)} --format {fmt}"
                print(f"{label:36s} median {statistics.median(times) * 1000:8.2f} ms   max {max(times) * 1000:8.2f} ms"
                      f"   peak {peak_text([users, '--format', fmt] + command, work)}")
        times = [timed([users, "report"], work) for _ in range(args.rounds)]
        print(f"{'report':36s} median {statistics.median(times) * 1000:8.2f} ms   max {max(times) * 1000:8.2f} ms"
              f"   peak {peak_text([users, 'report'], work)}")

        purge, maint_purge, copy = [], [], []
        for _ in range(args.rounds):
            # Alternated, so that all three meet the same state of the machine.
            shutil.rmtree(os.path.join(work, "morvane-backups"), ignore_errors=True)
            shutil.copyfile(full, os.path.join(work, "MORVANE.USE"))
            purge.append(timed([users, "purge", "30", "--max-removed", "100"], work))
            shutil.copyfile(full, os.path.join(work, "MORVANE.USE"))
            maint_purge.append(timed([maint, "30"], work))
            copy.append(timed(["dd", "if=full.USE", "of=copy.USE", "bs=64k", "conv=fsync", "status=none"], work))
        p, m, c = (statistics.median(t) for t in (purge, maint_purge, copy))
        print(f"purge with backup (morvane-users)    median {p * 1000:8.2f} ms")
        print(f"purge (morvane-maint 30)             median {m * 1000:8.2f} ms")
        print(f"copy (dd conv=fsync)                 median {c * 1000:8.2f} ms")
        print(f"purge with backup - morvane-maint purge: {(p - m) * 1000:.2f} ms; "
              f"that difference / copy: {(p - m) / c:.2f}")
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
