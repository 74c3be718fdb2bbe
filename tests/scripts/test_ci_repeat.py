"""scripts/ci-repeat, the series of fresh-clone CI runs, driven on a scratch
repository whose .ci/run is a small stand-in: a red run must never be
counted green, each run must be a clone of the asked commit run as CI runs
it, and what the series plants in shared memory must be gone afterwards,
interrupted or not. The clock entries go to a folder of the test's own, so
that the suite's other modules never meet them."""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "..", "..", "scripts", "ci-repeat")

# The stand-in for CI: what it does is chosen by files of the commit.
STAND_IN = r"""#!/usr/bin/env bash
out=$PWD.seen
# Written whole, then renamed: the test reads it while the run goes on.
{
  echo "stdin=$(readlink /proc/self/fd/0)"
  echo "CI=$CI"
  echo "WINEPREFIX=$WINEPREFIX"
  echo "version=$(cat version)"
  echo "entries=$(ls "$MORVANE_CI_REPEAT_SHM" | grep -c faketime_)"
  echo "pid=$$"
} > "$out.part" && mv "$out.part" "$out"
[ -f hang ] && sleep 120
[ -f die ] && kill -KILL $$
if [ -f red ]; then echo "3 passed, 1 failed, 0 skipped"; exit 1; fi
echo "4 passed, 0 failed, 0 skipped"
"""


def git(repo, *args):
    subprocess.run(["git", "-C", repo, "-c", "user.name=t", "-c", "user.email=t@t", *args],
                   check=True, stdout=subprocess.DEVNULL)


