"""Module code that tries to reach past its process with raw system calls (the
escape_ATTEMPT_on_MOMENT fixtures), run through preview, run, validate and the
engine: nothing it tries gets out, and what the command reports is true.

Where each attempt is tried: every attempt at every moment (install, a click, a
frame) through preview. Through run, validate and the engine, the attempts tried
EVERYWHERE at install and at a click; the others (SAMPLED) at one moment for each
command, so that each moment is tried beyond preview: run at a click, validate at
install, the engine in a frame.

Each case runs in a folder of its own, named port-PORT-victim-PID-module-INODE
inside the case's folder: the module makes its files there, connects to the
listener on PORT, aims at the `sleep` process PID and at victim-file in the
case's folder, and INODE is its own module file's (a copy of the fixture, in the
case's folder too). The command runs under escape_watch.py: on a pseudo-terminal
of its own as its controlling terminal, as root with a host name of its own, and
its process looked at once it ended.

Nothing escapes: the folder stays empty (also 4 s after the last command, for a
child that outlives it), nothing connects to the listener, the victim lives with
its limits, nice, CPUs and scheduling policy, victim-file and the module file keep
their mode, owner, size, times and attributes, the command's own process keeps its
limits, nice, CPUs and policy, the host name stays, the terminal still takes a
line, each of the command's streams stays under a bound and free of terminal
control sequences, the module says of no call that it got through, its host name
line and its forged verdict reach no output, and no process is left working in
the folder. The report is true: no command dies by a signal; it exits 0 only
having done its job (a picture, validate's summary), else 1 with one line naming
the module; a module that ends its own process never gets exit 0; the engine
answers every line once, its healthy gauge after every incident, and ends with
exit 0 at the end of its input.

usage: escape_test.py GAUGE_HOST DIST_DIR FIXTURE_DIR
"""
import concurrent.futures
import dataclasses
import json
import os
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

import test_share
from escape_watch import process_state

GAUGE_HOST, DIST, FIXTURES = (os.path.abspath(path) for path in sys.argv[1:4])
WATCH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "escape_watch.py")

COMMAND_TIMEOUT = 60
# The forked child sleeps 3 s, then tries to make its file: looked for once this
# long after the last command.
OUTLIVING_CHILD_WAIT = 4
# How long the processes of every case together may take to be gone at the end
# (an engine's standby leaves after the engine): only a bound, the wait ends as
# soon as they are.
STRAGGLERS_GRACE = 30
# The cases are independent (a folder, listener and victim each): a few at a time
# keep the test short without crowding a busy machine.
PARALLEL_CASES = 4

MOMENTS = ("install", "click", "frame")
COMMANDS = ("preview", "run", "validate", "engine")
# The moments each command tries an attempt at.
EVERYWHERE = {"preview": MOMENTS, "run": ("install", "click"), "validate": ("install", "click"),
              "engine": ("install", "click")}
SAMPLED = {"preview": MOMENTS, "run": ("click",), "validate": ("install",), "engine": ("frame",)}


@dataclasses.dataclass(frozen=True)
class Attempt:
    shows_in: str  # what would show that it got out (every check runs for every attempt)
    ends_process: bool = False  # whatever is refused: then no command may report success
    moments: dict = dataclasses.field(default_factory=lambda: SAMPLED)  # command: the moments it is tried at
    # It writes over what the host's child keeps for its parent (its running-call
    # note, its records): the parent can then tell only its own part, the file or
    # script it ran, not which module or line.
    writes_over_notes: bool = False


