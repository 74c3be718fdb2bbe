"""The nightly purge as the package ships it: its systemd units, verified by
systemd for a named instance and shipped disabled, and the wrapper they run,
run here directly as root against a scratch configuration and folder."""
import datetime
import glob
import os
import struct
import subprocess

UNITS = "usr/lib/systemd/system"
WRAPPER = "usr/libexec/morvane-maint/morvane-users-purge"
GENERATOR = "usr/lib/systemd/system-generators/morvane-users-purge-generator"
OWNER = 4242  # an account number with no name, as a restored folder may have

TODAY = datetime.date.today().strftime("%m-%d-%Y").encode()


def record(number, name, last_date):
    return struct.pack("<h", number) + name.ljust(33) + last_date


# Seen today: kept. Seen in 1990: removed by any DAYS. No readable date: kept.
USERS = (record(1, b"seen today", TODAY) + record(2, b"seen in 1990", b"01-15-1990")
         + record(3, b"no date", b" " * 10))
PURGED = record(1, b"seen today", TODAY) + record(2, b"no date", b" " * 10)


def run(args, **kwargs):
    return subprocess.run(args, capture_output=True, text=True, stdin=subprocess.DEVNULL,
                          timeout=120, **kwargs)


def check_shipped_disabled(deb):
    """Nothing in the package enables or starts a unit: no links under
    /etc/systemd, no maintainer script that would make them."""
    faults = []
    listing = run(["dpkg-deb", "--contents", deb]).stdout
    if "/etc/systemd" in listing or "\nl" in "\n" + listing:
        faults.append(f"the package enables a unit or ships a link:\n{listing}")
    control = run(["dpkg-deb", "--info", deb]).stdout
    for script in ("postinst", "preinst", "prerm", "postrm"):
        if f" {script} " in control or control.rstrip().endswith(script):
            faults.append(f"the package has a {script}, which could enable the timer:\n{control}")
    return faults


def generate(root, work):
    """The generator, run as systemd runs it, on a folder of configurations:
    one it can use (paths with a blank, a quote, a percent sign, a backup
    folder elsewhere), one without DAYS, one whose name is no instance name.
    Writes into the root's /etc/systemd/system; returns the faults."""
    faults = []
    configs = os.path.join(work, "configurations")
    os.makedirs(configs)
    for name, text in (("bbs", 'FOLDER=/srv/my "bbs" 100%\nDAYS=30\nBACKUP_DIR=/var/backups/morvane\n'),
                       ("broken", "FOLDER=/srv/broken\n"),
                       ("two words", "FOLDER=/srv/two\nDAYS=30\n")):
        with open(os.path.join(configs, f"{name}.conf"), "w") as f:
            f.write(text)
    out = os.path.join(root, "etc/systemd/system")
    os.makedirs(out)
    done = run([os.path.join(root, GENERATOR), out, out, out, configs])
    made = sorted(os.listdir(out))
    if done.returncode != 0 or made != ["morvane-users-purge@bbs.service.d"]:
        faults.append(f"the generator exited {done.returncode} and made {made}:\n{done.stdout}{done.stderr}")
        return faults
    with open(os.path.join(out, made[0], "50-folders.conf")) as f:
        dropin = f.read()
    if 'ReadWritePaths="-/srv/my \\"bbs\\" 100%%" "-/var/backups"\n' not in dropin:
        faults.append(f"the generator's drop-in does not open the folder and the backups' folder:\n{dropin}")
    return faults


