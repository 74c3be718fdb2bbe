#!/usr/bin/env python3
"""Writes reference results for FormatDate, computed by Python's datetime.

Every line is a date text followed by the expected result of each code, in the
order w m d j n u e o s, separated by tabs. The first line states how many
lines follow, so a truncated file is noticed by the reader.

Usage: make_vectors.py OUTPUT_FILE
"""
import sys
from datetime import date, timedelta

ONE_DAY = timedelta(days=1)

# Every field straight from strftime in one call: %j and %y give the day of
# the year and the two-digit year with the zero padding the forms use.
ALL_FORMS = "\t".join([
    "%A", "%B", "%j", "%y%j", "%d %b %Y", "%m/%d/%y", "%d/%m/%y", "%y/%m/%d", "%Y%m%d",
])


def every_day(first, last):
    day = first
    while day <= last:
        yield day
        day += ONE_DAY


def lines():
    # Ten-character texts over the whole range the tests care about, which
    # spans every kind of century year both sides of 2000.
    for day in every_day(date(1600, 1, 1), date(2400, 12, 31)):
        yield day.strftime("%m-%d-%Y") + "\t" + day.strftime(ALL_FORMS)

    # Eight-character texts: the year is read as 19YY.
    for day in every_day(date(1900, 1, 1), date(1999, 12, 31)):
        yield day.strftime("%m/%d/%y") + "\t" + day.strftime(ALL_FORMS)

    # Days 0 and beyond the month's end: the day counts on from the first of
    # the month, the day of the year is never wrapped, and the weekday is that
    # of the day it lands on. The fields keep the day exactly as written.
    for year in (1600, 1700, 1800, 1899, 1900, 1901, 1999, 2000, 2001, 2004, 2100, 2399, 2400):
        for month in range(1, 13):
            first = date(year, month, 1)
            before = (first - date(year, 1, 1)).days
            name = first.strftime("%B")
            for field in (0,) + tuple(range(28, 100)):
                landed = first + timedelta(days=field - 1)
                day_of_year = before + field
                yy = year % 100
                yield "\t".join([
                    f"{month:02d}-{field:02d}-{year:04d}",
                    landed.strftime("%A"),
                    name,
                    f"{day_of_year:03d}",
                    f"{yy:02d}{day_of_year:03d}",
                    f"{field:02d} {name[:3]} {year:04d}",
                    f"{month:02d}/{field:02d}/{yy:02d}",
                    f"{field:02d}/{month:02d}/{yy:02d}",
                    f"{yy:02d}/{month:02d}/{field:02d}",
                    f"{year:04d}{month:02d}{field:02d}",
                ])


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: make_vectors.py OUTPUT_FILE")
    body = list(lines())
    with open(sys.argv[1], "w", encoding="ascii", newline="\n") as out:
        out.write(f"{len(body)}\n")
        out.write("\n".join(body))
        out.write("\n")


if __name__ == "__main__":
    main()
