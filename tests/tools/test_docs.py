"""The documentation holds together: README.md links every page under
docs/, every relative link in README.md and docs/ reaches a file and, with
an #anchor, a heading of it; a page with a table of contents lists every
heading in order; and docs/reference/checks.md has one entry per check id
of harness.checks.CHECKS, and names no id that does not exist.
"""

import glob
import os
import re
import sys
import unittest

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, REPO)
from harness.checks import CHECKS  # noqa: E402

README = os.path.join(REPO, "README.md")
DOCS = os.path.join(REPO, "docs")
CHECKS_PAGE = os.path.join(DOCS, "reference", "checks.md")


def pages():
    """README.md and every Markdown page under docs/."""
    return [README] + sorted(glob.glob(os.path.join(DOCS, "**", "*.md"), recursive=True))


def read(path):
    with open(path) as f:
        return f.read()


def anchor(title):
    """A heading's anchor as GitHub makes it: lower case, punctuation
    dropped, spaces as hyphens."""
    return re.sub(r"[^\w\- ]", "", title.replace("`", "").lower()).replace(" ", "-")


def anchors(text):
    """Every heading's anchor; GitHub numbers a repeated one -1, -2, ..."""
    seen, result = {}, set()
    for title in re.findall(r"^#{1,6} (.*)$", text, re.M):
        base = anchor(title.strip())
        result.add(base if base not in seen else "%s-%d" % (base, seen[base]))
        seen[base] = seen.get(base, 0) + 1
    return result


def links(text):
    """The targets of the page's Markdown links and images, code spans left out."""
    prose = re.sub(r"`[^`\n]*`", "", text)
    return re.findall(r"!?\[[^\]\n]*\]\(([^)\s]+)\)", prose)


def local(target):
    return not re.match(r"[a-z]+:", target)


class Links(unittest.TestCase):
    def test_every_docs_page_is_linked_from_the_readme(self):
        linked = {os.path.normpath(os.path.join(REPO, target.partition("#")[0]))
                  for target in links(read(README)) if local(target) and not target.startswith("#")}
        for page in pages()[1:]:
            with self.subTest(page=os.path.relpath(page, REPO)):
                self.assertIn(page, linked)

    def test_every_relative_link_resolves_to_a_file_and_its_heading(self):
        for page in pages():
            text = read(page)
            for target in filter(local, links(text)):
                with self.subTest(page=os.path.relpath(page, REPO), link=target):
                    path, _, fragment = target.partition("#")
                    full = os.path.normpath(os.path.join(os.path.dirname(page), path)) if path else page
                    self.assertTrue(os.path.exists(full), "no file %s" % os.path.relpath(full, REPO))
                    if fragment:
                        self.assertTrue(full.endswith(".md"), "an anchor into a file that is no page")
                        self.assertIn(fragment, anchors(read(full)))


class Contents(unittest.TestCase):
    def test_each_contents_lists_every_heading_in_order(self):
        with_contents = [page for page in pages() if "\n**Contents**\n" in read(page)]
        self.assertIn(README, with_contents)
        for page in with_contents:
            with self.subTest(page=os.path.relpath(page, REPO)):
                text = read(page)
                headings = [(len(marks), title, "#" + anchor(title))
                            for marks, title in re.findall(r"^(##|###) (.*)$", text, re.M)]
                listed = [(len(indent) // 2 + 2, title, link)
                          for indent, title, link in re.findall(r"^( *)- \[(.*)\]\((#.*)\)$", text, re.M)]
                self.assertEqual(listed, headings)
                self.assertEqual(len({link for _, _, link in headings}), len(headings),
                                 "two headings share an anchor")


class CheckEntries(unittest.TestCase):
    def test_one_entry_per_check_id_and_no_other_id(self):
        text = read(CHECKS_PAGE)
        ids = [ident for _, ident, _ in CHECKS]
        entries = re.findall(r"^### `([^`]+)`$", text, re.M)
        self.assertEqual(sorted(entries), sorted(ids), "an entry per id of harness.checks.CHECKS, once each")
        named = set(re.findall(r"`((?:%s)\.[a-z_]+)`" % "|".join({group for _, _, group in CHECKS}), text))
        self.assertEqual(named - set(ids), set(), "ids that harness.checks.CHECKS does not have")


if __name__ == "__main__":
    unittest.main()
