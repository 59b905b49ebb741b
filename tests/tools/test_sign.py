"""tools/sign, and the Makefile rules that use it (make sign, make image
SIGNED=1): PEM and DER keys and certificates, the refusals, and that
neither a signed image nor key material is left behind when signing fails
or is interrupted.

GRAYRAMP_IMAGE is the EFI image to sign (build/x64/GrayRamp.efi by default).
"""

import fcntl
import os
import pty
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import termios
import unittest

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, REPO)

from harness.arches import ARCHES  # noqa: E402
from tests.jobs import interruptible, interrupted_once_started  # noqa: E402

IMAGE = os.environ.get("GRAYRAMP_IMAGE", os.path.join(REPO, "build", "x64", "GrayRamp.efi"))
SIGN = os.path.join(REPO, "tools", "sign")
# Debian's published test key (package ovmf) and its passphrase.
KEY = "/usr/share/ovmf/PkKek-1-snakeoil.key"
CERT = "/usr/share/ovmf/PkKek-1-snakeoil.pem"
PASSPHRASE = "snakeoil"
OWN_PASSPHRASE = "own passphrase"
VERIFIED = "Signature verification OK"
# Part of the image's DOS stub, which no signature or loader reads: each
# architecture's copy is marked there.
DOS_TEXT = b"This program"


def mark(arch, image="GrayRamp.efi"):
    """The mark of arch's copy of image: the architecture and the image's initials."""
    return ("%s %s" % (arch, "".join(c for c in image if c.isupper()))).encode().ljust(len(DOS_TEXT))


# What `make image` puts on the stick for each architecture, the runner
# (its boot file) first, in the order they are signed.
STICK_IMAGES = ("StickRunner.efi", "GrayRamp.efi", "GopProbe.efi", "GopExerciser.efi")


def signed_name(image):
    return image.replace(".efi", ".signed.efi")


def openssl(*arguments, env=None):
    subprocess.run(["openssl", *arguments], check=True, capture_output=True, timeout=60, env=env)


def make_keys(directory):
    """Two unrelated key pairs, "own" and "other", in PEM; own also in DER
    and as a protected DER key."""
    paths = {}
    for name in ("own", "other"):
        key, cert = os.path.join(directory, name + ".key"), os.path.join(directory, name + ".pem")
        openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=" + name,
                "-days", "1", "-keyout", key, "-out", cert)
        paths[name + " key"], paths[name + " cert"] = key, cert
    paths["own key der"] = os.path.join(directory, "own.key.der")
    paths["own cert der"] = os.path.join(directory, "own.cer")
    paths["own protected key der"] = os.path.join(directory, "own.protected.key.der")
    openssl("pkey", "-in", paths["own key"], "-outform", "DER", "-out", paths["own key der"])
    openssl("x509", "-in", paths["own cert"], "-outform", "DER", "-out", paths["own cert der"])
    openssl("pkcs8", "-topk8", "-in", paths["own key"], "-outform", "DER", "-passout", "env:PASS",
            "-out", paths["own protected key der"], env=dict(os.environ, PASS=OWN_PASSPHRASE))
    return paths


def fake_tool(bin_dir, name, body):
    path = os.path.join(bin_dir, name)
    with open(path, "w") as f:
        f.write("#!/bin/sh\n" + body + "\n")
    os.chmod(path, 0o755)


def recording_tools(bin_dir, log):
    """openssl, sbsign and sbverify that append their command lines to log
    and then run the real tool."""
    os.makedirs(bin_dir, exist_ok=True)
    for tool in ("openssl", "sbsign", "sbverify"):
        real = shutil.which(tool)
        fake_tool(bin_dir, tool, 'printf "%%s\\n" "%s $*" >>"%s"\nexec %s "$@"' % (tool, log, real))


def sign_env(directory, passphrase, bin_dir=None):
    """No terminal and no inherited passphrase, TMPDIR inside directory."""
    env = dict(os.environ, TMPDIR=os.path.join(directory, "tmp"))
    env.pop("GRAYRAMP_KEY_PASSPHRASE", None)
    if passphrase is not None:
        env["GRAYRAMP_KEY_PASSPHRASE"] = passphrase
    if bin_dir:
        env["PATH"] = bin_dir + os.pathsep + env["PATH"]
    os.makedirs(env["TMPDIR"], exist_ok=True)
    return env


