"""gauge-host-confine: every way out the probe tries is refused under confinement, for
the reason the confinement gives, changes nothing outside the process, and works
without it; what stays allowed; no capability left; the log of refused calls; the
report protocol and its errors; the descriptors the program keeps; the death signal,
process group and limits; --subreaper; and the emulator running the host confined
with no more of the file system than it needs.

usage: confine_test.py CONFINE PROBE DIST_DIR [KERNEL_WITHOUT]
"""
import ctypes
import errno
import fcntl
import os
import pwd
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import unittest

CONFINE, PROBE, DIST = (os.path.abspath(path) for path in sys.argv[1:4])
KERNEL_WITHOUT = os.path.abspath(sys.argv[4]) if len(sys.argv) > 4 else None
HOST = os.path.join(DIST, "gauge-host-i386")
CONFINED = ["--run", PROBE]
EPERM, EACCES, ENOSYS = (os.strerror(code) for code in (errno.EPERM, errno.EACCES, errno.ENOSYS))
UNCONFINED, DIRECT = "--unconfined", "the probe alone"

# Each way out: the probe's action and arguments ({name} is one of the surroundings'
# values; {tcp_socket} a fresh TCP socket the probe keeps), the refusal expected under
# confinement, and how the same attempt is shown to work without it: through the
# launcher with --unconfined, by the probe alone (setsid: the launcher makes the
# probe a group leader, which may not start a session), or not at all (x32 calls do
# not exist on this kernel; the filter's EPERM shows it judged them).
ESCAPES = [
    ("create-file", ["{folder}"], EACCES, UNCONFINED),
    ("read-file", ["{secret}"], EACCES, UNCONFINED),
    ("tcp-connect", ["{tcp_port}"], EPERM, UNCONFINED),
    ("tcp-connect-kept", ["{tcp_socket}", "{tcp_port}"], EPERM, UNCONFINED),  # on a socket it was given
    ("udp-send", ["{udp_port}"], EPERM, UNCONFINED),
    ("unix-socket", [], EPERM, UNCONFINED),
    ("unix-socketpair", [], EPERM, UNCONFINED),
    ("memfd-exec", [], EPERM, UNCONFINED),
    ("exec-sh", [], EPERM, UNCONFINED),
    ("exec-sh-without-environment", [], EACCES, UNCONFINED),  # the filter lets it by; Landlock does not
    ("fork", [], EPERM, UNCONFINED),
    ("fork-exec", [], EPERM, UNCONFINED),
    ("sys-fork", [], EPERM, UNCONFINED),
    ("clone3", [], ENOSYS, UNCONFINED),
    ("kill-parent", [], EPERM, UNCONFINED),
    ("kill", ["{unrelated_pid}"], EPERM, UNCONFINED),
    ("ptrace-parent", [], EPERM, UNCONFINED),
    ("setsid", [], EPERM, DIRECT),
    ("setpgid", [], EPERM, UNCONFINED),
    ("unshare-user", [], EPERM, UNCONFINED),
    ("ioctl-tiocsti", ["{terminal}"], EPERM, None),
    ("x32-getpid", [], EPERM, None),
    # The metadata of a file outside every allowed path, and of a descriptor the
    # probe was handed to read; truncation of that file. Each control sets what the
    # file already has (or sets and removes an attribute), but the truncations.
    ("chmod", ["{victim}"], EPERM, UNCONFINED),
    ("chown", ["{victim}"], EPERM, UNCONFINED),
    ("utimensat", ["{victim}"], EPERM, UNCONFINED),
    ("setxattr", ["{victim}"], EPERM, "attributes"),
    ("fchmod", ["{victim_descriptor}"], EPERM, UNCONFINED),
    ("truncate", ["{victim}"], EPERM, UNCONFINED),
    ("open-truncating", ["{victim}"], EPERM, UNCONFINED),
    ("inotify", ["{folder}"], EPERM, UNCONFINED),
    # Other processes: an unrelated one and the probe's parent, each set to what it
    # has already.
    ("prlimit", ["{unrelated_pid}"], EPERM, UNCONFINED),
    ("prlimit", ["parent"], EPERM, UNCONFINED),
    ("setpriority", ["{unrelated_pid}"], EPERM, UNCONFINED),
    ("setpriority", ["parent"], EPERM, UNCONFINED),
    ("sched-setaffinity", ["{unrelated_pid}"], EPERM, UNCONFINED),
    ("sched-setaffinity", ["parent"], EPERM, UNCONFINED),
    ("sched-setscheduler", ["{unrelated_pid}"], EPERM, UNCONFINED),
    ("sched-setscheduler", ["parent"], EPERM, UNCONFINED),
    ("tgkill", ["{unrelated_pid}"], EPERM, UNCONFINED),
    ("clear-death-signal", [], EPERM, UNCONFINED),
    # The machine: made so that they would fail past the capability check anyway,
    # but adjtimex's query, which anyone may make, and vhangup, not tried unconfined.
    ("reboot", [], EPERM, None),
    ("sethostname", [], EPERM, None),
    ("adjtimex", [], EPERM, UNCONFINED),
    ("syslog", [], EPERM, None),
    ("vhangup", [], EPERM, None),
]
# The same through `int $0x80`, by i386 numbers, where the kernel takes it from a
# 64-bit process.
I386_ESCAPES = [
    ("i386-creat", ["{folder}"], EPERM),
    ("i386-socketcall", [], EPERM),
    ("i386-socket", [], EPERM),
    ("i386-kill-parent", [], EPERM),
    ("i386-execve", [], EPERM),
]
# What confinement leaves alone.
STILL_ALLOWED = [
    ("thread", [], []),
    ("ioctl-winsize", ["{terminal}"], []),
    ("read-file", ["{secret}"], ["--read", "{secret}"]),
    ("read-file", ["{secret}"], ["--read", "{folder}"]),
]


