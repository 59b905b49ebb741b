#!/usr/bin/env python3
"""Checks a report page in a real browser, headless Chromium: that it
renders its table, that every image on it loaded, and that every relative
link names a file.

    check-page.py build/matrix/index.html [--screenshot out.png]

The page counts its loaded images itself once it has loaded (a few lines
of script at its end); Chromium's --dump-dom shows the count.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from harness.matrix import broken_links  # noqa: E402

BROWSER_SECONDS = 120


def chromium(*arguments):
    browser = shutil.which("chromium")
    if not browser:
        sys.exit("error: no chromium: apt-get install chromium (make matrix installs it)")
    # A profile of its own, so that no other Chromium on the machine is disturbed.
    with tempfile.TemporaryDirectory(prefix="grayramp-chromium-") as profile:
        try:
            done = subprocess.run([browser, "--headless", "--no-sandbox", "--disable-gpu",
                                   "--user-data-dir=" + profile, *arguments],
                                  capture_output=True, timeout=BROWSER_SECONDS, stdin=subprocess.DEVNULL)
        except subprocess.TimeoutExpired:
            sys.exit("error: chromium did not finish within %d s" % BROWSER_SECONDS)
    if done.returncode != 0:
        sys.exit("error: chromium failed (exit %d): %s" % (done.returncode, done.stderr.decode()[-500:]))
    return done.stdout.decode()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("page")
    parser.add_argument("--screenshot", help="also save a picture of the page here")
    options = parser.parse_args()
    page = os.path.abspath(options.page)
    try:
        with open(page) as f:
            source = f.read()
    except OSError as error:
        sys.exit("error: cannot read the page: %s" % error)
    url = "file://" + page
    dom = chromium("--virtual-time-budget=10000", "--dump-dom", url)
    problems = []
    cells = len(re.findall(r"<td class=", source))
    if len(re.findall(r"<td class=", dom)) != cells or cells == 0:
        problems.append("the browser shows %d of the page's %d cells" % (len(re.findall(r"<td class=", dom)), cells))
    images = len(re.findall(r"<img ", source))
    loaded = re.search(r'data-images-loaded="(\d+)/(\d+)"', dom)
    if not loaded:
        problems.append("the page did not count its images (did its script run?)")
    elif (int(loaded.group(1)), int(loaded.group(2))) != (images, images):
        problems.append("%s of the page's %d images loaded" % (loaded.group(1), images))
    broken = broken_links(dom, os.path.dirname(page))
    if broken:
        problems.append("links to files that are not there: %s" % ", ".join(broken[:5]))
    if options.screenshot:
        chromium("--window-size=1400,1000", "--hide-scrollbars", "--screenshot=" + os.path.abspath(
            options.screenshot), url)
    if problems:
        print("%s in Chromium: FAIL\n  %s" % (options.page, "\n  ".join(problems)))
        sys.exit(1)
    print("%s in Chromium: %d cells, %d of %d images loaded, every link resolves" % (
        options.page, cells, images, images))


if __name__ == "__main__":
    main()
