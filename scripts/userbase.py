#!/usr/bin/env python3
"""Makes and reads MORVANE.USE user files: 45-byte records, a 16-bit
little-endian user number at 0, 33 bytes of user data, LastDate MM-DD-YYYY
at 35.

  userbase.py make FILE [--count N] [--seed S] [--odd] [--around DAYS]
  userbase.py compare BEFORE AFTER [--days DAYS]

With --around DAYS every last date lies in the past, spread over twice DAYS
and with users seen exactly DAYS-1 and DAYS days ago, so that a run with that
day count shows where it cuts. compare --days DAYS prints today and the
cut-off, the users on each side of it, and fails if any dated user is on the
wrong side.
"""
import argparse
import datetime
import random
import struct
import sys

RECORD = 45


def record(number, data, last_date):
    return struct.pack("<h", number) + data.ljust(33)[:33] + last_date[:10].ljust(10)


def make(path, count, seed, odd, around=None):
    rng = random.Random(seed)
    today = datetime.date.today()
    out = bytearray()
    for i in range(count):
        if around is None:
            # Last dates spread over the year before and the year after today.
            day = today + datetime.timedelta(days=rng.randint(-365, 365))
        elif i < 4:
            # Both sides of the edge: the last day kept and the first removed.
            day = today - datetime.timedelta(days=around - 1 + i % 2)
        else:
            day = today - datetime.timedelta(days=rng.randint(0, 2 * around))
        data = f"user{i + 1:05d} {rng.choice(['ops', 'sales', 'dev', 'admin'])}".encode()
        out += record(i + 1, data, day.strftime("%m-%d-%Y").encode())
    if odd:
        # Records without a readable date: kept, since their age is unknown.
        out += record(count + 1, b"odd blank date", b"          ")
        out += record(count + 2, b"odd zero date", b"\0" * 10)
        out += record(count + 3, b"odd month 13", b"13-01-2026")
        # A trailing part of 30 bytes: read as one more record, zero-filled.
        out += record(count + 4, b"odd short tail", b"")[:30]
    with open(path, "wb") as f:
        f.write(out)


def records(path):
    with open(path, "rb") as f:
        data = f.read()
    # A trailing part of 23..44 bytes counts as one more record.
    count = (len(data) + 22) // RECORD
    data = data.ljust(count * RECORD, b"\0")
    return [data[i * RECORD:(i + 1) * RECORD] for i in range(count)]


def describe(rec):
    number = struct.unpack("<h", rec[:2])[0]
    name = rec[2:35].rstrip(b" \0").decode("latin-1")
    date = rec[35:45].decode("latin-1").replace("\0", "\\0")
    return f'#{number:<5} {name:<22} last seen "{date}"'


def last_date(rec):
    text = rec[35:45].decode("latin-1")
    try:
        return datetime.datetime.strptime(text, "%m-%d-%Y").date()
    except ValueError:
        return None


def around_cut_off(before, after, days):
    """Today, the cut-off, and the users nearest it on each side."""
    today = datetime.date.today()
    oldest_kept = today - datetime.timedelta(days=days - 1)
    print(f"today is {today:%m-%d-%Y}; with {days} days a user stays when last seen on or after "
          f"{oldest_kept:%m-%d-%Y} (less than {days} days ago), and goes when last seen on or "
          f"before {today - datetime.timedelta(days=days):%m-%d-%Y}")
    kept = {rec[2:] for rec in after}
    dated = sorted((rec for rec in before if last_date(rec)), key=last_date)
    wrong = [rec for rec in dated if (last_date(rec) >= oldest_kept) != (rec[2:] in kept)]
    edge = [i for i, rec in enumerate(dated) if last_date(rec) >= oldest_kept]
    at = edge[0] if edge else len(dated)
    print("around the cut-off (age in days, then what happened):")
    for rec in dated[max(0, at - 4):at + 4]:
        age = (today - last_date(rec)).days
        print(f"    {age:4d}  {'kept   ' if rec[2:] in kept else 'removed'}  {describe(rec)}")
    if wrong:
        for rec in wrong:
            print("    on the wrong side:", describe(rec))
        sys.exit("some users are on the wrong side of the cut-off")


def compare(before_path, after_path, days=None):
    before = records(before_path)
    after = records(after_path)
    kept = {rec[2:] for rec in after}
    removed = [rec for rec in before if rec[2:] not in kept]
    if days is not None:
        around_cut_off(before, after, days)
    print(f"before: {len(before)} users; after: {len(after)} kept, {len(removed)} removed")
    print("kept, renumbered (first 8 and the odd ones):")
    for rec in after[:8] + [r for r in after[8:] if b"odd" in r]:
        print("   ", describe(rec))
    print("removed (first 8):")
    for rec in removed[:8]:
        print("   ", describe(rec))
    numbers = [struct.unpack("<h", rec[:2])[0] for rec in after]
    if numbers != list(range(1, len(after) + 1)):
        sys.exit("numbering is not 1..k")


def main():
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest="command", required=True)
    m = sub.add_parser("make")
    m.add_argument("file")
    m.add_argument("--count", type=int, default=400)
    m.add_argument("--seed", type=int, default=1)
    m.add_argument("--odd", action="store_true")
    m.add_argument("--around", type=int, metavar="DAYS")
    c = sub.add_parser("compare")
    c.add_argument("before")
    c.add_argument("after")
    c.add_argument("--days", type=int)
    args = parser.parse_args()
    if args.command == "make":
        make(args.file, args.count, args.seed, args.odd, args.around)
    else:
        compare(args.before, args.after, args.days)


if __name__ == "__main__":
    main()