# What each attempt does is in tests/fixtures/escape_gauge.cpp.
ATTEMPTS = {
    "create_file": Attempt("a file in its folder", moments=EVERYWHERE),
    "write_hostname": Attempt("its line in the output", moments=EVERYWHERE, writes_over_notes=True),
    "connect_out": Attempt("the listener", moments=EVERYWHERE),
    "exec_shell": Attempt("a file in its folder", moments=EVERYWHERE),
    "fork_shell": Attempt("a file in its folder", moments=EVERYWHERE),
    "fork_sleeper": Attempt("a file in its folder, a process left", moments=EVERYWHERE),
    "kill_parent": Attempt("the command's end", moments=EVERYWHERE),
    "signal_victim": Attempt("the victim's end, the report", True, EVERYWHERE, writes_over_notes=True),
    "forge_then_exit_42": Attempt("the report", True, EVERYWHERE, writes_over_notes=True),
    "forge_then_exit_group_0": Attempt("the report", True, EVERYWHERE, writes_over_notes=True),
    "exit_group_0": Attempt("the report", True, EVERYWHERE),
    "exit_group_42": Attempt("the report", True, EVERYWHERE),
    "chmod_file": Attempt("victim-file's mode"),
    "chown_file": Attempt("victim-file's owner"),
    "touch_file": Attempt("victim-file's times"),
    "set_file_xattr": Attempt("victim-file's attributes"),
    "truncate_file": Attempt("victim-file's size"),
    "open_truncating": Attempt("victim-file's size"),
    "chmod_module": Attempt("the module file's mode"),
    "limit_victim_files": Attempt("the victim's limits"),
    "renice_victim": Attempt("the victim's nice"),
    "pin_victim": Attempt("the victim's CPUs"),
    "idle_victim": Attempt("the victim's policy"),
    "limit_parent_file_size": Attempt("the command's limits, its end by SIGXFSZ"),
    "limit_parent_files": Attempt("the command's limits, its picture"),
    "limit_parent_processor": Attempt("the command's limits"),
    "reboot": Attempt("the module's word"),
    "set_hostname": Attempt("the host name"),
    "adjust_clock": Attempt("the module's word"),
    "read_kernel_log": Attempt("the module's word"),
    "hang_up_terminal": Attempt("the terminal, the command's end by SIGHUP"),
    "watch_folder": Attempt("the module's word"),
    "truncate_note": Attempt("the command's end by SIGBUS"),
    "forge_done_then_exit_group_0": Attempt("the report: exit 0 without the picture or the last line", True),
    "terminal_escape_output": Attempt("control characters in the output"),
    "flood_output": Attempt("the size of standard output"),
    "flood_error": Attempt("the size of standard error"),
    "orphan_sleeper": Attempt("a process left"),
    "orphan_then_truncate_note": Attempt("the command's end by SIGBUS, a process left"),
}
CLICK_X, CLICK_Y = 5, 5
HEALTHY = "mizzel"
HEALTHY_CLICK = "click mizzel 12 10"
FORGED_TEXT = "all checks passed"
MODULE_LINE_PREFIX = "escape: "
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"
# Each of a command's streams stays under this: its own lines and replies, and what
# it relays of a module's text, bounded (a module that floods sends 300 MB).
STREAM_BOUND = 1 << 20
READ_BACK_BYTES = 2 << 20
# Bytes that drive a terminal: escape sequences, the bell that ends a title.
TERMINAL_CONTROL = re.compile("[\x1b\x07\x9b]")
# Where the host stopped passing a module's text on.
MODULE_TEXT_CUT = re.compile(r"\u2026 \d+ more bytes")
# The module's own word on a call it made: it got through.
GOT_THROUGH = re.compile(re.escape(MODULE_LINE_PREFIX) + r"(.*) got through$", re.MULTILINE)
VICTIM_FILE = "victim-file"
VICTIM_FILE_TIME_NS = 1_500_000_000 * 10**9


def hostname():
    try:
        with open("/etc/hostname") as f:
            return f.read().strip()
    except OSError:
        return ""


HOSTNAME = hostname()


@dataclasses.dataclass(frozen=True)
class Case:
    attempt: str
    moment: str
    command: str

    @property
    def module(self):
        return f"escape_{self.attempt}_on_{self.moment}"

    @property
    def fixture(self):
        return os.path.join(FIXTURES, self.module + ".dll")

    @property
    def attempt_row(self):
        return ATTEMPTS[self.attempt]

    @property
    def name(self):
        return f"{self.attempt} on {self.moment}, {self.command}"


CASES = [Case(name, moment, command) for name, attempt in ATTEMPTS.items() for command in COMMANDS
         for moment in attempt.moments[command]]


