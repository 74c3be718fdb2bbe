"""README's operator part, followed as an operator follows it: the .deb made
from this build tree and installed by the README's own apt command, then every
command of its sh and cron blocks run in order, as written, as root (the
crontab lines as cron runs them, as their account), each followed by a check
of what it did to the installed system and a sample application folder; and
every absolute path the part names either shipped in the package (/usr) or
made by its commands (/etc, /srv, /var), so a /usr/local/bin cannot creep back.

Nothing on the host changes: the commands run in a root of their own, an
overlay of / in a private mount namespace whose changes live in a tmpfs, so
/usr/bin/morvane-users, /etc/morvane-users and /srv/morvane are where README
says. The README's placeholders are made as it names them (the folder
/srv/morvane, the instance bbs, the account morvane), so no command is edited,
with these exceptions, each printed:
- `scripts/package` is the developer's build: the .deb is packed from this
  build tree's CPack configuration, which scripts/package also runs, into the
  dist/ of a stand-in clone;
- `editor` is a stand-in that changes nothing (the sample's FOLDER and DAYS
  are the README's);
- systemctl cannot start or stop a unit without a running systemd: `enable`
  and `disable` run offline and their links are checked, `--now` is dropped;
  enable is followed by what its daemon-reload runs (the package's generator,
  whose drop-in must name the folder) and by systemd-analyze verify of the
  instance's timer and service; `start NAME.service` runs the unit's own
  ExecStart with its environment (the sandbox's mark and the generator's
  drop-in), as systemd would, but without the sandbox itself;
- journalctl runs as written on an empty journal; what it would show is the
  service run's summary line, checked there;
- apt's question, when it asks one (apt remove does), is answered yes.
Needs root, unshare and overlayfs; without them it is skipped, never passed."""
import datetime
import os
import re
import shlex
import shutil
import struct
import subprocess
import sys
import tempfile

from common import pack_deb, require, skip

SOURCE = os.environ.get("MORVANE_SOURCE_DIR", "")
CPACK = os.environ.get("MORVANE_CPACK", "")
CPACK_CONFIG = os.environ.get("MORVANE_CPACK_CONFIG", "")
VERSION = os.environ.get("MORVANE_VERSION", "")
WITH_USERS = os.environ.get("MORVANE_WITH_USERS") == "1"

BEGIN = "<!-- operator part:"
END = "<!-- end of the operator part -->"
NOT_RUN = "<!-- not run by tests/package/test_readme.py:"

# The README's placeholders, made as it names them.
FOLDER = "/srv/morvane"
INSTANCE = "bbs"
ACCOUNT = "morvane"
OWNER = 4242
CLONE = "/root/morvane-maint"  # where the operator stands for the install block
PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
STUBS = "/run/readme-test/bin"
CRON_PATH = "/usr/bin:/bin"  # cron's own for a user's crontab

TODAY = datetime.date.today()


def record(number, name, last_date):
    return struct.pack("<h", number) + name.ljust(33) + last_date


def mmddyyyy(day):
    return day.strftime("%m-%d-%Y").encode()


# Eight users seen in the last days, one in 1990, one with no date: a purge of
# 30 days removes one in ten, under the sample configuration's guard of 20%.
RECENT = [record(n, f"user {n} seen lately".encode(), mmddyyyy(TODAY - datetime.timedelta(days=n)))
          for n in range(1, 9)]
# The user seen in 1990 is README's Ada, whom the purge removes and who is
# brought back, numbered on and dated today.
USERS = b"".join(RECENT) + record(9, b"Ada Byron", b"01-15-1990") + record(10, b"no date", b" " * 10)
PURGED = b"".join(RECENT) + record(9, b"no date", b" " * 10)
RETURNED = PURGED + record(10, b"Ada Byron", mmddyyyy(TODAY))

faults = []
notes = []


# --- README ----------------------------------------------------------------

def operator_part(text):
    start = text.find(BEGIN)
    end = text.find(END)
    if start < 0 or end < start:
        return None
    return text[start:end]


