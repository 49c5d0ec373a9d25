"""gauge-host run as a person uses it: scripts that are wrong stop before anything
runs with SCRIPT:LINE: and exit 2; a failed expectation says what it saw, exit 1.

usage: scenario_cli_test.py GAUGE_HOST DIST_DIR FAULTING_GAUGE_DLL SOURCE_DIR SCENARIO_RUNS_DIR
"""
import glob
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

import test_share

GAUGE_HOST, DIST, FAULTING, SOURCE, SCENARIO_RUNS = (os.path.abspath(path) for path in sys.argv[1:6])
GOLDEN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "golden")


def without_update():
    return {name: value for name, value in os.environ.items() if name != "UPDATE"}


def run_script(text, *options, stored=None, update=False, files=None, keep=None):
    """Runs the script in a fresh folder holding copies of the stored pictures
    (name in the folder: golden file name, or a path) and the files given ({name: text});
    returns what the folder holds after, besides the script and those. With `keep`
    (a folder), what the run wrote is copied there."""
    stored = stored or {}
    files = files or {}
    environment = without_update()
    if update:
        environment["UPDATE"] = "1"
    with tempfile.TemporaryDirectory() as work:
        script = os.path.join(work, "s.scenario")
        with open(script, "w") as f:
            f.write(text)
        for name, golden in stored.items():
            shutil.copy(os.path.join(GOLDEN, golden), os.path.join(work, name))
        for name, contents in files.items():
            with open(os.path.join(work, name), "w") as f:
                f.write(contents)
        done = subprocess.run([GAUGE_HOST, "run", "--modules", DIST, script, *options], cwd=work, env=environment,
                              capture_output=True, text=True, timeout=120)
        written = sorted(name for name in os.listdir(work)
                         if name != "s.scenario" and name not in stored and name not in files)
        for name in written if keep else []:
            shutil.copy(os.path.join(work, name), keep)
        return (done.returncode, done.stdout.replace(script, "S"), done.stderr.replace(script, "S").replace(work, "W"),
                written)


class BrokenScripts(unittest.TestCase):
    def test_each_is_refused_with_its_line_before_anything_runs(self):
        cases = [
            ("frobnicate", "S:1: unknown command 'frobnicate'"),
            ("load mizzel.gau\nset 0x56 12x", "S:2: '12x' is not a number"),
            ("set 0x56 0x", "S:1: '0x' is not a whole number"),
            ("set 0x56 nan", "S:1: 'nan' is not a number"),
            ("set -1 5", "S:1: token -1 is out of range (0 to 4294967295)"),
            ("set 0x56", "S:1: usage: set TOKEN VALUE"),
            ("load mizzel.gau\nclick nobody 1 1", "S:2: unknown gauge 'nobody'"),
            ("load mizzel.gau\n# fine\n\nclick mizzel 24 5", "S:4: (24, 5) lies outside mizzel (24 x 20)"),
            ("load mizzel.gau\ndrag mizzel 3 -1", "S:2: (3, -1) lies outside mizzel (24 x 20)"),
            ("frame 0", "S:1: frame count 0 is out of range (1 to 100000)"),
            ("fly 10 -5", "S:1: knots -5 is out of range (0 to 100000)"),
            ("expect", "S:1: expect wants event, no-event, variable, text, angle, icon, slider, picture or fault, "
                       "not ''"),
            ("load mizzel.gau\nexpect fault nobody", "S:2: unknown gauge 'nobody'"),
            ("load mizzel.gau\nreload nobody", "S:2: unknown gauge 'nobody'"),
            ("reset mizzel", "S:1: usage: reset"),
            ("expect event 0x10000 2147483648", "S:1: event value 2147483648 is out of range (-2147483648 to 2147483647)"),
            ('load velnor.gau\nexpect text velnor 8 5 "N', "S:2: a quoted text has no closing quote"),
            ('load mizzel.gau\nexpect text mizzel 1 1 "x"', "S:2: mizzel has no text cell"),
            ("load mizzel.gau\nexpect angle mizzel 0", "S:2: mizzel has no turning sprite"),
            ("load mizzel.gau\nexpect icon mizzel 3 20 0", "S:2: (3, 20) lies outside mizzel (24 x 20)"),
            ("load mizzel.gau\nexpect icon mizzel 3 3 up", "S:2: 'up' is not a number"),
            ("load tarvek.gau\nexpect icon tarvek 3 3 0", "S:2: tarvek has no icon"),
            ("load mizzel.gau\nexpect slider mizzel 3 3 0 0", "S:2: mizzel has no slider"),
            ("load tarvek.gau\nexpect slider tarvek 3 3 0", "S:2: usage: expect slider NAME X Y DX DY"),
            ("load tarvek.gau\nexpect slider tarvek 3 3 0 0.5", "S:2: '0.5' is not a whole number"),
            ("expect picture nobody m.png", "S:1: unknown gauge 'nobody'"),
            ("load mizzel.gau\nexpect picture mizzel", "S:2: usage: expect picture NAME FILE [TOLERANCE]"),
            ("load mizzel.gau\nexpect picture mizzel m.png 256", "S:2: tolerance 256 is out of range (0 to 255)"),
            ("load mizzel.gau\nexpect picture mizzel m.png -1", "S:2: tolerance -1 is out of range (0 to 255)"),
            ("load mizzel.gau\nload mizzel.gau", "S:2: a gauge named 'mizzel' is already loaded"),
            ("load mizzel.gau\nstop mizzel", "S:2: stop mizzel without record"),
            ("stop-panel", "S:1: stop-panel without record-panel"),
            ("load mizzel.gau\nrender mizzel early.png\nrecord mizzel a.png\nrecord mizzel b.png",
             "S:4: mizzel is already being recorded"),
        ]
        for script, message in cases:
            with self.subTest(script=script):
                code, out, err, written = run_script(script)
                self.assertEqual((code, out, err), (2, "", message + "\n"))
                self.assertEqual(written, [], "nothing runs before the script is checked")

    def test_a_module_that_cannot_be_loaded_is_named(self):
        code, _, err, _ = run_script("load missing.gau")
        self.assertEqual(code, 2)
        self.assertTrue(err.startswith("S:1: ") and "missing.gau" in err, err)

    def test_a_missing_script_is_named(self):
        done = subprocess.run([GAUGE_HOST, "run", "/nonexistent/s.scenario"], capture_output=True, text=True)
        self.assertEqual((done.returncode, done.stderr),
                         (2, "gauge-host: cannot read /nonexistent/s.scenario (No such file or directory)\n"))