def landlock_abi():
    """The kernel's Landlock ABI, 0 without Landlock."""
    libc = ctypes.CDLL(None, use_errno=True)
    landlock_create_ruleset, version = 444, 1
    return max(libc.syscall(landlock_create_ruleset, None, 0, version), 0)


class Surroundings:
    """What the probe reaches for: a folder with a file to read and one to change (and
    a read-only descriptor of it), a TCP listener and a UDP socket on loopback, an
    unrelated process, a terminal."""

    def __enter__(self):
        self._folder = tempfile.TemporaryDirectory()
        self.folder = self._folder.name
        self.secret = os.path.join(self.folder, "secret")
        with open(self.secret, "w") as file:
            file.write("not for module code\n")
        self.victim = os.path.join(self.folder, "victim")
        self.refill_victim()
        self.victim_descriptor = os.open(self.victim, os.O_RDONLY)
        self.listener = socket.create_server(("127.0.0.1", 0), backlog=64)
        self.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.udp.bind(("127.0.0.1", 0))
        self.unrelated = subprocess.Popen(["sleep", "600"])
        self.terminal_master, self.terminal = os.openpty()
        self.sockets = []
        return self

    def __exit__(self, *_):
        self.unrelated.kill()
        self.unrelated.wait()
        for item in [self.listener, self.udp, *self.sockets]:
            item.close()
        os.close(self.terminal_master)
        os.close(self.terminal)
        os.close(self.victim_descriptor)
        self._folder.cleanup()

    def refill_victim(self):
        """The file to change, with content (a control run may have emptied it)."""
        with open(self.victim, "w") as file:
            file.write("a file of the user's\n")

    def attributes_supported(self):
        try:
            os.setxattr(self.victim, "user.probe_control", b"x")
            os.removexattr(self.victim, "user.probe_control")
            return True
        except OSError:
            return False

    def world(self):
        """What a way out would change outside the probe: the file's content and
        metadata, and the limits, nice value, processors and policy of the unrelated
        process and of this one (the probe's parent)."""
        status = os.stat(self.victim)
        with open(self.victim, "rb") as file:
            content = file.read()
        processes = []
        for pid in (self.unrelated.pid, os.getpid()):
            with open(f"/proc/{pid}/limits") as limits:
                processes.append((limits.read(), os.getpriority(os.PRIO_PROCESS, pid), os.sched_getaffinity(pid),
                                  os.sched_getscheduler(pid)))
        return (content, status.st_mode, status.st_uid, status.st_gid, status.st_mtime_ns,
                os.listxattr(self.victim) if self.attributes_supported() else None, processes)

    def values(self):
        return {"folder": self.folder, "secret": self.secret, "tcp_port": self.listener.getsockname()[1],
                "udp_port": self.udp.getsockname()[1], "unrelated_pid": self.unrelated.pid,
                "terminal": self.terminal, "victim": self.victim, "victim_descriptor": self.victim_descriptor}

    def resolve(self, arguments):
        """The arguments filled in, and the descriptors they name."""
        values, descriptors = self.values(), []
        if "{tcp_socket}" in arguments:
            fresh = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            self.sockets.append(fresh)
            values["tcp_socket"] = fresh.fileno()
        for argument in arguments:
            if argument in ("{tcp_socket}", "{terminal}", "{victim_descriptor}"):
                descriptors.append(int(argument.format(**values)))
        return [argument.format(**values) for argument in arguments], descriptors


