"""The stick as a LAVA job: the job for a stick's URL, a device type and an
architecture, made from the architecture's template (lab/jobs/ARCH.yaml),
with the monitor that turns the runner's case lines into test cases
(harness.capture.MONITOR); and the test cases a LAVA log holds.

LAVA's own results are the board's, as it showed them (pass, fail, skip,
unknown), the stick's lists of known faults applied by the runner (a
known fault is skip); ./grayramp report on the log applies its own by
the same rules."""

import os
import re

import yaml

from harness.arches import arch as arch_named
from harness.capture import MONITOR

# The device type of QEMU standing in for a board; any other is a board's.
STAND_IN = "qemu"
# What the template holds for the stick's URL.
STICK = "STICK"
DEVICE_TYPE = re.compile(r"^[a-z0-9][a-z0-9_.-]*$")


class JobError(Exception):
    """A job that cannot be made: the message says what was wrong."""


def templates(lab):
    """The architectures with a job template in the lab directory lab."""
    return sorted(name[:-len(".yaml")] for name in os.listdir(os.path.join(lab, "jobs")) if name.endswith(".yaml"))


def _stick_filled(value, url):
    if value == STICK:
        return url
    if isinstance(value, dict):
        return {k: _stick_filled(v, url) for k, v in value.items()}
    return value


def make_job(lab, arch, stick_url, device_type, monitor=MONITOR):
    """The job (a dict, LAVA's job definition) that boots the stick at
    stick_url on a device of device_type, from lab/jobs/ARCH.yaml."""
    if arch not in templates(lab):
        raise JobError("no job template for %r in %s (there are: %s)" % (
            arch, os.path.join(lab, "jobs"), ", ".join(templates(lab))))
    if not re.match(r"^[a-z][a-z0-9+.-]*://\S+$", stick_url):
        raise JobError("the stick's URL %r is no URL: give one the lab's dispatcher can fetch "
                       "(http://, https://, file:///...)" % stick_url)
    if not DEVICE_TYPE.match(device_type):
        raise JobError("%r is no LAVA device type (lower-case letters, digits, '_', '.', '-'; "
                       "e.g. %s, seco-b68)" % (device_type, STAND_IN))
    with open(os.path.join(lab, "jobs", arch + ".yaml"), encoding="utf-8") as f:
        template = yaml.safe_load(f)
    way = _stick_filled(template["stand-in" if device_type == STAND_IN else "board"], stick_url)
    if device_type == STAND_IN:
        # The variable store: a copy of Debian's template, from the table the harness boots by.
        way["deploy"]["images"]["vars"]["url"] = "file://" + arch_named(arch).default_firmware.vars
    job = {key: template[key] for key in ("job_name", "priority", "visibility", "timeouts")}
    job["device_type"] = device_type
    if "context" in way:
        job["context"] = way["context"]
    test = dict(template["test"], monitors=[dict(monitor)])
    job["actions"] = [{"deploy": way["deploy"]}, {"boot": way["boot"]}, {"test": test}]
    return job


def job_text(job):
    """The job as the YAML a lab takes."""
    return yaml.safe_dump(job, sort_keys=False, default_flow_style=False, width=1000)


def log_records(text, level=None):
    """The records of a LAVA log, one YAML flow mapping a line: lava-run's
    output, or the server's output.yaml (a list, each line "- {...}"); of
    one level ("lvl") only, if given."""
    records = []
    for line in text.splitlines():
        if level is not None and '"lvl": "%s"' % level not in line:
            continue
        if line.startswith("- {"):
            line = line[2:]
        if line.startswith("{"):
            try:
                record = yaml.safe_load(line)
            except yaml.YAMLError:
                continue
            if isinstance(record, dict):
                records.append(record)
    return records


def test_cases(text, definition=MONITOR["name"]):
    """The test cases a LAVA log records for the monitor's test definition,
    in order: [(id, result, measurement or None, units or None)], id as the
    runner printed it (LAVA's own case name has every "." made "_")."""
    cases = []
    for record in log_records(text, "results"):
        result = record.get("msg") if record.get("lvl") == "results" else None
        if not isinstance(result, dict) or result.get("definition") != definition:
            continue
        figure = result.get("measurement")
        cases.append(((result.get("extra") or {}).get("test_case_id", result.get("case")), result.get("result"),
                      None if figure in (None, "null") else figure,
                      None if result.get("units") in (None, "null") else result.get("units")))
    return cases


def case_table(cases):
    """The cases as the lines of a table."""
    lines = ["%-8s %-30s %s" % ("RESULT", "TEST CASE", "MEASUREMENT")]
    for ident, result, figure, units in cases:
        lines.append("%-8s %-30s %s" % (result, ident, "%s %s" % (figure, units or "") if figure is not None else ""))
    return [line.rstrip() for line in lines]