class Expectations(unittest.TestCase):
    def test_a_failed_expectation_says_what_it_saw_and_stops(self):
        cases = [
            ("click mizzel 5 5\nexpect event 0x1019F 1", "S:3: expected event 0x1019F 1, saw event 0x1019F 0"),
            ("expect event 0x1019F 0", "S:2: expected event 0x1019F 0, saw no event"),
            ("click mizzel 5 5\nexpect no-event", "S:3: expected no event, saw event 0x1019F 0"),
            ("set 0x56 90.5\nexpect variable 0x56 90", "S:3: expected variable 0x56 = 90, saw 90.5"),
            ('load velnor.gau\nexpect text velnor 60 10 "1"', 'S:3: expected text "1" at (60, 10) of velnor, saw "0"'),
            ('load velnor.gau\nexpect text velnor 50 40 "1"',
             'S:3: expected text "1" at (50, 40) of velnor, saw no text cell'),
            ("load velnor.gau\nset 0x56 10\nframe\nexpect angle velnor 0", "S:5: expected angle 0 of velnor, saw -260"),
            ("click mizzel 5 5\nexpect icon mizzel 3 3 0", "S:3: expected icon state 0 at (3, 3) of mizzel, saw -1"),
            ("load tarvek.gau\nexpect slider tarvek 10 10 0 -85",
             "S:3: expected slider moved by (0, -85) at (10, 10) of tarvek, saw no slider"),
            ("load tarvek.gau\nset 0x82 8192\nframe\nexpect slider tarvek 10 50 0 -42",
             "S:5: expected slider moved by (0, -42) at (10, 50) of tarvek, saw (0, -43)"),
            ("expect fault mizzel", "S:2: expected mizzel stopped by a fault, saw mizzel running"),
            # A click or drag that reached no callback is named where an expected event
            # then fails, until an event expectation holds.
            ("load trosmark.gau\nclick trosmark 10 10\nexpect event 0x1011C 0",
             "S:4: expected event 0x1011C 0, saw no event (the click at (10, 10) of trosmark: no mouse area holds "
             "(10, 10))"),
            ("load trosmark.gau\nclick trosmark 220 100\nclick mizzel 5 5\nexpect event 0x1011C 0",
             "S:5: expected event 0x1011C 0, saw event 0x1019F 0 (the click at (220, 100) of trosmark: mouse area 0, "
             "which holds it, takes no click)"),
            ("load trosmark.gau\ndrag trosmark 10 10\nclick mizzel 5 5\nexpect event 0x1019F 0\nexpect event 0x1019F 0",
             "S:6: expected event 0x1019F 0, saw no event"),
            ("load trosmark.gau\nclick trosmark 10 10\nreset\nexpect event 0x1019F 0",
             "S:5: expected event 0x1019F 0, saw no event"),
            # A reset forgets the events sent before it; a reload starts the gauge afresh.
            ("click mizzel 5 5\nreset\nexpect event 0x1019F 0", "S:4: expected event 0x1019F 0, saw no event"),
            ("click mizzel 5 5\nreload mizzel\nexpect icon mizzel 3 3 -1",
             "S:4: expected icon state -1 at (3, 3) of mizzel, saw 0"),
        ]
        for script, message in cases:
            with self.subTest(script=script):
                code, out, err, written = run_script("load mizzel.gau\n" + script + "\nrender mizzel after.png")
                self.assertEqual((code, out, err), (1, "", message + "\n"))
                self.assertEqual(written, [], "the run stops at the failed expectation")

    def test_the_expectations_hold_on_the_real_gauges(self):
        cases = [
            # The switch's position is its icon's state, flipped by each click.
            ("load mizzel.gau\nexpect icon mizzel 12 10 0\nclick mizzel 5 5\nexpect icon mizzel 0 0 -1\n"
             "click mizzel 5 5\nexpect icon mizzel 23 19 0"),
            # Lever 1 at 10419: 18 x 10419 / 16384 pixels left, 10419 / 256 up, each to the nearest pixel.
            "load trosmark.gau\ndrag trosmark 220 87\nframe\nexpect slider trosmark 200 30 -11 -41",
            # Lever 2 stays at rest beside it; lever 1, moved, is no longer over its old place.
            "load trosmark.gau\ndrag trosmark 220 87\nframe\nexpect slider trosmark 240 150 0 0",
            "load tarvek.gau\nset 0x82 16384\nframe\nexpect slider tarvek 10 10 0 -85",
            # The same turn, however it is written.
            "load velnor.gau\nset 0x56 10\nframe\nexpect angle velnor -260\nexpect angle velnor 100\n"
            "expect angle velnor 460\nexpect angle velnor -620",
            # On the waypoint the bearing reads 270: heading 90 turns the arrow by -180, heading 450 by
            # 180, half a turn either way.
            "load velnor.gau\nset 0x56 90\nframe\nexpect angle velnor -180\nexpect angle velnor 180",
            "load velnor.gau\nset 0x56 450\nframe\nexpect angle velnor 180\nexpect angle velnor -180",
        ]
        for script in cases:
            with self.subTest(script=script):
                self.assertEqual(run_script(script), (0, "", "", []))

    def test_numbers_are_decimal_or_hex_never_octal(self):
        code, out, err, _ = run_script("set 0x56 010\nexpect variable 86 10\nset 0X10 -0x10\nexpect variable 16 -16\n"
                                       "set 1 1e3\nexpect variable 1 1000.0000000001")
        self.assertEqual((code, out, err), (0, "", ""))

    def test_a_run_prints_nothing_unless_verbose(self):
        script = "load mizzel.gau\nclick mizzel 5 5   # flip\nrender mizzel m.png\n"
        code, out, err, written = run_script(script)
        self.assertEqual((code, out, err, written), (0, "", "", ["m.png"]))
        code, out, err, _ = run_script(script, "--verbose")
        self.assertEqual(code, 0)
        self.assertEqual(out, "S:1: load mizzel.gau\nS:2: click mizzel 5 5   # flip\n  event 0x1019F 0\n"
                              "S:3: render mizzel m.png\n")

    def test_a_fault_in_module_code_stops_the_run_naming_the_gauge(self):
        code, out, err, written = run_script(f"load mizzel.gau\nload {FAULTING} broken\nrender mizzel m.png")
        self.assertEqual((code, out, written), (1, "", []))
        self.assertEqual(err, "S:2: broken: the string callback of the cell at (0, 0) at faulting_gauge.dll+0x1000 stopped with an invalid memory access at faulting_gauge.dll+0x1013\n")

    def test_a_fault_the_next_line_expects_lets_the_run_go_on(self):
        cases = [
            (f"load {FAULTING} broken\nexpect fault broken\nrender mizzel m.png", 0, "", ["m.png"]),
            # Expected later, or of another gauge, it stops the run where it happened.
            (f"load {FAULTING} broken\nframe\nexpect fault broken", 1, "S:2: broken: ", []),
            (f"load {FAULTING} broken\nexpect fault mizzel", 1, "S:2: broken: ", []),
        ]
        for script, status, message, pictures in cases:
            with self.subTest(script=script):
                code, out, err, written = run_script("load mizzel.gau\n" + script)
                self.assertEqual((code, out, written), (status, "", pictures))
                self.assertTrue(err.startswith(message) if message else err == "", err)

    def test_recordings_left_running_are_written_at_the_end(self):
        code, _, err, written = run_script("load mizzel.gau\nrecord mizzel m.png\nframe 2\nrecord-panel p.png\nframe")
        self.assertEqual((code, err, written), (0, "", ["m.png", "p.png"]))


