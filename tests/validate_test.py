"""`gauge-host validate`: the four gauges hold at the default strictness; every
hostile fixture fails the checks it breaks, one line each, without ending
validate; --json is one document; bad arguments exit 2 with one line; a seed
gives the same verdict every time and its replay command repeats it.

usage: validate_test.py GAUGE_HOST DIST_DIR FIXTURE_DIR MUTATE_MODULES_TOOL
"""
import json
import os
import re
import runpy
import struct
import subprocess
import sys
import tempfile
import unittest

import test_share

GAUGE_HOST, DIST, FIXTURES, TOOL = (os.path.abspath(path) for path in sys.argv[1:5])
CHECKS_AT_5 = ["records", "lifecycle", "mouse", "variables", "control-words"]
HEX = "0x[0-9A-F]+"


# The mutation campaign's record finder, to aim a patch at a gauge's routine.
MUTATE_MODULES = runpy.run_path(TOOL)


def validate(*arguments):
    return subprocess.run([GAUGE_HOST, "validate", *arguments], capture_output=True, text=True, timeout=1800)


def warnings(stdout):
    """{(file, check): [warning, ...]}, from the warning lines."""
    found = {}
    for line in stdout.splitlines():
        match = re.fullmatch(r"(.+?): warning ([a-z-]+): (.*)", line)
        if match:
            found.setdefault((match[1], match[2]), []).append(match[3])
    return found


def verdicts(stdout):
    """{(file, check): None for ok, or the failure's text}, from the check lines."""
    found = {}
    for line in stdout.splitlines():
        match = re.fullmatch(r"(.+?): (ok|FAIL) ([a-z-]+)(?:: (.*))?", line)
        if match:
            found[(match[1], match[3])] = match[4] if match[2] == "FAIL" else None
    return found


def rdata_writer(folder):
    """mizzel with gauge_query turned into `mov [its own .rdata], eax; ret`: harmless
    where the loader leaves .rdata writable, a fault where it is read-only."""
    with open(os.path.join(DIST, "mizzel.gau"), "rb") as f:
        data = bytearray(f.read())
    module = MUTATE_MODULES["Module"](bytes(data))
    rdata_rva = next(rva for name, rva, _, _, _ in module.sections if name == ".rdata")
    query = module.offset_of(module.u32(module.gauge() + MUTATE_MODULES["GAUGE_ROUTINES"]))
    data[query:query + 6] = b"\xA3" + struct.pack("<I", module.image_base + rdata_rva) + b"\xC3"
    path = os.path.join(folder, "mizzel.gau")
    with open(path, "wb") as f:
        f.write(data)
    return path


def fixture(name):
    return os.path.join(FIXTURES, name + ".dll")


# (module, {check: what its failure says}; every other check at strictness 5 holds,
# or is not run when None stands for it)
HOSTILE = [
    ("faulting_gauge", {check: rf"starting the gauge.*, saw the string callback of the cell at \(0, 0\) at faulting_gauge\.dll\+{HEX} "
                               r"stopped with an invalid memory access" for check in CHECKS_AT_5[1:]}),
    ("x87_gauge", {check: r"click at \(\d+, \d+\).*returned with the x87 control word 0x037F where it was called "
                          r"with 0x027F" for check in ("lifecycle", "mouse", "control-words")}),
    ("runaway_gauge", {check: r"click at \(\d+, \d+\), expected module code to return to the host, saw the host's "
                              r"process died by SIGKILL \(Killed\) in the mouse callback"
                       for check in ("lifecycle", "mouse", "control-words")}),
    ("hostile_draw_pops_8", {check: r"gauge_draw at .* returned with ESP 8 bytes off"
                             for check in CHECKS_AT_5[1:]}),
    # Stopped by the call's limit: what is judged is that the loop was stopped and
    # named, not how long it ran.
    ("hostile_loops", {check: rf"the string callback of the cell at \(0, 0\) at hostile_loops\.dll\+{HEX} did not return"
                       for check in CHECKS_AT_5[1:]}),
    ("breaks_by_jumps_into_host", {check: r"died by SIGSEGV \(Segmentation fault\) in the mouse callback"
                                   for check in ("lifecycle", "mouse", "control-words")}),
    ("breaks_by_emulator_abort", {check: r"ended with exit status 127 \(the emulator stopped: .*\) in the mouse "
                                         r"callback" for check in ("lifecycle", "mouse", "control-words")}),
    # A module that cannot be described gives the other checks nothing to drive.
    ("breaks_while_installing", {"records": r"ended with exit status 127 .* in gauge_install",
                                 **{check: None for check in CHECKS_AT_5[1:]}}),
]