def check_units(root, work):
    """systemd-analyze verify on an instance of each unit, with the units
    read from the installed root and the generator's drop-in; the targets
    they name come from the host's systemd, and their manual page from the
    root."""
    faults = generate(root, work)
    units = os.path.join(root, UNITS)
    for target in glob.glob("/usr/lib/systemd/system/*.target") + glob.glob("/lib/systemd/system/*.target"):
        copy = os.path.join(units, os.path.basename(target))
        if not os.path.exists(copy):
            with open(target, "rb") as source, open(copy, "wb") as dest:
                dest.write(source.read())
    env = dict(os.environ, MANPATH=os.path.join(root, "usr/share/man"), SYSTEMD_LOG_COLOR="0")
    for unit in ("morvane-users-purge@bbs.service", "morvane-users-purge@bbs.timer"):
        done = run(["systemd-analyze", "verify", f"--root={root}", unit], env=env)
        if done.returncode != 0 or done.stdout or done.stderr:
            faults.append(f"systemd-analyze verify {unit} exited {done.returncode}:\n{done.stdout}{done.stderr}")
    with open(os.path.join(units, "morvane-users-purge@.service")) as f:
        service = f.read()
    for wanted in (f"ExecStart=/{WRAPPER} /etc/morvane-users/%i.conf", "NoNewPrivileges=yes",
                   "ProtectSystem=strict", "Environment=MORVANE_PURGE_SANDBOX=strict"):
        if wanted not in service:
            faults.append(f"the service lacks {wanted!r}:\n{service}")
    with open(os.path.join(units, "morvane-users-purge@.timer")) as f:
        if "WantedBy=timers.target" not in f.read():
            faults.append("the timer is not wanted by timers.target once enabled")
    return faults


class Scratch:
    """An application folder owned by OWNER, its configuration, and a log the
    stop and start commands write to; paths with blanks, to show quoting."""

    def __init__(self, work, name):
        self.base = os.path.join(work, name)
        self.folder = os.path.join(self.base, "app folder")
        self.log = os.path.join(self.base, "stop and start.log")
        # Configurations are root's, in a folder of root's, as under /etc.
        etc = os.path.join(work, "etc")
        os.makedirs(etc, mode=0o755, exist_ok=True)
        self.config = os.path.join(etc, f"{name}.conf")
        os.makedirs(self.folder)
        os.chmod(self.base, 0o755)
        os.chown(self.folder, OWNER, OWNER)
        self.write_users(USERS)

    def write_users(self, data):
        path = os.path.join(self.folder, "MORVANE.USE")
        with open(path, "wb") as f:
            f.write(data)
        os.chown(path, OWNER, OWNER)

    def users(self):
        with open(os.path.join(self.folder, "MORVANE.USE"), "rb") as f:
            return f.read()

    def configure(self, text=None, **settings):
        """A configuration from KEY=VALUE settings (stop and start commands
        that log the user file's size), or the given text as it is."""
        if text is None:
            size = f"stat -c %s \"{self.folder}/MORVANE.USE\""
            lines = {"FOLDER": self.folder, "STOP_COMMAND": f"echo stop $({size}) >>\"{self.log}\"",
                     "START_COMMAND": f"echo start $({size}) >>\"{self.log}\""}
            lines.update(settings)
            text = "".join(f"{key}={value}\n" for key, value in lines.items() if value is not None)
        with open(self.config, "w") as f:
            f.write(text)

    def logged(self):
        if not os.path.exists(self.log):
            return []
        with open(self.log) as f:
            return f.read().split("\n")[:-1]

    def run(self, wrapper, env=None):
        return run([wrapper, self.config], env=env)

    def as_service(self, wrapper):
        """The environment the service gives the wrapper: the sandbox's mark
        and the folders the generator opened, from this configuration."""
        settings = run([wrapper, "--unit-settings", self.config]).stdout
        marks = [line.split("=", 2)[2] for line in settings.splitlines()
                 if line.startswith("Environment=MORVANE_PURGE_WRITABLE=")]
        return dict(os.environ, MORVANE_PURGE_SANDBOX="strict", MORVANE_PURGE_WRITABLE="".join(marks))


def move_config_to_the_owners_folder(s):
    """The configuration, root's still, moved into a folder that the user
    file's owner may write (and so could put another file in its place)."""
    folder = os.path.join(s.base, "etc")
    os.makedirs(folder)
    os.chown(folder, OWNER, OWNER)
    moved = os.path.join(folder, os.path.basename(s.config))
    os.rename(s.config, moved)
    s.config = moved