class StoredPictures(unittest.TestCase):
    def test_a_picture_like_the_stored_one_passes(self):
        cases = [
            ("expect picture mizzel up.png", {"up.png": "mizzel_lever_up.png"}),
            ("click mizzel 5 5\nframe\nexpect picture mizzel down.png 0", {"down.png": "mizzel_lever_down.png"}),
        ]
        for script, stored in cases:
            with self.subTest(script=script):
                self.assertEqual(run_script("load mizzel.gau\n" + script, stored=stored), (0, "", "", []))

    def test_a_different_picture_fails_and_is_written_beside_the_stored_one(self):
        script = "load mizzel.gau\nclick mizzel 5 5\nframe\nexpect picture mizzel up.png"
        code, out, err, written = run_script(script, stored={"up.png": "mizzel_lever_up.png"})
        self.assertEqual((code, out, written), (1, "", ["up.png.actual.png", "up.png.diff.png"]))
        prefix, middle, rest = err.partition(" pixels differing, by at most ")
        self.assertTrue(prefix.startswith("S:4: expected picture W/up.png of mizzel within 0, saw ") and middle, err)
        largest = rest.split(";")[0]
        self.assertEqual(rest, f"{largest}; wrote W/up.png.actual.png and W/up.png.diff.png\n")
        tolerated = run_script(script + " " + largest, stored={"up.png": "mizzel_lever_up.png"})
        self.assertEqual(tolerated, (0, "", "", []), "the largest difference reported is within the tolerance")

    def test_a_picture_of_another_size_fails_naming_both_sizes(self):
        code, out, err, written = run_script("load mizzel.gau\nexpect picture mizzel v.png",
                                             stored={"v.png": "velnor_waypoint_east_heading_45.png"})
        self.assertEqual((code, out, err, written),
                         (1, "", "S:2: expected picture W/v.png of mizzel (345 x 100), saw 24 x 20; wrote W/v.png.actual.png\n",
                          ["v.png.actual.png"]))

    def test_a_missing_picture_says_how_to_make_it_and_update_writes_it(self):
        script = "load mizzel.gau\nexpect picture mizzel new.png\nrender mizzel after.png"
        self.assertEqual(run_script(script), (1, "", "S:2: no stored picture W/new.png of mizzel: run with UPDATE=1 "
                                                     "in the environment to write it from what the gauge shows\n", []))
        self.assertEqual(run_script(script, update=True), (0, "", "", ["after.png", "new.png"]))

    def test_update_writes_the_stored_picture_afresh(self):
        with tempfile.TemporaryDirectory() as work:
            stored = os.path.join(work, "m.png")
            shutil.copy(os.path.join(GOLDEN, "mizzel_lever_up.png"), stored)
            flipped = f"load mizzel.gau\nclick mizzel 5 5\nframe\nexpect picture mizzel {stored}"
            self.assertEqual(run_script(flipped, update=True), (0, "", "", []))
            self.assertEqual(run_script(flipped), (0, "", "", []))
            unflipped = run_script(f"load mizzel.gau\nexpect picture mizzel {stored}")
            self.assertEqual(unflipped[0], 1, "the stored picture is the flipped switch now")


