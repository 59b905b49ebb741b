#!/usr/bin/env python3
"""Checks a report page in a real browser, headless Chromium, in a
1400x900 window: that it renders its grid, that every cell of the grid
lies within that first screen, that every image on it loaded, and that
every link leads somewhere (a file, or an id on the page).

    check-page.py build/matrix/index.html [--screenshot out.png]

The page measures itself once it has loaded (a few lines of script at its
end: the images loaded, the window's size, the grid's bottom and right
edges); Chromium's --dump-dom shows what it found.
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
WINDOW = (1400, 900)  # a laptop's screen, less the browser's own bars
CELL = re.compile(r'<td class="cell ')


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
    window = ["--window-size=%d,%d" % WINDOW, "--hide-scrollbars"]
    dom = chromium(*window, "--virtual-time-budget=10000", "--dump-dom", url)
    problems = []
    cells = len(CELL.findall(source))
    if len(CELL.findall(dom)) != cells or cells == 0:
        problems.append("the browser shows %d of the page's %d grid cells" % (len(CELL.findall(dom)), cells))
    measured = {name: re.search(r'data-%s="([^"]*)"' % name, dom) for name in ("viewport", "grid-bottom", "grid-right")}
    if not all(measured.values()):
        problems.append("the page did not measure its grid (did its script run?)")
    # Headless Chromium keeps part of the window's height for bars it does
    # not draw when it dumps the DOM (not when it takes a screenshot); the
    # page's layout depends on the width alone, and the grid's bottom is
    # measured from the page's top.
    elif measured["viewport"].group(1).split("x")[0] != str(WINDOW[0]):
        problems.append("the browser's window was %s wide, not %d" % (measured["viewport"].group(1), WINDOW[0]))
    else:
        bottom, right = int(measured["grid-bottom"].group(1)), int(measured["grid-right"].group(1))
        if bottom > WINDOW[1] or right > WINDOW[0]:
            problems.append("the grid does not fit one screen: its cells reach %d px across and %d px down, "
                            "in a %dx%d window" % ((right, bottom) + WINDOW))
    images = len(re.findall(r"<img ", source))
    loaded = re.search(r'data-images-loaded="(\d+)/(\d+)"', dom)
    if not loaded:
        problems.append("the page did not count its images (did its script run?)")
    elif (int(loaded.group(1)), int(loaded.group(2))) != (images, images):
        problems.append("%s of the page's %d images loaded" % (loaded.group(1), images))
    broken = broken_links(dom, os.path.dirname(page))
    if broken:
        problems.append("links that lead nowhere: %s" % ", ".join(broken[:5]))
    if options.screenshot:
        chromium(*window, "--screenshot=" + os.path.abspath(options.screenshot), url)
    if problems:
        print("%s in Chromium: FAIL\n  %s" % (options.page, "\n  ".join(problems)))
        sys.exit(1)
    print("%s in Chromium: %d grid cells, all within %dx%d (down to %d px), %d of %d images loaded, "
          "every link resolves" % ((options.page, cells) + WINDOW + (bottom, images, images)))


if __name__ == "__main__":
    main()