def sign(directory, out, *, key=KEY, cert=CERT, image=IMAGE, passphrase=PASSPHRASE, bin_dir=None):
    return subprocess.run([SIGN, key, cert, image, out], env=sign_env(directory, passphrase, bin_dir),
                          stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)


def leftovers(directory):
    return os.listdir(os.path.join(directory, "tmp"))


def verify(cert, image):
    return subprocess.run(["sbverify", "--cert", cert, image], capture_output=True, text=True, timeout=60)


class SigningTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not os.path.isfile(IMAGE):
            raise RuntimeError("no image %s: build it first (make ARCH=x64)" % IMAGE)
        cls.keys_dir = tempfile.mkdtemp(prefix="grayramp-sign-keys-")
        cls.keys = make_keys(cls.keys_dir)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.keys_dir)

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="grayramp-sign-test-")
        self.addCleanup(shutil.rmtree, self.dir)

    def stale(self, path):
        """A previous signed image at path, which a failed sign must remove."""
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(b"an old signed image")


class SignTool(SigningTest):
    def test_signed_image_verifies_and_no_key_is_left_behind(self):
        out = os.path.join(self.dir, "out", "GrayRamp.signed.efi")
        done = sign(self.dir, out)
        self.assertEqual(done.returncode, 0, done.stderr)
        verified = verify(CERT, out)
        self.assertEqual(verified.returncode, 0, verified.stdout + verified.stderr)
        self.assertEqual(leftovers(self.dir), [], "tools/sign left files in TMPDIR")

    def test_pem_and_der_keys_and_certificates(self):
        k = self.keys
        cases = {
            "protected PEM key, PEM certificate": (KEY, CERT, PASSPHRASE, CERT),
            "PEM key, PEM certificate": (k["own key"], k["own cert"], None, k["own cert"]),
            "DER key, DER certificate": (k["own key der"], k["own cert der"], None, k["own cert"]),
            "protected DER key, PEM certificate": (k["own protected key der"], k["own cert"],
                                                   OWN_PASSPHRASE, k["own cert"]),
            "PEM key, DER certificate": (k["own key"], k["own cert der"], None, k["own cert"]),
        }
        for case, (key, cert, passphrase, pem_cert) in cases.items():
            with self.subTest(case):
                bin_dir, log = os.path.join(self.dir, "bin"), os.path.join(self.dir, "commands.log")
                recording_tools(bin_dir, log)
                out = os.path.join(self.dir, "out", "GrayRamp.signed.efi")
                self.stale(out)
                done = sign(self.dir, out, key=key, cert=cert, passphrase=passphrase, bin_dir=bin_dir)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertEqual(done.stdout, "signed image: %s\nverified by sbverify against %s: %s\n"
                                 % (out, cert, VERIFIED))
                verified = verify(pem_cert, out)
                self.assertEqual(verified.returncode, 0, verified.stdout + verified.stderr)
                self.assertEqual(os.listdir(os.path.dirname(out)), [os.path.basename(out)])
                self.assertEqual(leftovers(self.dir), [], "tools/sign left files in TMPDIR")
                with open(log) as f:
                    commands = f.read()
                os.remove(log)
                # sbsign read the key from the private directory, which is gone now.
                sbsign = [line for line in commands.splitlines() if line.startswith("sbsign ")]
                self.assertEqual(len(sbsign), 1, commands)
                self.assertIn(" --key %s/grayramp-sign." % os.path.join(self.dir, "tmp"), sbsign[0])
                if passphrase:
                    # "snakeoil" is also in the key's file name.
                    arguments = commands.replace(key, "KEY").replace(cert, "CERT")
                    self.assertNotIn(passphrase, arguments, "the passphrase was on a command line")

    def test_errors(self):
        k = self.keys
        not_an_image = os.path.join(self.dir, "not-an-image.efi")
        with open(not_an_image, "wb") as f:
            f.write(b"MZ but nothing else")
        neither = os.path.join(self.dir, "neither.bin")
        with open(neither, "wb") as f:
            f.write(bytes(range(256)) * 4)
        refusing = os.path.join(self.dir, "refusing-bin")
        os.makedirs(refusing)
        fake_tool(refusing, "sbverify", 'echo "Signature verification failed"; exit 1')
        cases = {
            "missing key": (dict(key=os.path.join(self.dir, "none.key")), "no readable key"),
            "missing certificate": (dict(cert=os.path.join(self.dir, "none.pem")), "no readable certificate"),
            "certificate is a key": (dict(cert=KEY), "%s is not a certificate (PEM or DER" % KEY),
            "certificate is neither PEM nor DER": (dict(cert=neither),
                                                   "%s is not a certificate (PEM or DER" % neither),
            "key is a certificate": (dict(key=CERT), "%s is not a private key (PEM or DER" % CERT),
            "key is a DER certificate": (dict(key=k["own cert der"]),
                                         "%s is not a private key (PEM or DER" % k["own cert der"]),
            "key is neither PEM nor DER": (dict(key=neither), "%s is not a private key (PEM or DER" % neither),
            "wrong passphrase": (dict(passphrase="not-it"), "wrong passphrase"),
            "no passphrase and no terminal": (dict(passphrase=None), "set GRAYRAMP_KEY_PASSPHRASE"),
            "key of another certificate": (dict(key=k["other key"]), "does not belong to the certificate"),
            "DER key of another certificate": (dict(key=k["own key der"], cert=k["other cert"]),
                                               "does not belong to the certificate"),
            "input is not an image": (dict(key=k["other key"], cert=k["other cert"], image=not_an_image),
                                      "sbsign could not sign %s" % not_an_image),
            "sbverify refuses the result": (dict(bin_dir=refusing), "the signed image does not verify"),
        }
        for case, (arguments, message) in cases.items():
            with self.subTest(case):
                out = os.path.join(self.dir, "out", "GrayRamp.signed.efi")
                self.stale(out)
                done = sign(self.dir, out, **arguments)
                self.assertNotEqual(done.returncode, 0)
                self.assertIn(message, done.stderr)
                self.assertLessEqual(len(done.stderr.splitlines()), 2, done.stderr)
                self.assertEqual(os.listdir(os.path.dirname(out)), [], "a signed image was left behind")
                self.assertEqual(leftovers(self.dir), [], "tools/sign left files in TMPDIR")

    def test_output_that_is_an_input_is_refused_and_kept(self):
        image = os.path.join(self.dir, "GrayRamp.efi")
        shutil.copyfile(IMAGE, image)
        done = sign(self.dir, image, image=image)
        self.assertEqual(done.returncode, 1)
        self.assertIn("is one of the inputs", done.stderr)
        with open(image, "rb") as copy, open(IMAGE, "rb") as original:
            self.assertEqual(copy.read(), original.read())

    def test_closed_output_leaves_no_key(self):
        # A reader that has gone, as in `tools/sign ... | head -n 1`: writing
        # kills the script with SIGPIPE unless it is trapped.
        cases = {
            "signed, stdout closed": ("stdout", {}),
            "refused, stderr closed": ("stderr", dict(key=self.keys["other key"])),
        }
        for case, (stream, arguments) in cases.items():
            with self.subTest(case):
                out = os.path.join(self.dir, "out", "GrayRamp.signed.efi")
                gone_reader, writer = os.pipe()
                os.close(gone_reader)
                try:
                    done = subprocess.run([SIGN, arguments.get("key", KEY), CERT, IMAGE, out],
                                          env=sign_env(self.dir, PASSPHRASE), stdin=subprocess.DEVNULL,
                                          timeout=60, **{stream: writer})
                finally:
                    os.close(writer)
                self.assertNotEqual(done.returncode, 0, "the closed %s went unnoticed" % stream)
                self.assertEqual(leftovers(self.dir), [], "the decrypted key was left in TMPDIR")
                if arguments:
                    self.assertFalse(os.path.exists(out))

    def test_interrupted_sign_leaves_neither_key_nor_image(self):
        # An sbsign that says when it has started and then waits to be
        # interrupted, as by Ctrl-C: the decrypted key exists at that point.
        bin_dir = os.path.join(self.dir, "bin")
        os.makedirs(bin_dir)
        fake_tool(bin_dir, "sbsign", 'echo started >&"$SIGN_STARTED_FD"\nexec sleep 120')
        out = os.path.join(self.dir, "out", "GrayRamp.signed.efi")
        self.stale(out)
        with interrupted_once_started(self, [SIGN, KEY, CERT, IMAGE, out], sign_env(self.dir, PASSPHRASE, bin_dir),
                                      "SIGN_STARTED_FD", "sbsign was not started",
                                      "tools/sign stopped before sbsign") as process:
            [private] = leftovers(self.dir)
            private = os.path.join(self.dir, "tmp", private)
            self.assertEqual(os.stat(private).st_mode & 0o777, 0o700)
            key = os.path.join(private, "key.pem")
            self.assertEqual(os.stat(key).st_mode & 0o777, 0o600)
            with open(key) as f:
                self.assertIn("-----BEGIN PRIVATE KEY-----", f.read())
            self.assertNotIn(os.path.basename(out), os.listdir(os.path.dirname(out)))
        self.assertEqual(process.returncode, 130)
        self.assertEqual(leftovers(self.dir), [], "the decrypted key was left in TMPDIR")
        self.assertEqual(os.listdir(os.path.dirname(out)), [], "a partial or stale image was left")