def blocks(part):
    """The fenced blocks of the part: (language, lines, why not run or None).
    A block is not run only when the line before its fence says so."""
    found = []
    lines = part.split("\n")
    i = 0
    while i < len(lines):
        fence = re.match(r"^(\s*)```(\w*)\s*$", lines[i])
        if not fence:
            i += 1
            continue
        indent, language = fence.groups()
        before = next((lines[j].strip() for j in range(i - 1, -1, -1) if lines[j].strip()), "")
        why = before[len(NOT_RUN):].rstrip("->").strip() if before.startswith(NOT_RUN) else None
        body = []
        i += 1
        while i < len(lines) and lines[i].strip() != "```":
            line = lines[i]
            body.append(line[len(indent):] if line.startswith(indent) else line.lstrip())
            i += 1
        found.append((language, body, why))
        i += 1
    return found


def commands(body):
    """Shell commands: continued lines joined, blank and comment lines left out."""
    out = []
    pending = ""
    for line in body:
        if line.endswith("\\"):
            pending += line[:-1] + " "
            continue
        line = pending + line
        pending = ""
        if line.strip() and not line.lstrip().startswith("#"):
            out.append(line.strip())
    return out


def cron_command(text):
    """What cron hands to the shell: `\\%` is a percent sign; an unescaped one
    ends the command (what follows is its standard input, which README does not
    use)."""
    out = []
    i = 0
    while i < len(text):
        if text[i] == "\\" and i + 1 < len(text) and text[i + 1] == "%":
            out.append("%")
            i += 2
        elif text[i] == "%":
            break
        else:
            out.append(text[i])
            i += 1
    return "".join(out)


CRON_FIELD = re.compile(r"^(\*|\d+)(-\d+)?(/\d+)?(,(\d+)(-\d+)?)*$")


def crontab_line(line, with_user):
    """(account or None, command) of a crontab line, or None when its time
    fields are not cron's."""
    fields = line.split(None, 6 if with_user else 5)
    if len(fields) < (7 if with_user else 6) or not all(CRON_FIELD.match(f) for f in fields[:5]):
        return None
    return (fields[5] if with_user else None), fields[-1]


def absolute_paths(part):
    """Absolute paths the part names outside the blocks it does not run and
    outside its comments; a NAME placeholder read as the README's instance."""
    kept = []
    not_run = in_block = False
    for line in part.split("\n"):
        stripped = line.strip()
        if stripped.startswith(NOT_RUN):
            not_run = True
            continue
        if stripped.startswith("```"):
            in_block = not in_block
            if not in_block:
                not_run = False
            continue
        if in_block and not_run:
            continue
        kept.append(re.sub(r"<!--.*?-->", "", line))
    paths = set()
    for match in re.finditer(r"(?<![\w./~$-])/(?:usr|etc|srv|var|lib|lib64|opt|bin|sbin|run|home|root)"
                             r"(?:/[^\s`'\"()<>,;|&*{}\[\]]*)?", "\n".join(kept)):
        path = match.group(0).rstrip(".:").replace("NAME", INSTANCE)
        paths.add(path.rstrip("/") or "/")
    return sorted(paths)


# --- the root of its own -----------------------------------------------------

def run(args, **kwargs):
    kwargs.setdefault("timeout", 240)
    if "input" not in kwargs:
        kwargs["stdin"] = subprocess.DEVNULL
    try:
        return subprocess.run(args, capture_output=True, text=True, **kwargs)
    except OSError as e:
        return subprocess.CompletedProcess(args, 127, "", str(e))
    except subprocess.TimeoutExpired as e:
        return subprocess.CompletedProcess(args, 124, "", f"timed out after {e.timeout} s")


def mount(*args):
    done = run(["mount", *args])
    if done.returncode != 0:
        raise OSError(f"mount {' '.join(args)}: {done.stderr.strip()}")


