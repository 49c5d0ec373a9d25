"""The configure step's one line about GAUGES and the gauge folders: for each
mistake a gauge author makes in the list or a folder, the line names it and what to
do, and a mistyped name points at the unlisted folder it most likely meant.

usage: gauge_folders_test.py SOURCE_DIR
"""
import os
import subprocess
import sys
import tempfile
import unittest

GAUGES_CMAKE = os.path.join(os.path.abspath(sys.argv[1]), "cmake", "Gauges.cmake")


def make_folder(folder, gauge, missing):
    os.makedirs(os.path.join(folder, "gauges", gauge))
    for file in ("gauge.cmake", gauge + ".scenario"):
        if file != missing:
            open(os.path.join(folder, "gauges", gauge, file), "w").close()


def folder_problem(gauges, folders, missing=None):
    """What gauge_folder_problem says of GAUGES over a gauges/ holding these folders,
    each complete but for the file `missing`."""
    with tempfile.TemporaryDirectory() as folder:
        os.makedirs(os.path.join(folder, "gauges"))
        open(os.path.join(folder, "gauges", "CMakeLists.txt"), "w").close()
        for gauge in folders:
            make_folder(folder, gauge, missing)
        script = os.path.join(folder, "problem.cmake")
        with open(script, "w") as f:
            f.write("cmake_minimum_required(VERSION 3.20)\n"
                    f'set(CMAKE_SOURCE_DIR "{folder}")\nset(GAUGES {" ".join(gauges)})\ninclude("{GAUGES_CMAKE}")\n'
                    'gauge_folder_problem(problem)\nmessage("${problem}")\n')
        result = subprocess.run(["cmake", "-P", script], capture_output=True, text=True, timeout=600)
        if result.returncode != 0:
            raise AssertionError(result.stderr)
        return result.stderr.strip()


class FolderProblems(unittest.TestCase):
    def test_each_mistake_is_named_with_what_to_do(self):
        cases = [
            (["mizzel", "vsi"], ["mizzel", "vsi"], ""),
            (["mizzel", "vis"], ["mizzel", "vsi"],
             "gauges/vis does not exist; did you mean gauges/vsi (a gauge folder not in GAUGES)?"),
            # The closest unlisted folder, never a listed one.
            (["vsj"], ["vsx", "vs", "vsjk2"],
             "gauges/vsj does not exist; did you mean gauges/vs (a gauge folder not in GAUGES)?"),
            (["vsi", "vis"], ["vsi"], 'GAUGES names "vis" but there is no gauges/vis/: make it with tools/new-gauge vis'),
            (["compass"], ["vsi"],
             'GAUGES names "compass" but there is no gauges/compass/: make it with tools/new-gauge compass'),
            (["Vsi"], ["vsi"], 'GAUGES names "Vsi": a gauge\'s name is a lowercase letter, then lowercase letters and '
                               'digits'),
        ]
        for gauges, folders, line in cases:
            with self.subTest(gauges=gauges, folders=folders):
                self.assertEqual(folder_problem(gauges, folders), line)

    def test_a_folder_without_its_build_or_scenario(self):
        for missing, line in [("gauge.cmake", "gauges/vsi/ has no gauge.cmake: add one calling add_gauge(vsi) "
                                              "(see tools/gauge-template/)"),
                              ("vsi.scenario", "gauges/vsi/ has no scenario: add gauges/vsi/vsi.scenario "
                                               "(see tools/gauge-template/)")]:
            with self.subTest(missing=missing):
                self.assertEqual(folder_problem(["vsi"], ["vsi"], missing), line)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