# A gauge author's first vertical-speed indicator (100 x 120), as it should be and
# with one mistake each: the check that can see the mistake fails, naming it. Its
# click area reaches past the gauge's corner in every build: the mouse check warns.
AUTHOR_MISTAKES = [
    ("careless_none", {}),
    ("careless_area_outside", {"mouse": r"^mouse area 1 \[130, 64, 40, 16\], expected an area with a pixel on the "
                                        r"100 x 120 gauge, saw it wholly outside, where no click reaches it: move it "
                                        r"onto the gauge"}),
    ("careless_unguarded_needle", {"control-words": r"^starting the gauge under 0x007F, expected the turn of the sprite "
                                                    r"at \(10, 10\) -10 \(as under 0x027F\), saw the turn of the "
                                                    r"sprite at \(10, 10\) -10\.0000\d+ "}),
]


class FourGauges(unittest.TestCase):
    def test_every_gauge_holds_at_the_default_strictness(self):
        # velnor's pictures hold texts: a check whose process was not handed the
        # fonts cannot draw them, and fails saying so.
        with open(os.path.join(DIST, "gauges.txt")) as f:
            files = [os.path.join(DIST, name + ".gau") for name in f.read().split()]
        result = validate(*files, "--seed", "1")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual(verdicts(result.stdout), {(file, check): None for file in files for check in CHECKS_AT_5})
        # tarvek's area is as tall as the lever's travel (lever_test holds a taller
        # image to it), past the 76 rows its background has.
        self.assertEqual(warnings(result.stdout), {(os.path.join(DIST, "tarvek.gau"), "mouse"): [
            "mouse area 0 [0, 0, 45, 100] reaches past the bottom edge of the 47 x 76 gauge: only [0, 0, 45, 76] of "
            "it can be clicked; fit it onto the gauge"]})
        self.assertEqual(result.stdout.splitlines()[-1],
                         "%d modules, %d checks, 0 failed (strictness 5, seed 1)" % (len(files), 5 * len(files)))


