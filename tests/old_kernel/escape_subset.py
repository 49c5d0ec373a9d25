"""Runs the escape tests of ESCAPE_TEST on fewer cases, for a slow (emulated)
machine: every attempt through each command named, each at the first moment the
test tries it at there.

usage: escape_subset.py ESCAPE_TEST COMMANDS GAUGE_HOST DIST_DIR FIXTURE_DIR
  COMMANDS: comma-separated (preview,engine)
"""
import importlib.util
import os
import sys
import unittest


def load(path, arguments):
    """The test file as a module, reading its arguments as it would from its own
    command line, and its neighbours importable as they are to it."""
    sys.argv = [path, *arguments]
    sys.path.insert(0, os.path.dirname(os.path.abspath(path)))
    spec = importlib.util.spec_from_file_location("escape_test", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def first_of_each(cases, commands):
    """The first case of each attempt through each of commands, in the test's order."""
    seen, chosen = set(), []
    for case in cases:
        if case.command in commands and (case.attempt, case.command) not in seen:
            seen.add((case.attempt, case.command))
            chosen.append(case)
    return chosen


def main():
    path, commands, *arguments = sys.argv[1:]
    module = load(path, arguments)
    commands = commands.split(",")
    if unknown := sorted(set(commands) - {case.command for case in module.CASES}):
        sys.exit(f"escape_subset.py: {path} runs no case through {', '.join(unknown)}")
    module.CASES[:] = first_of_each(module.CASES, commands)
    print(f"escape_subset.py: {len(module.CASES)} cases: every attempt through {', '.join(commands)}", flush=True)
    program = unittest.main(module=module, argv=[path], exit=False)
    return 0 if program.result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
