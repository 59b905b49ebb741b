"""A strict reader of KTAP version 1 (the kernel's "KTAP" document), for
the tests only: the version line, the plan, then nothing but test points,
diagnostic lines and nested tests, each nested one indented four spaces
more, with its own version line, optional "# Subtest:" line and plan;
test numbers consecutive from 1, as many as the plan says, and each
directive in its exact form. Anything else is a KtapError naming the
line."""

import re
from dataclasses import dataclass, field

VERSION = "KTAP version 1"
PLAN = re.compile(r"1\.\.(0|[1-9][0-9]*)")
# ok|not ok, the number, a description (no "#"), then " # " and the directive.
POINT = re.compile(r"(ok|not ok) ([1-9][0-9]*)(?: ([^#]*[^#\s]))?(?: # (.*))?")
DIRECTIVE = re.compile(r"(SKIP|TODO|XFAIL|TIMEOUT|ERROR)(?: (\S.*))?")
INDENT = "    "


class KtapError(ValueError):
    pass


@dataclass
class Point:
    ok: bool
    number: int
    name: str
    directive: str = None  # SKIP, TODO, ...
    reason: str = None  # what follows the directive
    diagnostics: list = field(default_factory=list)  # the diagnostic lines before it, without "# "
    subtests: list = field(default_factory=list)  # its nested test's points


@dataclass
class Test:
    points: list
    diagnostics: list  # those after the last point


def read(text):
    """The top-level test of a KTAP document."""
    if not text.endswith("\n") or "\r" in text:
        raise KtapError("a KTAP document is lines, each ending in a newline, none in a carriage return")
    lines = text[:-1].split("\n")
    test, end = _test(lines, 0, "")
    if end != len(lines):
        raise KtapError("line %d: %r after the top-level test's end" % (end + 1, lines[end]))
    return test


def _test(lines, at, indent):
    """(the test whose version line is lines[at], the index after it)."""
    if at >= len(lines) or lines[at] != indent + VERSION:
        raise KtapError("line %d: %r, not %r" % (at + 1, lines[at] if at < len(lines) else "(the end)",
                                                 indent + VERSION))
    at += 1
    if at < len(lines) and lines[at].startswith(indent + "# Subtest: ") and indent:
        at += 1
    plan = PLAN.fullmatch(lines[at][len(indent):]) if at < len(lines) and lines[at].startswith(indent) else None
    if not plan:
        raise KtapError("line %d: no plan (1..N) after the version line" % (at + 1))
    planned, at = int(plan.group(1)), at + 1
    points, diagnostics, nested = [], [], []
    while at < len(lines):
        line = lines[at]
        if indent and not line.startswith(indent):
            parent = indent[:-len(INDENT)]
            if line.startswith(parent) and not line[len(parent):].startswith(" "):
                break  # the nested test's end: its parent's line
            raise KtapError("line %d: %r is not indented %d spaces" % (at + 1, line, len(indent)))
        if line.startswith(indent + INDENT + VERSION):
            if nested:
                raise KtapError("line %d: a second nested test before a test point" % (at + 1))
            sub, at = _test(lines, at, indent + INDENT)
            nested, diagnostics = sub.points, diagnostics + sub.diagnostics
            continue
        if line[len(indent):].startswith(" "):
            raise KtapError("line %d: %r is not indented %d spaces" % (at + 1, line, len(indent)))
        body = line[len(indent):]
        if body == "#" or body.startswith("# "):
            diagnostics.append(body[2:])
        elif len(points) == planned and POINT.fullmatch(body):
            raise KtapError("line %d: a test point after the plan's %d" % (at + 1, planned))
        elif len(points) == planned and indent:
            break
        else:
            points.append(_point(body, at, len(points) + 1, diagnostics, nested))
            diagnostics, nested = [], []
        at += 1
    if len(points) != planned:
        raise KtapError("the plan says %d test%s, %d found" % (planned, "" if planned == 1 else "s", len(points)))
    if nested:
        raise KtapError("a nested test with no test point of its own")
    return Test(points, diagnostics), at


def _point(body, at, number, diagnostics, nested):
    found = POINT.fullmatch(body)
    if not found:
        raise KtapError("line %d: %r is no test point, diagnostic or nested test" % (at + 1, body))
    if int(found.group(2)) != number:
        raise KtapError("line %d: test %s where test %d comes next" % (at + 1, found.group(2), number))
    directive = reason = None
    if found.group(4) is not None:
        said = DIRECTIVE.fullmatch(found.group(4))
        if not said:
            raise KtapError("line %d: %r is no directive (SKIP, TODO, XFAIL, TIMEOUT, ERROR, then a space and "
                            "its reason)" % (at + 1, found.group(4)))
        directive, reason = said.groups()
    return Point(found.group(1) == "ok", number, found.group(3), directive, reason, diagnostics, nested)