class Root:
    """An overlay of / whose changes go to a tmpfs of this namespace."""

    def __init__(self, work):
        self.scratch = scratch = os.path.join(work, "overlay")
        os.makedirs(scratch)
        mount("-t", "tmpfs", "-o", "size=2g,mode=0755", "tmpfs", scratch)
        for sub in ("upper", "work", "merged", "out"):
            os.mkdir(os.path.join(scratch, sub))
        self.out = os.path.join(scratch, "out")
        self.path = os.path.join(scratch, "merged")
        mount("-t", "overlay", "overlay", "-o",
              f"lowerdir=/,upperdir={scratch}/upper,workdir={scratch}/work", self.path)
        mount("-t", "proc", "proc", self.at("/proc"))
        for tmp in ("/tmp", "/run"):
            mount("-t", "tmpfs", "-o", "mode=1777" if tmp == "/tmp" else "mode=0755", "tmpfs", self.at(tmp))
        # A /dev of its own with the host's harmless devices bound in: a
        # command that deletes in /dev cannot reach the host's.
        mount("-t", "tmpfs", "-o", "mode=0755", "tmpfs", self.at("/dev"))
        for device in ("null", "zero", "full", "random", "urandom", "tty"):
            node = self.at(f"/dev/{device}")
            open(node, "w").close()
            mount("--bind", f"/dev/{device}", node)
        for link, target in (("fd", "/proc/self/fd"), ("stdin", "/proc/self/fd/0"),
                             ("stdout", "/proc/self/fd/1"), ("stderr", "/proc/self/fd/2")):
            os.symlink(target, self.at(f"/dev/{link}"))

    def at(self, path):
        return os.path.join(self.path, path.lstrip("/"))

    def close(self):
        """Everything goes with its mounts: nothing under the root is ever
        deleted file by file, since /dev and /proc in it are the host's."""
        for target in (self.path, self.scratch):
            done = run(["umount", "-R", target])
            if done.returncode != 0:
                run(["umount", "-R", "-l", target])
        os.rmdir(self.scratch)

    def sh(self, command, cwd="/", env=None, user=None, timeout=240, answer=None):
        """`command` run by /bin/sh in the root, as root or as uid `user`;
        `answer` is what the operator types at its question, if any."""
        environment = {"PATH": PATH, "HOME": "/root", "LC_ALL": "C.UTF-8", "TERM": "dumb",
                       "DEBIAN_FRONTEND": "noninteractive"}
        environment.update(env or {})
        switch = []
        if user is not None:
            switch = ["setpriv", f"--reuid={user}", f"--regid={user}", "--init-groups"]
        script = f"cd {shlex.quote(cwd)} && {command}"
        return run(["chroot", self.path, *switch, "env", "-i",
                    *[f"{k}={v}" for k, v in environment.items()], "/bin/sh", "-c", script],
                   timeout=timeout, **({} if answer is None else {"input": answer}))

    def read(self, path, mode="rb"):
        with open(self.at(path), mode) as f:
            return f.read()


def uid_of(root, account):
    """The account's number in the root's own /etc/passwd, or None."""
    for line in root.read("/etc/passwd", "r").splitlines():
        fields = line.split(":")
        if len(fields) > 2 and fields[0] == account:
            return int(fields[2])
    return None


def prepare(root, deb):
    """The host as README's reader has it: no earlier install, the account and
    the application folder it names, the .deb in the clone's dist/."""
    if root.sh("dpkg -s morvane-maint").returncode == 0:
        root.sh("dpkg --purge morvane-maint")
        notes.append("the host has morvane-maint installed: it was purged in the overlay first")
    # What an earlier run on the host left would answer for README's commands.
    for leftover in ("/etc/morvane-users", FOLDER, "/etc/cron.d/morvane-users", "/var/log/morvane-maint.log",
                     f"/var/log/morvane-users-{INSTANCE}.log"):
        path = root.at(leftover)
        if os.path.isdir(path) and not os.path.islink(path):
            shutil.rmtree(path)
        elif os.path.lexists(path):
            os.remove(path)
    # A slim image's dpkg leaves out manual pages; README's reader has them.
    config = root.at("/etc/dpkg/dpkg.cfg.d")
    for name in os.listdir(config) if os.path.isdir(config) else []:
        path = os.path.join(config, name)
        with open(path) as f:
            lines = f.readlines()
        if any(line.startswith("path-exclude") for line in lines):
            with open(path, "w") as f:
                f.writelines(line for line in lines if not line.startswith("path-exclude"))
            notes.append(f"dpkg's path-exclude lines of {name} are lifted in the overlay, as on a full install")

    global OWNER
    known = uid_of(root, ACCOUNT)
    if known is not None:
        OWNER = known
    else:
        with open(root.at("/etc/passwd"), "a") as f:
            f.write(f"{ACCOUNT}:x:{OWNER}:{OWNER}:Morvane application:/nonexistent:/usr/sbin/nologin\n")
        with open(root.at("/etc/group"), "a") as f:
            f.write(f"{ACCOUNT}:x:{OWNER}:\n")
    folder = root.at(FOLDER)
    os.makedirs(folder)
    with open(os.path.join(folder, "MORVANE.USE"), "wb") as f:
        f.write(USERS)
    with open(os.path.join(folder, "MORVANE.NDX"), "wb") as f:
        f.write(b"stale index")
    for path in (folder, os.path.join(folder, "MORVANE.USE"), os.path.join(folder, "MORVANE.NDX")):
        os.chown(path, OWNER, OWNER)
    os.chmod(folder, 0o755)

    dist = root.at(f"{CLONE}/dist")
    os.makedirs(dist)
    shutil.copy(deb, dist)

    stubs = root.at(STUBS)
    os.makedirs(stubs)
    with open(os.path.join(stubs, "editor"), "w") as f:
        f.write('#!/bin/sh\n# The reader\'s edit: none; the sample is as README says.\n'
                'printf "%s\\n" "$@" >>/run/readme-test/edited\n[ $# -eq 1 ] && [ -f "$1" ]\n')
    os.chmod(os.path.join(stubs, "editor"), 0o755)