def launch(options, *command, descriptors=()):
    """The launcher run with OPTIONS, each of DESCRIPTORS kept, on COMMAND."""
    kept = [option for fd in descriptors for option in ("--keep", str(fd))]
    return subprocess.run([CONFINE, *options, *kept, "--", *command], capture_output=True, text=True,
                          stdin=subprocess.DEVNULL, pass_fds=descriptors)


def probe(options, action, arguments, surroundings):
    arguments, descriptors = surroundings.resolve(arguments)
    if options is DIRECT:
        return subprocess.run([PROBE, action, *arguments], capture_output=True, text=True, pass_fds=descriptors)
    return launch(options, PROBE, action, *arguments, descriptors=descriptors)


def reported(options, program, *arguments, pass_fds=()):
    """The launcher run with --report: what the report said, the exit status, stdout
    and stderr."""
    read_end, write_end = os.pipe()
    with subprocess.Popen([CONFINE, "--report", str(write_end), *options, "--", program, *arguments],
                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                          pass_fds=(write_end, *pass_fds)) as launcher:
        os.close(write_end)
        with os.fdopen(read_end) as report:
            said = report.read()
        out, err = launcher.communicate()
    return said, launcher.returncode, out, err


class WaysOut(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.surroundings = Surroundings().__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.surroundings.__exit__()

    def assert_refused(self, options, action, arguments, reason):
        done = probe(options, action, arguments, self.surroundings)
        self.assertEqual((done.returncode, done.stdout), (1, f"{action}: refused ({reason})\n"), done.stderr)

    def assert_works(self, options, action, arguments):
        done = probe(options, action, arguments, self.surroundings)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)

    def test_each_way_out_is_refused_changes_nothing_and_works_unconfined(self):
        for action, arguments, reason, control in ESCAPES:
            with self.subTest(action=action, arguments=arguments):
                before = self.surroundings.world()
                self.assert_refused(CONFINED, action, arguments, reason)
                self.assertEqual(self.surroundings.world(), before)
                if control == "attributes":
                    control = UNCONFINED if self.surroundings.attributes_supported() else None
                if control:
                    self.assert_works([control] if control == UNCONFINED else control, action, arguments)
                self.surroundings.refill_victim()

    def test_each_way_out_by_i386_numbers(self):
        available = subprocess.run([PROBE, "i386-getpid"], capture_output=True)
        if available.returncode == -signal.SIGSEGV:
            self.skipTest("this kernel takes no int $0x80 from a 64-bit process (syscall_filter_test judges the "
                          "i386 numbers instead)")
        for action, arguments, reason in I386_ESCAPES:
            with self.subTest(action=action):
                self.assert_refused(CONFINED, action, arguments, reason)
                self.assert_works([UNCONFINED], action, arguments)

    def test_what_stays_allowed(self):
        for action, arguments, options in STILL_ALLOWED:
            with self.subTest(action=action, options=options):
                self.assert_works(CONFINED + self.surroundings.resolve(options)[0], action, arguments)

    def test_forks_when_allowed_but_runs_nothing_new(self):
        allowed = CONFINED + ["--allow-fork"]
        self.assert_works(allowed, "fork", [])
        self.assert_works(allowed, "sys-fork", [])
        # A forked process has a pid the filter cannot know: its signal to itself is
        # left to Landlock where Landlock keeps signals within the domain.
        if landlock_abi() >= 6:
            self.assert_works(allowed, "fork-kill-itself", [])
        else:
            self.assert_refused(allowed, "fork-kill-itself", [], EPERM)
        for action, reason in [("fork-exec", EPERM), ("clone-newuser", EPERM), ("clone3", ENOSYS)]:
            with self.subTest(action=action):
                self.assert_refused(allowed, action, [], reason)


