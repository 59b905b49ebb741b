"""report.json: every fact of the run, its verdict and its checks."""

import json

FILE = "report.json"


def render(results):
    report = dict(results.record, verdict=results.verdict, checks=[c.as_dict() for c in results.checks])
    return json.dumps(report, indent=2) + "\n"