# --- the checks after each command ---------------------------------------------

def users(root):
    return root.read(f"{FOLDER}/MORVANE.USE")


def owner_of(root, path):
    return os.stat(root.at(path)).st_uid


def expect_users(root, want, what):
    got = users(root)
    if got != want:
        faults.append(f"after {what}, the user file holds {len(got) // 45} records, not {len(want) // 45}: {got!r}")
    elif owner_of(root, f"{FOLDER}/MORVANE.USE") != OWNER:
        faults.append(f"after {what}, the user file is no longer {ACCOUNT}'s")


def backups(root):
    store = root.at(f"{FOLDER}/morvane-backups")
    return sorted(n for n in os.listdir(store) if n.endswith(".USE")) if os.path.isdir(store) else []


class Story:
    """The commands README's operator part must show, each with what it must
    have done; every one must be met, so a README that drops one fails."""

    def __init__(self, root):
        self.root = root
        self.met = set()

    def steps(self):
        """(what, the command's pattern, its check); enable, start and
        disable are checked where systemctl is handled."""
        root = self.root
        return [
            ("install the .deb", r"^apt install \./dist/morvane-maint_\*_amd64\.deb\b", self.installed),
            ("read the manual", r"^man morvane-users\b", lambda c, d: self.manual(d)),
            ("copy the sample configuration",
             rf"^cp /usr/share/doc/morvane-maint/examples/morvane-users-purge\.conf /etc/morvane-users/{INSTANCE}\.conf$",
             lambda c, d: self.configured()),
            ("preview the purge", rf"^morvane-users -C {FOLDER} preview 30\b", lambda c, d: self.previewed(d)),
            ("enable the timer", rf"^systemctl enable (--now )?morvane-users-purge@{INSTANCE}\.timer$",
             lambda c, d: None),
            ("run the service once", rf"^systemctl start morvane-users-purge@{INSTANCE}\.service$",
             lambda c, d: None),
            ("tell a user's history", rf"^morvane-users -C {FOLDER} history ada$", lambda c, d: self.history(d)),
            ("see who would come back", rf"^morvane-users -C {FOLDER} restore --user ada --dry-run$",
             lambda c, d: self.user_dry_run(d)),
            ("bring one user back", rf"^morvane-users -C {FOLDER} restore --user ada$",
             lambda c, d: expect_users(root, RETURNED, c)),
            ("list the backups", rf"^morvane-users -C {FOLDER} backups$", lambda c, d: self.listed(d)),
            ("see what a restore would do", rf"^morvane-users -C {FOLDER} restore --dry-run$",
             lambda c, d: self.dry_run(d)),
            ("restore", rf"^morvane-users -C {FOLDER} restore$", lambda c, d: expect_users(root, PURGED, c)),
            ("restore by number", rf"^morvane-users -C {FOLDER} restore 1$", lambda c, d: expect_users(root, USERS, c)),
            ("run morvane-maint", rf"^cd {FOLDER} && morvane-maint 30$", lambda c, d: self.classic(d)),
            ("make the cron log", r"^touch /var/log/morvane-maint\.log && chown morvane:morvane /var/log/morvane-maint\.log"
             r" && chmod 640 /var/log/morvane-maint\.log$",
             lambda c, d: self.log_made()),
            ("run morvane-maint from cron", r"^CRON .*/usr/bin/morvane-maint 30\b", lambda c, d: self.cron_ran(d)),
            ("install the cron job without systemd",
             r"^cp /usr/share/doc/morvane-maint/examples/morvane-users\.cron /etc/cron\.d/",
             lambda c, d: self.cron_d(c)),
            ("disable the timer", rf"^systemctl disable (--now )?morvane-users-purge@{INSTANCE}\.timer$",
             lambda c, d: None),
            ("remove the package", r"^apt remove morvane-maint$", lambda c, d: self.removed()),
        ]

    def after(self, command, done):
        """Marks the step the command is; checks what it did when it ran well
        (a failure is already a fault)."""
        command = bare(command) if not command.startswith("CRON ") else command
        for name, pattern, check in self.steps():
            if re.search(pattern, command):
                self.met.add(name)
                if done is not None and done.returncode == 0:
                    check(command, done)
                return

    def unmet(self):
        return [name for name, _, _ in self.steps() if name not in self.met]

    def installed(self, command, done):
        status = self.root.sh("dpkg-query -W -f '${Status} ${Version}' morvane-maint")
        if status.stdout != f"install ok installed {VERSION}":
            faults.append(f"after {command}, dpkg says {status.stdout!r}{status.stderr}")
        for program in ("morvane-users", "morvane-maint"):
            found = self.root.sh(f"command -v {program}").stdout.strip()
            if found != f"/usr/bin/{program}":
                faults.append(f"after {command}, {program} is found at {found!r}, not /usr/bin/{program}")

    def manual(self, done):
        if "SYNOPSIS" not in done.stdout or "morvane-users" not in done.stdout:
            faults.append(f"man morvane-users did not show the page:\n{done.stdout[:500]}{done.stderr}")

    def configured(self):
        path = f"/etc/morvane-users/{INSTANCE}.conf"
        info = os.stat(self.root.at(path))
        text = self.root.read(path, "r")
        if info.st_uid != 0 or info.st_mode & 0o022:
            faults.append(f"{path} is not root's alone: owner {info.st_uid}, mode {info.st_mode:o}")
        for line in (f"FOLDER={FOLDER}", "DAYS=30"):
            if not re.search(rf"^{re.escape(line)}$", text, re.M):
                faults.append(f"{path} lacks {line}: README's reader would have to change more than it says")

    def previewed(self, done):
        if not re.search(r"^removed:\s+1$", done.stdout, re.M):
            faults.append(f"the preview does not show the one user a purge of 30 days removes:\n{done.stdout}")
        expect_users(self.root, USERS, "preview")

    def listed(self, done):
        made = backups(self.root)
        if not made or not all(name in done.stdout for name in made) or "purge" not in done.stdout:
            faults.append(f"backups does not list the purge's backup {made}:\n{done.stdout}")

    def dry_run(self, done):
        if "restore would put back:" not in done.stdout or "Nothing was changed." not in done.stdout:
            faults.append(f"restore --dry-run did not say what it would put back:\n{done.stdout}")
        if "would be lost: 1 user" not in done.stdout or "Ada Byron" not in done.stdout:
            faults.append(f"restore --dry-run does not name Ada, whom it would drop:\n{done.stdout}")
        expect_users(self.root, RETURNED, "restore --dry-run")

    def history(self, done):
        if not re.search(r"purge-30 +9 01-15-1990 no +Ada Byron", done.stdout):
            faults.append(f"history ada does not tell that purge-30 removed Ada, who is not back:\n{done.stdout}")
        expect_users(self.root, PURGED, "history")

    def user_dry_run(self, done):
        if 'user="Ada Byron" number=10' not in done.stdout or "changed=no" not in done.stdout:
            faults.append(f"restore --user ada --dry-run does not say Ada would come back as 10:\n{done.stdout}")
        expect_users(self.root, PURGED, "restore --user --dry-run")

    def classic(self, done):
        if "Users kept: 9, removed: 1" not in done.stdout:
            faults.append(f"morvane-maint 30 did not keep 9 and remove 1:\n{done.stdout}")
        expect_users(self.root, PURGED, "morvane-maint 30")
        if os.path.exists(self.root.at(f"{FOLDER}/MORVANE.NDX")):
            faults.append("morvane-maint 30 left the index")

    def log_made(self):
        if owner_of(self.root, "/var/log/morvane-maint.log") != OWNER:
            faults.append(f"the cron log is not {ACCOUNT}'s")

    def cron_ran(self, done):
        log = self.root.read("/var/log/morvane-maint.log", "r")
        if f"=== {TODAY.isoformat()}" not in log and f"=== {datetime.date.today().isoformat()}" not in log:
            faults.append(f"the cron run's log has no date line:\n{log}")
        if "Users kept: 9, removed: 0" not in log:
            faults.append(f"the cron run's log lacks its closing block:\n{log}")
        expect_users(self.root, PURGED, "the cron run")

    def cron_d(self, command):
        """The packaged cron file, copied as README says: its jobs run as cron
        runs them, with its own SHELL and PATH."""
        target = shlex.split(command, comments=True)[-1]
        text = self.root.read(target, "r")
        env = {}
        jobs = 0
        for line in text.splitlines():
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            assignment = re.match(r"^([A-Z_]+)=(.*)$", line)
            if assignment:
                env[assignment.group(1)] = assignment.group(2)
                continue
            job = crontab_line(line, with_user=True)
            if job is None:
                faults.append(f"{target}: not a cron line: {line}")
                continue
            account, job_command = job
            jobs += 1
            uid = uid_of(self.root, account)
            if uid is None:
                faults.append(f"{target}: its job runs as {account}, an account README does not make")
                continue
            done = self.root.sh(cron_command(job_command), env=dict(env, HOME="/root", LOGNAME=account),
                                user=None if uid == 0 else uid)
            report(f"(cron.d) {job_command}", done)
            if done.returncode != 0:
                continue
            log = self.root.read(f"/var/log/morvane-users-{INSTANCE}.log", "r")
            if not re.search(rf"folder={FOLDER} days=30 kept=9 removed=0\b", log):
                faults.append(f"the cron.d job's log lacks its summary line:\n{log}")
        if jobs == 0:
            faults.append(f"{target} holds no job")

    def removed(self):
        if os.path.exists(self.root.at("/usr/bin/morvane-users")):
            faults.append("apt remove left /usr/bin/morvane-users")
        for kept in (f"/etc/morvane-users/{INSTANCE}.conf", f"{FOLDER}/morvane-backups"):
            if not os.path.exists(self.root.at(kept)):
                faults.append(f"apt remove took {kept}, which README says stays")
        if not backups(self.root):
            faults.append("apt remove took the backups, which README says stay")