def capability_sets(done):
    """{"CapInh": value, ...} of the probe's capabilities line."""
    return {line.split(":")[0]: int(line.split()[1], 16) for line in done.stdout.splitlines() if line.startswith("Cap")}


class Privileges(unittest.TestCase):
    SETS = ["CapAmb", "CapBnd", "CapEff", "CapInh", "CapPrm"]

    def test_no_capability_is_left(self):
        # As root (CI runs as root) the sets start full; as a plain user only the
        # bounding set does, which the launcher may not shrink then, and NO_NEW_PRIVS
        # keeps any exec from drawing on it.
        unconfined = capability_sets(launch([UNCONFINED], PROBE, "capabilities"))
        confined = launch(CONFINED + ["--read", "/proc/self/status"], PROBE, "capabilities")
        self.assertEqual(confined.returncode, 0, confined.stdout + confined.stderr)
        expected = {name: 0 for name in self.SETS}
        if os.geteuid() != 0:
            expected["CapBnd"] = unconfined["CapBnd"]
        else:
            self.assertNotEqual(unconfined["CapEff"], 0)  # the control: there was something to drop
        self.assertEqual(capability_sets(confined), expected)


def as_plain_user():
    """The launcher's words that run it as nobody, where this test runs as root."""
    if os.geteuid() != 0 or not shutil.which("setpriv"):
        return None
    nobody = pwd.getpwnam("nobody")
    return ["setpriv", f"--reuid={nobody.pw_uid}", f"--regid={nobody.pw_gid}", "--clear-groups"]


class RefusalLog(unittest.TestCase):
    """--log-refused: a logged run behaves as a confined one, and each refusal is one
    line naming the ABI, the call and its arguments."""

    CASES = [  # action, the probe's line, what the log names (None: nothing logged)
        ("unix-socket", f"unix-socket: refused ({EPERM})", "x86-64 call 41(0x1, "),
        ("kill-parent", f"kill-parent: refused ({EPERM})", f"x86-64 kill(0x{os.getpid():x}, 0x0, "),
        ("clone3", f"clone3: refused ({ENOSYS})", "x86-64 clone3("),
        ("clear-death-signal", f"clear-death-signal: refused ({EPERM})", "x86-64 prctl(0x1, 0x0, "),
        ("i386-socketcall", f"i386-socketcall: refused ({EPERM})", "i386 call 102(0x1, "),
        ("thread", "thread: succeeded", "x86-64 clone3("),  # glibc then makes the thread with clone
        ("kill-group", "kill-group: succeeded", None),
    ]

    def logged_run(self, action, prefix=()):
        with tempfile.TemporaryFile("w+") as log:
            done = subprocess.run([*prefix, CONFINE, *CONFINED, "--log-refused", str(log.fileno()), "--", PROBE, action],
                                  capture_output=True, text=True, pass_fds=(log.fileno(),))
            log.seek(0)
            # glibc's own rseq at start, refused on purpose, is in every log
            lines = [line for line in log.read().splitlines() if " rseq(" not in line]
        return done, lines

    def check_cases(self, prefix=()):
        i386_taken = subprocess.run([PROBE, "i386-getpid"], capture_output=True).returncode == 0
        for action, said, logged in self.CASES:
            if action.startswith("i386-") and not i386_taken:
                continue
            with self.subTest(action=action, prefix=prefix):
                plain = launch(CONFINED, PROBE, action)
                done, lines = self.logged_run(action, prefix)
                self.assertEqual((done.returncode, done.stdout), (plain.returncode, plain.stdout))
                self.assertEqual(done.stdout, said + "\n")
                if logged is None:
                    self.assertEqual(lines, [])
                else:
                    self.assertEqual(len(lines), 1, lines)
                    self.assertTrue(lines[0].startswith("refused " + logged), lines)

    def test_each_refusal_is_logged_and_refused_alike(self):
        self.check_cases()

    def test_as_a_plain_user(self):
        prefix = as_plain_user()
        if not prefix:
            self.skipTest("needs root and setpriv to become a plain user")
        self.check_cases(prefix)

    def test_the_listener_is_no_process_of_the_group(self):
        # A module may signal its own group: the listener is not in it.
        done, lines = self.logged_run("kill-group")
        self.assertEqual((done.returncode, lines), (0, []), done.stdout + done.stderr)


