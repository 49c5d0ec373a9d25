"""What the host does with module code, command by command: every command that runs a
module (inspect, preview with clicks, drags and frames, a script with clicks, drags,
frames, a flight and recordings, validate, bench, the engine with its worker and its
standby) over the four gauges, and the faulting fixtures that end a child by a signal,
a stall or an abort. tools/syscall-census measures the calls these make;
tests/isolation/refused_calls_test.py runs them confined and reads what was refused.
"""
import os
import shutil
import subprocess

GAUGES = ["velnor", "trosmark", "tarvek", "mizzel"]
# Fixtures that end module code each in its own way: an invalid access, a breakpoint,
# a signal to itself, an alarm, a broken segment register, a jump into the host, the
# trap flag, an abort inside the emulator, a stall the parent ends, a deep recursion.
FAULTING = ["faulting_entry", "faulting_gauge", "breaks_by_breakpoint", "breaks_by_interrupt_3",
            "breaks_by_kills_itself", "breaks_by_alarm_later", "breaks_by_clears_gs", "breaks_by_jumps_into_host",
            "breaks_by_trap_flag", "breaks_by_emulator_abort", "runaway_gauge", "hostile_recurses"]

RUNAWAY_AREAS = [5, 15, 25, 35, 45]

SCRIPT = """\
load velnor.gau
load trosmark.gau
load tarvek.gau
load mizzel.gau
record-panel panel.png 2
record velnor velnor.png
frame 2
click velnor 153 55
drag trosmark 220 144
drag tarvek 20 50
click mizzel 10 10
set 0x56 90
fly 2 120
stop velnor
stop-panel
render-panel still.png
"""

ENGINE_LINES = [
    "load velnor.gau", "load trosmark.gau", "load tarvek.gau", "load mizzel.gau", "frame 3", "click velnor 153 55",
    "drag trosmark 220 144", "fly 1 200", "picture velnor", "inspect mizzel", "panel", "events",
    "record-panel engine-panel.png", "frame 2", "stop-panel", "reload tarvek",
    "load {fixtures}/faulting_gauge.dll broken", "frame", "load {fixtures}/breaks_by_kills_itself.dll killer",
    "click killer 5 5", "frame", "reset", "frame",
]


def emulated(argv, dist, emulator):
    """ARGV (a run of DIST/gauge-host) as the launcher script would run it under the
    emulator's words EMULATOR, even where this kernel runs 32-bit programs: the engine's
    supervisor made a subreaper first."""
    argv = [*emulator, os.path.join(dist, "gauge-host-i386"), *argv[1:]]
    if argv[len(emulator) + 1] == "engine":
        argv = [os.path.join(dist, "gauge-host-confine"), "--subreaper", "--", *argv]
    return argv


def emulator_words():
    """The emulator's words as the launcher script gives them, or None without qemu-i386."""
    qemu = shutil.which("qemu-i386")
    return [qemu, "-L", "/", "-R", "0xc0000000"] if qemu else None


def commands(dist, fixtures, work, emulator=None):
    """(name, argv, standard input) of every run, for the host installed in DIST, the
    fixture modules in FIXTURES, writing into WORK; under EMULATOR's words if given."""
    runs = host_commands(dist, fixtures, work)
    if emulator:
        runs = [(name, emulated(argv, dist, emulator), standard_input) for name, argv, standard_input in runs]
    return runs


def environment(emulator=None):
    """The environment of a run: with EMULATOR, the host starts its children under it."""
    variables = dict(os.environ)
    if emulator:
        variables["GAUGE_HOST_EMULATOR"] = " ".join(emulator)
    return variables


def host_commands(dist, fixtures, work):
    host = os.path.join(dist, "gauge-host")
    gauge = lambda name: os.path.join(dist, name + ".gau")
    fixture = lambda name: os.path.join(fixtures, name + ".dll")
    script = os.path.join(work, "census.scenario")
    with open(script, "w") as file:
        file.write(SCRIPT)
    runs = []
    for name in GAUGES:
        runs.append((f"inspect {name}", [host, "inspect", gauge(name), "--json"], None))
        runs.append((f"preview {name}", [host, "preview", gauge(name), "-o", os.path.join(work, name + ".png"),
                                          "--click", "10,10", "--drag", "5,5", "--frames", "3"], None))
    runs.append(("run", [host, "run", script, "--modules", dist, "--output-dir", work, "--verbose"], None))
    runs.append(("validate", [host, "validate", *map(gauge, GAUGES)], None))
    runs.append(("bench", [host, "bench", gauge("mizzel"), "--modules", dist], None))
    lines = "\n".join(line.format(fixtures=fixtures) for line in ENGINE_LINES) + "\n"
    runs.append(("engine", [host, "engine", "--modules", dist], lines))
    # Each of the runaway gauge's areas: killed by itself, asleep with every signal
    # blocked, an unhandled fault, a spin with every signal blocked, the emulator's abort.
    for x in RUNAWAY_AREAS:
        runs.append((f"preview runaway_gauge at {x},5", [host, "preview", fixture("runaway_gauge"), "-o",
                                                        os.path.join(work, "runaway.png"), "--click", f"{x},5",
                                                        "--time-limit", "1"], None))
    for name in FAULTING:
        runs.append((f"inspect {name}", [host, "inspect", fixture(name), "--time-limit", "1"], None))
        runs.append((f"preview {name}", [host, "preview", fixture(name), "-o", os.path.join(work, name + ".png"),
                                          "--click", "5,5", "--frames", "2", "--time-limit", "1"], None))
    return runs


def run(argv, standard_input, work, environment, prefix=()):
    """One run in WORK, under PREFIX (a tracer, say); its completed process."""
    return subprocess.run([*prefix, *argv], input=standard_input, cwd=work, env=environment, capture_output=True,
                          text=True, timeout=600)
