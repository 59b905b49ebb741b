#!/usr/bin/env python3
"""A LAVA job that boots a GrayRamp stick and reads every check the stick's
runner judged as a test case (harness.lava, from lab/jobs/ARCH.yaml):

    tools/lava-job.py --stick URL --device-type TYPE --arch ARCH [--out JOB.yaml]

TYPE qemu has QEMU with Debian's firmware stand in for the board (the
device dictionaries in lab/devices/); any other is a board the lab
flashes the stick for (lab/devices/board-example.jinja2). Submit the job
with lavacli, then run ./grayramp report on the job's log for the verdict.
"""

import argparse
import os
import sys

REPO = os.path.dirname(os.path.dirname(os.path.realpath(__file__)))
LAB = os.path.join(REPO, "lab")


def main(argv, out=sys.stdout):
    p = argparse.ArgumentParser(prog="tools/lava-job.py", description=__doc__.strip().split("\n\n")[0])
    p.add_argument("--stick", required=True, metavar="URL", help="where the lab's dispatcher fetches the stick image")
    p.add_argument("--device-type", required=True, metavar="TYPE", help="LAVA's device type: qemu, or the board's")
    p.add_argument("--arch", required=True, help="the stick's architecture (a template in lab/jobs/)")
    p.add_argument("--out", metavar="JOB.yaml", help="write the job there (default: standard output)")
    options = p.parse_args(argv)
    try:
        job = lava.job_text(lava.make_job(LAB, options.arch, options.stick, options.device_type))
    except lava.JobError as error:
        print("error: %s" % error, file=sys.stderr)
        return 2
    if options.out:
        with open(options.out, "w", encoding="utf-8") as f:
            f.write(job)
    else:
        out.write(job)
    return 0


sys.path.insert(0, REPO)
try:
    from harness import lava  # noqa: E402
except ImportError as error:  # PyYAML, the one module it needs beyond Python's own
    sys.exit("error: %s: install python3-yaml (apt-get install python3-yaml)" % error)

if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