def check_wrapper(root, work):
    faults = []
    wrapper = os.path.join(root, WRAPPER)
    # The owner must reach the installed program on its way through the root.
    for path in (work, root):
        os.chmod(path, 0o755)

    def fail(what, done, scratch):
        faults.append(f"{what}: exited {done.returncode}, log {scratch.logged()}:\n{done.stdout}{done.stderr}")

    # The purge as configured: DAYS, the guard, a backup folder and how many
    # backups stay; run as the user file's owner, between stop and start. The
    # backup folder is outside the application folder, where a store that
    # root makes stays root's: its owner shows who made it.
    s = Scratch(work, "good")
    os.chown(s.base, OWNER, OWNER)
    store = os.path.join(s.base, "nightly backups")
    s.configure(DAYS="30", MAX_REMOVED="40", BACKUP_DIR=f'"{store}"', KEEP_BACKUPS="2")
    service = s.as_service(wrapper)
    for night in range(3):
        s.write_users(USERS)
        done = s.run(wrapper, env=service)
        if done.returncode != 0 or "days=30 kept=2 removed=1" not in done.stdout:
            fail(f"night {night + 1} of a good configuration", done, s)
            return faults
    if s.users() != PURGED:
        faults.append(f"the purged user file is not the two kept users renumbered: {s.users()!r}")
    if s.logged() != ["stop 135", "start 90"] * 3:
        faults.append(f"stop and start did not run around each purge: {s.logged()}")
    backups = sorted(glob.glob(os.path.join(store, "MORVANE-*.USE")))
    if len(backups) != 2:
        faults.append(f"KEEP_BACKUPS=2 left {backups}")
    for path in [os.path.join(s.folder, "MORVANE.USE"), store] + backups:
        if os.stat(path).st_uid != OWNER:
            faults.append(f"{path} is owned by {os.stat(path).st_uid}, not the user file's owner {OWNER}")

    # A failed purge: the application is started again, and the unit's status
    # is the purge's own (the guard's 3; a missing user file's 53).
    for what, settings, users, status in (
            ("the guard", {"DAYS": "30", "MAX_REMOVED": "10"}, USERS, 3),
            ("no user file", {"DAYS": "30"}, None, 53),
            # Run as RUN_AS, who does not own the user file: refused.
            ("another account", {"DAYS": "30", "RUN_AS": "nobody"}, USERS, 70)):
        s = Scratch(work, f"failed-{status}")
        if users is None:
            os.remove(os.path.join(s.folder, "MORVANE.USE"))
        s.configure(**settings)
        done = s.run(wrapper)
        size = "135" if users else ""
        if done.returncode != status or s.logged() != [f"stop {size}".strip(), f"start {size}".strip()]:
            fail(f"a purge stopped by {what} (status {status} expected, start after it)", done, s)
        if users is not None and s.users() != USERS:
            faults.append(f"{what} changed the user file")

    # The commands around it failing: a failed stop runs no purge; a failed
    # start after a good purge fails the run, though the purge stays done.
    s = Scratch(work, "stop-fails")
    s.configure(DAYS="30", STOP_COMMAND="exit 4")
    done = s.run(wrapper)
    if done.returncode != 69 or s.users() != USERS or s.logged() != ["start 135"]:
        fail("a failed stop command (69, no purge, start run)", done, s)
    s = Scratch(work, "start-fails")
    s.configure(DAYS="30", START_COMMAND="exit 5")
    done = s.run(wrapper)
    if done.returncode != 69 or s.users() != PURGED or "kept=2 removed=1" not in done.stdout:
        fail("a failed start command after a good purge (69, the purge done)", done, s)

    # A configuration it cannot trust is refused before anything is stopped.
    for what, settings, text, words in (
            ("no FOLDER", {"FOLDER": None, "DAYS": "30"}, None, "FOLDER is missing"),
            ("no DAYS", {}, None, "DAYS is missing"),
            ("an empty DAYS", {"DAYS": ""}, None, "DAYS is missing"),
            ("DAYS with a unit", {"DAYS": "30days"}, None, "DAYS must be a whole number"),
            ("a negative DAYS", {"DAYS": "-5"}, None, "DAYS must be a whole number"),
            ("DAYS 0", {"DAYS": "0"}, None, "DAYS must be a whole number"),
            ("DAYS too large", {"DAYS": "32768"}, None, "DAYS must be a whole number"),
            ("a relative FOLDER", {"FOLDER": "srv/morvane", "DAYS": "30"}, None, "absolute path"),
            ("a guard over 100", {"DAYS": "30", "MAX_REMOVED": "150"}, None, "MAX_REMOVED must be"),
            ("no backups kept", {"DAYS": "30", "KEEP_BACKUPS": "0"}, None, "KEEP_BACKUPS must be"),
            ("a misspelt key", {"DAY": "30"}, None, "unknown setting 'DAY'"),
            ("a key twice", None, "FOLDER=/srv\nDAYS=30\nDAYS=300\n", "DAYS is set twice"),
            ("a line that is no setting", None, "FOLDER=/srv\nDAYS 30\n", "line 2: not KEY=VALUE"),
            ("an unknown account", {"DAYS": "30", "RUN_AS": "no-such-account-here"}, None,
             "RUN_AS names no account"),
            ("no configuration file", None, False, "no configuration file")):
        s = Scratch(work, "refused-" + "-".join(what.split()))
        if text is False:
            pass
        elif text is not None:
            s.configure(text=text + f"STOP_COMMAND=echo stop >>'{s.log}'\n")
        else:
            s.configure(**settings)
        done = s.run(wrapper)
        if done.returncode != 78 or words not in done.stderr or s.logged() or s.users() != USERS:
            fail(f"a configuration with {what} (78, {words!r}, nothing stopped)", done, s)

    # Run as root, a configuration that anyone but root could have written
    # (or replaced, through its folder) is refused: its commands run as root.
    for what, change, words in (
            ("writable by its group", lambda s: os.chmod(s.config, 0o664), "not root's alone"),
            ("writable by others", lambda s: os.chmod(s.config, 0o646), "not root's alone"),
            ("owned by another account", lambda s: os.chown(s.config, OWNER, OWNER), "not root's alone"),
            ("in a folder its user file's owner may write", move_config_to_the_owners_folder, "not root's alone")):
        s = Scratch(work, "untrusted-" + "-".join(what.split()))
        s.configure(DAYS="30")
        change(s)
        done = s.run(wrapper)
        if done.returncode != 78 or words not in done.stderr or s.logged() or s.users() != USERS:
            fail(f"a configuration {what} (78, {words!r}, nothing stopped)", done, s)

    # The service opened other folders than the configuration names now (it
    # was changed without a daemon-reload): refused, nothing stopped.
    s = Scratch(work, "reload")
    s.configure(DAYS="30")
    service = s.as_service(wrapper)
    s.configure(DAYS="30", BACKUP_DIR="/var/backups/morvane")
    done = s.run(wrapper, env=service)
    if done.returncode != 78 or "systemctl daemon-reload" not in done.stderr or s.logged():
        fail("a configuration changed since the service was set up (78, nothing stopped)", done, s)

    # A folder that is not there is said so before the application stops.
    s = Scratch(work, "no-folder")
    s.configure(FOLDER=s.folder + "-gone", DAYS="30")
    done = s.run(wrapper)
    if done.returncode != 76 or "no such folder" not in done.stderr or s.logged():
        fail("a configuration naming a missing folder (76, nothing stopped)", done, s)
    return faults


def check_examples(root):
    """The sample configuration is one the wrapper takes, and the cron
    example's entry runs, as root, the wrapper the package installs."""
    examples = os.path.join(root, "usr/share/doc/morvane-maint/examples")
    done = run([os.path.join(root, WRAPPER), "--unit-settings", os.path.join(examples, "morvane-users-purge.conf")])
    if done.returncode != 0 or 'ReadWritePaths="-/srv/morvane"' not in done.stdout:
        return [f"the wrapper does not take the sample configuration:\n{done.stdout}{done.stderr}"]
    with open(os.path.join(examples, "morvane-users.cron")) as f:
        lines = [line.split() for line in f if line.strip() and not line.startswith("#")]
    entries = [fields for fields in lines if "=" not in fields[0]]
    if len(entries) != 1 or entries[0][5] != "root" or not os.access(
            os.path.join(root, entries[0][6].lstrip("/")), os.X_OK):
        return [f"the cron example does not run the installed wrapper as root: {entries}"]
    return []


def check_nightly(root, work):
    return check_units(root, work) + check_examples(root) + check_wrapper(root, work)
