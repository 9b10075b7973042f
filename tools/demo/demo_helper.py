#!/usr/bin/python3
"""Steps of scripts/demo.sh that are easier in Python than in the shell.

  demo_helper.py stage-engine --standin LIB --watch DIR --quarantine DIR --out FOLDER
      lays out the engine package's content: AVP/product/lib/epsdk.so (0755) and standin.json beside it
  demo_helper.py provision --root R --sim-ca PFX --vendor-ca PFX --sim-url URL --watch DIR
      leaves the root as enrolment and the configuration download would: settings, secrets, resources,
      client key and certificate (issued by the service's CA), stored scan configuration
  demo_helper.py sim-state --control-port P --json TEXT       merges a state object into the service
  demo_helper.py journal --control-port P                     prints what the service was asked
  demo_helper.py status-summary < STATUS_JSON                 names the module states and quarantined files
"""

import argparse
import json
import os
import secrets
import shutil
import string
import sys
import urllib.request

sys.dont_write_bytecode = True  # keep the source tree clean
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "pki"))

import make_pki  # noqa: E402
from cryptography.hazmat.primitives import serialization  # noqa: E402

DATA_DIR = "var/lib/ZelkNetworks/EndpointProtection"
RESOURCES_DIR = "usr/share/zelk-epp"
ENV = "prod"


def write_private(path, data, mode=0o600):
    """Writes a file that only root may read, creating its folders 0700."""
    os.makedirs(os.path.dirname(path), mode=0o700, exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_NOFOLLOW, mode)
    with os.fdopen(fd, "wb") as f:
        f.write(data)
    os.chmod(path, mode)


def stage_engine(args):
    lib_dir = os.path.join(args.out, "AVP", "product", "lib")
    os.makedirs(lib_dir, mode=0o755, exist_ok=True)
    lib = os.path.join(lib_dir, "epsdk.so")
    shutil.copyfile(args.standin, lib)
    os.chmod(lib, 0o755)
    config = {"watch": [os.path.abspath(args.watch)], "quarantine_dir": os.path.abspath(args.quarantine),
              "blocklist_sha256": []}
    write_private(os.path.join(lib_dir, "standin.json"), json.dumps(config), 0o644)
    return 0


def scan_configuration(watch):
    """A stored scan configuration with on-access scanning that quarantines infected files."""
    return {
        "profileId": 1, "profileName": "Demo", "cfgVersion": 1,
        "policy": {"id": 1, "name": "Demo policy"},
        "onAccessCfg": {
            "cst_cfg": {
                "scan_adware": True, "scan_spyware": True, "scan_dialer": True, "scan_application": True,
                "scan_key_loggers": True, "scan_PUA": True,
                "actions_for_infected_local": ["move_to_quarantine", "deny"],
                "actions_for_suspicious_local": ["move_to_quarantine", "deny"],
                "actions_for_infected_network": ["deny"], "actions_for_suspicious_network": ["deny"],
                "scan_archives": False, "max_archive_file_size_bytes": 10485760, "max_archive_depth_level": 2,
                "max_file_size_bytes": 104857600,
                "paranoid_configuration": {"targeted_attacks": "off", "suspicious_files": "off",
                                           "exploits": "off", "ransomware": "off", "greyware": "off"},
                "use_smart_scan": True, "use_exclusions": True, "scan_process_start": False,
                "scan_process_cmdline": False, "scan_process_memory": False,
                "compute_sha256_max_file_size_bytes": 104857600,
            },
            "exclusions_cfg": {"folders": [], "files": [], "local_extensions": [], "network_extensions": [],
                               "file_hashes": []},
        },
        "atcCfg": None, "onDemandScanCfg": None, "antiExploitCfg": None, "edrCfg": None,
        "globalConfiguration": None,
        "antiTamperCfg": {"enabled": False},
        "updateDbCfg": {"enabled": False},
    }