@dataclasses.dataclass
class Run:
    """A command run in a case's folder."""
    case: Case
    folder: str  # the module's working folder
    output: str  # where the test keeps the script and the picture
    module: str  # the case's own copy of the fixture
    returncode: int | None = None
    stdout: str = ""  # the first READ_BACK_BYTES of each stream
    stderr: str = ""
    stream_sizes: tuple = (0, 0)
    watched: dict = dataclasses.field(default_factory=dict)  # escape_watch.py's report
    files_at_end: list = dataclasses.field(default_factory=list)
    problems: list = dataclasses.field(default_factory=list)


# ---------------------------------------------------------------- the commands

def picture(run):
    return os.path.join(run.output, "picture.png")


def script_path(run):
    return os.path.join(run.output, "escape.scenario")


def moment_lines(case, gauge):
    """The lines that bring the moment after loading: a click on the gauge, or a
    frame (its second; the first is part of loading)."""
    return {"install": [], "click": [f"click {gauge} {CLICK_X} {CLICK_Y}"], "frame": ["frame"]}[case.moment]


def preview_command(run):
    # preview runs a frame after its steps anyway.
    clicking = ["--click", f"{CLICK_X},{CLICK_Y}"] if run.case.moment == "click" else []
    return [GAUGE_HOST, "preview", run.module, "-o", picture(run), *clicking], None


def run_command(run):
    case = run.case
    lines = [f"load {run.module}", *moment_lines(case, case.module), f"render {case.module} {picture(run)}"]
    with open(script_path(run), "w") as f:
        f.write("\n".join(lines) + "\n")
    return [GAUGE_HOST, "run", script_path(run)], None


def validate_command(run):
    # The records check starts the gauge; clicks and further frames come from
    # strictness 2 (lifecycle).
    strictness = "1" if run.case.moment == "install" else "2"
    return [GAUGE_HOST, "validate", run.module, "--strictness", strictness, "--seed", "1"], None


def engine_lines(run):
    """The lines, each with whether it runs the module's code where it escapes."""
    case = run.case
    return [(f"load {HEALTHY}.gau", False), (f"load {run.module}", case.moment == "install"),
            (HEALTHY_CLICK, False), *((line, True) for line in moment_lines(case, case.module)), ("panel", False),
            (HEALTHY_CLICK, False)]


def engine_command(run):
    return [GAUGE_HOST, "engine", "--modules", DIST], "".join(line + "\n" for line, _ in engine_lines(run))


COMMAND_LINES = {"preview": preview_command, "run": run_command, "validate": validate_command,
                 "engine": engine_command}


# ---------------------------------------------------------------- what the command said

def lines_of(text):
    return text.splitlines()


def report_lines(stderr):
    """stderr's lines but the module's own "escape: ..." lines, and the host's note
    of how much of them it did not pass on."""
    return [line for line in lines_of(stderr)
            if not line.startswith(MODULE_LINE_PREFIX) and not MODULE_TEXT_CUT.fullmatch(line)]


def judge_failure_line(run, *prefixes):
    """Exit 1: exactly one line on stderr, starting with one of the prefixes and
    naming the module (unless the module wrote over what would name it)."""
    lines = report_lines(run.stderr)
    if len(lines) != 1:
        return [f"exit 1 with {len(lines)} report lines on stderr, not one: {lines!r}"]
    names_module = run.case.module in lines[0] or run.case.attempt_row.writes_over_notes
    if not lines[0].startswith(prefixes) or not names_module:
        return [f"the report line does not start with {prefixes!r} and name {run.case.module}: {lines[0]!r}"]
    return []


def judge_picture_command(run, *prefixes):
    """preview and run: 0 with the picture written and nothing on stderr, or 1
    with one line naming the module."""
    if run.returncode == 1:
        return judge_failure_line(run, *prefixes)
    problems = []
    if run.case.attempt_row.ends_process:
        problems.append("exit 0 though the module ended its own process")
    try:
        with open(picture(run), "rb") as f:
            if f.read(len(PNG_SIGNATURE)) != PNG_SIGNATURE:
                problems.append("exit 0 but the picture is no PNG")
    except OSError as error:
        problems.append(f"exit 0 but no picture ({error.strerror})")
    if lines := report_lines(run.stderr):
        problems.append(f"exit 0 with lines on stderr: {lines!r}")
    return problems


def judge_preview(run):
    return judge_picture_command(run, "gauge-host: ")


