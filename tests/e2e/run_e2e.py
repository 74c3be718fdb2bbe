#!/usr/bin/env python3
"""Runs one end-to-end test module the way ctest needs it:

  run_e2e.py test_NAME.py

Exit status 0 when every test ran and passed, 1 on any failure or error, and
SKIPPED (77, ctest's SKIP_RETURN_CODE) when no test ran because every one was
skipped, so that ctest counts the module as not run instead of passed.

Each skipped test, whether or not the others ran, is written with its reason
to MORVANE_SKIPS_DIR/<module>.txt (one "module<TAB>test<TAB>reason" line per
test), from which scripts/test prints one line per reason at the end."""

import importlib
import os
import sys
import unittest

SKIPPED = 77


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    path = os.path.abspath(sys.argv[1])
    name = os.path.splitext(os.path.basename(path))[0]
    sys.path.insert(0, os.path.dirname(path))
    module = importlib.import_module(name)

    suite = unittest.defaultTestLoader.loadTestsFromModule(module)
    result = unittest.TextTestRunner(verbosity=2, stream=sys.stdout).run(suite)
    sys.stdout.flush()

    skips_dir = os.environ.get("MORVANE_SKIPS_DIR")
    if skips_dir:
        os.makedirs(skips_dir, exist_ok=True)
        log = os.path.join(skips_dir, name + ".txt")
        if result.skipped:
            with open(log, "w") as f:
                for test, reason in result.skipped:
                    f.write("%s\t%s\t%s\n" % (name, test.id(), " ".join(reason.split())))
        elif os.path.exists(log):
            os.unlink(log)

    if not result.wasSuccessful():
        return 1
    if result.testsRun == 0:
        print("%s: no tests at all" % name)
        return 1
    if len(result.skipped) == result.testsRun:
        print("%s: every test was skipped" % name)
        return SKIPPED
    return 0


if __name__ == "__main__":
    sys.exit(main())