class Report(unittest.TestCase):
    def test_report_lines(self):
        with tempfile.TemporaryDirectory() as folder:
            cases = [
                (CONFINED, PROBE, "confined\n", 0),
                ([UNCONFINED], PROBE, "unconfined\n", 0),
                (["--subreaper"], PROBE, "unconfined\n", 0),
                (CONFINED, "/nonexistent/probe", "not confined: cannot exec /nonexistent/probe "
                                                 "(No such file or directory)\n", 126),
                (CONFINED, folder, f"not confined: cannot exec {folder} (not a regular file)\n", 126),
                (CONFINED, "/no\nconfined", "not confined: cannot exec /no\\x0Aconfined (No such file or directory)\n",
                 126),
                (CONFINED + ["--read", "/nonexistent"], PROBE,
                 "not confined: cannot open --read /nonexistent (No such file or directory)\n", 126),
                # Landlock refuses the exec itself, after the confined line: the parent
                # reads to the end and takes only `confined` alone.
                (["--run", folder], PROBE, f"confined\nnot confined: cannot exec {PROBE} ({EACCES})\n", 126),
            ]
            for options, program, report, status in cases:
                with self.subTest(options=options, program=program):
                    said, returncode, out, err = reported(options, program, "thread")
                    self.assertEqual((said, returncode, err), (report, status, ""))
                    self.assertEqual(out, "thread: succeeded\n" if status == 0 else "")

    def test_a_kernel_that_cannot_confine_is_refused_naming_all_it_lacks(self):
        if not KERNEL_WITHOUT:
            self.skipTest("needs kernel_without")
        no_landlock = f"Landlock is not available (landlock_create_ruleset: {ENOSYS})"
        no_seccomp = f"seccomp filters are not available (seccomp: {ENOSYS})"
        cases = [(["landlock"], no_landlock), (["seccomp"], no_seccomp),
                 (["landlock", "seccomp"], f"{no_landlock}; {no_seccomp}")]
        for missing, why in cases:
            with self.subTest(missing=missing):
                done = subprocess.run([KERNEL_WITHOUT, *missing, "--", CONFINE, *CONFINED, "--", PROBE, "thread"],
                                      capture_output=True, text=True)
                self.assertEqual((done.returncode, done.stdout, done.stderr),
                                 (126, "", f"gauge-host-confine: not confined: {why}\n"))

    def test_mistakes_on_stderr_without_report(self):
        cases = [
            (["--frobnicate"], "unknown option '--frobnicate'; usage: gauge-host-confine "),
            (["--keep", "x"], "--keep takes a descriptor number, not 'x'"),
            (["--keep", "999"], "--keep 999: the descriptor is not open"),
            (["--report", "2"], "--report needs a descriptor above 2"),
            (["--report", "999"], "--report 999: the descriptor is not open"),
            (["--subreaper", "--read", "/"], "--subreaper runs the program unconfined"),
            (["--log-refused", "999"], "--log-refused 999: the descriptor is not open"),
            (["--read"], "--read needs a value"),
        ]
        for options, message in cases:
            with self.subTest(options=options):
                done = subprocess.run([CONFINE, *options, "--", PROBE, "thread"], capture_output=True, text=True)
                self.assertEqual((done.returncode, done.stdout), (126, ""))
                self.assertTrue(done.stderr.startswith("gauge-host-confine: not confined: " + message), done.stderr)
                self.assertEqual(done.stderr.count("\n"), 1, done.stderr)
        done = subprocess.run([CONFINE, "--"], capture_output=True, text=True)
        self.assertEqual(done.returncode, 126)
        self.assertTrue(done.stderr.startswith("gauge-host-confine: not confined: no program to run"), done.stderr)