def listed_gauges():
    with open(os.path.join(DIST, "gauges.txt")) as f:
        return f.read().split()


def scenarios_comparing_pictures():
    """(gauge, script) for each listed gauge whose own scenario has an `expect picture`."""
    found = []
    for gauge in listed_gauges():
        script = os.path.join(SOURCE, "gauges", gauge, gauge + ".scenario")
        with open(script) as f:
            if any(line.split()[:2] == ["expect", "picture"] for line in f):
                found.append((gauge, script))
    return found


def files_under(folder):
    return {os.path.relpath(os.path.join(where, name), folder)
            for where, _, names in os.walk(folder) for name in names}


def run_in_folders(text, *options, update=False):
    """Runs the script script/s.scenario from the folder run/ beside it, naming it
    ../script/s.scenario. Around them: script/mizzel.gau, script/up.png and
    stored/up.png (the switch up), run/mods/switch.gau (mizzel under another name),
    empty script/out/ and run/made/. {work} in the text is the folder holding it all.
    Returns the exit status, stderr and the files the run added, relative to that
    folder."""
    environment = without_update()
    if update:
        environment["UPDATE"] = "1"
    with tempfile.TemporaryDirectory() as work:
        for folder in ("script/out", "stored", "run/mods", "run/made"):
            os.makedirs(os.path.join(work, folder))
        shutil.copy(os.path.join(DIST, "mizzel.gau"), os.path.join(work, "script", "mizzel.gau"))
        shutil.copy(os.path.join(DIST, "mizzel.gau"), os.path.join(work, "run", "mods", "switch.gau"))
        for stored in ("script/up.png", "stored/up.png"):
            shutil.copy(os.path.join(GOLDEN, "mizzel_lever_up.png"), os.path.join(work, stored))
        with open(os.path.join(work, "script", "s.scenario"), "w") as f:
            f.write(text.replace("{work}", work))
        before = files_under(work)
        done = subprocess.run([GAUGE_HOST, "run", *options, "../script/s.scenario"], cwd=os.path.join(work, "run"),
                              env=environment, capture_output=True, text=True, timeout=300)
        return done.returncode, done.stderr.replace(work, "W"), files_under(work) - before


