"""The manual pages as the build wrote them: clean under mandoc's and groff's
warnings, rendered by man without a warning, with every section an operator
looks for and the project's version; morvane-users' synopsis as its command
table makes it; for morvane-maint, every exit status with the message text
the program prints."""
import os
import re
import subprocess
import sys

from common import SECTIONS, render, require, sections

VERSION = os.environ["MORVANE_VERSION"]
SOURCE = os.environ["MORVANE_SOURCE_DIR"]

# Every status morvane-maint can end with.
MAINT_STATUSES = [5, 6, 7, 13, 14, 53, 57, 58, 61, 63, 67, 68, 70, 71, 72, 74, 75, 76]


def message_texts():
    """Number -> message text, as the program's own table has them."""
    with open(os.path.join(SOURCE, "failure", "failure.hpp")) as f:
        numbers = dict(re.findall(r"constexpr int (k\w+) = (\d+);", f.read()))
    with open(os.path.join(SOURCE, "failure", "failure.cpp")) as f:
        texts = re.findall(r'\{error::(k\w+), "([^"]+)"\}', f.read())
    return {int(numbers[name]): text for name, text in texts}


def check(page):
    faults = []

    lint = subprocess.run(["mandoc", "-T", "lint", "-W", "warning", page],
                          capture_output=True, text=True)
    if lint.returncode != 0 or lint.stdout or lint.stderr:
        faults.append(f"mandoc -T lint:\n{lint.stdout}{lint.stderr}")

    groff = subprocess.run(["groff", "-ww", "-z", "-man", page], capture_output=True, text=True)
    if groff.returncode != 0 or groff.stderr:
        faults.append(f"groff -ww -z:\n{groff.stderr}")

    status, text, errors = render("-l", page)
    if status != 0 or errors:
        faults.append(f"man -l exited {status}:\n{errors}")
    found = sections(text)
    for name in SECTIONS:
        if not found.get(name):
            faults.append(f"no section {name}")
    if f"morvane-maint {VERSION}" not in text:
        faults.append(f"the version {VERSION} is not in the rendered page")
    # A unit template's name holds an at sign; a placeholder the build left
    # unfilled is a word between two.
    for unfilled in sorted(set(re.findall(r"@[A-Za-z_]+@", text))):
        faults.append(f"{unfilled} was left unfilled by the build")

    if os.path.basename(page) == "morvane-users.1" and os.environ.get("MORVANE_USERS"):
        # The page's synopsis, as written, is the one the command table makes.
        with open(page) as f:
            source = f.read()
        m = re.search(r"^\.SH SYNOPSIS\n(.*?)^\.SH ", source, re.S | re.M)
        made = subprocess.run([os.environ["MORVANE_USERS"], "--generate", "synopsis"],
                              capture_output=True, text=True)
        if made.returncode != 0 or not made.stdout:
            faults.append(f"morvane-users --generate synopsis exited {made.returncode}: {made.stderr}")
        elif not m or m.group(1) != made.stdout:
            faults.append("SYNOPSIS is not the one the command table makes "
                          "(morvane-users --generate synopsis):\n" + made.stdout)

    if os.path.basename(page) == "morvane-maint.1":
        texts = message_texts()
        statuses = found.get("EXIT STATUS", "")
        if not re.search(r"\b0 Normal end\b", statuses):
            faults.append("EXIT STATUS lacks 0")
        for number in MAINT_STATUSES:
            if f" {number} {texts[number]}" not in f" {statuses}":
                faults.append(f"EXIT STATUS lacks {number} {texts[number]}")
    return faults


def main():
    require("mandoc", "groff", "man")
    failed = False
    for page in sys.argv[1:]:
        faults = check(page)
        print(f"{page}: {'ok' if not faults else 'FAILED'}")
        for fault in faults:
            print(f"  {fault}")
        failed |= bool(faults)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