class SignRules(SigningTest):
    """make sign and make image SIGNED=1, in a build directory of their own
    that holds a copy of the image for each of the stick's images of each
    architecture, each marked in its DOS stub so that no two are alike
    (make -o keeps them from being rebuilt), and a driver."""

    def setUp(self):
        super().setUp()
        self.build = os.path.join(self.dir, "build")
        with open(IMAGE, "rb") as f:
            image = f.read()
        self.assertIn(DOS_TEXT, image, "no DOS stub text to mark the copies with")
        self.images = {}
        for arch in ARCHES:
            for name in STICK_IMAGES:
                self.images[arch, name] = os.path.join(self.build, arch, name)
                os.makedirs(os.path.dirname(self.images[arch, name]), exist_ok=True)
                with open(self.images[arch, name], "wb") as f:
                    f.write(image.replace(DOS_TEXT, mark(arch, name), 1))
        self.driver = os.path.join(self.dir, "drivers", "MyGop.efi")
        os.makedirs(os.path.dirname(self.driver))
        with open(self.driver, "wb") as f:
            f.write(image.replace(DOS_TEXT, mark("driver"), 1))

    def make_command(self, *arguments):
        return ["make", "--no-print-directory", "-C", REPO, "BUILD=" + self.build,
                *["-o" + path for path in self.images.values()], *arguments]

    def make_env(self, passphrase=None, bin_dir=None):
        env = sign_env(self.dir, passphrase, bin_dir)
        for variable in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL", "ARCH", "KEY", "CERT", "SIGNED"):
            env.pop(variable, None)
        return env

    def make(self, *arguments, passphrase=None, bin_dir=None):
        return subprocess.run(self.make_command(*arguments), env=self.make_env(passphrase, bin_dir),
                              stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120)

    def output(self, arch, name):
        return os.path.join(self.build, arch, name)

    def stale(self, arches):
        """An old signed stick and signed images, which signing anew removes first."""
        for arch in arches:
            for name in STICK_IMAGES:
                super().stale(self.output(arch, signed_name(name)))
        super().stale(os.path.join(self.build, "GrayRamp.signed.img"))

    def assert_nothing_signed(self):
        for arch in ARCHES:
            self.assertEqual(sorted(os.listdir(os.path.join(self.build, arch))), sorted(STICK_IMAGES), arch)
        self.assertEqual(sorted(os.listdir(self.build)), sorted(ARCHES), "a signed stick or driver was left")
        self.assertEqual(leftovers(self.dir), [], "tools/sign left files in TMPDIR")

    def assert_signed_stick(self, stick, arches, cert, driver=False):
        """Exactly each architecture's boot file (its runner) and its images
        in \\GrayRamp\\ARCH\\, and the driver if asked, each the signed copy
        of its own image, which verifies against cert."""
        volume = stick + "@@1M"
        files = {}
        for arch in arches:
            files["::/EFI/BOOT/" + ARCHES[arch].boot_file] = (self.output(arch, "StickRunner.signed.efi"),
                                                              mark(arch, "StickRunner.efi"))
            for name in STICK_IMAGES[1:]:
                files["::/GrayRamp/%s/%s" % (arch, name)] = (self.output(arch, signed_name(name)), mark(arch, name))
        if driver:
            files["::/GrayRamp/drivers/MyGop.efi"] = (os.path.join(self.build, "signed-drivers", "MyGop.efi"),
                                                      mark("driver"))
        listing = subprocess.run(["mdir", "-i", volume, "-/", "-b", "::"], capture_output=True, text=True,
                                 check=True, timeout=60).stdout.split()
        # The lists of known faults are data, signed by no one.
        self.assertEqual({path for path in listing if not path.endswith("/")}, set(files) | {"::/GrayRamp/known.txt"})
        for path, (signed_copy, marked) in files.items():
            with self.subTest(path):
                copy = os.path.join(self.dir, "copy.efi")
                subprocess.run(["mcopy", "-n", "-o", "-i", volume, path, copy], check=True, capture_output=True,
                               timeout=60)
                with open(copy, "rb") as f, open(signed_copy, "rb") as signed:
                    data = f.read()
                    self.assertTrue(data == signed.read(), "%s is not %s" % (path, signed_copy))
                self.assertIn(marked, data, "%s is not made from its own image" % path)
                verified = verify(cert, copy)
                self.assertEqual(verified.returncode, 0, verified.stdout + verified.stderr)

    def test_signed_stick_with_the_snakeoil_key_by_default(self):
        cases = {
            "every architecture": ([], "GrayRamp.signed.img", sorted(ARCHES), False),
            "ARCH=x64 with a driver": (["ARCH=x64", "DRIVER=" + self.driver],
                                       os.path.join("x64", "GrayRamp.signed.img"), ["x64"], True),
        }
        for case, (arguments, stick, arches, driver) in cases.items():
            with self.subTest(case):
                stick = os.path.join(self.build, stick)
                done = self.make("image", "SIGNED=1", *arguments)
                self.assertEqual(done.returncode, 0, done.stderr)
                lines = done.stdout.splitlines()
                self.assertEqual(lines[0], "no KEY and CERT given: signing with Debian's snakeoil test key " + KEY)
                signed = [self.output(arch, signed_name(name)) for arch in arches for name in STICK_IMAGES]
                signed += [os.path.join(self.build, "signed-drivers", "MyGop.efi")] if driver else []
                self.assertEqual(lines[1:-1], [line for path in signed for line in (
                    "signed image: " + path, "verified by sbverify against %s: %s" % (CERT, VERIFIED))])
                self.assertEqual(lines[-1], "%s: %s and %d other files (34 MiB GPT, one EFI System Partition)"
                                 % (stick, " ".join(ARCHES[arch].boot_file for arch in arches),
                                    3 * len(arches) + driver + 1))  # and the lists of known faults
                self.assert_signed_stick(stick, arches, CERT, driver)
                self.assertEqual(leftovers(self.dir), [])
                # What make would run: the passphrase is in none of it
                # ("snakeoil" is also in the key's file name).
                plan = self.make("-n", "image", "SIGNED=1", *arguments)
                self.assertEqual(plan.returncode, 0, plan.stderr)
                self.assertIn("tools/sign " + KEY, plan.stdout)
                said = (plan.stdout + done.stdout + done.stderr).replace(KEY, "KEY").replace(CERT, "CERT")
                self.assertNotIn(PASSPHRASE, said.replace("snakeoil test key", ""),
                                 "the passphrase is on a command line or in the output")

    def test_signed_stick_with_a_given_der_key(self):
        done = self.make("image", "SIGNED=1", "KEY=" + self.keys["own key der"],
                         "CERT=" + self.keys["own cert der"])
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertNotIn("snakeoil", done.stdout)
        self.assert_signed_stick(os.path.join(self.build, "GrayRamp.signed.img"), sorted(ARCHES),
                                 self.keys["own cert"])

    def test_failed_sign_leaves_no_signed_image_or_stick(self):
        # The images are signed in the Makefile's order, aa64's first: an ia32
        # image that cannot be signed stops the signing after some are done.
        cases = {
            "key of another certificate": (["KEY=" + self.keys["other key"], "CERT=" + CERT], None,
                                           "does not belong to the certificate"),
            "a key without a certificate": (["KEY=" + self.keys["own key"]], None,
                                            "give KEY and CERT, or neither"),
            "a later image cannot be signed": ([], ("ia32", "GrayRamp.efi"),
                                               "sbsign could not sign " + self.images["ia32", "GrayRamp.efi"]),
        }
        for case, (arguments, unsignable, message) in cases.items():
            with self.subTest(case):
                self.stale(ARCHES)
                if unsignable:
                    with open(self.images[unsignable], "rb") as f:
                        image = f.read()
                    with open(self.images[unsignable], "wb") as f:
                        f.write(b"MZ but nothing else")
                done = self.make("image", "SIGNED=1", *arguments)
                if unsignable:
                    with open(self.images[unsignable], "wb") as f:
                        f.write(image)
                    self.assertIn("signed image: " + self.output("aa64", "StickRunner.signed.efi"), done.stdout)
                self.assertNotEqual(done.returncode, 0)
                self.assertIn(message, done.stderr)
                self.assert_nothing_signed()

    def test_interrupted_signing_leaves_no_signed_image_or_stick(self):
        # Ctrl-C to the whole of make, as a terminal sends it, while a
        # later image is being signed.
        bin_dir = os.path.join(self.dir, "bin")
        os.makedirs(bin_dir)
        fake_tool(bin_dir, "sbsign", 'case "$*" in */ia32/GrayRamp.efi) echo started >&"$SIGN_STARTED_FD"; '
                  'exec sleep 120;; esac\nexec %s "$@"' % shutil.which("sbsign"))
        self.stale(ARCHES)
        with interrupted_once_started(self, self.make_command("image", "SIGNED=1"), self.make_env(bin_dir=bin_dir),
                                      "SIGN_STARTED_FD", "the second image was not being signed",
                                      "make stopped before signing the second image", timeout=120) as process:
            self.assertTrue(os.path.exists(self.output("aa64", "StickRunner.signed.efi")))
        self.assertNotEqual(process.returncode, 0)
        self.assert_nothing_signed()

    def test_make_sign(self):
        done = self.make("sign", "ARCH=x64", "KEY=" + KEY, "CERT=" + CERT, passphrase=PASSPHRASE)
        self.assertEqual(done.returncode, 0, done.stderr)
        signed = self.output("x64", "GrayRamp.signed.efi")
        self.assertIn("signed image: %s\n" % signed, done.stdout)
        verified = verify(CERT, signed)
        self.assertEqual(verified.returncode, 0, verified.stdout + verified.stderr)
        self.assertEqual(leftovers(self.dir), [])

    def test_protected_key_passphrase_is_asked_once_on_a_terminal(self):
        cases = {
            "typed": OWN_PASSPHRASE,
            "Ctrl-C at the prompt": None,
        }
        key = self.keys["own protected key der"]
        for case, typed in cases.items():
            with self.subTest(case):
                status, output, echo_after = self.make_on_terminal(
                    ["image", "SIGNED=1", "KEY=" + key, "CERT=" + self.keys["own cert"]], typed)
                self.assertEqual(output.count("Enter pass phrase for %s: " % key), 1, output)
                self.assertNotIn(OWN_PASSPHRASE, output, "the passphrase was echoed")
                self.assertTrue(echo_after, "the terminal was left without echo")
                if typed:
                    self.assertEqual(status, 0, output)
                    self.assert_signed_stick(os.path.join(self.build, "GrayRamp.signed.img"), sorted(ARCHES),
                                             self.keys["own cert"])
                    self.assertEqual(leftovers(self.dir), [])
                else:
                    self.assertNotEqual(status, 0, output)
                    self.assert_nothing_signed()

    def make_on_terminal(self, arguments, typed):
        """Runs make on a terminal of its own, answers its first passphrase
        prompt with typed (or Ctrl-C for None), and returns its status, all
        it wrote and whether the terminal echoes afterwards."""
        master, slave = pty.openpty()

        def controlling_terminal():
            os.setsid()
            fcntl.ioctl(slave, termios.TIOCSCTTY, 0)
            interruptible()

        process = subprocess.Popen(self.make_command(*arguments), env=self.make_env(), stdin=slave,
                                   stdout=slave, stderr=slave, preexec_fn=controlling_terminal)
        os.close(slave)
        output = b""
        try:
            answered = False
            while True:
                readable, _, _ = select.select([master], [], [], 120)
                self.assertTrue(readable, "make wrote nothing for 120 s: " + output.decode(errors="replace"))
                try:
                    chunk = os.read(master, 4096)
                except OSError:  # EIO: the terminal has no one left on it
                    break
                if not chunk:
                    break
                output += chunk
                if not answered and b"Enter pass phrase for " in output:
                    answered = True
                    if typed is None:
                        os.killpg(process.pid, signal.SIGINT)
                    else:
                        os.write(master, typed.encode() + b"\n")
            status = process.wait(timeout=60)
            # The master reads the terminal's own settings.
            echo_after = bool(termios.tcgetattr(master)[3] & termios.ECHO)
        finally:
            if process.poll() is None:
                os.killpg(process.pid, signal.SIGKILL)
                process.wait()
            os.close(master)
        return status, output.decode(errors="replace"), echo_after


if __name__ == "__main__":
    unittest.main()