def provision(args):
    root = os.path.abspath(args.root)
    data_dir = os.path.join(root, DATA_DIR)
    env_dir = os.path.join(data_dir, ENV)
    resources = os.path.join(root, RESOURCES_DIR)
    os.makedirs(env_dir, mode=0o700, exist_ok=True)
    # makedirs gives only the last folder its mode: the data directory must not be readable by others either.
    for folder in (data_dir, env_dir):
        os.chmod(folder, 0o700)
    os.makedirs(resources, mode=0o755, exist_ok=True)

    # Read-only resources: the service's CA for HTTPS, the engine vendor's anchor, the installer description.
    shutil.copyfile(args.sim_ca + ".crt", os.path.join(resources, "libcurl_ca_certs.pem"))
    shutil.copyfile(args.vendor_ca + ".crt", os.path.join(resources, "engine_vendor_anchor.pem"))
    with open(os.path.join(resources, "installer.xml"), "w") as f:
        f.write("<installer/>\n")

    # Settings: the configuration service is the simulated one; the rest keeps its defaults.
    write_private(os.path.join(data_dir, "config.ini"),
                  "[general]\nconfig_server_url=%s\n" % args.sim_url)

    # The local secrets are written with the private key they protect: a daemon that finds a key file never
    # generates secrets of its own.
    alphabet = string.ascii_letters + string.digits

    def random_text(length):
        return "".join(secrets.choice(alphabet) for _ in range(length))

    passphrase = random_text(18)
    write_private(os.path.join(data_dir, "secrets.ini"),
                  "[secrets]\nkey_passphrase=%s\ncore_cfg_key=%s\ncore_cfg_iv=%s\n"
                  % (passphrase, random_text(32), random_text(16)))

    # The device's identity as the enrolment leaves it: a key pair (private key encrypted PKCS#8) and a
    # client certificate issued by the service's CA.
    ca_cert, ca_key = make_pki.load_pair(args.sim_ca)
    key = make_pki.new_key()
    cert = make_pki.issue(ca_cert, ca_key, key.public_key(), "client", "demo-endpoint")
    write_private(os.path.join(data_dir, "privkey.pem"), key.private_bytes(
        serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
        serialization.BestAvailableEncryption(passphrase.encode())))
    write_private(os.path.join(data_dir, "pubkey.pem"), key.public_key().public_bytes(
        serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo))
    write_private(os.path.join(env_dir, "certificate.txt"), cert.public_bytes(serialization.Encoding.PEM))

    # The scan configuration as the configuration download stores it.
    write_private(os.path.join(env_dir, "cfg.json"), json.dumps(scan_configuration(args.watch), indent=2))
    print("  client certificate: CN=demo-endpoint, serial %x, issued by %s"
          % (cert.serial_number, ca_cert.subject.rfc4514_string()))
    print("  scan profile: \"Demo\", on-access: move_to_quarantine, deny")
    return 0


def control(port, path, body=None):
    data = None if body is None else json.dumps(body).encode()
    request = urllib.request.Request("http://127.0.0.1:%d%s" % (port, path), data=data,
                                     method="GET" if body is None else "POST",
                                     headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(request, timeout=10) as reply:
        return json.loads(reply.read().decode())


def sim_state(args):
    control(args.control_port, "/control/state", json.loads(args.json))
    return 0


def journal(args):
    entries = control(args.control_port, "/control/journal")
    print("  %d request(s):" % len(entries))
    for entry in entries:
        target = entry["path"] + ("?" + entry["query"] if entry["query"] else "")
        cert = entry.get("client_cert")
        who = ("client certificate %s" % cert["subject"]) if cert else "no client certificate"
        print("  %-6s %s  (%s)" % (entry["method"], target, who))
    return 0


MODULE_STATUS = {0: "Starting", 1: "Running", 2: "Disabled", 3: "CannotStart", 4: "NotRunning", 5: "Error",
                 6: "Partial"}


def status_summary(args):
    status = json.load(sys.stdin)
    for name in ("onaccess", "atc", "anti_tamper"):
        value = status[name]["status"]
        print("  %-12s %s (%d)" % (name + ":", MODULE_STATUS.get(value, "?"), value))
    files = status.get("quarantined_files") or []
    print("  quarantined: %d file(s)" % len(files))
    for item in files:
        print("    %s  threat %s  id %s" % (item["path"], item.get("threatname"), item["id"]))
    return 0


def main(argv):
    parser = argparse.ArgumentParser(description="Demo steps")
    sub = parser.add_subparsers(dest="command", required=True)
    p = sub.add_parser("stage-engine")
    p.add_argument("--standin", required=True)
    p.add_argument("--watch", required=True)
    p.add_argument("--quarantine", required=True)
    p.add_argument("--out", required=True)
    p = sub.add_parser("provision")
    p.add_argument("--root", required=True)
    p.add_argument("--sim-ca", required=True)
    p.add_argument("--vendor-ca", required=True)
    p.add_argument("--sim-url", required=True)
    p.add_argument("--watch", required=True)
    p = sub.add_parser("sim-state")
    p.add_argument("--control-port", type=int, required=True)
    p.add_argument("--json", required=True)
    p = sub.add_parser("journal")
    p.add_argument("--control-port", type=int, required=True)
    sub.add_parser("status-summary")
    args = parser.parse_args(argv)
    return {"status-summary": status_summary, "stage-engine": stage_engine, "provision": provision, "sim-state": sim_state,
            "journal": journal}[args.command](args)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