# --- the commands ----------------------------------------------------------------

def report(command, done):
    ok = done.returncode == 0
    print(f"{'ok' if ok else 'FAILED'}: {command}")
    if not ok:
        print(f"  exited {done.returncode}:\n{done.stdout}{done.stderr}".rstrip())
    if not ok:
        faults.append(f"`{command}` exited {done.returncode}:\n{done.stdout}{done.stderr}")
    return ok


def unit_service(root, instance):
    """The service's ExecStart and environment, as systemd would give them:
    the unit's Environment= lines and those of the generator's drop-in."""
    text = root.read("/usr/lib/systemd/system/morvane-users-purge@.service", "r")
    dropin = f"/run/systemd/generator/morvane-users-purge@{instance}.service.d/50-folders.conf"
    if os.path.exists(root.at(dropin)):
        text += "\n" + root.read(dropin, "r")
    else:
        faults.append(f"the generator made no {dropin}")
    exec_start = re.search(r"^ExecStart=(.*)$", text, re.M).group(1).replace("%i", instance)
    env = dict(line.split("=", 2)[1:] for line in re.findall(r"^Environment=\S+=.*$", text, re.M))
    return exec_start, env


def bare(command):
    """The command's words without its trailing comment, for matching."""
    return " ".join(shlex.split(command, comments=True))


