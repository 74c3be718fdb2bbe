#!/usr/bin/env python3
"""Times a purge of a full user file (32767 records) beside a plain durable
copy of the same file (dd conv=fsync), in one run, and prints the ratio of
the medians.

  purge_vs_copy.py MORVANE_MAINT USERBASE_PY [--rounds N] [--folder DIR]
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time


def timed(command, cwd):
    start = time.perf_counter()
    subprocess.run(command, cwd=cwd, check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binary")
    parser.add_argument("userbase")
    parser.add_argument("--rounds", type=int, default=25)
    parser.add_argument("--folder", default=None, help="where to work (a disk, not a tmpfs, to count fsync)")
    args = parser.parse_args()

    work = tempfile.mkdtemp(prefix="morvane-bench-", dir=args.folder)
    try:
        full = os.path.join(work, "full.USE")
        subprocess.run([sys.executable, args.userbase, "make", full, "--count", "32767"], check=True)
        size = os.path.getsize(full)
        purge_times, copy_times = [], []
        for _ in range(args.rounds):
            # Alternate the two so that both meet the same state of the machine.
            shutil.copyfile(full, os.path.join(work, "MORVANE.USE"))
            purge_times.append(timed([os.path.abspath(args.binary), "30"], work))
            copy_times.append(timed(["dd", "if=full.USE", "of=copy.USE", "bs=64k", "conv=fsync", "status=none"], work))
        purge = statistics.median(purge_times)
        copy = statistics.median(copy_times)
        print(f"user file: 32767 records, {size} bytes; {args.rounds} rounds; folder {work}")
        print(f"purge   (morvane-maint 30):  median {purge * 1000:8.2f} ms   min {min(purge_times) * 1000:8.2f} ms")
        print(f"copy    (dd conv=fsync):     median {copy * 1000:8.2f} ms   min {min(copy_times) * 1000:8.2f} ms")
        print(f"ratio purge / copy: {purge / copy:.2f}")
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
