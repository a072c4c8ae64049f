#!/usr/bin/python3
"""check_install.py SOURCE-DIR BUILD-DIR: cmake --install as a user meets it.

  - The installed suite (--component tests) to a prefix of one's own is
    whole there: its .test file names the runner under that prefix, its link
    finds the probe under it, and the suite passes from it.
  - The README's order, as root: a user's tree installed as root (sudo cmake
    --install), then by the user to a prefix of their own, succeeds, and
    leaves nothing in the tree that the user cannot write (here the user is
    nobody, the tree a fresh one of the probe alone). It needs root, and a
    nobody that root may give files to: where chown cannot (not root, or
    root in a user namespace that does not map nobody: EINVAL), the check
    says so and is skipped, once the first part has passed.
"""

import errno
import os
import pwd
import re
import shutil
import sys
import tempfile

from checks import Check, cannot_here, run

check = Check()
source_dir, build = sys.argv[1:3]
work = tempfile.mkdtemp()
# nobody reaches its tree in there
os.chmod(work, 0o755)

prefix = os.path.join(work, "prefix")
ran = run(["cmake", "--install", build, "--component", "tests", "--prefix", prefix])
if ran.status != 0:
    check.fail("cmake --install --component tests exited %d: %s" % (ran.status, ran.tail(3)))
else:
    suite = os.path.join(prefix, "libexec/installed-tests/clockwait")
    runner = os.path.join(suite, "clockwait-tests")
    test_file = os.path.join(prefix, "share/installed-tests/clockwait/clockwait.test")
    with open(test_file, encoding="utf-8") as test:
        exec_line = [line for line in test.read().splitlines() if line.startswith("Exec=")]
    check.expect(exec_line == ["Exec=" + runner], "the installed .test names the runner under the prefix",
                 "it says %s" % exec_line)
    probe = os.path.realpath(os.path.join(suite, "clockwait"))
    check.expect(probe == os.path.join(prefix, "bin/clockwait") and os.access(probe, os.X_OK),
                 "the installed suite's clockwait leads to the probe under the prefix", "it leads to " + probe)
    last = (run([runner]).both.splitlines() or [""])[-1]
    check.expect(re.match(r"^[0-9]+ passed, 0 failed$", last), "the installed suite passes: " + last)
    mode = os.stat(test_file).st_mode & 0o7777
    check.expect(mode == 0o644, "the installed .test has mode 644", "it has %o" % mode)


def as_root_then_user():
    # The probe's sources alone, where nobody can read them.
    tree = os.path.join(work, "user")
    os.mkdir(tree)
    for part in ("CMakeLists.txt", "cmake", "src", "man"):
        src = os.path.join(source_dir, part)
        (shutil.copytree if os.path.isdir(src) else shutil.copy2)(src, os.path.join(tree, part))
    for top, dirs, files in os.walk(tree):
        for entry in [top] + [os.path.join(top, f) for f in dirs + files]:
            os.chown(entry, nobody.pw_uid, nobody.pw_gid)
    # The system's NSPR: an NSPR_ROOT of the caller's may be where nobody
    # cannot read.
    env = dict(os.environ, HOME=tree)
    for name in ("NSPR_ROOT", "PKG_CONFIG_PATH"):
        env.pop(name, None)

    def as_user(*args):
        return run(list(args), env=env, user=nobody.pw_uid, group=nobody.pw_gid, extra_groups=[])

    ran = as_user("cmake", "-S", tree, "-B", tree + "/build", "-DBUILD_TESTING=OFF")
    if ran.status == 0:
        ran = as_user("cmake", "--build", tree + "/build")
    if ran.status != 0:
        check.fail("the user's tree did not build: %s" % ran.tail(5))
        return
    ran = run(["cmake", "--install", tree + "/build", "--prefix", work + "/as-root"])
    if ran.status != 0:
        check.fail("cmake --install as root exited %d: %s" % (ran.status, ran.tail(3)))
        return
    mine = os.path.join(tree, "mine")
    os.mkdir(mine)
    os.chown(mine, nobody.pw_uid, nobody.pw_gid)
    ran = as_user("cmake", "--install", tree + "/build", "--prefix", mine)
    said = " ".join(line for line in ran.both.splitlines() if not line.startswith("-- "))
    check.expect(ran.status == 0, "the user's install after root's", "exited %d: %s" % (ran.status, said))
    check.expect(os.access(os.path.join(mine, "bin/clockwait"), os.X_OK), "the user's install put bin/clockwait")
    theirs = [os.path.join(top, f) for top, dirs, files in os.walk(tree + "/build")
              for f in [""] + dirs + files if os.lstat(os.path.join(top, f)).st_uid != nobody.pw_uid]
    check.expect(not theirs, "root's install left nothing of root's in the user's tree", " ".join(theirs[:3]))


cannot = ""
try:
    nobody = pwd.getpwnam("nobody")
except KeyError:
    cannot = "there is no user nobody"
if not cannot:
    # Tried first: not root, or root in a user namespace that does not map
    # nobody, cannot give a file away.
    probe_file = os.path.join(work, "owner")
    open(probe_file, "w").close()
    try:
        os.chown(probe_file, nobody.pw_uid, nobody.pw_gid)
    except OSError as error:
        cannot = "chown to nobody fails here (%s%s)" % (
            errno.errorcode.get(error.errno, error.errno),
            ": root in a user namespace that does not map nobody" if error.errno == errno.EINVAL else "")
    os.remove(probe_file)
if not cannot:
    as_root_then_user()
shutil.rmtree(work)
if cannot and not check.failures:
    cannot_here(cannot + ": the install as root, then as the user, is not tried")
check.finish("cmake --install works for a user, after root's too")
