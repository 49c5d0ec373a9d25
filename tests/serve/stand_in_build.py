#!/usr/bin/python3
"""A stand-in for `cmake --build BUILD [--target modules]` in the front end's tests.

Reads the source tree and the modules' folder from BUILD/CMakeCache.txt, as CMake
keeps them (DIST_DIR for the source tree's build, GAUGE_MODULE_DIR for a gauge
project's), and notes each run as a line in BUILD/builds.log. While BUILD/hold
exists the build waits. Then, for each gauge, its module text (gauges/NAME/module.txt
in the source tree, NAME.module.txt in a project) is the module: copied to
DIST/NAME.gau, or, when it starts with "error:", the build fails with a
compiler's message naming that gauge's source."""

import os
import re
import sys
import time

HOLD_GUARD_SECONDS = 300  # only ends a test that forgot to let the build go


def cached(cache, name):
    return re.search(rf"^{name}:[A-Z]+=(.*)$", cache, re.MULTILINE).group(1)


def module_texts(source, project):
    """(name, the file that stands for its module, the folder of its sources)."""
    if project:
        suffix = ".module.txt"
        return [(entry[:-len(suffix)], os.path.join(source, entry), source)
                for entry in sorted(os.listdir(source)) if entry.endswith(suffix)]
    gauges = os.path.join(source, "gauges")
    return [(name, os.path.join(gauges, name, "module.txt"), os.path.join(gauges, name))
            for name in sorted(os.listdir(gauges))]


def main(arguments):
    build = arguments[arguments.index("--build") + 1]
    with open(os.path.join(build, "CMakeCache.txt")) as settings:
        cache = settings.read()
    source = cached(cache, "CMAKE_HOME_DIRECTORY")
    project = "DIST_DIR" not in cache
    dist = cached(cache, "GAUGE_MODULE_DIR" if project else "DIST_DIR")
    with open(os.path.join(build, "builds.log"), "a") as runs:
        runs.write(" ".join(arguments) + "\n")
    hold = os.path.join(build, "hold")
    give_up = time.monotonic() + HOLD_GUARD_SECONDS
    while os.path.exists(hold) and time.monotonic() < give_up:
        time.sleep(0.02)
    for name, module_text, folder in module_texts(source, project):
        with open(module_text) as module:
            text = module.read()
        if text.startswith("error:"):
            print(f"[1/2] Building CXX object {name}.cpp.obj")
            print(f"{folder}/{name}.cpp:3:5: {text.strip()}")
            print("ninja: build stopped: subcommand failed.")
            return 1
        with open(os.path.join(dist, name + ".gau"), "w") as built:
            built.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
