"""scripts/timed and the times table of scripts/test-summary: a step's
status is passed on as it was (a red or killed step is never told as green),
and its CPU seconds include the processes below it."""

import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPTS = os.path.join(HERE, "..", "..", "scripts")


class Timed(unittest.TestCase):
    def setUp(self):
        handle, self.times = tempfile.mkstemp(prefix="timed-test.")
        os.close(handle)
        self.addCleanup(os.unlink, self.times)

    def timed(self, *command):
        return subprocess.run([sys.executable, os.path.join(SCRIPTS, "timed"), self.times, "tree", "step",
                               *command], stdin=subprocess.DEVNULL).returncode

    def lines(self):
        with open(self.times) as f:
            return [line.rstrip("\n").split("\t") for line in f]

    def test_the_status_is_the_commands_own(self):
        cases = [
            (["true"], 0),
            (["sh", "-c", "exit 3"], 3),
            (["sh", "-c", "kill -KILL $$"], 128 + 9),
            (["sh", "-c", "kill -TERM $$"], 128 + 15),
            (["/no/such/program"], 127),
        ]
        for command, status in cases:
            with self.subTest(command=command):
                self.assertEqual(self.timed(*command), status)
        self.assertEqual([line[:2] for line in self.lines()], [["tree", "step"]] * len(cases))

    def test_cpu_seconds_count_the_processes_below(self):
        # A grandchild that spins for about half a second of CPU.
        spin = "import time\nend = time.process_time() + 0.5\nwhile time.process_time() < end: pass\n"
        self.assertEqual(self.timed("sh", "-c", '"$0" -c "$1"', sys.executable, spin), 0)
        (line,) = self.lines()
        self.assertGreaterEqual(float(line[3]), 0.4, line)
        self.assertGreaterEqual(float(line[2]), 0.4, line)

    def test_the_summary_prints_each_step_and_their_sum(self):
        with open(self.times, "w") as f:
            f.write("setup\tinstall-test-deps\t0.5\t0.2\nbuild\tbuild\t100.0\t180.5\nbuild\ttests\t90.1\t150.2\n")
        with tempfile.TemporaryDirectory() as folder:
            junit = os.path.join(folder, "junit.xml")
            with open(junit, "w") as f:
                f.write('<testsuite><testcase name="a" status="run"/></testsuite>')
            # Without the whole run's time the steps' walls add up; with it
            # (steps that ran side by side overlap) it stands in their place.
            for elapsed, wall in (([], "190.6"), (["--elapsed", "150"], "150.0")):
                done = subprocess.run([sys.executable, os.path.join(SCRIPTS, "test-summary"), "--times", self.times,
                                       *elapsed, "build:built:" + junit], capture_output=True, text=True)
                self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
                rows = done.stdout.splitlines()
                self.assertEqual(rows[-1], "1 passed, 0 failed, 0 skipped")
                table = rows[rows.index("== time in seconds: wall-clock, CPU (user and system)") + 1:-1]
                self.assertEqual([row.split() for row in table],
                                 [["setup", "install-test-deps", "0.5", "0.2"], ["build", "build", "100.0", "180.5"],
                                  ["build", "tests", "90.1", "150.2"], ["all", wall, "330.9"]])


if __name__ == "__main__":
    unittest.main()