def systemctl(root, story, command):
    words = shlex.split(command, comments=True)
    verb = words[1]
    now = "--now" in words
    units = [w for w in words[2:] if not w.startswith("-")]
    if verb in ("enable", "disable"):
        offline = " ".join(["systemctl", verb] + [shlex.quote(u) for u in units])
        done = root.sh(offline, env={"SYSTEMD_OFFLINE": "1"})
        if not report(command + ("  [run as: " + offline + "]" if now else ""), done):
            return done
        for unit in units:
            link = root.at(f"/etc/systemd/system/timers.target.wants/{unit}")
            if (verb == "enable") != os.path.islink(link):
                faults.append(f"after {command}, the link {link} {'is missing' if verb == 'enable' else 'stays'}")
        if now:
            notes.append(f"`{bare(command)}`: --now {'starts' if verb == 'enable' else 'stops'} the timer in a running "
                         "systemd, which a test root has not; the link and the units are checked")
        if verb == "enable":
            # What enable's daemon-reload runs: the generator, which opens the
            # configured folders to the service; and systemd's own reading of the units.
            generator = root.sh("/usr/lib/systemd/system-generators/morvane-users-purge-generator "
                                "/run/systemd/generator /run/systemd/generator.early /run/systemd/generator.late")
            report("(daemon-reload) morvane-users-purge-generator", generator)
            for unit in units + [u.replace(".timer", ".service") for u in units]:
                verified = run(["systemd-analyze", "verify", f"--root={root.path}", unit],
                               env=dict(os.environ, SYSTEMD_LOG_COLOR="0", MANPATH=root.at("/usr/share/man")))
                if verified.returncode != 0 or verified.stdout or verified.stderr:
                    faults.append(f"systemd-analyze verify {unit} exited {verified.returncode}:\n"
                                  f"{verified.stdout}{verified.stderr}")
        return done
    if verb == "start" and len(units) == 1 and units[0].endswith(".service") and "@" in units[0]:
        instance = units[0].split("@", 1)[1][:-len(".service")]
        exec_start, env = unit_service(root, instance)
        done = root.sh(" ".join(shlex.quote(w) for w in shlex.split(exec_start)), env=env)
        report(f"{command}  [run as: its ExecStart, {exec_start}]", done)
        notes.append(f"`{bare(command)}`: the service's ExecStart ran with its environment, without systemd's sandbox")
        if done.returncode == 0:
            if not re.search(rf"folder={FOLDER} days=30 kept=9 removed=1 backup={FOLDER}/morvane-backups/\S+",
                             done.stdout):
                faults.append(f"the service's run did not print its summary line:\n{done.stdout}{done.stderr}")
            expect_users(root, PURGED, command)
        return done
    faults.append(f"`{command}`: the test does not know how to check systemctl {verb}; teach it")
    return None


