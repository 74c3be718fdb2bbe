"""morvane-users report end to end: the page holds the numbers that ages and
check give, changes nothing in the folder, and a real browser (Debian's
chromium, headless, with no network) shows it without a console message and
paints it."""

import datetime
import html.parser
import json
import os
import shutil
import struct
import subprocess
import tempfile
import unittest
import zlib

from users_common import BACKUPS  # sets the binary first
from e2e_common import FolderTest, days_ago, record

TODAY = ["--today", "2026-12-12"]
CHROMIUM_TIMEOUT = 120


class Page(html.parser.HTMLParser):
    """The parts of the page a reader looks at: each table's rows and each
    element with an id, as text."""

    def __init__(self, text):
        super().__init__()
        self.tables = {}
        self.ids = {}
        self.counts = []
        self.refused = []  # per row of the what-if table: marked refused
        self.tags = []
        self._table = None
        self._row = None
        self._cell = None
        self._open_ids = []
        self._count = None
        self.feed(text)

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        self.tags.append(tag)
        if tag == "table":
            self._table = attrs.get("id")
            self.tables[self._table] = []
        elif tag == "tr" and self._table is not None:
            self._row = []
            self._row_class = attrs.get("class")
        elif tag in ("td", "th") and self._row is not None:
            self._cell = ""
        if attrs.get("class") == "count":
            self._count = ""
            self._count_tag = tag
        if "id" in attrs and tag not in ("table", "svg", "section", "title"):
            self._open_ids.append((tag, attrs["id"]))
            self.ids[attrs["id"]] = ""

    def handle_endtag(self, tag):
        if tag in ("td", "th") and self._cell is not None:
            self._row.append(self._cell)
            self._cell = None
        elif tag == "tr" and self._row is not None:
            self.tables[self._table].append(self._row)
            if self._table == "what-if-table" and len(self.tables[self._table]) > 1:
                self.refused.append(self._row_class == "refused")
            self._row = None
        elif tag == "table":
            self._table = None
        if self._count is not None and tag == self._count_tag:
            self.counts.append(self._count)
            self._count = None
        if self._open_ids and self._open_ids[-1][0] == tag:
            self._open_ids.pop()

    def handle_data(self, data):
        if self._cell is not None:
            self._cell += data
        if self._count is not None:
            self._count += data
        for _, name in self._open_ids:
            self.ids[name] += data


