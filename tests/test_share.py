"""One share of a test file's cases, so that CTest can spread a long file over
several entries that run side by side: TEST_SHARE=I/N in the environment (I from 1
to N) runs the Ith of N shares of the file's test classes, dealt in turn in the
order the file declares them; without it, every class. A class stays whole, so
what its setUpClass runs once, runs once. A file whose cases are rows of one table
deals the rows instead (dealt).

    if __name__ == "__main__":
        test_share.main()
"""
import inspect
import os
import re
import sys
import unittest

SHARE = re.compile(r"^([1-9][0-9]*)/([1-9][0-9]*)$")


def share_asked():
    """(I, N) from TEST_SHARE, (1, 1) without it; exits 2 naming a malformed one."""
    text = os.environ.get("TEST_SHARE", "")
    if not text:
        return 1, 1
    match = SHARE.match(text)
    if not match or int(match[1]) > int(match[2]):
        sys.exit(f"TEST_SHARE={text!r}: expected I/N with 1 <= I <= N")
    return int(match[1]), int(match[2])


def dealt(rows):
    """The share of rows (a table's cases, in order) that TEST_SHARE asks for."""
    index, count = share_asked()
    share = rows[index - 1::count]
    if not share:
        sys.exit(f"TEST_SHARE={index}/{count}: fewer than {count} cases to share")
    return share


def declared_classes(module):
    """The module's test classes in the order its source declares them."""
    classes = [value for value in vars(module).values()
               if inspect.isclass(value) and issubclass(value, unittest.TestCase) and value.__module__ == module.__name__]
    return sorted(classes, key=lambda cls: inspect.getsourcelines(cls)[1])


def main(module=None, verbosity=1):
    """Runs the share of module's (the running script's) classes; exits 0 when every
    test in it passed. A share with no class is a fault of the split: it fails."""
    module = module or sys.modules["__main__"]
    index, count = share_asked()
    classes = declared_classes(module)[index - 1::count]
    if not classes:
        sys.exit(f"TEST_SHARE={index}/{count}: {module.__file__} has fewer than {count} test classes")
    loader = unittest.TestLoader()
    suite = unittest.TestSuite(loader.loadTestsFromTestCase(cls) for cls in classes)
    if count > 1:
        print(f"share {index}/{count}: {', '.join(cls.__name__ for cls in classes)}", flush=True)
    result = unittest.TextTestRunner(verbosity=verbosity).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)
