"""Runs the escape tests of ESCAPE_TEST on the cases whose command and moment are
among those named: on a slow machine (an emulated one) every attempt, but not
every command at every moment.

usage: escape_subset.py ESCAPE_TEST COMMANDS MOMENTS GAUGE_HOST DIST_DIR FIXTURE_DIR
  COMMANDS, MOMENTS: comma-separated (preview,engine; install,click), or "all"
"""
import importlib.util
import sys
import unittest


def load(path, arguments):
    """The test file as a module, reading its arguments as it would from its own
    command line."""
    sys.argv = [path, *arguments]
    spec = importlib.util.spec_from_file_location("escape_test", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def chosen(every, names):
    return set(every) if names == "all" else set(names.split(","))


def main():
    path, commands, moments, *arguments = sys.argv[1:]
    module = load(path, arguments)
    commands, moments = chosen(module.COMMANDS, commands), chosen(module.MOMENTS, moments)
    if unknown := (commands - set(module.COMMANDS)) | (moments - set(module.MOMENTS)):
        sys.exit(f"escape_subset.py: {path} has no command or moment {sorted(unknown)}")
    module.CASES[:] = [case for case in module.CASES if case.command in commands and case.moment in moments]
    print(f"escape_subset.py: {len(module.CASES)} cases: every attempt, {sorted(commands)}, {sorted(moments)}",
          flush=True)
    program = unittest.main(module=module, argv=[path, "-v"], exit=False)
    return 0 if program.result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