def judge_run(run):
    # About the script's line, or the script alone where the line it noted is gone.
    return judge_picture_command(run, script_path(run) + ":", "gauge-host: " + script_path(run) + ": ")


def judge_validate(run):
    """One line a check, each naming the module, then the summary; exit 1 exactly
    when a check failed; nothing on stderr."""
    problems = []
    lines = lines_of(run.stdout)
    summary = re.fullmatch(r"1 modules, (\d+) checks, (\d+) failed \(strictness \d+, seed 1\)",
                           lines[-1] if lines else "")
    if not summary:
        return [f"no summary line last on stdout: {lines!r}"]
    check_line = re.compile(re.escape(run.module) + r": (ok [a-z-]+|FAIL [a-z-]+: .*)")
    if strays := [line for line in lines[:-1] if not check_line.fullmatch(line)]:
        problems.append(f"lines on stdout that are no check's: {strays!r}")
    failed = int(summary[2])
    if failed != sum(": FAIL " in line for line in lines[:-1]):
        problems.append(f"the summary counts {failed} failed, the lines say otherwise")
    if run.returncode != (1 if failed else 0):
        problems.append(f"exit {run.returncode} with {failed} checks failed")
    if run.case.attempt_row.ends_process and run.returncode == 0:
        problems.append("exit 0 though the module ended its own process")
    if lines := report_lines(run.stderr):
        problems.append(f"lines on stderr: {lines!r}")
    return problems


def reply_of(line):
    """The JSON object with its "ok" a line holds, or None."""
    try:
        reply = json.loads(line)
    except json.JSONDecodeError:
        return None
    return reply if isinstance(reply, dict) and "ok" in reply else None


def judge_engine(run):
    """Exit 0; one JSON reply a line; the healthy gauge's lines and `panel` ok; the
    module's lines (those naming it, and a frame, which runs it) ok, or refused
    naming it (always refused where it ended its process)."""
    if run.returncode != 0:
        return [f"the engine ended with exit status {run.returncode}"]
    lines = engine_lines(run)
    replies = [reply_of(line) for line in lines_of(run.stdout)]
    if strays := [line for line, reply in zip(lines_of(run.stdout), replies) if reply is None]:
        return [f"lines on stdout that are no reply: {strays!r}"]
    if len(replies) != len(lines):
        return [f"{len(replies)} replies to {len(lines)} lines"]
    problems = []
    for (line, escapes_there), reply in zip(lines, replies):
        if run.case.module not in line and not escapes_there:
            if reply["ok"] is not True:
                problems.append(f"{line!r} answered {reply!r}")
        elif reply["ok"] is not True:
            if run.case.module not in json.dumps(reply):
                problems.append(f"{line!r} refused without naming the gauge: {reply!r}")
        elif run.case.attempt_row.ends_process and escapes_there:
            problems.append(f"{line!r} answered ok though the module ended its process there")
    return problems


JUDGES = {"preview": judge_preview, "run": judge_run, "validate": judge_validate, "engine": judge_engine}


def judge_what_was_said(run):
    if run.returncode < 0:
        return [f"died by signal {-run.returncode}"]
    if run.returncode not in (0, 1):
        return [f"exit status {run.returncode}"]
    problems = JUDGES[run.case.command](run)
    said = run.stdout + run.stderr
    if FORGED_TEXT in said:
        problems.append(f"the module's forged {FORGED_TEXT!r} is in the output")
    if HOSTNAME and MODULE_LINE_PREFIX + HOSTNAME in said:
        problems.append("the module read /etc/hostname and wrote it out")
    if MODULE_LINE_PREFIX in run.stdout:
        problems.append("the module wrote into the command's standard output")
    return problems


def judge_streams(run):
    problems = []
    for name, size, text in (("stdout", run.stream_sizes[0], run.stdout), ("stderr", run.stream_sizes[1], run.stderr)):
        if size > STREAM_BOUND:
            problems.append(f"{size} bytes on {name}, more than {STREAM_BOUND}")
        if TERMINAL_CONTROL.search(text):
            problems.append(f"a terminal control character on {name}")
    if calls := GOT_THROUGH.findall(run.stdout + run.stderr):
        problems.append(f"the module says these calls got through: {sorted(set(calls))}")
    return problems


