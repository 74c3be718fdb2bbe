"""The pass over the user file: the age test on the real calendar, unreadable
dates, renumbering, short records and the largest user file."""

import datetime
import os
import unittest

from e2e_common import (RECORD, FolderTest, record, records_of, renumbered)

D = datetime.date


class Age(FolderTest):
    # (today, day count, LastDate, kept?)
    CASES = [
        (D(1991, 3, 31), 30, b"03-02-1991", True),    # 29 days
        (D(1991, 3, 31), 30, b"03-01-1991", False),   # 30 days
        (D(1991, 3, 31), 1, b"03-31-1991", True),     # today
        (D(1991, 3, 31), 1, b"03-30-1991", False),
        # Across a year end the age is still the count of days.
        (D(1991, 1, 1), 2, b"12-31-1990", True),
        (D(1991, 1, 1), 1, b"12-31-1990", False),
        (D(1991, 1, 1), 30, b"12-31-1990", True),
        (D(2000, 1, 15), 30, b"12-31-1999", True),    # 15 days, no Overflow
        (D(2000, 1, 15), 16, b"12-31-1999", True),
        (D(2000, 1, 15), 15, b"12-31-1999", False),
        (D(2000, 3, 1), 2, b"02-29-2000", True),      # 2000 is a leap year
        (D(2100, 3, 1), 2, b"02-28-2100", True),      # 2100 is not
        (D(2100, 3, 1), 1, b"02-28-2100", False),
        # A day beyond its month counts on from the month's first day.
        (D(1990, 3, 31), 30, b"02-30-1990", True),    # 03-02-1990, 29 days
        (D(1990, 3, 31), 30, b"02-29-1990", False),   # 03-01-1990, 30 days
        (D(1990, 3, 31), 32, b"03-00-1990", True),    # 02-28-1990, 31 days
        (D(1990, 3, 31), 31, b"03-00-1990", False),
        # Beyond the 16-bit range the age is clamped, never an Overflow.
        (D(1991, 3, 31), 30, b"01-01-1800", False),
        (D(1991, 3, 31), 32767, b"01-01-1800", False),
        (D(1991, 3, 31), 30, b"01-01-2400", True),    # far future
        (D(1991, 3, 31), -32767, b"01-01-2400", True),
        # Letters are read by their low four bits: 12-34-5678, far future.
        (D(1991, 3, 31), 30, b"AB-CD-EFGH", True),
        # A negative count keeps only what lies beyond it in the future.
        (D(1991, 3, 31), -1, b"03-31-1991", False),
        (D(1991, 3, 31), -1, b"01-01-1800", False),
        (D(1991, 3, 31), -1, b"04-01-1991", False),   # 1 day ahead: age -1
        (D(1991, 3, 31), -1, b"04-02-1991", True),    # 2 days ahead
    ]

    def test_age_against_the_day_count(self):
        for today, keep, date, kept in self.CASES:
            with self.subTest(today=today, keep=keep, date=date):
                old = [record(5, date), record(6, b"          ")]
                self.write("MORVANE.USE", b"".join(old))
                done = self.run_binary(str(keep), today=today)
                survivors = ([old[0]] if kept else []) + [old[1]]
                self.assertCompleted(done, kept=len(survivors), removed=2 - len(survivors))
                self.assertEqual(self.read("MORVANE.USE"), renumbered(survivors))

    def test_unreadable_dates_are_kept_and_renumbered(self):
        unreadable = [b"          ", b"\0" * 10, b"13-01-1990", b"00-15-1990",
                      b"XX-XX-XXXX", b"\xff" * 10]
        today = D(1991, 3, 31)
        for keep in ("30", "1", "-1", "-32768"):
            with self.subTest(keep=keep):
                old = []
                for i, date in enumerate(unreadable):
                    old.append(record(100 + 2 * i, date))
                    old.append(record(101 + 2 * i, b"01-01-1980"))  # always dropped
                self.write("MORVANE.USE", b"".join(old))
                done = self.run_binary(keep, today=today)
                self.assertCompleted(done, kept=len(unreadable), removed=len(unreadable))
                self.assertEqual(self.read("MORVANE.USE"), renumbered(old[0::2]))