class HostileModules(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory()
        cls.rdata_writer = rdata_writer(cls.folder.name)
        cls.files = [fixture(name) for name, _ in HOSTILE + AUTHOR_MISTAKES] + [cls.rdata_writer]
        cls.result = validate(*cls.files, "--seed", "3")
        cls.found = verdicts(cls.result.stdout)

    @classmethod
    def tearDownClass(cls):
        cls.folder.cleanup()

    def expect(self, file, failures):
        for check in CHECKS_AT_5:
            with self.subTest(file=os.path.basename(file), check=check):
                if check in failures and failures[check] is None:
                    self.assertNotIn((file, check), self.found)
                elif check in failures:
                    failure = self.found[(file, check)]
                    self.assertIsNotNone(failure, "%s held" % check)
                    self.assertRegex(failure, failures[check])
                    self.assertIn("(seed 3; replay: gauge-host validate %s --strictness 5 --seed 3)" % file, failure)
                else:
                    self.assertIsNone(self.found[(file, check)])

    def test_each_fails_the_checks_it_breaks_and_validate_goes_on(self):
        self.assertEqual(self.result.returncode, 1, self.result.stderr)
        for name, failures in HOSTILE:
            self.expect(fixture(name), failures)
        lines = self.result.stdout.splitlines()
        warned = sum(len(texts) for texts in warnings(self.result.stdout).values())
        self.assertEqual(len(lines), len(self.found) + warned + 1, "one line per check and warning, and the summary")
        self.assertRegex(lines[-1], r"^%d modules, \d+ checks, \d+ failed \(strictness 5, seed 3\)$" % len(self.files))

    def test_an_authors_mistake_fails_the_check_that_sees_it(self):
        for name, failures in AUTHOR_MISTAKES:
            self.expect(fixture(name), failures)

    def test_an_area_reaching_past_the_gauges_edge_is_warned_of_by_name(self):
        # Only the part on the gauge can be clicked; the check still holds.
        over_the_edge = ("mouse area 0 [80, 100, 40, 30] reaches past the right and bottom edges of the 100 x 120 "
                         "gauge: only [80, 100, 20, 20] of it can be clicked; fit it onto the gauge")
        found = warnings(self.result.stdout)
        for name, _ in AUTHOR_MISTAKES:
            with self.subTest(name=name):
                self.assertEqual(found.get((fixture(name), "mouse")), [over_the_edge])
        self.assertEqual({check for _, check in found}, {"mouse"})
        self.assertIsNone(self.found[(fixture("careless_none"), "mouse")], "a warning fails no check")
        document = json.loads(validate(fixture("careless_none"), "--json", "--strictness", "3").stdout)
        mouse = document["modules"][0]["checks"][2]
        self.assertEqual((mouse["check"], mouse["ok"], mouse["warnings"]), ("mouse", True, [over_the_edge]))

    def test_a_write_into_its_own_read_only_section_is_a_fault(self):
        self.expect(self.rdata_writer, {
            "records": rf"describing the module, expected well-formed records, saw gauge_query at mizzel\.gau\+{HEX} "
                       rf"stopped with an invalid memory access at mizzel\.gau\+{HEX}",
            **{check: None for check in CHECKS_AT_5[1:]}})


class Output(unittest.TestCase):
    def test_json_is_one_document_with_the_same_verdicts(self):
        files = [os.path.join(DIST, "mizzel.gau"), fixture("faulting_gauge")]
        result = validate(*files, "--json", "--seed", "9", "--strictness", "2")
        self.assertEqual(result.returncode, 1, result.stderr)
        document = json.loads(result.stdout)
        self.assertEqual((document["strictness"], document["seed"], document["checks"], document["failed"]),
                         (2, 9, 4, 1))
        self.assertEqual([module["file"] for module in document["modules"]], files)
        mizzel, faulting = (module["checks"] for module in document["modules"])
        self.assertEqual(mizzel, [{"check": "records", "ok": True, "seed": 9}, {"check": "lifecycle", "ok": True, "seed": 9}])
        failure = faulting[1]
        self.assertEqual((failure["check"], failure["ok"], failure["input"]), ("lifecycle", False, "starting the gauge"))
        self.assertRegex(failure["saw"], r"invalid memory access")
        self.assertEqual(failure["replay"], "gauge-host validate %s --strictness 2 --seed 9" % files[1])

    def test_bad_arguments_and_unreadable_files_exit_2_with_one_line(self):
        mizzel = os.path.join(DIST, "mizzel.gau")
        cases = [
            ([], "validate needs at least one module or panel file"),
            ([mizzel, "--strictness", "11"], "--strictness wants a whole number from 1 to 10, not '11'"),
            ([mizzel, "--strictness"], "validate: --strictness wants a whole number from 1 to 10 ("),
            ([mizzel, "--seed", "-1"], "--seed wants a whole number from 0 to 9223372036854775807, not '-1'"),
            ([mizzel, "--repeat", "0"], "--repeat wants a whole number from 1 to 1000000, not '0'"),
            ([mizzel, "--frames", "3"], "validate: unknown option '--frames'"),
            ([mizzel, "--seed", "x"], "validate: --seed wants a whole number from 0 to 9223372036854775807, not 'x'"),
            ([mizzel, "/nonexistent.gau"], "validate: /nonexistent.gau: cannot read the file (No such file or directory)"),
            ([DIST], "validate: %s: not a regular file (a directory)" % DIST),
        ]
        for arguments, message in cases:
            with self.subTest(arguments=arguments):
                result = validate(*arguments)
                self.assertEqual(result.returncode, 2)
                self.assertEqual(result.stdout, "")
                self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)
                self.assertIn(message, result.stderr)


class Seeds(unittest.TestCase):
    def test_a_seed_gives_the_same_verdict_and_its_replay_repeats_it(self):
        # The random clicks find x87_gauge's area, whose callback leaves another
        # control word: where they do is the seed's.
        arguments = [fixture("x87_gauge"), "--strictness", "7", "--seed", "11"]
        first, second = validate(*arguments), validate(*arguments)
        self.assertEqual(first.stdout, second.stdout)
        failure = verdicts(first.stdout)[(fixture("x87_gauge"), "random")]
        self.assertRegex(failure, r"^frame \d+: (click|drag) at \(-?\d+, -?\d+\), ")
        replay = re.search(r"replay: gauge-host validate (.*)\)$", failure)[1].split()
        self.assertEqual(verdicts(validate(*replay).stdout)[(fixture("x87_gauge"), "random")], failure)

    def test_repeat_runs_the_seeded_checks_with_the_following_seeds(self):
        result = validate(os.path.join(DIST, "mizzel.gau"), "--strictness", "7", "--seed", "5", "--repeat", "2",
                          "--json")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        checks = json.loads(result.stdout)["modules"][0]["checks"]
        self.assertEqual([(check["check"], check["seed"]) for check in checks if check["check"] == "random"],
                         [("random", 5), ("random", 6)])


def panel_text(*gauges, size="120 60"):
    """A panel of one window, main, holding the gauges: (module, name, position, size or None)."""
    text = f"[window]\nname = main\nsize = {size}\n"
    for module, name, position, shown in gauges:
        text += f"[gauge]\nmodule = {module}.gau\ngauge = {module}\nname = {name}\nposition = {position}\n"
        text += f"size = {shown}\n" if shown else ""
    return text


