"""LAVA's jobs of the suite, a class a kind: QemuJob (a kernel row of
tables/kernels.txt, booted by LAVA's qemu device type), SshJob (a board
that runs Linux, reached over ssh) and BbbJob (a BeagleBone Black booted by
u-boot over tftp). Each reads the tables once into its records, makes what
it takes (the kernel, the ramdisk, the dtb, the test definition's tarball:
takes()), and writes its job (templates/jobs/) and its device dictionary
(templates/devices/) from those records and the files as the job names
them (Taken). render_device renders a dictionary as lava-server does, for
lava-run.

Everything a job takes is the same bytes from the same build: the ramdisk
and the tarball have fixed owners, times and order, and are gzipped without
a name or a time, so that a job named by its files' contents (--url) names
the same files again."""

import gzip
import hashlib
import json
import os
import shutil
import tarfile
import tempfile
from collections import namedtuple

from host import apt, guest, tables
from host.common import TOP, Failure, Misuse

TEMPLATES = os.path.join(TOP, "templates")
# What runs on the device: the test definition and its one step.
DEFINITION = os.path.join(TOP, "device", "lava")
# The shell prompt of the ramdisk's /init (device/init/lava-ramdisk.sh),
# which the qemu and u-boot jobs wait for.
RAMDISK_PROMPT = "root@clockwait-lava:~# "

# What a lab sets on a job (templates/jobs/head.yaml), and the run's
# arguments: run_args a string, tags a list, priority high|medium|low or an
# int, visibility public|personal or {"group": [NAME]}, notify a URL or "",
# metadata a dict of strings.
Lab = namedtuple("Lab", "run_args tags priority visibility notify metadata")
# A file the job takes, as the job names it: its path here, its url (file://
# or BASE/SUM-NAME) and its SHA-256.
Taken = namedtuple("Taken", "path url sha256")
# The board of an ssh job: where (USER@HOST[ port PORT], as the lines name
# it), and its host, port, user, key (the private key's path) and prompt (a
# regular expression).
SshBoard = namedtuple("SshBoard", "where host port user key prompt")

# The architectures LAVA's qemu device type names, by the row's emulator.
QEMU_ARCHES = {"qemu-system-arm": "arm", "qemu-system-aarch64": "arm64", "qemu-system-x86_64": "amd64"}


def lava_arch(kernel):
    """LAVA's qemu device type's name for the row KERNEL's emulator; "" for
    one it cannot boot as the row does."""
    return QEMU_ARCHES.get(kernel.emulator, "")


def qemu_rows(release=None):
    """The rows of RELEASE (the running one) that a qemu job boots."""
    return [k.row for k in tables.tables().kernels_of(release) if lava_arch(k)]


def _yaml(text, what):
    import yaml  # pylint: disable=import-outside-toplevel
    try:
        return yaml.safe_load(text)
    except yaml.YAMLError as e:
        raise Failure("%s is no YAML: %s" % (what, " ".join(str(e).split())))


def render_job(template, values):
    """templates/jobs/TEMPLATE with VALUES; a value it names and VALUES
    lack is this program's fault, said as such. Its tojson writes JSON,
    which is YAML's flow style, without the escapes for HTML of Jinja2's
    own (a ' stays a ')."""
    import jinja2  # pylint: disable=import-outside-toplevel
    env = jinja2.Environment(loader=jinja2.FileSystemLoader(os.path.join(TEMPLATES, "jobs")),
                             undefined=jinja2.StrictUndefined, autoescape=False, trim_blocks=True,
                             lstrip_blocks=True, keep_trailing_newline=True)
    env.filters["tojson"] = json.dumps
    try:
        text = env.get_template(template).render(**values)
    except jinja2.TemplateError as e:
        raise Failure("templates/jobs/%s: %s" % (template, e))
    _yaml(text, "the job rendered from templates/jobs/" + template)
    return text


def render_device(dictionary, context, types):
    """The device's configuration for lava-run --device, as lava-server makes
    it from a device dictionary: DICTIONARY (the text of one that extends a
    device type such as qemu.jinja2) rendered in a sandboxed environment
    (trim_blocks, no autoescape) that finds the templates it names in
    templates/devices/, then in TYPES (lava-server's device-types
    directory), with the job's CONTEXT as its variables."""
    import jinja2  # pylint: disable=import-outside-toplevel
    import jinja2.sandbox  # pylint: disable=import-outside-toplevel
    if not os.path.isfile(os.path.join(types, "base.jinja2")):
        raise Failure("%s holds no base.jinja2: it is no lava-server device-types directory" % types)
    loader = jinja2.ChoiceLoader([jinja2.DictLoader({"device.jinja2": dictionary}),
                                  jinja2.FileSystemLoader([os.path.join(TEMPLATES, "devices"), types])])
    env = jinja2.sandbox.SandboxedEnvironment(loader=loader, autoescape=False, trim_blocks=True)
    try:
        text = env.get_template("device.jinja2").render(**(context or {}))
    except jinja2.TemplateError as e:
        raise Failure("the device dictionary: %s" % e)
    _yaml(text, "the device rendered from its dictionary")
    return text


