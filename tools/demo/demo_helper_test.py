#!/usr/bin/python3
"""Checks what the demo's installation and provisioning leave in a root: private folders, every local secret,
and, for an installation, nothing of an enrolment."""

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


def secret_values(test, text):
    """The three local secrets of a secrets.ini text, each checked for its length."""
    values = {}
    for name, length in (("key_passphrase", 18), ("core_cfg_key", 32), ("core_cfg_iv", 16)):
        match = re.search(r"^%s=([A-Za-z0-9]+)$" % name, text, re.MULTILINE)
        test.assertIsNotNone(match, name)
        test.assertEqual(len(match.group(1)), length, name)
        values[name] = match.group(1)
    return values


class InstallTest(unittest.TestCase):
    """The demo's root before enrolment: what an installation leaves, for the "local" environment."""

    def setUp(self):
        self.work = tempfile.TemporaryDirectory()
        self.addCleanup(self.work.cleanup)
        for name in ("sim-ca", "vendor-ca", "gui-ca"):
            subprocess.run([sys.executable, PKI, "ca", "--out", os.path.join(self.work.name, name)], check=True,
                           stdout=subprocess.DEVNULL)

    def install(self, root, *extra):
        old_umask = os.umask(0o022)
        try:
            subprocess.run([sys.executable, HELPER, "install", "--root", root,
                            "--sim-ca", os.path.join(self.work.name, "sim-ca"),
                            "--vendor-ca", os.path.join(self.work.name, "vendor-ca"),
                            "--gui-anchor", os.path.join(self.work.name, "gui-ca.crt"),
                            "--region-url", "https://127.0.0.1:4433"] + list(extra), check=True,
                           stdout=subprocess.DEVNULL)
        finally:
            os.umask(old_umask)
        return os.path.join(root, DATA_DIR)

    def read(self, path):
        with open(path) as f:
            return f.read()

    def test_an_installed_root_is_private_unenrolled_and_finds_its_region(self):
        data_dir = self.install(os.path.join(self.work.name, "root"), "--upload-key", "up-key-1",
                                "--telemetry-key", "tl-key-2", "--status-period", "5")
        for folder in (data_dir, os.path.join(data_dir, "local")):
            self.assertEqual(stat.S_IMODE(os.lstat(folder).st_mode), 0o700, folder)
        for name in ("config.ini", "secrets.ini"):
            self.assertEqual(stat.S_IMODE(os.lstat(os.path.join(data_dir, name)).st_mode), 0o600, name)
        config = self.read(os.path.join(data_dir, "config.ini"))
        for line in ("env=local", "local_region_lookup_url=https://127.0.0.1:4433",
                     "server_communication_status_update_timeout_sec=5"):
            self.assertIn(line + "\n", config)
        secrets_ini = self.read(os.path.join(data_dir, "secrets.ini"))
        secret_values(self, secrets_ini)
        self.assertIn("log_upload_key=up-key-1\n", secrets_ini)
        self.assertIn("telemetry_key=tl-key-2\n", secrets_ini)
        resources = os.path.join(self.work.name, "root", "usr/share/zelk-epp")
        for name, source in (("libcurl_ca_certs.pem", "sim-ca.crt"), ("engine_vendor_anchor.pem", "vendor-ca.crt"),
                             ("gui_anchor.pem", "gui-ca.crt")):
            self.assertEqual(self.read(os.path.join(resources, name)),
                             self.read(os.path.join(self.work.name, source)), name)
        # Enrolment makes these; an installation leaves none of them.
        for name in ("privkey.pem", "pubkey.pem", "local/certificate.txt", "local/cfg.json", "prod"):
            self.assertFalse(os.path.exists(os.path.join(data_dir, name)), name)

    def test_without_optional_values_nothing_of_them_is_written_and_secrets_differ_per_root(self):
        first = self.install(os.path.join(self.work.name, "a"))
        second = self.install(os.path.join(self.work.name, "b"))
        config = self.read(os.path.join(first, "config.ini"))
        self.assertNotIn("server_communication_status_update_timeout_sec", config)
        texts = [self.read(os.path.join(d, "secrets.ini")) for d in (first, second)]
        for text in texts:
            self.assertNotIn("log_upload_key", text)
            self.assertNotIn("telemetry_key", text)
        self.assertNotEqual(secret_values(self, texts[0]), secret_values(self, texts[1]))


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
            secret_values(self, f.read())
        self.assertTrue(os.path.isfile(os.path.join(self.data_dir, "privkey.pem")))


if __name__ == "__main__":
    unittest.main()