@unittest.skipIf(shutil.which("git") is None, "no git here")
class CiRepeat(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="ci-repeat-test.")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.repo = os.path.join(self.dir, "repo")
        self.shm = os.path.join(self.dir, "shm")
        for folder in (self.repo, self.shm, os.path.join(self.repo, ".ci"),
                       os.path.join(self.repo, "scripts")):
            os.makedirs(folder, exist_ok=True)
        shutil.copy(SCRIPT, os.path.join(self.repo, "scripts", "ci-repeat"))
        with open(os.path.join(self.repo, ".ci", "run"), "w") as f:
            f.write(STAND_IN)
        # Another program's entry, there before the series: it must stay.
        self.foreign = os.path.join(self.shm, "faketime_shm_1")
        with open(self.foreign, "wb") as f:
            f.write(b"not ours")
        git(self.repo, "init", "-q")
        self.commit(version="1")

    def commit(self, **files):
        for name, content in files.items():
            path = os.path.join(self.repo, name)
            if content is None:
                os.unlink(path)
            else:
                with open(path, "w") as f:
                    f.write(content)
        git(self.repo, "add", "-A")
        git(self.repo, "commit", "-q", "--allow-empty", "-m", "step")

    def start(self, *args):
        # Each series gets a TMPDIR of its own, so that one's leftovers never
        # stand for another's.
        self.tmp = tempfile.mkdtemp(dir=self.dir)
        env = dict(os.environ, MORVANE_CI_REPEAT_SHM=self.shm, TMPDIR=self.tmp)
        # The stand-in CI takes no time to build: the runs of a batch need
        # not be started seconds apart.
        child = subprocess.Popen([sys.executable, os.path.join(self.repo, "scripts", "ci-repeat"),
                                 "--gap", "0.1", *args], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                text=True)
        self.addCleanup(self.stop, child)
        return child

    @staticmethod
    def stop(child):
        if child.poll() is None:
            child.kill()
        child.communicate()

    def series(self, *args):
        child = self.start(*args)
        out, err = child.communicate(timeout=120)
        return child.returncode, out, err

    def folder(self):
        (name,) = os.listdir(self.tmp)
        return os.path.join(self.tmp, name)

    def seen(self, run):
        with open(os.path.join(self.folder(), run + ".seen")) as f:
            return dict(line.split("=", 1) for line in f.read().splitlines())

    @staticmethod
    def loops_of(folder):
        """The busy loops of the series working in `folder` still running."""
        found = []
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open("/proc/%s/cmdline" % pid, "rb") as f:
                    argv = f.read().split(b"\0")
            except OSError:
                continue
            if folder.encode() in argv:
                found.append(int(pid))
        return found

    def assertNothingPlanted(self):
        self.assertEqual(os.listdir(self.shm), ["faketime_shm_1"])
        with open(self.foreign, "rb") as f:
            self.assertEqual(f.read(), b"not ours")

    def test_each_result_is_told_as_it_was(self):
        cases = [
            # files of the commit, status of the series, the row's result, the summary, clone kept
            ({}, 0, "green", "4 passed, 0 failed, 0 skipped", False),
            ({"red": ""}, 1, "red (1)", "3 passed, 1 failed, 0 skipped", True),
            ({"die": ""}, 1, "red (-9)", "", True),
        ]
        for files, status, result, summary, kept in cases:
            with self.subTest(files=files):
                self.commit(version="1", **files)
                rc, out, err = self.series("--runs", "1", "--stale", "none")
                self.assertEqual(rc, status, out + err)
                row = [line for line in out.splitlines() if line.startswith("| run-01 |")]
                self.assertEqual(len(row), 1, out)
                cells = [cell.strip() for cell in row[0].strip("|").split("|")]
                self.assertEqual((cells[0], cells[1], cells[3], cells[7]),
                                 ("run-01", "1", result, summary))
                self.assertIn("%d of 1 runs green" % (status == 0), out)
                folder = self.folder()
                self.assertEqual(os.path.isdir(os.path.join(folder, "run-01")), kept)
                self.assertTrue(os.path.isfile(os.path.join(folder, "run-01.log")))
                self.commit(**{name: None for name in files})

    def test_a_red_run_among_green_ones_makes_the_series_red(self):
        self.commit(red="")
        rc, out, err = self.series("--runs", "3", "--together", "2", "--stale", "none")
        self.assertEqual(rc, 1, out + err)
        self.assertIn("0 of 3 runs green", out)
        git(self.repo, "rm", "-q", "red")
        git(self.repo, "commit", "-q", "-m", "green again")
        rc, out, err = self.series("--runs", "3", "--together", "2", "--stale", "none")
        self.assertEqual(rc, 0, out + err)
        self.assertIn("3 of 3 runs green", out)
        self.assertEqual([line.split("|")[2].strip() for line in out.splitlines()
                          if line.startswith("| run-")], ["1", "1", "2"])

    def test_each_run_is_a_fresh_clone_of_the_commit_run_as_ci_runs_it(self):
        self.commit(version="2")
        with open(os.path.join(self.repo, "version"), "w") as f:
            f.write("not committed")
        rc, out, err = self.series("--runs", "2", "--together", "2", "--stale", "none", "--keep")
        self.assertEqual(rc, 0, out + err)
        first, second = self.seen("run-01"), self.seen("run-02")
        for seen in (first, second):
            self.assertEqual(seen["stdin"], "/dev/null")
            self.assertEqual(seen["CI"], "true")
            self.assertEqual(seen["version"], "2")
            self.assertTrue(seen["WINEPREFIX"].startswith(self.folder() + os.sep), seen)
        self.assertNotEqual(first["WINEPREFIX"], second["WINEPREFIX"])
        rc, out, err = self.series("--runs", "1", "--stale", "none", "--rev", "HEAD~1")
        self.assertEqual(rc, 0, out + err)
        self.assertEqual(self.seen("run-01")["version"], "1")

    def test_stale_entries_are_there_for_the_runs_and_gone_after(self):
        with open("/proc/sys/kernel/pid_max") as f:
            pid_max = int(f.read())
        # Pid 1's shared memory entry is there already: it is not planted again.
        for stale, least, most in (("none", 1, 1), ("next", 6000, 6001),
                                   ("all", 2 * (pid_max - 1), 2 * (pid_max - 1))):
            with self.subTest(stale=stale):
                if stale == "all" and pid_max > 65536:
                    self.skipTest("pid_max is %d: too many entries to plant for every id" % pid_max)
                rc, out, err = self.series("--runs", "2", "--together", "2", "--stale", stale)
                self.assertEqual(rc, 0, out + err)
                for run in ("run-01", "run-02"):
                    entries = int(self.seen(run)["entries"])
                    self.assertGreaterEqual(entries, least)
                    self.assertLessEqual(entries, most)
                self.assertNothingPlanted()

    def test_an_interrupted_series_stops_its_runs_and_takes_back_what_it_planted(self):
        self.commit(hang="")
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            with self.subTest(signal=sig):
                child = self.start("--runs", "4", "--together", "2", "--busy", "1")
                deadline = time.monotonic() + 60
                while not any(os.path.exists(os.path.join(self.tmp, name, "run-02.seen"))
                              for name in os.listdir(self.tmp)):
                    self.assertLess(time.monotonic(), deadline, "no second run in 60 s")
                    time.sleep(0.1)
                pids = [int(self.seen(run)["pid"]) for run in ("run-01", "run-02")]
                child.send_signal(sig)
                out, err = child.communicate(timeout=30)
                self.assertEqual(child.returncode, 130, out + err)
                self.assertIn("interrupted", err)
                for pid in pids:
                    self.assertFalse(os.path.exists("/proc/%d" % pid), "run %d still there" % pid)
                self.assertEqual(self.loops_of(self.folder()), [])
                self.assertNothingPlanted()

    def test_what_it_cannot_do_stops_it_before_any_run(self):
        for args in (["--runs", "0"], ["--together", "0"], ["--busy", "-1"], ["--gap", "-1"], ["--gap", "nan"],
                     ["--rev", "no-such-commit"], ["--stale", "some"]):
            with self.subTest(args=args):
                rc, out, err = self.series(*args)
                self.assertEqual(rc, 2, out + err)
                self.assertNotEqual(err, "")
                self.assertEqual(os.listdir(self.tmp), [])
                self.assertNothingPlanted()
        # No place for the entries (root may write into any folder there is).
        self.shm = os.path.join(self.dir, "no-shm")
        rc, out, err = self.series("--runs", "1")
        self.assertEqual((rc, os.listdir(self.tmp)), (2, []), out + err)
        self.assertIn("not writable", err)
        rc, out, err = self.series("--runs", "1", "--stale", "none")
        self.assertEqual(rc, 0, out + err)


if __name__ == "__main__":
    unittest.main()