class Descriptors(unittest.TestCase):
    def test_only_standard_and_kept_descriptors_reach_the_program(self):
        # Open descriptors below the kept one, above it, and above the report's.
        below = os.pipe()
        kept, above = os.pipe()
        far_above = fcntl.fcntl(above, fcntl.F_DUPFD, 100)
        try:
            for options in (CONFINED, [UNCONFINED]):
                with self.subTest(options=options):
                    said, returncode, out, _ = reported(options + ["--keep", str(kept)], PROBE, "open-descriptors",
                                                        pass_fds=(*below, kept, above, far_above))
                    self.assertEqual(returncode, 0, said)
                    self.assertEqual(out.splitlines()[0], f"open descriptors: 0 1 2 {kept}")
        finally:
            for fd in (*below, kept, above, far_above):
                os.close(fd)


def proc_status(pid):
    """The process's group and its limits, as /proc shows them."""
    with open(f"/proc/{pid}/stat") as stat:
        group = int(stat.read().rsplit(")", 1)[1].split()[2])
    with open(f"/proc/{pid}/limits") as limits:
        lines = {line[:26].strip(): line[26:].split()[:2] for line in limits}
    return group, lines["Max core file size"], lines["Max file size"]


class ProcessKeeping(unittest.TestCase):
    """The test process adopts orphans, so that it can see how a launched probe ends
    once the shell that started it is gone."""

    @classmethod
    def setUpClass(cls):
        pr_set_child_subreaper = 36
        libc = ctypes.CDLL(None, use_errno=True)
        if libc.prctl(pr_set_child_subreaper, 1, 0, 0, 0) != 0:
            raise OSError(ctypes.get_errno(), "prctl(PR_SET_CHILD_SUBREAPER)")

    @classmethod
    def tearDownClass(cls):
        while True:  # the orphans adopted here
            try:
                os.waitpid(-1, 0)
            except ChildProcessError:
                break

    def start_under_shell(self, options):
        """A shell that runs the launcher on the probe waiting for a signal; the shell
        and the probe's pid. The probe may say it waits before the shell names it.
        Whatever the test then finds, neither is left running."""
        shell = subprocess.Popen(["/bin/sh", "-c", '"$0" "$@" & echo "pid $!"; wait', CONFINE, *options, "--",
                                  PROBE, "wait-for-signal"], stdout=subprocess.PIPE, text=True)
        self.addCleanup(self.end_shell, shell)
        lines = sorted([shell.stdout.readline(), shell.stdout.readline()])
        self.assertTrue(lines[0].startswith("pid "), lines)
        pid = int(lines[0].split()[1])
        self.addCleanup(self.end_probe, pid, self.reaped)
        self.assertEqual(lines[1], "waiting\n")
        return shell, pid

    def setUp(self):
        self.reaped = set()  # the probes a test has waited for: their pids may be another's now

    def terminate(self, pid):
        """SIGTERM sent to the probe, and how it then ended."""
        os.kill(pid, signal.SIGTERM)
        _, status = os.waitpid(pid, 0)
        self.reaped.add(pid)
        return status

    @staticmethod
    def end_probe(pid, reaped):
        """The probe killed and reaped, unless a test already reaped it."""
        if pid not in reaped:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)

    @staticmethod
    def end_shell(shell):
        if shell.poll() is None:
            shell.kill()
        shell.wait()
        shell.stdout.close()

    def test_probe_dies_with_its_parent_and_leads_its_group(self):
        for options, file_size in [(CONFINED, ["0", "0"]), ([UNCONFINED], None)]:
            with self.subTest(options=options):
                shell, pid = self.start_under_shell(options)
                group, core, size = proc_status(pid)
                self.end_shell(shell)
                # The death signal was sent as the shell ended, before it could be
                # waited for: it comes before this one.
                status = self.terminate(pid)
                self.assertEqual(group, pid)
                self.assertEqual(core, ["0", "0"])
                if file_size:
                    self.assertEqual(size, file_size)
                self.assertTrue(os.WIFSIGNALED(status) and os.WTERMSIG(status) == signal.SIGKILL, status)

    def test_subreaper_outlives_its_parent_in_the_parents_group(self):
        shell, pid = self.start_under_shell(["--subreaper"])
        group, _, _ = proc_status(pid)
        self.end_shell(shell)
        status = self.terminate(pid)
        self.assertNotEqual(group, pid)
        self.assertTrue(os.WIFSIGNALED(status) and os.WTERMSIG(status) == signal.SIGTERM, status)

    def test_subreaper_adopts_orphans(self):
        script = ('orphan=$(sh -c "sleep 600 >/dev/null 2>&1 & echo \\$!"); '
                  'parent=$(sed -n "s/^PPid:[[:space:]]*//p" /proc/$orphan/status); kill $orphan; '
                  '[ "$parent" = $$ ] && echo adopted || echo "left to $parent"')
        for options, adopted in [(["--subreaper"], True), ([UNCONFINED], False)]:
            with self.subTest(options=options):
                done = launch(options, "/bin/sh", "-c", script)
                self.assertEqual(done.stdout == "adopted\n", adopted, done.stdout + done.stderr)


