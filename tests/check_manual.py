#!/usr/bin/python3
"""check_manual.py PAGE: man(1) renders PAGE without a warning. Skipped
(exit 77) where man-db is not installed, but failed in CI, where a missing
tool is a missing install step."""

import os
import shutil
import sys

from checks import run, skip

page = sys.argv[1]
if not shutil.which("man"):
    skip("man not installed (man-db)")
# UTF-8 for the rendering; its words stay untranslated (LANGUAGE unset by
# checks). man-db's seccomp sandbox refuses what a preloaded libfaketime
# does (reprotest's time variation), and the page's pipeline would fail on
# it.
env = dict(os.environ, LC_ALL="C.UTF-8", MANWIDTH="80", MAN_DISABLE_SECCOMP="1")
ran = run(["man", "--warnings", "-E", "UTF-8", "-l", "-Tutf8", page], env=env)
if ran.status != 0:
    print("FAIL: man exited %d rendering %s: %s" % (ran.status, page, ran.err))
    sys.exit(1)
if ran.err:
    print("FAIL: man warns of %s:" % page)
    print(ran.err, end="")
    sys.exit(1)
print("%s renders without warnings" % page)