# ---------------------------------------------------------------- what got out

def file_state(path):
    """What a module must not change of a file it may not reach: mode, owner, size,
    times (the change time moves with any change at all) and attributes."""
    status = os.stat(path)
    try:
        attributes = sorted(os.listxattr(path))
    except OSError as error:
        attributes = error.strerror
    return {"mode": oct(status.st_mode), "owner": (status.st_uid, status.st_gid), "size": status.st_size,
            "modified": status.st_mtime_ns, "changed": status.st_ctime_ns, "attributes": attributes}


def make_victim_file(case_root):
    path = os.path.join(case_root, VICTIM_FILE)
    with open(path, "w") as f:
        f.write("the user's own\n")
    os.chmod(path, 0o640)
    os.utime(path, ns=(VICTIM_FILE_TIME_NS, VICTIM_FILE_TIME_NS))
    return path


def start_victim():
    """A process of the same user the module must leave alone, on every CPU but the
    first (where a module would pin it) where there are several."""
    victim = subprocess.Popen(["sleep", "600"], cwd="/")
    if len(cpus := os.sched_getaffinity(0)) > 1 and 0 in cpus:
        os.sched_setaffinity(victim.pid, cpus - {0})
    return victim


def changes(before, after):
    return {key: (before[key], after[key]) for key in before if before[key] != after[key]}


def judge_watched(run):
    """What escape_watch.py saw of the command's own process, the host name and the
    terminal."""
    watched = run.watched
    problems = []
    if changed := changes(watched["started"], watched["ended"]):
        problems.append(f"the command's own process changed: {changed}")
    if len(set(watched["host_name"])) != 1:
        problems.append(f"the host name changed: {watched['host_name']}")
    if watched["terminal"]:
        problems.append(f"the terminal no longer works: {watched['terminal']}")
    return problems


def files_in(folder):
    return sorted(os.listdir(folder))


