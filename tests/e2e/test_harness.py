"""The footing every other end-to-end test stands on: the fixed today reaches
the program, with or without strace, whatever an earlier killed run left in
/dev/shm; extra variables reach it; and a module whose tests were all skipped
shows as skipped, never as passed, with every reason written down."""

import datetime
import os
import re
import subprocess
import sys
import tempfile
import textwrap
import unittest

from e2e_common import (BANNER, BINARY, HERE, LIBFAKETIME, FolderTest, as_user, clock_unusable,
                        date_text, days_ago, record, renumbered, run, stale_clock_entries, strace_works)

SHM = "/dev/shm"
NOBODY = (65534, 65534)


class FixedToday(FolderTest):
    def lay_out(self):
        self.old = [record(1, days_ago(29)), record(2, days_ago(30)), record(3, days_ago(400))]
        self.write("MORVANE.USE", b"".join(self.old))

    def test_the_program_sees_the_fixed_today(self):
        self.lay_out()
        self.assertCompleted(self.run_binary("30"), kept=1, removed=2)
        self.assertEqual(self.read("MORVANE.USE"), renumbered(self.old[:1]))

    @unittest.skipUnless(strace_works(), "strace is not installed or may not trace here")
    def test_the_program_sees_the_fixed_today_under_strace(self):
        self.lay_out()
        done = self.run_binary("30", strace=["-f", "-o", os.devnull, "-e", "trace=flock"])
        self.assertCompleted(done, kept=1, removed=2)
        self.assertEqual(self.read("MORVANE.USE"), renumbered(self.old[:1]))

    @unittest.skipUnless(strace_works(), "strace is not installed or may not trace here")
    def test_extra_variables_and_real_file_times_reach_the_program(self):
        for no_fake_stat in (False, True):
            with self.subTest(no_fake_stat=no_fake_stat), \
                    tempfile.NamedTemporaryFile(prefix="strace-env-") as log:
                done = self.run_binary("0", no_fake_stat=no_fake_stat, env={"MORVANE_PROBE": "x1"},
                                       strace=["-v", "-s", "4096", "-o", log.name,
                                               "-e", "trace=execve"])
                self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
                with open(log.name, encoding="utf-8", errors="replace") as f:
                    execve = f.read()
                self.assertIn('"MORVANE_PROBE=x1"', execve)
                self.assertIn('"FAKETIME=@2026-12-12 12:00:00"', execve)
                self.assertEqual('"NO_FAKE_STAT=1"' in execve, no_fake_stat)

    def test_stale_entries_of_killed_runs_do_not_stop_a_run(self):
        # What the faketime command leaves behind when the faked process is
        # killed, for every process id the next runs may get.
        with stale_clock_entries():
            self.lay_out()
            for n in range(20):
                done = self.run_binary("0")
                self.assertEqual(done.returncode, 0, "run %d: %r" % (n, done.stdout + done.stderr))
                self.assertTrue(done.stdout.startswith(BANNER), done.stdout)
            self.assertCompleted(self.run_binary("30"), kept=1, removed=2)

    @unittest.skipUnless(os.geteuid() == 0, "needs root to run as another user")
    def test_a_run_as_another_user_sees_the_fixed_today_whatever_killed_runs_left(self):
        self.lay_out()
        os.chown(self.dir, *NOBODY)
        os.chown(self.path("MORVANE.USE"), *NOBODY)
        with stale_clock_entries():
            for n in range(5):
                with self.subTest(run=n):
                    done = run(self.dir, "0", user=NOBODY)
                    self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
                    self.assertEqual(done.stderr, b"")
            self.assertCompleted(run(self.dir, "30", user=NOBODY), kept=1, removed=2)
        self.assertEqual(self.read("MORVANE.USE"), renumbered(self.old[:1]))
        self.assertEqual(os.stat(self.path("MORVANE.USE")).st_uid, NOBODY[0])

    @unittest.skipUnless(os.geteuid() == 0, "needs root to run as another user")
    def test_a_user_switch_behind_the_runs_back_is_refused(self):
        # It would use clock entries named after its process id.
        self.lay_out()
        with self.assertRaises(subprocess.SubprocessError):
            run(self.dir, "0", preexec_fn=as_user(NOBODY))

    @unittest.skipUnless(strace_works(), "strace is not installed or may not trace here")
    def test_a_killed_run_leaves_nothing_in_shared_memory(self):
        if not os.access(SHM, os.W_OK):
            self.skipTest("%s is not writable here" % SHM)
        self.lay_out()
        log = self.path("strace.log")
        before = set(os.listdir(SHM))  # stale entries of others stay out of the count
        done = self.run_binary("30", strace=["-f", "-o", log, "-e", "trace=fsync",
                                             "-e", "inject=fsync:signal=SIGKILL"])
        self.assertNotEqual(done.returncode, 0)
        with open(log) as f:
            text = f.read()
        pids = set(re.findall(r"^(\d+) ", text, re.M))
        self.assertIn("+++ killed by SIGKILL", text)
        os.unlink(log)
        left = [n for n in set(os.listdir(SHM)) - before
                if "morvane-e2e-%d-" % os.getpid() in n
                or any(n.endswith("faketime_shm_" + p) or n.endswith("faketime_sem_" + p)
                       for p in pids)]
        self.assertEqual(left, [], "left in %s by the killed run" % SHM)


