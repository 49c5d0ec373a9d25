"""One problem, one line: once the host stops a gauge (a fault, a record it
refuses, a bitmap the module lacks, a text written past its buffer), `inspect` and
`preview` report that problem and nothing that follows from it. The modules are
patched copies of the built gauges, aimed at their records with the mutation
campaign's own record finder (tools/mutate-modules).

usage: one_problem_test.py GAUGE_HOST DIST_DIR MUTATE_MODULES_TOOL
"""
import importlib.machinery
import importlib.util
import os
import re
import struct
import subprocess
import sys
import tempfile
import unittest

GAUGE_HOST, DIST, TOOL = (os.path.abspath(path) for path in sys.argv[1:4])


def load_tool():
    loader = importlib.machinery.SourceFileLoader("mutate_modules", TOOL)
    spec = importlib.util.spec_from_loader("mutate_modules", loader)
    tool = importlib.util.module_from_spec(spec)
    loader.exec_module(tool)
    return tool


mutate_modules = load_tool()
Module = mutate_modules.Module

STRING_MAX_LENGTH = 0x124
MISSING_BITMAP = 0x7777
STORE_TO_ADDRESS_16 = bytes([0xA3, 0x10, 0x00, 0x00, 0x00])  # mov [0x10], eax: no page is mapped there


def fault_in_gauge_query(module, data):
    query = module.offset_of(module.u32(module.gauge() + mutate_modules.GAUGE_ROUTINES))
    data[query:query + len(STORE_TO_ADDRESS_16)] = STORE_TO_ADDRESS_16


def every_element_names_a_missing_bitmap(module, data):
    for element, _ in module.elements():
        struct.pack_into("<I", data, element + mutate_modules.ELEMENT_RESOURCE, MISSING_BITMAP)


def first_mouse_record_of_unknown_kind(module, data):
    struct.pack_into("<I", data, module.mouse_records()[0], 9)


def every_text_too_long_for_its_cell(module, data):
    for element, kind in module.elements():
        if kind == 2:  # a string cell
            struct.pack_into("<I", data, element + STRING_MAX_LENGTH, 0)


def patched(gauge, patch, folder):
    with open(os.path.join(DIST, gauge + ".gau"), "rb") as f:
        data = bytearray(f.read())
    patch(Module(bytes(data)), data)
    path = os.path.join(folder, gauge + ".gau")
    with open(path, "wb") as f:
        f.write(data)
    return path


HEX = "0x[0-9A-Fa-f]+"

BOTH = ("inspect", "preview")

# (gauge, patch, the commands that meet the problem, the one problem after
# "gauge-host: FILE: ", whether preview still draws the gauge as it was left)
CASES = [
    ("velnor", fault_in_gauge_query, BOTH,
     rf"gauge_query at velnor\.gau\+{HEX} stopped with an invalid memory access at velnor\.gau\+{HEX}", False),
    ("mizzel", fault_in_gauge_query, BOTH,
     rf"gauge_query at mizzel\.gau\+{HEX} stopped with an invalid memory access at mizzel\.gau\+{HEX}", False),
    ("velnor", every_element_names_a_missing_bitmap, BOTH,
     rf"install_elements: the static image at \(0, 0\) \(record at {HEX}\) names bitmap 0x7777, which the module does "
     r"not carry \(it carries bitmaps 0x1000 and 0x2000\): add it to the module's \.rc or correct "
     r"resource_id", False),
    ("trosmark", first_mouse_record_of_unknown_kind, BOTH,
     r"install_mouse_areas: record 0 of the mouse list has the unknown kind 9", True),
    # inspect runs no frame, so no text is written
    ("velnor", every_text_too_long_for_its_cell, ("preview",),
     r"the string callback of the cell at \(\d+, \d+\) wrote \d+ bytes past its 1-byte text buffer", True),
]


class OneProblemOneLine(unittest.TestCase):
    def test_the_first_stop_is_the_only_line(self):
        for gauge, patch, commands, problem, drawn in CASES:
            for command in commands:
                with self.subTest(gauge=gauge, patch=patch.__name__, command=command), \
                        tempfile.TemporaryDirectory() as work:
                    path = patched(gauge, patch, work)
                    picture = os.path.join(work, "out.png")
                    extra = ["-o", picture, "--frames", "3", "--click", "5,5"] if command == "preview" else []
                    done = subprocess.run([GAUGE_HOST, command, path, *extra], capture_output=True, text=True,
                                          timeout=300)
                    self.assertEqual(done.returncode, 1, done.stderr)
                    self.assertRegex(done.stderr, "^" + re.escape(f"gauge-host: {path}: ") + problem + "\n$")
                    if command == "preview":
                        self.assertEqual(os.path.exists(picture), drawn)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