def png_pixels(data):
    """(width, height, rows of RGB(A) tuples' bytes) of an 8-bit,
    non-interlaced PNG, as chromium writes its screenshots."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    at, idat, header = 8, b"", None
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        at += 12 + length
    width, height, depth, colour, _, _, interlace = header
    assert depth == 8 and interlace == 0 and colour in (2, 6), header
    channels = 3 if colour == 2 else 4
    raw = zlib.decompress(idat)
    stride = width * channels
    rows, previous = [], bytearray(stride)
    for y in range(height):
        kind = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for x in range(stride):
            a = line[x - channels] if x >= channels else 0
            b = previous[x]
            c = previous[x - channels] if x >= channels else 0
            if kind == 1:
                line[x] = (line[x] + a) & 255
            elif kind == 2:
                line[x] = (line[x] + b) & 255
            elif kind == 3:
                line[x] = (line[x] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[x] = (line[x] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append(bytes(line))
        previous = line
    return width, height, channels, rows


def chromium_or_reason():
    for name in ("chromium", "chromium-browser"):
        path = shutil.which(name)
        if path:
            return path, None
    return None, "chromium is not installed (scripts/install-test-deps installs it as root)"


def no_network_prefix():
    """A command prefix that runs chromium in a network namespace of its own,
    which has no network at all; none where the host does not allow one."""
    unshare = shutil.which("unshare")
    if unshare is None:
        return None
    for prefix in ([unshare, "--net"], [unshare, "--net", "--map-root-user"]):
        if subprocess.run(prefix + ["true"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0:
            return prefix
    return None


class Report(FolderTest):
    def setUp(self):
        super().setUp()
        # Users in every band, names of every sort, and problems for check:
        # an undated record, one from the future, numbers out of order.
        ages = [0, 3, 7, 8, 20, 30, 31, 45, 60, 61, 75, 90, 91, 120, 180, 181, 300, 365, 366, 500, 730, 731, 2000,
                -5]
        self.records = [record(i + 1, days_ago(age), data=(b"user %d" % i).ljust(33)) for i, age in enumerate(ages)]
        self.records.append(record(99, b"          ", data=b"\x82l\x8ene <b>&amp; =1+2".ljust(33)))
        self.write("MORVANE.USE", b"".join(self.records))
        os.mkdir(self.path(BACKUPS))
        with open(os.path.join(self.path(BACKUPS), "MORVANE-20261201-030000.USE"), "wb") as f:
            f.write(b"".join(self.records))

    def users(self, *args):
        done = self.run_binary(*args)
        self.assertIn(done.returncode, (0, 1), done.stderr)
        return done

    def page(self):
        before = self.snapshot()
        out = tempfile.mkdtemp(prefix="morvane-report-")
        self.addCleanup(shutil.rmtree, out)
        done = self.users("report", *TODAY, "--output", os.path.join(out, "page.html"))
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout, b"")
        self.assertEqual(self.snapshot(), before)  # a report changes nothing
        with open(os.path.join(out, "page.html"), "rb") as f:
            content = f.read()
        # Without --output the same page goes to standard output.
        self.assertEqual(self.users("report", *TODAY).stdout, content)
        return os.path.join(out, "page.html"), content

    def expected(self):
        ages = json.loads(self.users("--format", "json", "ages", *TODAY).stdout)
        check = json.loads(self.users("--format", "json", "check", *TODAY).stdout)
        return ages, check

    def assertHoldsTheNumbers(self, page):
        ages, check = self.expected()
        self.assertEqual(page.ids["today"], "2026-12-12")
        self.assertEqual(page.ids["folder"], os.path.realpath(self.dir))
        self.assertEqual(page.ids["users"], str(len(self.records)))
        self.assertEqual(page.counts, [str(b["count"]) for b in ages["bands"]])
        self.assertEqual(page.tables["bands"][1:], [[b["band"], str(b["count"])] for b in ages["bands"]])
        # Each purge's shares of all users, the removed one rounded up to the
        # tenth, and what the default guard (50%) refuses.
        users = len(self.records)
        tenths = lambda t: "%d.%d" % divmod(t, 10)
        self.assertEqual(page.tables["what-if-table"][0], ["DAYS", "kept", "kept %", "removed", "removed %", "guard"])
        self.assertEqual(page.tables["what-if-table"][1:],
                         [[str(t["days"]), str(t["kept"]), tenths(1000 + t["removed"] * 1000 // -users),
                           str(t["removed"]), tenths(-(t["removed"] * 1000 // -users)),
                           "refused" if t["removed"] * 100 > 50 * users else "allowed"] for t in ages["table"]])
        self.assertEqual(page.refused, [t["removed"] * 100 > 50 * users for t in ages["table"]])
        self.assertIn(True, page.refused)
        self.assertIn(False, page.refused)
        self.assertEqual(page.tables["findings"][1:],
                         [[i["item"], "problem" if i["problem"] else "ok", i["detail"]] for i in check["items"]])
        self.assertTrue(any(i["problem"] for i in check["items"]))
        # The backups as `backups` lists them.
        backups = json.loads(self.users("--format", "json", "backups").stdout)
        self.assertIn("MORVANE-20261201-030000.USE", [b["name"] for b in backups])
        cell = lambda v: "" if v is None else str(v)
        self.assertEqual(page.tables["backup-table"][1:],
                         [[b["name"], b["made"], cell(b["by"]), cell(b["days"]), cell(b["kept"]), cell(b["removed"]),
                           str(b["bytes"])] for b in backups])

    def test_a_folder_without_a_user_file_gives_53_like_every_command(self):
        # A page of no users would read as a good answer for the wrong folder.
        os.unlink(self.path("MORVANE.USE"))
        listed = self.run_binary("list")
        self.assertEqual(listed.returncode, 53, listed.stderr)
        self.assertIn(b"no user file MORVANE.USE", listed.stderr)
        out = tempfile.mkdtemp(prefix="morvane-report-")
        self.addCleanup(shutil.rmtree, out)
        page = os.path.join(out, "page.html")
        before = self.snapshot()
        for args in (["report", *TODAY], ["report", *TODAY, "--output", page]):
            with self.subTest(args=args):
                done = self.run_binary(*args)
                self.assertEqual(done.returncode, 53, done.stdout[:200] + done.stderr)
                self.assertEqual(done.stdout, b"")
                self.assertEqual(done.stderr, listed.stderr)
        self.assertFalse(os.path.exists(page))
        self.assertEqual(self.snapshot(), before)

    def test_a_format_other_than_the_page_is_a_usage_error(self):
        # A script asking for CSV or JSON must not take HTML for its data.
        out = tempfile.mkdtemp(prefix="morvane-report-")
        self.addCleanup(shutil.rmtree, out)
        page = os.path.join(out, "page.html")
        before = self.snapshot()
        for args, shown in ((["--format", "json", "report"], "json"), (["--format", "csv", "report"], "csv"),
                            (["report", "--format", "json"], "json"),
                            (["--format", "text", "report", "--format", "csv", "--output", page], "csv")):
            with self.subTest(args=args):
                done = self.run_binary(*args, *TODAY)
                self.assertEqual(done.returncode, 2, done.stderr)
                self.assertEqual(done.stdout, b"")
                self.assertEqual(done.stderr, b"morvane-users: --format %s does not apply to report, which writes one "
                                              b"HTML page; leave --format out\nRun with --help for more information.\n"
                                 % shown.encode())
        self.assertFalse(os.path.exists(page))
        self.assertEqual(self.snapshot(), before)
        # text, every command's default, is the page.
        _, content = self.page()
        self.assertEqual(self.users("--format", "text", "report", *TODAY).stdout, content)

    def test_the_page_holds_what_ages_and_check_say(self):
        _, content = self.page()
        text = content.decode("utf-8")
        for banned in ("<script", "http:", "https:", " src=", " href=", "url("):
            self.assertNotIn(banned, text)
        page = Page(text)
        self.assertHoldsTheNumbers(page)
        self.assertIn("svg", page.tags)

    def test_a_browser_with_no_network_shows_it(self):
        chromium, reason = chromium_or_reason()
        if chromium is None:
            self.skipTest(reason)
        prefix = no_network_prefix()
        if prefix is None:
            self.skipTest("no network namespace can be made here (unshare --net is refused)")
        path, _ = self.page()
        profile = tempfile.mkdtemp(prefix="morvane-chromium-")
        self.addCleanup(shutil.rmtree, profile, True)
        base = prefix + [chromium, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                         "--user-data-dir=" + profile, "--enable-logging=stderr", "--v=0",
                         "--window-size=1000,2400"]
        url = "file://" + path
        dom = subprocess.run(base + ["--dump-dom", url], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             stdin=subprocess.DEVNULL, timeout=CHROMIUM_TIMEOUT)
        self.assertEqual(dom.returncode, 0, dom.stderr[-2000:])
        console = [line for line in dom.stderr.decode("utf-8", "replace").splitlines() if ":CONSOLE" in line]
        self.assertEqual(console, [])
        self.assertHoldsTheNumbers(Page(dom.stdout.decode("utf-8")))

        shot = os.path.join(profile, "page.png")
        done = subprocess.run(base + ["--screenshot=" + shot, url], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              stdin=subprocess.DEVNULL, timeout=CHROMIUM_TIMEOUT)
        self.assertEqual(done.returncode, 0, done.stderr[-2000:])
        console = [line for line in done.stderr.decode("utf-8", "replace").splitlines() if ":CONSOLE" in line]
        self.assertEqual(console, [])
        with open(shot, "rb") as f:
            width, height, channels, rows = png_pixels(f.read())
        self.assertEqual((width, height), (1000, 2400))
        # Not blank: ink on a good part of the page, and the bars' own blue.
        inked = bar = 0
        for row in rows:
            for x in range(0, width * channels, channels):
                r, g, b = row[x], row[x + 1], row[x + 2]
                if r < 200 or g < 200 or b < 200:
                    inked += 1
                if (r, g, b) == (0x3F, 0x6E, 0xA8):
                    bar += 1
        self.assertGreater(inked, width * height // 100)
        self.assertGreater(bar, 2000)


if __name__ == "__main__":
    unittest.main()