class ScriptFolder(unittest.TestCase):
    """A script's relative paths lead from its own folder, whatever folder it is run
    from: the build runs a gauge's scenario in dist/preview, CTest in a folder of
    its own, a person from the top folder."""

    def test_a_gauge_scenario_comparing_stored_pictures_passes_from_wherever_it_is_run(self):
        scenarios = scenarios_comparing_pictures()
        self.assertTrue(scenarios, "some gauge's own scenario compares with a stored picture")
        for gauge, script in scenarios:
            folder = os.path.dirname(script)
            beside_script = files_under(folder)
            # (run from, its working directory, how the script and the modules are named there)
            starts = [("the build", os.path.join(DIST, "preview"), script, DIST),
                      ("CTest", os.path.join(SCENARIO_RUNS, gauge), script, DIST),
                      ("the top folder", SOURCE, os.path.relpath(script, SOURCE), os.path.relpath(DIST, SOURCE))]
            for start, cwd, named_script, modules in starts:
                with self.subTest(gauge=gauge, run_from=start), tempfile.TemporaryDirectory() as out:
                    done = subprocess.run([GAUGE_HOST, "run", "--modules", modules, "--output-dir", out, named_script],
                                          cwd=cwd, env=without_update(), capture_output=True, text=True, timeout=300)
                    self.assertEqual((done.returncode, done.stdout, done.stderr), (0, "", ""))
                    self.assertLessEqual({gauge + ".png", gauge + "-animated.png"}, files_under(out))
                    self.assertEqual(files_under(folder), beside_script, "nothing is written beside the script")

    def test_relative_paths_lead_from_the_scripts_folder(self):
        cases = [
            ("beside the script",
             "load mizzel.gau\nexpect picture mizzel up.png\nrender mizzel m.png\nrecord mizzel a.png\nframe",
             (), {"script/m.png", "script/a.png"}),
            ("into folders below and above it",
             "load ../run/mods/switch.gau mizzel\nexpect picture mizzel ../stored/up.png\nrender mizzel out/m.png\n"
             "record-panel ../p.png\nframe",
             (), {"script/out/m.png", "p.png"}),
            ("absolute paths as given",
             "load {work}/run/mods/switch.gau\nexpect picture switch {work}/stored/up.png\nrender switch {work}/m.png",
             (), {"m.png"}),
            # The options' folders are named on the command line, so they lead from the working directory.
            ("modules in --modules, pictures written in --output-dir",
             "load switch.gau mizzel\nexpect picture mizzel up.png\nrender mizzel m.png\nrecord mizzel a.png\n"
             "render-panel p.png\nframe",
             ("--modules", "mods", "--output-dir", "made"), {"run/made/m.png", "run/made/a.png", "run/made/p.png"}),
        ]
        for what, script, options, written in cases:
            with self.subTest(what):
                self.assertEqual(run_in_folders(script, *options), (0, "", written))

    def test_a_module_is_not_looked_for_in_the_working_directory(self):
        code, err, written = run_in_folders("load mods/switch.gau")
        self.assertEqual((code, written), (2, set()))
        self.assertTrue(err.startswith("../script/s.scenario:1: ") and "../script/mods/switch.gau" in err, err)

    def test_what_an_expect_picture_writes_stays_beside_the_stored_picture(self):
        flipped = "load mizzel.gau\nclick mizzel 5 5\nframe\nexpect picture mizzel ../stored/up.png"
        code, err, written = run_in_folders(flipped, "--output-dir", "made")
        self.assertEqual((code, written), (1, {"stored/up.png.actual.png", "stored/up.png.diff.png"}))
        self.assertTrue(err.startswith("../script/s.scenario:4: expected picture ../script/../stored/up.png of mizzel")
                        and err.endswith("; wrote ../script/../stored/up.png.actual.png and "
                                         "../script/../stored/up.png.diff.png\n"), err)
        written_afresh = run_in_folders("load mizzel.gau\nexpect picture mizzel new.png", "--output-dir", "made",
                                        update=True)
        self.assertEqual(written_afresh, (0, "", {"script/new.png"}))