def mac_of(name):
    """The MAC of the qemu device NAME: QEMU's 52:54:00 (locally
    administered, one station) and three bytes of NAME's SHA-256."""
    digest = hashlib.sha256(name.encode()).digest()
    return "52:54:00:%02x:%02x:%02x" % tuple(digest[:3])


def jinja_string(value, what):
    """VALUE as a string literal of a device dictionary, between single
    quotes, which it may not hold."""
    value = str(value)
    if "'" in value or "\\" in value or any(ord(c) < 32 for c in value):
        raise Misuse("%s '%s': the device dictionary holds it between single quotes; it may hold no ', \\ or "
                     "control character" % (what, value))
    return "'%s'" % value


def device_template(name):
    """The device dictionary template templates/devices/NAME."""
    with open(os.path.join(TEMPLATES, "devices", name), encoding="utf-8") as f:
        return f.read()


def _replace(path, write):
    """PATH written afresh by WRITE(file) under a temporary name: a new
    file, never the old one rewritten (a link to it, in publish/, keeps
    what it was)."""
    tmp = path + ".new"
    with open(tmp, "wb") as f:
        write(f)
    os.replace(tmp, path)
    return path


def copy_into(work, source, name=None):
    """SOURCE's bytes as WORK/NAME (its own name by default), a new file."""
    def write(f):
        with open(source, "rb") as s:
            shutil.copyfileobj(s, f)
    return _replace(os.path.join(work, name or os.path.basename(source)), write)


def gzipped(f, data):
    """DATA gzipped into F, with no name and no time in it (gzip -n)."""
    with gzip.GzipFile(fileobj=f, mode="wb", filename="", mtime=0) as z:
        z.write(data)


def write_ramdisk(busybox, out):
    """OUT, the gzipped initramfs of the qemu and u-boot jobs: busybox and an
    /init (device/init/start.sh, then device/init/lava-ramdisk.sh) that gives
    a root shell on the console with RAMDISK_PROMPT. LAVA adds its overlay
    (/lava-N) to it. The same bytes from the same busybox."""
    root = tempfile.mkdtemp(prefix="clockwait-ramdisk.")
    try:
        for name in ("bin", "dev", "proc", "sys", "tmp", "root"):
            os.mkdir(os.path.join(root, name))
            os.chmod(os.path.join(root, name), 0o755)
        os.chmod(root, 0o755)
        shutil.copyfile(busybox, os.path.join(root, "bin", "busybox"))
        with open(os.path.join(root, "init"), "w", encoding="utf-8") as f:
            f.write(guest.init_script("lava-ramdisk.sh", {"prompt": RAMDISK_PROMPT}))
        for name in ("init", "bin/busybox"):
            os.chmod(os.path.join(root, name), 0o755)
        cpio = guest.initramfs(root, out + ".cpio")
        with open(cpio, "rb") as f:
            data = f.read()
        os.remove(cpio)
    finally:
        shutil.rmtree(root, ignore_errors=True)
    return _replace(out, lambda f: gzipped(f, data))


def write_testdef(bundle, out):
    """OUT, the test definition's tarball, which every job takes (from: url,
    compression: gz): clockwait.yaml, report and the bundle BUNDLE as
    bundle/, mode 755 or 644, owned by root, in name order with no times:
    the same bytes from the same files, whatever the umask."""
    files = [(".", None), ("./clockwait.yaml", os.path.join(DEFINITION, "clockwait.yaml")),
             ("./report", os.path.join(DEFINITION, "report")), ("./bundle", bundle)]
    for directory, dirs, names in os.walk(bundle):
        for name in dirs + names:
            path = os.path.join(directory, name)
            files.append(("./bundle/" + os.path.relpath(path, bundle), path))
    files.sort(key=lambda entry: entry[0])

    def write(f):
        buffer = tempfile.TemporaryFile()
        with tarfile.open(fileobj=buffer, mode="w", format=tarfile.GNU_FORMAT) as tar:
            for name, path in files:
                if path is None:
                    info = tarfile.TarInfo(name)
                    info.type, info.mode = tarfile.DIRTYPE, 0o755
                else:
                    info = tar.gettarinfo(path, name)
                    # Modes as git keeps them: whatever the umask of the
                    # checkout or the build, only whether a file runs.
                    info.mode = 0o755 if info.isdir() or info.mode & 0o111 else 0o644
                info.mtime, info.uid, info.gid, info.uname, info.gname = 0, 0, 0, "", ""
                if info.isreg():
                    with open(path, "rb") as source:
                        tar.addfile(info, source)
                else:
                    tar.addfile(info)
        buffer.seek(0)
        gzipped(f, buffer.read())
        buffer.close()
    return _replace(out, write)


