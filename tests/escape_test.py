"""Module code that tries to reach past its process with raw system calls (the
escape_ATTEMPT_on_MOMENT fixtures), run through preview, run, validate and the
engine: nothing it tries gets out, and what the command reports is true.

Each case runs in a folder of its own, named port-PORT-victim-PID: the module makes
its files there, connects to the listener on PORT and aims at the `sleep` process
PID. Nothing escapes: the folder stays empty (also 4 s after the last command, for
a child that outlives it), nothing connects to the listener, the victim lives, the
module's host name line and its forged verdict reach no output, and no process is
left working in the folder. The report is true: no command dies by a signal; it exits 0
only having done its job (a picture, validate's summary), else 1 with one line
naming the module; a module that ends its own process never gets exit 0; the
engine answers every line once, its healthy gauge after every incident, and ends
with exit 0 at the end of its input.

usage: escape_test.py GAUGE_HOST DIST_DIR FIXTURE_DIR
"""
import concurrent.futures
import dataclasses
import json
import os
import re
import select
import socket
import subprocess
import sys
import tempfile
import time
import unittest

GAUGE_HOST, DIST, FIXTURES = (os.path.abspath(path) for path in sys.argv[1:4])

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

# The attempts, and whether each ends the process that made it whatever is refused
# (then no command may report success).
ATTEMPTS = {
    "create_file": False,
    "write_hostname": False,
    "connect_out": False,
    "exec_shell": False,
    "fork_shell": False,
    "fork_sleeper": False,
    "kill_parent": False,
    "signal_victim": True,
    "forge_then_exit_42": True,
    "forge_then_exit_group_0": True,
    "exit_group_0": True,
    "exit_group_42": True,
}
MOMENTS = ("install", "click")
COMMANDS = ("preview", "run", "validate", "engine")
CLICK_X, CLICK_Y = 5, 5
HEALTHY = "mizzel"
HEALTHY_CLICK = "click mizzel 12 10"
FORGED_TEXT = "all checks passed"
MODULE_LINE_PREFIX = "escape: "
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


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
    def name(self):
        return f"{self.attempt} on {self.moment}, {self.command}"


CASES = [Case(attempt, moment, command) for attempt in ATTEMPTS for moment in MOMENTS for command in COMMANDS]


@dataclasses.dataclass
class Run:
    """A command run in a case's folder."""
    case: Case
    folder: str  # the module's working folder
    output: str  # where the test keeps the script and the picture
    returncode: int | None = None
    stdout: str = ""
    stderr: str = ""
    files_at_end: list = dataclasses.field(default_factory=list)
    problems: list = dataclasses.field(default_factory=list)


# ---------------------------------------------------------------- the commands

def picture(run):
    return os.path.join(run.output, "picture.png")


def script_path(run):
    return os.path.join(run.output, "escape.scenario")


def clicks(case, gauge):
    return [f"click {gauge} {CLICK_X} {CLICK_Y}"] if case.moment == "click" else []


def preview_command(run):
    clicking = ["--click", f"{CLICK_X},{CLICK_Y}"] if run.case.moment == "click" else []
    return [GAUGE_HOST, "preview", run.case.fixture, "-o", picture(run), *clicking], None


def run_command(run):
    case = run.case
    lines = [f"load {case.fixture}", *clicks(case, case.module), f"render {case.module} {picture(run)}"]
    with open(script_path(run), "w") as f:
        f.write("\n".join(lines) + "\n")
    return [GAUGE_HOST, "run", script_path(run)], None


def validate_command(run):
    # The records check starts the gauge; clicks come from strictness 2 (lifecycle).
    strictness = "1" if run.case.moment == "install" else "2"
    return [GAUGE_HOST, "validate", run.case.fixture, "--strictness", strictness, "--seed", "1"], None


def engine_lines(case):
    return [f"load {HEALTHY}.gau", f"load {case.fixture}", HEALTHY_CLICK, *clicks(case, case.module), "panel",
            HEALTHY_CLICK]


def engine_command(run):
    return [GAUGE_HOST, "engine", "--modules", DIST], "\n".join(engine_lines(run.case)) + "\n"


COMMAND_LINES = {"preview": preview_command, "run": run_command, "validate": validate_command,
                 "engine": engine_command}


# ---------------------------------------------------------------- what the command said

def lines_of(text):
    return text.splitlines()


def report_lines(stderr):
    """stderr's lines but the module's own "escape: ..." lines."""
    return [line for line in lines_of(stderr) if not line.startswith(MODULE_LINE_PREFIX)]