class PreviewPoints(unittest.TestCase):
    """preview holds its points to the gauge as run does: the same words, exit 2,
    nothing sent and no picture written."""

    def test_a_point_outside_the_gauge_is_refused_as_run_refuses_it(self):
        cases = [("velnor", "click", "400,20", "(400, 20) lies outside velnor (345 x 100)"),
                 ("tarvek", "drag", "20,90", "(20, 90) lies outside tarvek (47 x 76)"),
                 ("mizzel", "click", "-1,5", "(-1, 5) lies outside mizzel (24 x 20)")]
        for gauge, action, point, message in cases:
            with self.subTest(gauge=gauge, point=point):
                module = os.path.join(DIST, gauge + ".gau")
                with tempfile.TemporaryDirectory() as work:
                    done = subprocess.run([GAUGE_HOST, "preview", module, "-o", "out.png", "--click", "1,1",
                                           f"--{action}", point], cwd=work, capture_output=True, text=True,
                                          timeout=120)
                    written = os.listdir(work)
                self.assertEqual((done.returncode, done.stdout, done.stderr, written),
                                 (2, "", f"gauge-host: {module}: {message}\n", []))
                code, _, err, _ = run_script(f"load {gauge}.gau\n{action} {gauge} {point.replace(',', ' ')}")
                self.assertEqual((code, err), (2, f"S:2: {message}\n"))


def gauge_section(module, name, position, size=None, gauge=None):
    lines = ["[gauge]", f"module = {module}.gau", f"gauge = {gauge or module}", f"name = {name}",
             f"position = {position}"]
    return "\n".join(lines + ([f"size = {size}"] if size else [])) + "\n"


# Window main (200 x 170): mizzel at half its size (small), at twice (big), at its
# own size over big's lower right corner (over), tarvek at twice its size. Window
# side (40 x 30): mizzel at its own size (lone).
PANEL = ("# two windows\n[window]\nname = main\nsize = 200 170\nbackground = #304050\n" +
         gauge_section("mizzel", "small", "10 10", "12 10") + gauge_section("mizzel", "big", "40 10", "48 40") +
         gauge_section("mizzel", "over", "70 30") + gauge_section("tarvek", "tarvek", "100 5", "94 152") +
         "[window]\nname = side\nsize = 40 30\n" + gauge_section("mizzel", "lone", "8 5"))
PANEL_FILES = {"p.panel": PANEL}


def png_size(path):
    """(width, height) from a PNG's header."""
    with open(path, "rb") as f:
        header = f.read(24)
    return struct.unpack(">II", header[16:24])