def named(files, work, base=""):
    """The files a job takes ({key: path}) as the job names them: Taken. A
    file:// path of this machine; with BASE, BASE/SUM-NAME, SUM the first 16
    hex digits of its SHA-256, linked as such into WORK/publish/, the
    directory to serve at BASE: a job written for other files names other
    files, so that a job still queued runs what it was written for."""
    taken = {}
    for key, path in files.items():
        sha = apt.file_sha256(path)
        if not base:
            taken[key] = Taken(path, "file://" + path, sha)
            continue
        name = "%s-%s" % (sha[:16], os.path.basename(path))
        publish = os.path.join(work, "publish")
        os.makedirs(publish, exist_ok=True)
        target = os.path.join(publish, name)
        if not os.path.isfile(target):
            try:
                os.link(path, target + ".new")
            except OSError:
                shutil.copyfile(path, target + ".new")
            os.replace(target + ".new", target)
        taken[key] = Taken(path, base.rstrip("/") + "/" + name, sha)
    return taken


def kernel_said(kernel, image):
    """What the uname of the row KERNEL's IMAGE (its boot/vmlinuz-RELEASE)
    says: Linux RELEASE MACHINE; "" before the image is known."""
    if not image:
        return ""
    return "Linux %s %s" % (os.path.basename(image)[len(kernel.image) + 1:], kernel.uname)


def qemu_dictionary(name):
    """The device dictionary of the qemu device NAME (a lab's qemu01, or this
    machine's clockwait-ROW): templates/devices/qemu-local.jinja2 with the
    MAC of its name."""
    return ("{# The qemu device %s, as ./bootstrap lava wrote it: its MAC is its name's. #}\n"
            "{%% set mac_addr = %s %%}\n" % (name, jinja_string(mac_of(name), "the MAC")) +
            device_template("qemu-local.jinja2"))


def ssh_dictionary(board):
    """The device dictionary of the ssh device BOARD (an SshBoard):
    templates/devices/ssh-board.jinja2 with the board's host, port, user and
    key."""
    return "".join([
        "{# The board %s, as ./bootstrap lava found it. #}\n" % board.where,
        "{%% set ssh_host = %s %%}\n" % jinja_string(board.host, "the board's host"),
        "{%% set ssh_port = %d %%}\n" % int(board.port),
        "{%% set ssh_user = %s %%}\n" % jinja_string(board.user, "the board's user"),
        "{%% set ssh_identity_file = %s %%}\n" % jinja_string(board.key, "--identity"),
        device_template("ssh-board.jinja2")])


class Job:
    """A job of one kind: its device type, its template and dictionary, what
    it takes and the kernel the suite must report (expected_kernel, "" for
    any), and what lava-run needs to run it here (dispatcher_packages)."""

    device_type = ""
    template = ""
    dispatcher_packages = ()
    # Names the library of the device's NSPR line as its user knows it,
    # where the lane knows the bundle's origins.
    nspr = None

    def __init__(self, name, lab):
        self.name = name
        self.lab = lab
        self.image = ""

    @property
    def job_name(self):
        return "clockwait suite"

    @property
    def expected_kernel(self):
        return ""

    def values(self, taken):
        """The template's own values, from the files TAKEN."""
        raise NotImplementedError

    def job(self, taken):
        """The job's YAML, naming the files TAKEN ({key: Taken})."""
        lab = self.lab
        values = {"device_type": self.device_type, "job_name": self.job_name, "priority": lab.priority,
                  "visibility": lab.visibility, "tags": list(lab.tags), "metadata": dict(lab.metadata),
                  "notify": lab.notify, "run_args": lab.run_args, "testdef": taken["testdef"]}
        values.update(self.values(taken))
        return render_job(self.template, values)

    def context(self, text):
        """The context of the job TEXT, which a device dictionary is rendered with."""
        return (_yaml(text, "the job") or {}).get("context") or {}

    def dictionary(self):
        """The device dictionary, as a lab's device of this kind would have it."""
        raise NotImplementedError

    def takes(self, work, bundle):
        """Makes what the job takes in WORK, the suite's BUNDLE among it:
        {key: path}."""
        raise NotImplementedError