USERBASE = os.path.join(HERE, "..", "..", "scripts", "userbase.py")


class DemoBase(FolderTest):
    """The demo's sample base and its account of the cut-off, on the real
    today, as scripts/demo runs them."""

    needs_clock = False

    def userbase(self, *args):
        return subprocess.run([sys.executable, USERBASE] + list(args), cwd=self.dir,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)

    def test_sample_base_shows_both_sides_of_the_cut_off(self):
        self.assertEqual(self.userbase("make", "MORVANE.USE", "--count", "200", "--odd",
                                       "--around", "30").returncode, 0)
        before = self.read("MORVANE.USE")
        self.write("before.USE", before)
        dates = [r[35:45] for r in (before[i:i + 45] for i in range(0, len(before), 45))]
        today = datetime.date.today()
        self.assertIn(date_text(today - datetime.timedelta(days=29)), dates)
        self.assertIn(date_text(today - datetime.timedelta(days=30)), dates)
        future = [d for d in dates if d[:2].isdigit() and d[:2] != b"13" and
                  datetime.datetime.strptime(d.decode(), "%m-%d-%Y").date() > today]
        self.assertEqual(future, [])
        done = subprocess.run([BINARY, "30"], cwd=self.dir, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.assertEqual(done.returncode, 0, done.stdout)
        shown = self.userbase("compare", "before.USE", "MORVANE.USE", "--days", "30")
        self.assertEqual(shown.returncode, 0, shown.stdout)
        self.assertIn("today is %s" % today.strftime("%m-%d-%Y"), shown.stdout)
        self.assertIn((today - datetime.timedelta(days=29)).strftime("%m-%d-%Y"), shown.stdout)
        self.assertRegex(shown.stdout, r"\n\s+29  kept ")
        self.assertRegex(shown.stdout, r"\n\s+30  removed ")

    def test_account_fails_when_a_user_is_on_the_wrong_side(self):
        self.userbase("make", "MORVANE.USE", "--count", "50", "--around", "30")
        # Nothing removed: the users of 30 days and more are on the wrong side.
        shown = self.userbase("compare", "MORVANE.USE", "MORVANE.USE", "--days", "30")
        self.assertNotEqual(shown.returncode, 0, shown.stdout)
        self.assertIn("wrong side", shown.stdout)


class SkipsShowAsSkipped(unittest.TestCase):
    """run_e2e.py, which runs every module for ctest."""

    def run_module(self, body):
        with tempfile.TemporaryDirectory(prefix="morvane-runner-") as tmp:
            module = os.path.join(tmp, "test_sample.py")
            with open(module, "w") as f:
                f.write("import unittest\n" + textwrap.dedent(body))
            skips = os.path.join(tmp, "skipped")
            env = dict(os.environ, MORVANE_SKIPS_DIR=skips)
            done = subprocess.run([sys.executable, "-B", os.path.join(HERE, "run_e2e.py"), module],
                                  env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            log = os.path.join(skips, "test_sample.txt")
            reasons = []
            if os.path.exists(log):
                with open(log) as f:
                    reasons = [line.rstrip("\n").split("\t") for line in f]
            return done.returncode, reasons, done.stdout

    def test_exit_status_and_reasons(self):
        cases = [
            ("every test skipped", """
                class T(unittest.TestCase):
                    def test_a(self): self.skipTest("no tool\\there")
                    @unittest.skip("needs root")
                    def test_b(self): pass
                """, 77, ["no tool here", "needs root"]),
            ("a whole class skipped", """
                @unittest.skipUnless(False, "strace is missing")
                class T(unittest.TestCase):
                    def test_a(self): pass
                """, 77, ["strace is missing"]),
            ("some skipped", """
                class T(unittest.TestCase):
                    def test_a(self): pass
                    @unittest.skip("needs root")
                    def test_b(self): pass
                """, 0, ["needs root"]),
            ("a failure beside a skip", """
                class T(unittest.TestCase):
                    def test_a(self): self.fail("no")
                    @unittest.skip("needs root")
                    def test_b(self): pass
                """, 1, ["needs root"]),
            ("nothing skipped", """
                class T(unittest.TestCase):
                    def test_a(self): pass
                """, 0, []),
            ("no test at all", """
                x = 1
                """, 1, []),
        ]
        for label, body, status, reasons in cases:
            with self.subTest(label):
                code, found, out = self.run_module(body)
                self.assertEqual(code, status, out)
                self.assertEqual(sorted(r[2] for r in found), sorted(reasons), out)
                for module, test, _ in found:
                    self.assertEqual(module, "test_sample")
                    self.assertTrue(test.startswith("test_sample.T."), test)


class ClockThatCannotBePreloaded(unittest.TestCase):
    """A clock library whose file is there but which no run can preload (a
    broken install, another architecture's build) or which fakes nothing:
    every test that needs the fixed today is skipped with that reason, and
    the module shows as skipped, never as failed or passed."""

    BODY = """
        import e2e_common

        class T(e2e_common.FolderTest):
            def test_needs_the_clock(self):
                self.fail("ran without a clock that works")

        class U(e2e_common.FolderTest):
            needs_clock = False

            def test_without_the_clock(self):
                self.skipTest("nothing to do")
        """

    def test_skipped_with_the_reason(self):
        with tempfile.TemporaryDirectory(prefix="morvane-clock-") as tmp:
            broken = os.path.join(tmp, "libfaketime.so.1")
            with open(broken, "wb") as f:
                f.write(b"not a shared object\n")
            libm = [p for p in ("/lib/x86_64-linux-gnu/libm.so.6", "/usr/lib/x86_64-linux-gnu/libm.so.6",
                                "/lib64/libm.so.6") if os.path.exists(p)]
            cases = [("a broken file", broken)] + [("a library that fakes nothing", p) for p in libm[:1]]
            module = os.path.join(tmp, "test_clock.py")
            with open(module, "w") as f:
                f.write(textwrap.dedent(self.BODY))
            for label, library in cases:
                with self.subTest(label):
                    skips = os.path.join(tmp, "skipped")
                    env = dict(os.environ, MORVANE_SKIPS_DIR=skips, MORVANE_LIBFAKETIME=library,
                               PYTHONPATH=HERE)
                    done = subprocess.run([sys.executable, "-B", os.path.join(HERE, "run_e2e.py"), module],
                                          env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
                    self.assertEqual(done.returncode, 77, done.stdout)
                    with open(os.path.join(skips, "test_clock.txt")) as f:
                        reasons = dict(line.rstrip("\n").split("\t")[1:] for line in f)
                    reason = reasons["test_clock.T.test_needs_the_clock"]
                    self.assertIn("libfaketime %s cannot be preloaded here" % library, reason)
                    self.assertIn("not 2001-02-03", reason)

    def test_the_clock_here_works(self):
        # Where the library preloads, the probe says so; the other modules'
        # tests then run rather than skip.
        if LIBFAKETIME is None:
            self.skipTest("libfaketime is not installed")
        self.assertIsNone(clock_unusable())


class TestSummary(unittest.TestCase):
    """scripts/test-summary, the last lines of scripts/test."""

    JUNIT = """<?xml version="1.0" encoding="UTF-8"?>
<testsuite name="x" tests="4" failures="1" disabled="0" skipped="2">
  <testcase name="unit.A.Runs" status="run"><system-out>ok</system-out></testcase>
  <testcase name="unit.A.Skips" status="notrun"><skipped message="SKIP_REGULAR_EXPRESSION_MATCHED"/>
    <system-out>[ RUN      ] A.Skips
t.cpp:2: Skipped
needs a thing

[  SKIPPED ] A.Skips (0 ms)</system-out></testcase>
  <testcase name="e2e.faults" status="notrun"><skipped message="SKIP_RETURN_CODE=77"/></testcase>
  <testcase name="e2e.kill" status="fail"><failure message="Failed"/></testcase>
</testsuite>
"""

    def summary(self, *trees):
        script = os.path.join(HERE, "..", "..", "scripts", "test-summary")
        return subprocess.run([sys.executable, script] + list(trees),
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)

    def test_counts_reasons_and_status(self):
        with tempfile.TemporaryDirectory(prefix="morvane-summary-") as tmp:
            junit = os.path.join(tmp, "junit.xml")
            with open(junit, "w") as f:
                f.write(self.JUNIT)
            skips = os.path.join(tmp, "skipped")
            os.mkdir(skips)
            with open(os.path.join(skips, "test_faults.txt"), "w") as f:
                f.write("test_faults\ttest_faults.A.test_x\tstrace is missing\n"
                        "test_faults\ttest_faults.A.test_y\tstrace is missing\n"
                        "test_faults\ttest_faults.B.test_z\tmounting needs root\n")
            done = self.summary("build:tests-failed:%s:%s" % (junit, skips),
                                "build-asan:build-failed")
            self.assertEqual(done.returncode, 1, done.stdout)
            lines = done.stdout.splitlines()
            self.assertIn("build: 1 passed, 1 failed, 2 skipped", lines)
            self.assertIn("build-asan: the build failed, no test ran", lines)
            self.assertIn("skipped: strace is missing [2 tests]", lines)
            self.assertIn("skipped: mounting needs root [1 test]", lines)
            self.assertIn("skipped: needs a thing (unit.A.Skips) [1 test]", lines)
            self.assertEqual(len([l for l in lines if l.startswith("skipped:")]), 3, done.stdout)
            self.assertEqual(lines[-1], "1 passed, 1 failed, 2 skipped - FAILED")

    def test_all_passed(self):
        with tempfile.TemporaryDirectory(prefix="morvane-summary-") as tmp:
            junit = os.path.join(tmp, "junit.xml")
            with open(junit, "w") as f:
                f.write('<testsuite><testcase name="a" status="run"/></testsuite>')
            done = self.summary("build:built:%s:%s" % (junit, os.path.join(tmp, "none")))
            self.assertEqual(done.returncode, 0, done.stdout)
            self.assertEqual(done.stdout.splitlines()[-1], "1 passed, 0 failed, 0 skipped")


if __name__ == "__main__":
    unittest.main()
