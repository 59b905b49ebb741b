"""junit.xml for CI systems: one testcase a check, by its stable id."""

from xml.sax.saxutils import escape, quoteattr

from harness.checks import SECTIONS
from harness.results import known_fault

FILE = "junit.xml"


def render(results):
    return junit_xml(results.suite, results.checks, results.seconds, results.error, results.properties)


def junit_xml(suite, checks, seconds, error=None, properties=()):
    """One testcase per check (harness.checks.Check), named by its stable
    id (its words in the message): a check not judged or not applicable is
    skipped, and so is a known fault, with "known fault: ..." saying
    which, as CI systems show an expected failure; never as a pass. A run
    that could not be judged is one testcase in error. properties: (name,
    value) pairs for the suite."""
    cases = []
    failures = skipped = 0
    for check in checks:
        name = "%s: %s" % (check.name, check.detail)
        if check.status == "known":
            skipped += 1
            body = "<skipped message=%s/><system-out>%s</system-out>" % (quoteattr(known_fault(check)), escape(name))
        elif check.status in ("not judged", "n/a"):
            skipped += 1
            body = "<skipped message=%s/>" % quoteattr(name)
        elif check.status == "fail":
            failures += 1
            # The UEFI rule it breaks, as the terminal's failed line ends.
            body = "<failure message=%s>%s (%s)</failure>" % (quoteattr(name), escape(check.detail),
                                                              escape(SECTIONS[check.id]))
        else:
            body = "<system-out>%s</system-out>" % escape(name)
        cases.append('  <testcase classname=%s name=%s>%s</testcase>' % (quoteattr(suite), quoteattr(check.id), body))
    errors = 0
    if error:
        errors = 1
        cases.append('  <testcase classname=%s name="run"><error message=%s>%s</error></testcase>' % (
            quoteattr(suite), quoteattr(error.split("\n")[0]), escape(error)))
    listed = "".join('    <property name=%s value=%s/>\n' % (quoteattr(name), quoteattr(str(value)))
                     for name, value in properties if value is not None)
    return ('<?xml version="1.0" encoding="UTF-8"?>\n'
            '<testsuite name=%s tests="%d" failures="%d" errors="%d" skipped="%d" time="%.3f">\n%s%s\n'
            '</testsuite>\n' % (quoteattr(suite), len(cases), failures, errors, skipped, seconds,
                                 "  <properties>\n%s  </properties>\n" % listed if listed else "",
                                 "\n".join(cases)))