class QemuJob(Job):
    """The qemu job on the row KERNEL (a tables.Kernel): its kernel and a
    busybox ramdisk, into which LAVA puts its overlay."""

    device_type = "qemu"
    template = "qemu.yaml"

    def __init__(self, kernel, lab):
        super().__init__(kernel.row, lab)
        self.kernel = kernel
        self.arch = lava_arch(kernel)
        self.dispatcher_packages = (kernel.qemu_package, "ipxe-qemu")

    @property
    def job_name(self):
        return "clockwait suite, qemu %s (%s, %s)" % (self.arch, self.kernel.machine, self.kernel.cpu)

    @property
    def device_name(self):
        """The device as this machine's lava-run knows it."""
        return "clockwait-" + self.kernel.row

    @property
    def expected_kernel(self):
        return kernel_said(self.kernel, self.image)

    def values(self, taken):
        k = self.kernel
        options = ["-accel tcg", "-smp 1"]
        # qemu.jinja2 names the machine and processor for arm only.
        if self.arch == "amd64":
            options += ["-machine " + k.machine, "-cpu " + k.cpu]
        append = "console=%s panic=-1" % k.console + ("" if k.append == "-" else " " + k.append)
        return {"arch": self.arch, "machine": k.machine, "cpu": k.cpu, "extra_options": options, "append": append,
                "kernel": taken["kernel"], "ramdisk": taken["ramdisk"], "prompt": RAMDISK_PROMPT}

    def dictionary(self):
        return qemu_dictionary(self.device_name)

    def takes(self, work, bundle):
        _, image = guest.kernel_of(self.kernel)
        self.image = image
        return {"kernel": copy_into(work, image),
                "ramdisk": write_ramdisk(guest.busybox(self.kernel.arch), os.path.join(work, "ramdisk.cpio.gz")),
                "testdef": write_testdef(bundle, os.path.join(work, "clockwait-testdef.tar.gz"))}


class SshJob(Job):
    """The ssh job on the board BOARD (an SshBoard): LAVA copies its overlay
    there, and a last definition removes what it left."""

    device_type = "ssh"
    template = "ssh.yaml"

    def __init__(self, name, board, lab):
        super().__init__(name, lab)
        self.board = board

    @property
    def job_name(self):
        return "clockwait suite, ssh board"

    def values(self, taken):
        return {"prompt": self.board.prompt}

    def dictionary(self):
        return ssh_dictionary(self.board)

    def takes(self, work, bundle):
        return {"testdef": write_testdef(bundle, os.path.join(work, "clockwait-testdef.tar.gz"))}


class BbbJob(Job):
    """The BeagleBone Black job on the armhf row's kernel (KERNEL): u-boot,
    the kernel, its device tree and the ramdisk over tftp."""

    device_type = "beaglebone-black"
    template = "bbb.yaml"

    def __init__(self, kernel, lab):
        super().__init__("bbb", lab)
        self.kernel = kernel

    @property
    def job_name(self):
        return "clockwait suite, BeagleBone Black"

    @property
    def expected_kernel(self):
        return kernel_said(self.kernel, self.image)

    def values(self, taken):
        return {"kernel": taken["kernel"], "dtb": taken["dtb"], "ramdisk": taken["ramdisk"],
                "prompt": RAMDISK_PROMPT}

    def dictionary(self):
        return device_template("bbb.jinja2")

    def takes(self, work, bundle):
        directory, image = guest.kernel_of(self.kernel)
        self.image = image
        dtb, modules = "", os.path.join(directory, "usr", "lib")
        for where, _, names in sorted(os.walk(modules)):
            if "am335x-boneblack.dtb" in names and os.path.relpath(where, modules).startswith("linux-image-"):
                dtb = os.path.join(where, "am335x-boneblack.dtb")
                break
        if not dtb:
            raise Failure("%s holds no am335x-boneblack.dtb" % os.path.basename(directory))
        return {"kernel": copy_into(work, image), "dtb": copy_into(work, dtb),
                "ramdisk": write_ramdisk(guest.busybox(self.kernel.arch), os.path.join(work, "ramdisk.cpio.gz")),
                "testdef": write_testdef(bundle, os.path.join(work, "clockwait-testdef.tar.gz"))}


def write(job, work, taken):
    """The job's files in WORK: job.yaml and device.jinja2; the job's text."""
    text = job.job(taken)
    _replace(os.path.join(work, "job.yaml"), lambda f: f.write(text.encode()))
    dictionary = job.dictionary()
    _replace(os.path.join(work, "device.jinja2"), lambda f: f.write(dictionary.encode()))
    return text