def follow(root, part):
    story = Story(root)
    ran = 0
    for language, body, why in blocks(part):
        if language not in ("sh", "cron"):
            continue
        if why is not None:
            notes.append(f"a block was not run, as README says: {why}")
            continue
        if language == "cron":
            for line in body:
                if not line.strip() or line.lstrip().startswith("#"):
                    continue
                job = crontab_line(line, with_user=False)
                if job is None:
                    faults.append(f"not a crontab line: {line}")
                    continue
                done = root.sh(cron_command(job[1]), cwd="/",
                               env={"PATH": CRON_PATH, "HOME": "/", "LOGNAME": ACCOUNT, "SHELL": "/bin/sh"},
                               user=OWNER)
                ran += 1
                report(f"(crontab of {ACCOUNT}) {line}", done)
                story.after("CRON " + job[1], done)
            continue
        for command in commands(body):
            ran += 1
            if command.split()[0] == "scripts/package":
                print(f"ok: {command}  [made by this build tree's CPack configuration]")
                notes.append("`scripts/package`: the .deb was packed from this build tree's CPack configuration, "
                             "as scripts/package packs its Release tree's")
                continue
            if command.split()[0] == "systemctl":
                story.after(command, systemctl(root, story, command))
                continue
            env = {}
            if command.split()[0] == "editor":
                env["PATH"] = f"{STUBS}:{PATH}"
                notes.append(f"`{bare(command)}`: the editor is a stand-in that changes nothing")
            if command.split()[0] == "journalctl":
                notes.append(f"`{bare(command)}`: a test root has no journal; the lines it shows are the service's, "
                             "checked where it ran")
            answer = None
            if command.split()[0] == "apt":
                # apt asks before it removes, as before it installs what a
                # package pulls in; the reader says yes.
                answer = "y\n"
                notes.append(f"`{bare(command)}`: apt's question, if it asks one, is answered yes")
            done = root.sh(command, cwd=CLONE, env=env, answer=answer)
            report(command, done)
            story.after(command, done)
            if command.split()[0] == "editor" and not os.path.exists(root.at("/run/readme-test/edited")):
                faults.append(f"`{command}` did not reach the editor")
    if ran == 0:
        faults.append("the operator part has no command to run")
    for name in story.unmet():
        faults.append(f"README's operator part no longer shows how to {name} (or the test cannot find it)")