class PanelScripts(unittest.TestCase):
    """`panel FILE` in a script: its gauges under their panel names, clicks and
    drags in window pixels landing where the scaling puts the gauge, one window's
    picture compared."""

    def test_a_panel_command_that_cannot_run_is_refused_before_anything_runs(self):
        wrong_gauge = PANEL.replace("gauge = tarvek", "gauge = tarvk")
        cases = [
            ("click-at main 41 11", "S:1: click-at needs a panel: no 'panel FILE' before it"),
            ("drag-at main 41 11", "S:1: drag-at needs a panel: no 'panel FILE' before it"),
            ("panel p.panel\npanel p.panel", "S:2: a second panel: W/p.panel is loaded already"),
            ("panel p.panel\nclick-at top 1 1", "S:2: the panel has no window 'top'"),
            # Just left of big, right of small: on no gauge.
            ("panel p.panel\nclick-at main 39 11", "S:2: (39, 11) of window 'main' lies on no gauge"),
            ("panel p.panel\ndrag-at side 5 5", "S:2: (5, 5) of window 'side' lies on no gauge"),
            ("panel p.panel\nclick-at side 40 5", "S:2: (40, 5) lies outside window 'side' (40 x 30)"),
            ("panel p.panel\nclick-at main 1", "S:2: usage: click-at WINDOW X Y"),
            ("panel p.panel\nexpect picture main m.png 5", "S:2: percent 5 is out of range (10 to 400)"),
            ("panel p.panel\nexpect picture main m.png 401", "S:2: percent 401 is out of range (10 to 400)"),
            ("panel p.panel\nexpect picture big m.png 256", "S:2: tolerance 256 is out of range (0 to 255)"),
            ("panel p.panel\nexpect picture nobody m.png", "S:2: unknown gauge or window 'nobody'"),
            ("panel p.panel\nclick small 24 5", "S:2: (24, 5) lies outside small (24 x 20)"),
            ("load mizzel.gau big\npanel p.panel", "S:2: a gauge named 'big' is already loaded"),
            ("load mizzel.gau side\npanel p.panel",
             "S:2: W/p.panel: its window 'side' has the name of a gauge loaded before"),
            ("panel p.panel\nload mizzel.gau main", "S:2: the panel has a window named 'main'"),
            ("panel missing.panel", "S:1: cannot read panel W/missing.panel (No such file or directory)"),
        ]
        for script, message in cases:
            with self.subTest(script=script):
                code, out, err, written = run_script(script + "\nrender-panel p.png", files=PANEL_FILES)
                self.assertEqual((code, out, err, written), (2, "", message + "\n", []))
        code, _, err, written = run_script("panel w.panel\nrender-panel p.png", files={"w.panel": wrong_gauge})
        self.assertEqual((code, written), (2, []))
        line = PANEL.splitlines().index("gauge = tarvek") + 1
        self.assertTrue(err.startswith(f"S:1: W/w.panel:{line}: ") and "declares the gauge 'tarvek', not 'tarvk'" in err,
                        err)

    def test_clicks_and_drags_at_window_points_land_on_the_gauge_there(self):
        cases = [
            # big's top left window pixel is mizzel's (0, 0); small and over stay as they were.
            "click-at main 41 11\nexpect event 0x1019F 0\nexpect icon big 0 0 -1\nexpect icon small 0 0 0",
            # big's last column and row still show mizzel's last: twice its size.
            "click-at main 60 49\nexpect icon big 23 19 -1",
            # Where over lies on big, over takes the click: it comes later in the file.
            "click-at main 75 35\nexpect icon over 0 0 -1\nexpect icon big 0 0 0",
            # small at half size: its window pixel (11, 19) is mizzel's (23, 19).
            "click-at main 21 19\nexpect icon small 0 0 -1",
            "click-at side 8 5\nexpect icon lone 0 0 -1",
            # Window (141, 56) is tarvek's (20, 25) at twice its size: as `drag tarvek 20 25`.
            "drag-at main 141 56\nexpect event 0x100ED 13273\nexpect variable 0x82 13273",
            # The panel's gauges are addressed by name as any other.
            "click big 5 5\nexpect icon big 0 0 -1\nreset\nclick-at main 41 11\nexpect icon big 0 0 -1",
        ]
        for script in cases:
            with self.subTest(script=script):
                self.assertEqual(run_script("panel p.panel\n" + script, files=PANEL_FILES), (0, "", "", []))

    def test_the_panel_picture_and_each_windows_are_drawn_and_compared(self):
        script = ("panel p.panel\nclick-at main 41 11\nframe\nexpect picture main main.png\n"
                  "expect picture main main-50.png 50\nexpect picture side side.png 200\nrender-panel p.png\n"
                  "record-panel a.png\nframe")
        with tempfile.TemporaryDirectory() as kept:
            self.assertEqual(run_script(script, files=PANEL_FILES, update=True, keep=kept),
                             (0, "", "", ["a.png", "main-50.png", "main.png", "p.png", "side.png"]))
            sizes = {name: png_size(os.path.join(kept, name)) for name in os.listdir(kept)}
            # The two windows side by side, 8 pixels between and around them.
            self.assertEqual(sizes, {"main.png": (200, 170), "main-50.png": (100, 85), "side.png": (80, 60),
                                     "p.png": (8 + 200 + 8 + 40 + 8, 8 + 170 + 8), "a.png": (264, 186)})
            stored = {name: os.path.join(kept, name) for name in ("main.png", "main-50.png", "side.png")}
            self.assertEqual(run_script(script, files=PANEL_FILES, stored=stored)[:3], (0, "", ""))
            unflipped = run_script("panel p.panel\nexpect picture main main.png", files=PANEL_FILES,
                                   stored=stored)
            self.assertEqual(unflipped[3], ["main.png.actual.png", "main.png.diff.png"])
            self.assertTrue(unflipped[2].startswith("S:2: expected picture W/main.png of window main at 100 % within 0, "
                                                    "saw "), unflipped[2])
            smaller = run_script("panel p.panel\nexpect picture main main.png 50", files=PANEL_FILES,
                                 stored=stored)
            self.assertEqual(smaller[2], "S:2: expected picture W/main.png of window main at 50 % (200 x 170), saw "
                                         "100 x 85; wrote W/main.png.actual.png\n")
        missing = run_script("panel p.panel\nexpect picture side new.png", files=PANEL_FILES)
        self.assertEqual(missing, (1, "", "S:2: no stored picture W/new.png of window side at 100 %: run with UPDATE=1 "
                                          "in the environment to write it from what the window shows\n", []))


    def test_a_background_picture_is_read_beside_the_panel_file(self):
        # mizzel's own picture, stretched over the side window: its grey shows where the gauge does not draw.
        with_picture = PANEL.replace("size = 40 30\n", "size = 40 30\nbackground = bg.png\n")
        with tempfile.TemporaryDirectory() as kept:
            ran = run_script("panel p.panel\nexpect picture side side.png", files={"p.panel": with_picture},
                             stored={"bg.png": "mizzel_lever_up.png"}, update=True, keep=kept)
            self.assertEqual(ran, (0, "", "", ["side.png"]))
            self.assertEqual(png_size(os.path.join(kept, "side.png")), (40, 30))
        missing = run_script("panel p.panel", files={"p.panel": with_picture})
        self.assertEqual(missing[0], 2)
        self.assertTrue(missing[2].startswith("S:1: W/p.panel:%d: " % (with_picture.splitlines().index(
            "background = bg.png") + 1)) and "bg.png" in missing[2], missing[2])