def line_of(text, wanted, after=0):
    """The number of the first line from `after` on that is `wanted`."""
    return text.splitlines().index(wanted, after) + 1


class Panels(unittest.TestCase):
    """validate of a panel file: each of its modules once with its usual checks, then
    the panel's own check, one line each as for a module."""

    def validate_panel(self, text, *options):
        with tempfile.TemporaryDirectory() as work:
            with open(os.path.join(work, "p.panel"), "w") as f:
                f.write(text)
            return subprocess.run([GAUGE_HOST, "validate", "p.panel", "--modules", DIST, *options], cwd=work,
                                  capture_output=True, text=True, timeout=1800)

    def test_overlaps_and_gauges_partly_outside_are_warned_of(self):
        # b lies over a's lower right; tarvek (47 x 76) reaches past the window's right and bottom edges.
        text = panel_text(("mizzel", "a", "10 10", None), ("mizzel", "b", "20 15", None),
                          ("tarvek", "tarvek", "100 10", None))
        result = self.validate_panel(text, "--strictness", "1", "--seed", "1")
        self.assertEqual((result.returncode, result.stderr), (0, ""), result.stdout)
        mizzel, tarvek = (os.path.join(DIST, name + ".gau") for name in ("mizzel", "tarvek"))
        self.assertEqual(verdicts(result.stdout), {(mizzel, "records"): None, (tarvek, "records"): None,
                                                   ("p.panel", "panel"): None}, "each module once, then the panel")
        found = warnings(result.stdout)[("p.panel", "panel")]
        self.assertEqual(len(found), 2, found)
        tarvek_position = line_of(text, "position = 100 10")
        self.assertTrue(found[0].startswith(f"p.panel:{tarvek_position}: gauge 'tarvek' lies partly outside window "
                                            "'main'"), found)
        self.assertEqual(found[1], f"p.panel:{line_of(text, 'position = 20 15')}: gauge 'b' [20, 15, 24, 20] overlaps "
                                   "gauge 'a' [10, 10, 24, 20] in window 'main': it is drawn over it and takes the "
                                   "clicks there")
        self.assertEqual(result.stdout.splitlines()[-1], "2 modules, 1 panel, 3 checks, 0 failed (strictness 1, seed 1)")
        document = json.loads(self.validate_panel(text, "--strictness", "1", "--seed", "1", "--json").stdout)
        self.assertEqual([module["file"] for module in document["modules"]], [mizzel, tarvek])
        self.assertEqual(document["panels"], [{"file": "p.panel", "checks": [
            {"check": "panel", "ok": True, "seed": 1, "warnings": found}]}])

    def test_a_mouse_area_its_placement_shrinks_to_nothing_fails(self):
        # velnor (345 x 100) at 3 x 3: its window pixels show its columns 57, 172 and 287, none in area 0.
        result = self.validate_panel(panel_text(("velnor", "velnor", "10 10", "3 3")), "--strictness", "1",
                                     "--seed", "2")
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        self.assertEqual(verdicts(result.stdout)[("p.panel", "panel")],
                         "mouse area 0 [3, 0, 20, 35] of gauge 'velnor', shown at 3 x 3 for its own 345 x 100, "
                         "expected at least one window pixel of it, saw 0 x 1 pixels: no click reaches it "
                         "(seed 2; replay: gauge-host validate p.panel --strictness 1 --seed 2)")
        self.assertIsNone(verdicts(result.stdout)[(os.path.join(DIST, "velnor.gau"), "records")],
                          "the module alone holds")
        # At a tenth of its size every area keeps a pixel.
        self.assertEqual(self.validate_panel(panel_text(("velnor", "velnor", "10 10", "35 10")), "--strictness",
                                             "1").returncode, 0)

    def test_a_panel_that_cannot_be_read_exits_2_with_one_line(self):
        missing = panel_text(("mizzel", "a", "10 10", None), ("nothere", "b", "40 10", None))
        cases = [
            (missing, f"gauge-host: validate: p.panel:{line_of(missing, 'module = nothere.gau')}: "
                      f"{os.path.join(DIST, 'nothere.gau')}: cannot read the file (No such file or directory)\n"),
            ("[window]\nname = main\nsize = 10 10\ncolour = #000000\n", "gauge-host: validate: p.panel:4: "),
        ]
        for text, message in cases:
            with self.subTest(text=text):
                result = self.validate_panel(text)
                self.assertEqual((result.returncode, result.stdout), (2, ""))
                self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)
                self.assertTrue(result.stderr.startswith(message), result.stderr)


if __name__ == "__main__":
    test_share.main(verbosity=2)