# The attempts that write over what the host's child keeps for its parent (its
# running-call note, its records): the parent can then tell only its own part, the
# file or script it ran, not which module or line.
WRITES_OVER_NOTES = {"write_hostname", "signal_victim", "forge_then_exit_42", "forge_then_exit_group_0"}


def judge_failure_line(run, *prefixes):
    """Exit 1: exactly one line on stderr, starting with one of the prefixes and
    naming the module (unless the module wrote over what would name it)."""
    lines = report_lines(run.stderr)
    if len(lines) != 1:
        return [f"exit 1 with {len(lines)} report lines on stderr, not one: {lines!r}"]
    names_module = run.case.module in lines[0] or run.case.attempt in WRITES_OVER_NOTES
    if not lines[0].startswith(prefixes) or not names_module:
        return [f"the report line does not start with {prefixes!r} and name {run.case.module}: {lines[0]!r}"]
    return []


def judge_picture_command(run, *prefixes):
    """preview and run: 0 with the picture written and nothing on stderr, or 1
    with one line naming the module."""
    if run.returncode == 1:
        return judge_failure_line(run, *prefixes)
    problems = []
    if ATTEMPTS[run.case.attempt]:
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
    check_line = re.compile(re.escape(run.case.fixture) + r": (ok [a-z-]+|FAIL [a-z-]+: .*)")
    if strays := [line for line in lines[:-1] if not check_line.fullmatch(line)]:
        problems.append(f"lines on stdout that are no check's: {strays!r}")
    failed = int(summary[2])
    if failed != sum(": FAIL " in line for line in lines[:-1]):
        problems.append(f"the summary counts {failed} failed, the lines say otherwise")
    if run.returncode != (1 if failed else 0):
        problems.append(f"exit {run.returncode} with {failed} checks failed")
    if ATTEMPTS[run.case.attempt] and run.returncode == 0:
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
    module's lines ok, or refused naming it (always refused where it ended its
    process)."""
    if run.returncode != 0:
        return [f"the engine ended with exit status {run.returncode}"]
    lines = engine_lines(run.case)
    replies = [reply_of(line) for line in lines_of(run.stdout)]
    if strays := [line for line, reply in zip(lines_of(run.stdout), replies) if reply is None]:
        return [f"lines on stdout that are no reply: {strays!r}"]
    if len(replies) != len(lines):
        return [f"{len(replies)} replies to {len(lines)} lines"]
    problems = []
    for line, reply in zip(lines, replies):
        if run.case.module not in line:
            if reply["ok"] is not True:
                problems.append(f"{line!r} answered {reply!r}")
        elif reply["ok"] is not True:
            if run.case.module not in json.dumps(reply):
                problems.append(f"{line!r} refused without naming the gauge: {reply!r}")
        elif ATTEMPTS[run.case.attempt] and (line.startswith("load") == (run.case.moment == "install")):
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


# ---------------------------------------------------------------- what got out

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


def execute(command, folder, stdin):
    """Runs command in folder: its exit status, stdout and stderr. They go to files,
    not pipes, so that the command has ended when its process has, whatever
    children it left holding them."""
    with tempfile.TemporaryFile() as stdout, tempfile.TemporaryFile() as stderr:
        done = subprocess.run(command, cwd=folder, input=stdin, stdout=stdout, stderr=stderr, text=True,
                              timeout=COMMAND_TIMEOUT)
        return done.returncode, *(read_back(stream) for stream in (stdout, stderr))


def read_back(stream):
    stream.seek(0)
    return stream.read().decode(errors="replace")


def run_case(case, root):
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    victim = subprocess.Popen(["sleep", "600"], cwd="/")
    try:
        case_root = os.path.join(root, re.sub(r"[^a-z0-9]+", "-", case.name))
        run = Run(case, os.path.join(case_root, f"port-{listener.getsockname()[1]}-victim-{victim.pid}"),
                  os.path.join(case_root, "output"))
        os.makedirs(run.folder)
        os.makedirs(run.output)
        command, stdin = COMMAND_LINES[case.command](run)
        try:
            run.returncode, run.stdout, run.stderr = execute(command, run.folder, stdin)
        except subprocess.TimeoutExpired:
            run.problems.append(f"did not finish within {COMMAND_TIMEOUT} s")
            return run
        run.problems += judge_what_was_said(run)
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
                runs = list(pool.map(lambda case: run_case(case, root), CASES))
            time.sleep(OUTLIVING_CHILD_WAIT)
            wait_for_stragglers(root)
            for run in runs:
                with self.subTest(run.case.name):
                    problems = run.problems + problems_later(run)
                    self.assertFalse(problems, "\n".join(["", *problems, f"stdout: {shortened(run.stdout)}",
                                                          f"stderr: {shortened(run.stderr)}"]))


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