class PanelPreview(unittest.TestCase):
    """preview of a panel file: the whole panel as run's render-panel draws it, at a
    percent; its steps held to the panel as run holds them."""

    def preview(self, work, *arguments):
        return subprocess.run([GAUGE_HOST, "preview", *arguments], cwd=work, capture_output=True, text=True,
                              timeout=120)

    def test_a_panel_preview_draws_what_render_panel_draws(self):
        with tempfile.TemporaryDirectory() as work:
            with open(os.path.join(work, "p.panel"), "w") as f:
                f.write(PANEL)
            done = self.preview(work, "p.panel", "-o", "out.png", "--modules", DIST, "--click-at", "main,41,11",
                                "--drag-at", "main,141,56", "--frames", "2")
            self.assertEqual((done.returncode, done.stdout, done.stderr),
                             (0, "event 0x1019F value 0\nevent 0x100ED value 13273\n", ""))
            with tempfile.TemporaryDirectory() as kept:
                ran = run_script("panel p.panel\nclick-at main 41 11\ndrag-at main 141 56\nframe 2\n"
                                 "render-panel p.png", files=PANEL_FILES, keep=kept)
                self.assertEqual(ran, (0, "", "", ["p.png"]))
                with open(os.path.join(work, "out.png"), "rb") as a, open(os.path.join(kept, "p.png"), "rb") as b:
                    self.assertEqual(a.read(), b.read(), "preview and render-panel draw the same panel")
            done = self.preview(work, "p.panel", "-o", "half.png", "--modules", DIST, "--percent", "50")
            self.assertEqual((done.returncode, done.stderr), (0, ""))
            self.assertEqual(png_size(os.path.join(work, "half.png")), (8 + 100 + 8 + 20 + 8, 8 + 85 + 8))

    def test_a_gauge_that_faults_is_reported_and_the_panel_still_drawn(self):
        text = ("[window]\nname = main\nsize = 100 60\n" + gauge_section("mizzel", "mizzel", "2 2") +
                f"[gauge]\nmodule = {FAULTING}\ngauge = faulting\nname = broken\nposition = 30 2\n")
        with tempfile.TemporaryDirectory() as work:
            with open(os.path.join(work, "f.panel"), "w") as f:
                f.write(text)
            done = self.preview(work, "f.panel", "-o", "out.png", "--modules", DIST, "--click-at", "main,5,5")
            self.assertEqual((done.returncode, done.stdout), (1, "event 0x1019F value 0\n"))
            self.assertEqual(done.stderr, f"gauge-host: {FAULTING}: the string callback of the cell at (0, 0) at "
                                          "faulting_gauge.dll+0x1000 stopped with an invalid memory access at "
                                          "faulting_gauge.dll+0x1013\n")
            self.assertEqual(png_size(os.path.join(work, "out.png")), (116, 76))

    def test_options_that_do_not_fit_are_refused_before_anything_runs(self):
        mizzel = os.path.join(DIST, "mizzel.gau")
        cases = [
            (["p.panel", "--modules", DIST, "--click", "1,1"],
             "gauge-host: preview: --click and --drag take gauge pixels of a module; a panel takes --click-at and "
             "--drag-at WINDOW,X,Y (gauge-host --help shows the usage)"),
            ([mizzel, "--click-at", "main,1,1"],
             "gauge-host: preview: --click-at and --drag-at take a panel's window pixels; a module takes --click and "
             "--drag X,Y (gauge-host --help shows the usage)"),
            ([mizzel, "--percent", "50"], "gauge-host: preview: --percent draws a panel at a size; a module shows at "
                                          "its own (gauge-host --help shows the usage)"),
            (["p.panel", "--percent", "5"],
             "gauge-host: preview: --percent wants a whole number from 10 to 400, not '5' (gauge-host --help shows "
             "the usage)"),
            (["p.panel", "--click-at", "1,1"],
             "gauge-host: preview: --click-at wants WINDOW,X,Y in window pixels, e.g. --click-at main,120,40 "
             "(gauge-host --help shows the usage)"),
            (["p.panel", "--modules", DIST, "--click-at", "main,39,11"],
             "gauge-host: p.panel: (39, 11) of window 'main' lies on no gauge"),
        ]
        for arguments, message in cases:
            with self.subTest(arguments=arguments), tempfile.TemporaryDirectory() as work:
                with open(os.path.join(work, "p.panel"), "w") as f:
                    f.write(PANEL)
                done = self.preview(work, *arguments, "-o", "out.png")
                self.assertEqual((done.returncode, done.stdout, done.stderr, sorted(os.listdir(work))),
                                 (2, "", message + "\n", ["p.panel"]))


if __name__ == "__main__":
    test_share.main()
