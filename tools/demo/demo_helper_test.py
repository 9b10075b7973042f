#!/usr/bin/python3
"""Checks what the demo's provisioning leaves in a root: private folders and every local secret."""

import os
import re
import stat
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
PKI = os.path.join(HERE, "..", "pki", "make_pki.py")
HELPER = os.path.join(HERE, "demo_helper.py")
DATA_DIR = "var/lib/ZelkNetworks/EndpointProtection"


class ProvisionTest(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.TemporaryDirectory()
        self.root = os.path.join(self.work.name, "root")
        self.addCleanup(self.work.cleanup)
        for name in ("sim-ca", "vendor-ca"):
            subprocess.run([sys.executable, PKI, "ca", "--out", os.path.join(self.work.name, name)], check=True,
                           stdout=subprocess.DEVNULL)
        old_umask = os.umask(0o022)  # the usual shell umask, under which makedirs leaves parents 0755
        try:
            subprocess.run([sys.executable, HELPER, "provision", "--root", self.root,
                            "--sim-ca", os.path.join(self.work.name, "sim-ca"),
                            "--vendor-ca", os.path.join(self.work.name, "vendor-ca"),
                            "--sim-url", "https://127.0.0.1:1", "--watch", os.path.join(self.work.name, "watch")],
                           check=True, stdout=subprocess.DEVNULL)
        finally:
            os.umask(old_umask)
        self.data_dir = os.path.join(self.root, DATA_DIR)

    def test_data_directory_and_environment_folder_are_private(self):
        for folder in (self.data_dir, os.path.join(self.data_dir, "prod")):
            self.assertEqual(stat.S_IMODE(os.lstat(folder).st_mode), 0o700, folder)

    def test_secrets_hold_every_local_secret_beside_the_key(self):
        with open(os.path.join(self.data_dir, "secrets.ini")) as f:
            text = f.read()
        for name, length in (("key_passphrase", 18), ("core_cfg_key", 32), ("core_cfg_iv", 16)):
            match = re.search(r"^%s=([A-Za-z0-9]+)$" % name, text, re.MULTILINE)
            self.assertIsNotNone(match, name)
            self.assertEqual(len(match.group(1)), length, name)
        self.assertTrue(os.path.isfile(os.path.join(self.data_dir, "privkey.pem")))


if __name__ == "__main__":
    unittest.main()
