#!/usr/bin/python3
"""The reference (docs/reference/) says what its examples and the simulation are:
each page's code and scenario blocks are in its example's files as they are
built and run, each picture a page shows is one an example's scenario holds its
module to (so the picture is what the test makes), each file a page links to is
there, and the variables page lists every event and token the simulation's table
of event effects gives.

usage: reference_docs_test.py SOURCE_DIR"""

import os
import re
import sys
import unittest

SOURCE = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else os.getcwd()
REFERENCE = os.path.join(SOURCE, "docs", "reference")
EXAMPLES = os.path.join(REFERENCE, "examples")
BLOCK = re.compile(r"^```(\w*)\n(.*?)^```$", re.MULTILINE | re.DOTALL)
LINK = re.compile(r"\]\(([^)#]+)(?:#[^)]*)?\)")
PICTURE = re.compile(r"!\[[^\]]*\]\((images/[^)]+\.png)\)")
EXPECTED_PICTURE = re.compile(r"^expect picture \S+ \.\./\.\./(images/\S+\.png)", re.MULTILINE)
EFFECT = re.compile(r"EventEffect\{\.event_id = (0x[0-9A-Fa-f]+)(?:, \.sets_token = (0x[0-9A-Fa-f]+))?")
CHECKED_LANGUAGES = {"cpp", ""}  # a cmake block shows a call in an author's own project


def read(path):
    with open(path, encoding="utf-8") as text:
        return text.read()


def pages():
    return sorted(name for name in os.listdir(REFERENCE) if name.endswith(".md"))


def example_texts(page_text):
    """The text of every file of the examples the page links to."""
    folders = {os.path.dirname(link) for link in LINK.findall(page_text) if link.startswith("examples/") and
               link.count("/") == 2}
    return [read(os.path.join(REFERENCE, folder, name)) for folder in sorted(folders)
            for name in sorted(os.listdir(os.path.join(REFERENCE, folder)))]


def pictures_the_scenarios_expect():
    expected = set()
    for folder, _, files in os.walk(EXAMPLES):
        for name in files:
            if name.endswith(".scenario"):
                expected.update(EXPECTED_PICTURE.findall(read(os.path.join(folder, name))))
    return expected


class ReferencePages(unittest.TestCase):
    def test_every_block_is_in_its_example_as_built(self):
        for page in pages():
            text = read(os.path.join(REFERENCE, page))
            sources = example_texts(text)
            for language, block in BLOCK.findall(text):
                if language not in CHECKED_LANGUAGES:
                    continue
                with self.subTest(page=page, block=block.splitlines()[0]):
                    self.assertTrue(sources, f"{page} shows code but links to no example folder")
                    self.assertTrue(any(block in source for source in sources),
                                    f"docs/reference/{page}: this block is not in its example's files:\n{block}")

    def test_every_picture_is_the_one_a_scenario_expects(self):
        expected = pictures_the_scenarios_expect()
        shown = set()
        for page in pages():
            for picture in PICTURE.findall(read(os.path.join(REFERENCE, page))):
                with self.subTest(page=page, picture=picture):
                    self.assertIn(picture, expected, f"docs/reference/{page} shows {picture}, which no example's "
                                                     "scenario holds its module to")
                    shown.add(picture)
        self.assertEqual(expected - shown, set(), "pictures the examples make that no page shows")

    def test_every_link_leads_to_a_file(self):
        for page in pages():
            for link in LINK.findall(read(os.path.join(REFERENCE, page))):
                if "://" in link:
                    continue
                with self.subTest(page=page, link=link):
                    self.assertTrue(os.path.exists(os.path.join(REFERENCE, link)),
                                    f"docs/reference/{page} links to {link}, which is not there")


class VariablesPage(unittest.TestCase):
    def test_every_event_and_token_the_simulation_knows_is_listed(self):
        effects = EFFECT.findall(read(os.path.join(SOURCE, "host", "sim", "event_effects.cpp")))
        self.assertTrue(effects, "no EventEffect rows read from host/sim/event_effects.cpp")
        tokens = re.findall(r"_token = (0x[0-9A-Fa-f]+);", read(os.path.join(SOURCE, "host", "sim", "simulation.h")))
        page = read(os.path.join(REFERENCE, "variables.md"))
        # Each table row by the token or event in its first column.
        rows = {cells[0]: line for line in page.splitlines()
                if line.startswith("| `0x") and (cells := re.findall(r"`(0x[0-9A-Fa-f]+)`", line))}
        for event, token in effects:
            with self.subTest(event=event):
                self.assertTrue(event in rows, f"variables.md has no row for event {event}")
                if token:
                    self.assertTrue(f"`{token}`" in rows[event], f"variables.md does not say event {event} sets {token}")
                    self.assertTrue(token in rows, f"variables.md has no row for token {token}")
        for token in tokens:
            with self.subTest(token=token):
                self.assertTrue(token in rows, f"variables.md has no row for token {token}")


if __name__ == "__main__":
    unittest.main(verbosity=2)