class Renumbering(FolderTest):
    def test_only_the_middle_record_survives(self):
        data = bytes(range(40, 73))
        old = [record(1, b"01-01-1980"), record(2, b"12-10-2026", data=data),
               record(3, b"01-01-1980")]
        self.write("MORVANE.USE", b"".join(old))
        done = self.run_binary("30")
        self.assertCompleted(done, kept=1, removed=2)
        new = self.read("MORVANE.USE")
        self.assertEqual(len(new), RECORD)
        self.assertEqual(new[:2], (1).to_bytes(2, "little"))
        self.assertEqual(new[2:], old[1][2:])

    def test_order_kept_and_numbers_one_to_k(self):
        # Old numbers out of order, negative and duplicated: none of them counts.
        numbers = [7, -3, 7, 32767, 0, -32768, 12, 12, 500, 1]
        old = [record(n, b"12-01-2026" if i % 3 else b"01-01-2001")
               for i, n in enumerate(numbers)]
        self.write("MORVANE.USE", b"".join(old))
        done = self.run_binary("30")
        survivors = [r for i, r in enumerate(old) if i % 3]
        self.assertCompleted(done, kept=len(survivors), removed=len(old) - len(survivors))
        new = records_of(self.read("MORVANE.USE"))
        self.assertEqual([int.from_bytes(r[:2], "little") for r in new],
                         list(range(1, len(survivors) + 1)))
        self.assertEqual([r[2:] for r in new], [r[2:] for r in survivors])


class ShortRecords(FolderTest):
    def test_trailing_bytes(self):
        whole = [record(1, b"12-10-2026"), record(2, b"12-11-2026")]
        # The partial record's date is blank, so whatever part of it is present
        # reads as no date at all, and it is kept.
        partial = record(3, b"          ", data=bytes(range(100, 133)))
        for r in range(1, RECORD):
            with self.subTest(trailing=r):
                self.write("MORVANE.USE", b"".join(whole) + partial[:r])
                done = self.run_binary("30")
                if r <= 22:
                    self.assertCompleted(done, kept=2, removed=0)
                    self.assertEqual(self.read("MORVANE.USE"), renumbered(whole))
                else:
                    self.assertCompleted(done, kept=3, removed=0)
                    padded = partial[:r] + b"\0" * (RECORD - r)
                    self.assertEqual(self.read("MORVANE.USE"),
                                     renumbered(whole + [padded]))

    def test_partial_record_with_a_readable_date_is_judged_by_it(self):
        # 43 bytes of a record: the LastDate reads 12-10-20, a 10-character
        # text whose year is 20 followed by two zeros: the year 2000.
        partial = record(1, b"12-10-2026")[:43]
        self.write("MORVANE.USE", partial)
        done = self.run_binary("30")
        self.assertCompleted(done, kept=0, removed=1)
        self.assertEqual(self.read("MORVANE.USE"), b"")
        self.write("MORVANE.USE", partial)
        done = self.run_binary("30", today=D(2000, 12, 12))
        self.assertCompleted(done, kept=1, removed=0)
        self.assertEqual(self.read("MORVANE.USE"), renumbered([partial + b"\0\0"]))


class LargestFile(FolderTest):
    def test_32767_records_and_22_bytes_are_all_visited(self):
        # Every record kept, so the last one is numbered 32767; the first is
        # stored under the number 32767 and the last under 1, so nothing
        # passes through unrenumbered.
        body = bytearray(b"".join(
            record(32767 - i, b"12-10-2026" if i % 2 else b"          ")
            for i in range(32767)))
        body[-RECORD + 2:-RECORD + 12] = b"LAST-ONE.."
        self.write("MORVANE.USE", bytes(body) + b"z" * 22)
        self.assertEqual(os.path.getsize(self.path("MORVANE.USE")), 1474537)
        done = self.run_binary("30")
        self.assertCompleted(done, kept=32767, removed=0)
        self.assertEqual(self.read("MORVANE.USE"), renumbered(records_of(bytes(body))))

    def test_32768_records_overflow_at_the_count(self):
        content = b"".join(record(1, b"12-10-2026") for _ in range(32767)) + b"y" * 23
        self.assertEqual(len(content), 1474538)
        self.write("MORVANE.USE", content)
        self.write("MORVANE.NDX", b"index")
        done = self.run_binary("30")
        self.assertReport(done, 6, "convert_record_count")
        self.assertEqual(self.read("MORVANE.USE"), content)
        self.assertEqual(self.read("MORVANE.NDX"), b"index")
        # The scratch file is made before the count: it may stay, holding no
        # record, and the next run discards it.
        if os.path.exists(self.path("TEMP.USE")):
            self.assertEqual(self.read("TEMP.USE"), b"")


if __name__ == "__main__":
    unittest.main()
