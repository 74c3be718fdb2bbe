"""morvane-users report end to end: the page holds the numbers that ages and
check give, changes nothing in the folder, and a real browser (Debian's
chromium, headless, with no network) shows it without a console message and
paints it."""

import datetime
import fcntl
import html.parser
import json
import math
import os
import re
import select
import shutil
import struct
import subprocess
import tempfile
import time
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


def axe_or_reason():
    """axe-core's axe.min.js, installed from npm into a cache outside the
    repository on first use; none, with the reason, where npm or its registry
    cannot be had."""
    cache = os.path.join(os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache"), "morvane-maint", "npm")
    script = os.path.join(cache, "node_modules", "axe-core", "axe.min.js")
    if not os.path.exists(script):
        npm = shutil.which("npm")
        if npm is None:
            return None, "npm is not installed: axe-core cannot be had"
        try:
            done = subprocess.run([npm, "install", "--prefix", cache, "--no-audit", "--no-fund", "axe-core@4"],
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                                  timeout=300)
        except subprocess.TimeoutExpired:
            return None, "npm install axe-core@4 did not finish in 300 s (no registry?)"
        if done.returncode != 0 or not os.path.exists(script):
            last = (done.stderr.decode("utf-8", "replace").strip().splitlines() or ["no message"])[-1]
            return None, "npm install axe-core@4 failed (no registry?): " + last
    return script, None


class Browser:
    """Headless chromium driven through its DevTools pipe (it reads commands
    on fd 3 and answers on fd 4, each message ending in a NUL): no port to
    open and no module beyond Python's own."""

    def __init__(self, command, log):
        to_browser, self._to_browser = os.pipe()
        self._from_browser, from_browser = os.pipe()

        def wire():
            # Up out of the way first, so that neither end is overwritten by
            # the other's dup2.
            ends = [fcntl.fcntl(to_browser, fcntl.F_DUPFD, 10), fcntl.fcntl(from_browser, fcntl.F_DUPFD, 10)]
            os.dup2(ends[0], 3)
            os.dup2(ends[1], 4)

        self.process = subprocess.Popen(command + ["--remote-debugging-pipe", "about:blank"],
                                        stdin=subprocess.DEVNULL, stdout=log, stderr=log, preexec_fn=wire,
                                        close_fds=False)
        os.close(to_browser)
        os.close(from_browser)
        self._buffer = b""
        self._events = []
        self._id = 0
        try:
            target = self.send("Target.createTarget", {"url": "about:blank"})["targetId"]
            self._session = self.send("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]
            self.send("Page.enable", session=True)
        except BaseException:
            self.close()
            raise

    def close(self):
        if self.process.poll() is None:
            try:
                self.send("Browser.close")
            except (AssertionError, OSError):
                pass
        try:
            self.process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        os.close(self._to_browser)
        os.close(self._from_browser)

    def _next(self):
        # A bound on a hung browser, not a measure of its speed.
        deadline = time.monotonic() + CHROMIUM_TIMEOUT
        while b"\0" not in self._buffer:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self._from_browser], [], [], left)[0]:
                raise AssertionError("chromium gave no answer in %d s" % CHROMIUM_TIMEOUT)
            chunk = os.read(self._from_browser, 1 << 16)
            if not chunk:
                raise AssertionError("chromium closed its pipe (exit %s)" % self.process.poll())
            self._buffer += chunk
        message, _, self._buffer = self._buffer.partition(b"\0")
        return json.loads(message)

    def send(self, method, params=None, session=False):
        self._id += 1
        message = {"id": self._id, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = self._session
        os.write(self._to_browser, json.dumps(message).encode() + b"\0")
        while True:
            reply = self._next()
            if reply.get("id") == self._id:
                if "error" in reply:
                    raise AssertionError("%s: %s" % (method, reply["error"]))
                return reply["result"]
            self._events.append(reply)

    def open(self, url, width, height=900):
        """The page at `url` in a window `width` CSS px wide, loaded; below
        375 px as a phone shows it, its scrollbars over the page instead of
        beside it."""
        self.send("Emulation.setDeviceMetricsOverride",
                  {"width": width, "height": height, "deviceScaleFactor": 1, "mobile": width < 375}, session=True)
        self._events = []
        self.send("Page.navigate", {"url": url}, session=True)
        while not any(e.get("method") == "Page.loadEventFired" for e in self._events):
            self._events.append(self._next())

    def evaluate(self, expression):
        result = self.send("Runtime.evaluate", {"expression": expression, "returnByValue": True,
                                                "awaitPromise": True}, session=True)
        if "exceptionDetails" in result:
            raise AssertionError("the script failed: %s" % result["exceptionDetails"])
        return result["result"].get("value")


# What a reader sees of the page, measured where chromium laid it out: every
# piece of text with its boxes (an HTML text node's line boxes, an SVG text
# element's box) and the size it is drawn at (its font size times any
# scaling of its SVG), leaving out text nobody sees (display: none, or
# clipped away as a narrow screen's table heads are); the widths that tell a
# page scrolling sideways; the bars, the curve's ticks, and each table cell
# holding a number with its alignment.
MEASURE = r"""(() => {
  const hidden = (el) => { for (let a = el; a; a = a.parentElement) {
    if (getComputedStyle(a).clipPath !== 'none') return true; } return false; };
  const box = (r) => [r.left, r.top, r.right, r.bottom];
  const texts = [];
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    const el = node.parentElement;
    if (!node.data.trim() || el.closest('title, style, script') || hidden(el)) continue;
    let rects, size;
    if (el instanceof SVGElement) {
      const text = el.closest('text');
      rects = [text.getBoundingClientRect()];
      size = parseFloat(getComputedStyle(text).fontSize) * Math.hypot(text.getScreenCTM().a, text.getScreenCTM().b);
    } else {
      const range = document.createRange();
      range.selectNodeContents(node);
      rects = [...range.getClientRects()];
      size = parseFloat(getComputedStyle(el).fontSize);
    }
    rects = rects.filter((r) => r.width > 0 && r.height > 0);
    if (rects.length) texts.push({text: node.data.trim(), size, rects: rects.map(box)});
  }
  const curve = document.getElementById('kept-curve').getBoundingClientRect();
  return {
    innerWidth, texts,
    scrollWidth: document.documentElement.scrollWidth, clientWidth: document.documentElement.clientWidth,
    bars: [...document.querySelectorAll('#histogram .bar')].map((b) => box(b.getBoundingClientRect())),
    counts: [...document.querySelectorAll('#histogram .count')].map((c) => c.textContent),
    spans: [...document.querySelectorAll('#histogram .span')].map((c) => c.textContent),
    names: [...document.querySelectorAll('#histogram .name')].map((c) => c.textContent),
    curve: [curve.left, curve.right],
    ticks: [...document.querySelectorAll('#kept-curve text.tick')].map((t) => {
      const r = t.getBoundingClientRect(); return [t.textContent, r.width > 0 ? (r.left + r.right) / 2 : null]; }),
    numbers: [...document.querySelectorAll('td')].filter((c) => /^[0-9]+(\.[0-9])?$/.test(c.textContent))
      .map((c) => [c.closest('table').id, c.textContent, getComputedStyle(c).textAlign]),
  };
})()"""

AXE = """axe.run(document, {resultTypes: ['violations']}).then((r) => r.violations.map((v) => ({
  id: v.id, help: v.help, nodes: v.nodes.map((n) => n.target.join(' '))})))"""

# 1280: a desktop; 375: a phone, though with a desktop's scrollbar taking
# 15 px of it; 320: the narrowest phone in use.
WIDTHS = (1280, 375, 320)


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
        # Each purge's share of all users removed, rounded up to the tenth,
        # and what the default guard (50%) refuses.
        users = len(self.records)
        tenths = lambda t: "%d.%d" % divmod(t, 10)
        self.assertEqual(page.tables["what-if-table"][0], ["DAYS", "kept", "removed", "removed %", "guard"])
        self.assertEqual(page.tables["what-if-table"][1:],
                         [[str(t["days"]), str(t["kept"]), str(t["removed"]), tenths(-(t["removed"] * 1000 // -users)),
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

    def offline_chromium(self):
        """chromium, the prefix that runs it without network, this folder's
        page and a profile folder of the test's own; the test is skipped
        where chromium or a namespace without network cannot be had."""
        chromium, reason = chromium_or_reason()
        if chromium is None:
            self.skipTest(reason)
        prefix = no_network_prefix()
        if prefix is None:
            self.skipTest("no network namespace can be made here (unshare --net is refused)")
        path, _ = self.page()
        profile = tempfile.mkdtemp(prefix="morvane-chromium-")
        self.addCleanup(shutil.rmtree, profile, True)
        return chromium, prefix, path, profile

    def browser(self):
        """A page of this folder and chromium, with no network, ready to open
        it; the test is skipped where chromium or a namespace without network
        cannot be had."""
        chromium, prefix, path, profile = self.offline_chromium()
        log = open(os.path.join(profile, "chromium.log"), "wb")
        self.addCleanup(log.close)
        browser = Browser(prefix + [chromium, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                                    "--disable-background-networking", "--disable-component-update", "--disable-sync",
                                    "--user-data-dir=" + profile], log)
        self.addCleanup(browser.close)
        return browser, "file://" + path

    def test_at_every_width_text_neither_collides_nor_shrinks_nor_spills(self):
        browser, url = self.browser()
        small = url
        # And a full user file: five-digit counts and axis labels.
        self.write("MORVANE.USE", b"".join(record(i + 1, days_ago(i % 1000 - 3)) for i in range(32767)))
        big = "file://" + self.page()[0]
        for url, width in [(small, w) for w in WIDTHS] + [(big, w) for w in WIDTHS]:
            with self.subTest(width=width, users=32767 if url == big else len(self.records)):
                browser.open(url, width)
                seen = browser.evaluate(MEASURE)
                self.assertEqual(seen["innerWidth"], width)
                # Nothing scrolls the page sideways, and no text runs off it.
                self.assertLessEqual(seen["scrollWidth"], seen["clientWidth"])
                texts = seen["texts"]
                self.assertGreater(len(texts), 100)
                off = [t["text"] for t in texts for r in t["rects"] if r[0] < -0.5 or r[2] > seen["clientWidth"] + 0.5]
                self.assertEqual(off, [])
                small = [(t["text"], round(t["size"], 1)) for t in texts if t["size"] < 10]
                self.assertEqual(small, [])
                # No two pieces of text overlap.
                boxes = [(t["text"], r) for t in texts for r in t["rects"]]
                collisions = []
                for i, (a, ra) in enumerate(boxes):
                    for b, rb in boxes[i + 1:]:
                        across = min(ra[2], rb[2]) - max(ra[0], rb[0])
                        down = min(ra[3], rb[3]) - max(ra[1], rb[1])
                        if across > 0.5 and down > 0.5:
                            collisions.append((a, b))
                self.assertEqual(collisions, [])
                # Every number in every table right-aligned.
                self.assertGreater(len(seen["numbers"]), 40)
                self.assertEqual([n for n in seen["numbers"] if n[2] not in ("right", "end")], [])
                self.assertIn("backup-table", {n[0] for n in seen["numbers"]})

    def test_the_bars_count_users_and_name_the_days_each_band_spans(self):
        browser, url = self.browser()
        ages, _ = self.expected()
        counts = [b["count"] for b in ages["bands"]]
        # A dated band "a-b" spans b - a + 1 days: its row says so.
        spans = []
        for band in ages["bands"]:
            bounds = re.fullmatch(r"(\d+)-(\d+)", band["band"])
            spans.append("%d days" % (int(bounds[2]) - int(bounds[1]) + 1) if bounds else "")
        self.assertEqual(spans[:2], ["7 days", "7 days"])
        self.assertIn("365 days", spans)
        for width in WIDTHS:
            with self.subTest(width=width):
                browser.open(url, width)
                seen = browser.evaluate(MEASURE)
                self.assertEqual(seen["names"], [b["band"] for b in ages["bands"]])
                self.assertEqual(seen["counts"], [str(c) for c in counts])
                self.assertEqual(seen["spans"], spans)
                # Each bar as long as its count against the largest; all
                # equally thick, so no band looks bigger for its length.
                longest = max(r[2] - r[0] for r in seen["bars"])
                self.assertGreater(longest, 50)
                for count, r in zip(counts, seen["bars"]):
                    self.assertAlmostEqual(r[2] - r[0], longest * count / max(counts), delta=1)
                thick = {round(r[3] - r[1], 1) for r in seen["bars"]}
                self.assertEqual(len(thick), 1)
                self.assertGreater(thick.pop(), 8)

    def test_the_curve_reads_days_on_a_log_scale(self):
        # 1 to 90 days take two thirds of the width, as log(90)/log(730)
        # says, at every width: each tick shown where its log puts it.
        browser, url = self.browser()
        for width in WIDTHS:
            with self.subTest(width=width):
                browser.open(url, width)
                seen = browser.evaluate(MEASURE)
                left, right = seen["curve"]
                shown = {int(days): (x - left) / (right - left) for days, x in seen["ticks"] if x is not None}
                for days in (1, 7, 30, 90, 730):
                    self.assertIn(days, shown)
                for days, at in shown.items():
                    self.assertAlmostEqual(at, math.log(days) / math.log(730), delta=0.01)
                self.assertGreater(shown[90] - shown[1], 0.66)
                if width >= 1000:
                    self.assertEqual(sorted(shown), [1, 7, 14, 30, 60, 90, 180, 365, 730])

    def test_axe_finds_no_violation(self):
        axe, reason = axe_or_reason()
        if axe is None:
            self.skipTest(reason)
        browser, url = self.browser()
        with open(axe, encoding="utf-8") as f:
            source = f.read()
        for width in (1280, 375):
            with self.subTest(width=width):
                browser.open(url, width)
                browser.evaluate(source + ";true")
                self.assertEqual(browser.evaluate(AXE), [])

    def test_a_browser_with_no_network_shows_it(self):
        chromium, prefix, path, profile = self.offline_chromium()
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