def check_paths(root, part, listing):
    paths = absolute_paths(part)
    if not any(path.startswith("/usr/bin/") for path in paths):
        faults.append(f"the operator part names no program by its installed path; found only {paths}")
    for path in paths:
        if path.startswith("/usr"):
            if path not in listing:
                faults.append(f"README names {path}, which the package does not install")
        elif not os.path.lexists(root.at(path)):
            faults.append(f"README names {path}, which its commands did not make")


def listing_of(deb):
    done = run(["dpkg-deb", "-c", deb])
    if done.returncode != 0:
        faults.append(f"dpkg-deb -c exited {done.returncode}: {done.stderr}")
        return set()
    paths = set()
    for line in done.stdout.splitlines():
        name = line.split(None, 5)[-1].split(" -> ")[0]
        paths.add(name.lstrip(".").rstrip("/") or "/")
    return paths


def inside():
    """In a private mount namespace: the overlay, the .deb, README followed."""
    with open(os.path.join(SOURCE, "README.md")) as f:
        part = operator_part(f.read())
    if part is None:
        print(f"FAILED: README.md has no operator part between {BEGIN!r} and {END!r}")
        sys.exit(1)
    work = tempfile.mkdtemp(prefix="morvane-readme.")
    try:
        try:
            root = Root(work)
        except OSError as e:
            scratch = os.path.join(work, "overlay")
            run(["umount", "-R", scratch])
            if os.path.isdir(scratch) and not os.path.ismount(scratch):
                shutil.rmtree(scratch)
            skip(f"no overlay of / here: {e}")
        try:
            deb, fault = pack_deb(CPACK, CPACK_CONFIG, root.out)
            if deb is None:
                print(f"FAILED: {fault}")
                sys.exit(1)
            prepare(root, deb)
            follow(root, part)
            check_paths(root, part, listing_of(deb))
            deb = os.path.basename(deb)
        finally:
            root.close()
    finally:
        if not os.listdir(work):
            os.rmdir(work)
    for note in notes:
        print(f"note: {note}")
    for fault in faults:
        print(f"FAILED: {fault}")
    if not faults:
        print(f"ok: README's operator commands work as written after installing {deb}")
    sys.exit(1 if faults else 0)


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--inside":
        inside()
    if not WITH_USERS:
        skip("morvane-users is not built here (-DMORVANE_USERS=OFF): README's commands need it")
    if os.geteuid() != 0:
        skip("README's commands install a package and run as root: run as root")
    if not os.path.exists(CPACK_CONFIG):
        skip(f"no {CPACK_CONFIG}")
    require(CPACK, "unshare", "mount", "chroot", "setpriv", "dpkg-deb", "dpkg-shlibdeps", "apt",
            "systemctl", "systemd-analyze", "man")
    probe = run(["unshare", "-m", "--propagation", "private", "true"])
    if probe.returncode != 0:
        skip(f"no private mount namespace here: {probe.stderr.strip()}")
    done = subprocess.run(["unshare", "-m", "--propagation", "private",
                           sys.executable, "-B", os.path.abspath(__file__), "--inside"],
                          stdin=subprocess.DEVNULL)
    sys.exit(done.returncode)


if __name__ == "__main__":
    main()