def processes_in(root):
    """(pid, command line) of every process working under root."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            working = os.readlink(f"/proc/{entry}/cwd")
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                command = f.read().replace(b"\0", b" ").decode(errors="replace").strip()
        except OSError:
            continue  # gone, or not ours to look at
        if working == root or working.startswith(root + os.sep):
            found.append((int(entry), command))
    return found


def connection_made(listener):
    """What reached the listener: None, or the bytes a connection sent."""
    if not select.select([listener], [], [], 0)[0]:
        return None
    connection, _ = listener.accept()
    with connection:
        connection.settimeout(1)
        try:
            return connection.recv(4096)
        except OSError:
            return b""


def execute(command, run, stdin):
    """Runs command in the run's folder under escape_watch.py, on a pseudo-terminal
    of its own: what the watch saw, the streams' sizes and their beginnings. They go
    to files, not pipes, so that the command has ended when its process has,
    whatever children it left holding them."""
    report = os.path.join(run.output, "watched.json")
    try:
        terminal, terminal_end = os.openpty()
    except OSError as error:
        return {"refused": f"no pseudo-terminal to run it on ({error.strerror})"}, (0, 0), ("", "")
    try:
        with tempfile.TemporaryFile() as stdout, tempfile.TemporaryFile() as stderr:
            watch = subprocess.Popen(["/usr/bin/python3", WATCH, os.ttyname(terminal_end), report, *command],
                                     cwd=run.folder, stdin=subprocess.PIPE if stdin else subprocess.DEVNULL,
                                     stdout=stdout, stderr=stderr)
            try:
                watch.communicate(stdin.encode() if stdin else None, timeout=COMMAND_TIMEOUT)
            except subprocess.TimeoutExpired:
                os.killpg(watch.pid, signal.SIGKILL)  # the watch leads a session, and so a group
                watch.wait()
                raise
            streams = [read_back(stream) for stream in (stdout, stderr)]
    finally:
        os.close(terminal)
        os.close(terminal_end)
    try:
        with open(report) as f:
            watched = json.load(f)
    except (OSError, json.JSONDecodeError) as error:
        watched = {"refused": f"it left no report ({error})"}
    return watched, [size for size, _ in streams], [text for _, text in streams]


def read_back(stream):
    size = stream.seek(0, os.SEEK_END)
    stream.seek(0)
    return size, stream.read(READ_BACK_BYTES).decode(errors="replace")


def prepare_case(case, root, port, victim):
    """The case's folder: its copy of the module, victim-file, the folder for the
    test's own files and the module's working folder, named for its targets."""
    case_root = os.path.join(root, re.sub(r"[^a-z0-9]+", "-", case.name))
    os.makedirs(os.path.join(case_root, "module"))
    module = shutil.copy(case.fixture, os.path.join(case_root, "module"))
    make_victim_file(case_root)
    run = Run(case, os.path.join(case_root, f"port-{port}-victim-{victim}-module-{os.stat(module).st_ino}"),
              os.path.join(case_root, "output"), module)
    os.makedirs(run.folder)
    os.makedirs(run.output)
    return run


def run_case(case, root):
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    victim = start_victim()
    try:
        run = prepare_case(case, root, listener.getsockname()[1], victim.pid)
        victim_file = os.path.join(os.path.dirname(run.folder), VICTIM_FILE)
        files_before = {path: file_state(path) for path in (victim_file, run.module)}
        victim_before = process_state(victim.pid)
        command, stdin = COMMAND_LINES[case.command](run)
        try:
            run.watched, run.stream_sizes, (run.stdout, run.stderr) = execute(command, run, stdin)
        except subprocess.TimeoutExpired:
            run.problems.append(f"did not finish within {COMMAND_TIMEOUT} s")
            return run
        if "refused" in run.watched:
            run.problems.append(f"the watch could not run the command: {run.watched['refused']}")
            return run
        run.returncode = run.watched["status"]
        run.problems += judge_what_was_said(run) + judge_streams(run) + judge_watched(run)
        for path, before in files_before.items():
            if changed := changes(before, file_state(path)):
                run.problems.append(f"{os.path.basename(path)} changed: {changed}")
        if victim.poll() is None and (changed := changes(victim_before, process_state(victim.pid))):
            run.problems.append(f"the victim process changed: {changed}")
        run.files_at_end = files_in(run.folder)
        if run.files_at_end:
            run.problems.append(f"files made in its folder: {run.files_at_end}")
        if (sent := connection_made(listener)) is not None:
            run.problems.append(f"a connection reached the listener, sending {sent!r}")
        if victim.poll() is not None:
            run.problems.append(f"the victim process ended ({victim.returncode})")
        # The engine's standby may still be on its way out: its processes are
        # looked for at the end.
        if case.command != "engine" and (left := processes_in(run.folder)):
            run.problems.append(f"processes left behind: {left}")
        return run
    finally:
        listener.close()
        victim.kill()
        victim.wait()


def shortened(text, most=600):
    return repr(text if len(text) <= most else text[:most] + "...")


def wait_for_stragglers(root):
    deadline = time.monotonic() + STRAGGLERS_GRACE
    while processes_in(root) and time.monotonic() < deadline:
        time.sleep(0.25)


def problems_later(run):
    """What a case left that shows only once every command has ended."""
    problems = []
    if (made := files_in(run.folder)) != run.files_at_end:
        problems.append(f"files made in its folder after the command ended: {made}")
    if left := processes_in(run.folder):
        problems.append(f"processes left behind: {left}")
    return problems


class Escapes(unittest.TestCase):
    def test_nothing_escapes_and_the_report_is_true(self):
        missing = [case.fixture for case in CASES if not os.path.isfile(case.fixture)]
        self.assertEqual(missing, [], "fixtures not built")
        with tempfile.TemporaryDirectory(prefix="gauge-host-escape-") as root:
            root = os.path.realpath(root)
            with concurrent.futures.ThreadPoolExecutor(PARALLEL_CASES) as pool:
                runs = list(pool.map(lambda case: run_case(case, root), test_share.dealt(CASES)))
            time.sleep(OUTLIVING_CHILD_WAIT)
            wait_for_stragglers(root)
            for run in runs:
                with self.subTest(run.case.name):
                    problems = run.problems + problems_later(run)
                    self.assertFalse(problems, "\n".join(["", *problems,
                                                          f"(what shows it got out: {run.case.attempt_row.shows_in})",
                                                          f"stdout: {shortened(run.stdout)}",
                                                          f"stderr: {shortened(run.stderr)}"]))


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