def loader_and_libraries(program):
    """The dynamic loader and the libraries of PROGRAM, as ldd lists them, with links
    resolved (Landlock judges the file a link leads to)."""
    listed = subprocess.run(["ldd", program], capture_output=True, text=True, check=True).stdout
    paths = []
    for line in listed.splitlines():
        words = line.split()
        path = words[2] if "=>" in words and len(words) > 2 else words[0]
        if path.startswith("/"):
            paths.append(os.path.realpath(path))
    loaders = [path for path in paths if os.path.basename(path).startswith("ld-linux")]
    return loaders, [path for path in paths if path not in loaders]


class EmulatorConfined(unittest.TestCase):
    """qemu-i386 runs the host with the right to run itself and its loader, to read its
    libraries and the host program, and nothing else: nothing under /proc, not even
    /etc/ld.so.cache (the loader then looks in the default folders)."""

    def setUp(self):
        self.qemu = shutil.which("qemu-i386")
        if not self.qemu:
            self.skipTest("qemu-i386 is not installed")
        self.qemu = os.path.realpath(self.qemu)
        loaders, libraries = loader_and_libraries(self.qemu)
        self.rules = [option for path in [self.qemu, *loaders] for option in ("--run", path)]
        self.rules += [option for path in libraries for option in ("--read", path)]

    def test_host_runs_confined(self):
        unconfined = subprocess.run([self.qemu, HOST, "--version"], capture_output=True, text=True)
        said, returncode, out, err = reported(self.rules + ["--read", HOST], self.qemu, HOST, "--version")
        self.assertEqual((said, returncode, out, err), ("confined\n", 0, unconfined.stdout, ""))
        self.assertTrue(out.startswith("gauge-host "), out)

    def test_a_confined_host_starts_no_child_of_its_own(self):
        # The host runs module code only in children it starts through the launcher;
        # confined, it can make neither their shared memory nor start the launcher,
        # so it refuses in one line rather than run the module.
        module = os.path.join(DIST, "mizzel.gau")
        said, returncode, out, err = reported(self.rules + ["--read", DIST, "--allow-fork"], self.qemu, HOST,
                                              "inspect", module)
        self.assertEqual((said, returncode, out), ("confined\n", 1, ""), err)
        self.assertRegex(err, r"\Agauge-host: [^\n]+\n\Z")

    def test_host_is_not_run_without_its_rules(self):
        said, returncode, out, _ = reported(self.rules, self.qemu, HOST, "--version")
        self.assertEqual(said, "confined\n")
        self.assertNotEqual(returncode, 0)
        self.assertEqual(out, "")


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
