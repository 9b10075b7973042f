#!/usr/bin/python3
"""Steps of scripts/demo.sh that are easier in Python than in the shell.

  demo_helper.py stage-engine --standin LIB --watch DIR --quarantine DIR --out FOLDER
      lays out the engine package's content: AVP/product/lib/epsdk.so (0755) and standin.json beside it
  demo_helper.py install --root R --sim-ca PFX --vendor-ca PFX --gui-anchor CRT --region-url URL
                 [--upload-key K] [--telemetry-key K] [--status-period S]
      leaves the root as an installation would, before enrolment: resources (the service's CA, the engine
      vendor's and the GUI's anchors), settings for the "local" environment, the local secrets and the shared keys
  demo_helper.py provision --root R --sim-ca PFX --vendor-ca PFX --sim-url URL --watch DIR
      leaves the root as enrolment and the configuration download would: settings, secrets, resources,
      client key and certificate (issued by the service's CA), stored scan configuration
  demo_helper.py scan-config --watch DIR [--global JSON] [--version N]
      prints the scan configuration the service hands out (a new version is a new configuration)
  demo_helper.py sim-state --control-port P --json TEXT       merges a state object into the service
  demo_helper.py control --control-port P METHOD PATH [--json TEXT]   any control call; prints its answer
  demo_helper.py wait-request --control-port P --path REGEX [--since N] [--accepted] [--cert] --seconds S
      waits for a request to the service (accepted: events taken, telemetry signed; cert: with a client
      certificate) and describes it
  demo_helper.py wait-stage --control-port P --id ID --stage STAGE --seconds S
      waits for an endpoint action's stage report and prints the stages so far
  demo_helper.py journal --control-port P                     prints what the service was asked
  demo_helper.py journal-summary --control-port P             counts the requests by path
  demo_helper.py status-summary < STATUS_JSON                 names the module states and quarantined files
"""

import argparse
import base64
import json
import os
import re
import secrets
import shutil
import string
import sys
import time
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


def random_text(length):
    alphabet = string.ascii_letters + string.digits
    return "".join(secrets.choice(alphabet) for _ in range(length))


def write_resources(root, sim_ca, vendor_ca, gui_anchor=None):
    """Read-only resources: the service's CA for HTTPS, the engine vendor's anchor, the installer description and,
    when given, the anchor of the GUI program's signature."""
    resources = os.path.join(root, RESOURCES_DIR)
    os.makedirs(resources, mode=0o755, exist_ok=True)
    shutil.copyfile(sim_ca + ".crt", os.path.join(resources, "libcurl_ca_certs.pem"))
    shutil.copyfile(vendor_ca + ".crt", os.path.join(resources, "engine_vendor_anchor.pem"))
    if gui_anchor:
        shutil.copyfile(gui_anchor, os.path.join(resources, "gui_anchor.pem"))
    with open(os.path.join(resources, "installer.xml"), "w") as f:
        f.write("<installer/>\n")


def make_data_dir(root, env):
    data_dir = os.path.join(root, DATA_DIR)
    env_dir = os.path.join(data_dir, env)
    os.makedirs(env_dir, mode=0o700, exist_ok=True)
    # makedirs gives only the last folder its mode: the data directory must not be readable by others either.
    for folder in (data_dir, env_dir):
        os.chmod(folder, 0o700)
    return data_dir, env_dir


def secrets_text(passphrase, upload_key=None, telemetry_key=None):
    """The local secrets are written with whatever they will protect: a daemon that finds secrets.ini never
    generates secrets of its own. The shared keys of log upload and telemetry come with the installation."""
    text = "[secrets]\nkey_passphrase=%s\ncore_cfg_key=%s\ncore_cfg_iv=%s\n" % (
        passphrase, random_text(32), random_text(16))
    if upload_key:
        text += "log_upload_key=%s\n" % upload_key
    if telemetry_key:
        text += "telemetry_key=%s\n" % telemetry_key
    return text


def install(args):
    root = os.path.abspath(args.root)
    data_dir, _ = make_data_dir(root, "local")
    write_resources(root, args.sim_ca, args.vendor_ca, args.gui_anchor)
    # The "local" environment finds its region through the lookup address; the region's answer gives every other
    # address. Only the status period is shortened, so that the service's notifications arrive within seconds.
    settings = "[general]\nenv=local\nlocal_region_lookup_url=%s\n" % args.region_url
    if args.status_period:
        settings += "server_communication_status_update_timeout_sec=%d\n" % args.status_period
    write_private(os.path.join(data_dir, "config.ini"), settings)
    write_private(os.path.join(data_dir, "secrets.ini"),
                  secrets_text(random_text(18), args.upload_key, args.telemetry_key))
    return 0


def provision(args):
    root = os.path.abspath(args.root)
    data_dir, env_dir = make_data_dir(root, ENV)
    write_resources(root, args.sim_ca, args.vendor_ca)

    # Settings: the configuration service is the simulated one; the rest keeps its defaults.
    write_private(os.path.join(data_dir, "config.ini"),
                  "[general]\nconfig_server_url=%s\n" % args.sim_url)

    passphrase = random_text(18)
    write_private(os.path.join(data_dir, "secrets.ini"), secrets_text(passphrase))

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


def scan_config(args):
    cfg = scan_configuration(args.watch)
    cfg["cfgVersion"] = args.version
    if args.global_json:
        cfg["globalConfiguration"] = json.loads(args.global_json)
    print(json.dumps(cfg))
    return 0


def control(port, path, body=None, method=None):
    data = None if body is None else json.dumps(body).encode()
    request = urllib.request.Request("http://127.0.0.1:%d%s" % (port, path), data=data,
                                     method=method or ("GET" if body is None else "POST"),
                                     headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(request, timeout=10) as reply:
        return json.loads(reply.read().decode())


def sim_state(args):
    control(args.control_port, "/control/state", json.loads(args.json))
    return 0


def control_call(args):
    body = None if args.json is None else json.loads(args.json)
    print(json.dumps(control(args.control_port, args.path, body, args.method)))
    return 0


def describe(entry):
    """One line about a request: its path and what the service found in it."""
    text = "%s %s" % (entry["method"], entry["path"])
    cert = entry.get("client_cert")
    if cert:
        cn = [p[3:] for p in cert["subject"].split(",") if p.startswith("CN=")]
        text += "  (certificate CN=%s)" % (cn[0] if cn else cert["subject"])
    batch = entry.get("events_batch")
    if batch:
        text += "\n    %d event(s) %s, event types %s" % (batch["count"], "accepted" if batch["accepted"] else "refused",
                                                      ", ".join(str(t) for t in batch["event_types"]))
    telemetry = entry.get("telemetry")
    if telemetry:
        record = telemetry.get("record") or {}
        fields = ["%s=%s" % (k, v) for k, v in sorted(record.items()) if not isinstance(v, list)]
        text += "\n    signature %s; a record of %d fields: %s%s" % (
            "valid" if telemetry["authorized"] else "INVALID", len(record), ", ".join(fields[:3]),
            ", ..." if len(fields) > 3 else "")
    if entry["path"].startswith("/upload_vpn_logs/"):
        text += "\n    a zip of %d bytes" % len(base64.b64decode(entry["body_b64"]))
    cfg = entry.get("cfg_sent")
    if cfg:
        text += "\n    configuration: profile \"%s\" version %s, global configuration %s" % (
            cfg.get("profileName"), cfg.get("cfgVersion"), json.dumps(cfg.get("globalConfiguration")))
    return text


def matches(entry, args):
    if not re.fullmatch(args.path, entry["path"]) or (args.cert and not entry.get("client_cert")):
        return False
    if args.accepted:
        if "events_batch" in entry and not entry["events_batch"]["accepted"]:
            return False
        if "telemetry" in entry and not entry["telemetry"]["authorized"]:
            return False
    return True


def wait_request(args):
    deadline = time.monotonic() + args.seconds
    while True:
        entries = control(args.control_port, "/control/journal")[args.since:]
        found = [e for e in entries if matches(e, args)]
        if found:
            print("  service got: " + describe(found[0]))
            return 0
        if time.monotonic() > deadline:
            print("  no request to %s within %d s" % (args.path, args.seconds), file=sys.stderr)
            return 1
        time.sleep(0.3)


def wait_stage(args):
    deadline = time.monotonic() + args.seconds
    while True:
        history = control(args.control_port, "/control/actions")["history"].get(args.id, [])
        stages = [h["body"].get("stage") if isinstance(h["body"], dict) else None for h in history]
        if args.stage in stages:
            print("  stages reported for %s: %s" % (args.id, " -> ".join(str(s) for s in stages)))
            return 0
        if time.monotonic() > deadline:
            print("  action %s reached no %s within %d s (reported: %s)" % (args.id, args.stage, args.seconds,
                                                                        stages), file=sys.stderr)
            return 1
        time.sleep(0.3)


def journal(args):
    entries = control(args.control_port, "/control/journal")
    print("  %d request(s):" % len(entries))
    for entry in entries:
        target = entry["path"] + ("?" + entry["query"] if entry["query"] else "")
        cert = entry.get("client_cert")
        who = ("client certificate %s" % cert["subject"]) if cert else "no client certificate"
        print("  %-6s %s  (%s)" % (entry["method"], target, who))
    return 0


def journal_summary(args):
    entries = control(args.control_port, "/control/journal")
    counts = {}
    for entry in entries:
        key = "%s %s" % (entry["method"], re.sub(r"/upload_vpn_logs/v1/.*", "/upload_vpn_logs/v1/...",
                                                   re.sub(r"/actions/[^/]+$", "/actions/{id}", entry["path"])))
        counts[key] = counts.get(key, 0) + 1
    print("  %d request(s) to the service:" % len(entries))
    for key in sorted(counts):
        print("  %5d  %s" % (counts[key], key))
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
    p = sub.add_parser("install")
    p.add_argument("--root", required=True)
    p.add_argument("--sim-ca", required=True)
    p.add_argument("--vendor-ca", required=True)
    p.add_argument("--gui-anchor")
    p.add_argument("--region-url", required=True)
    p.add_argument("--upload-key")
    p.add_argument("--telemetry-key")
    p.add_argument("--status-period", type=int)
    p = sub.add_parser("provision")
    p.add_argument("--root", required=True)
    p.add_argument("--sim-ca", required=True)
    p.add_argument("--vendor-ca", required=True)
    p.add_argument("--sim-url", required=True)
    p.add_argument("--watch", required=True)
    p = sub.add_parser("scan-config")
    p.add_argument("--watch", required=True)
    p.add_argument("--global", dest="global_json")
    p.add_argument("--version", type=int, default=1)
    p = sub.add_parser("sim-state")
    p.add_argument("--control-port", type=int, required=True)
    p.add_argument("--json", required=True)
    p = sub.add_parser("control")
    p.add_argument("--control-port", type=int, required=True)
    p.add_argument("method", choices=("GET", "POST", "DELETE"))
    p.add_argument("path")
    p.add_argument("--json")
    p = sub.add_parser("wait-request")
    p.add_argument("--control-port", type=int, required=True)
    p.add_argument("--path", required=True)
    p.add_argument("--since", type=int, default=0)
    p.add_argument("--accepted", action="store_true")
    p.add_argument("--cert", action="store_true")
    p.add_argument("--seconds", type=int, required=True)
    p = sub.add_parser("wait-stage")
    p.add_argument("--control-port", type=int, required=True)
    p.add_argument("--id", required=True)
    p.add_argument("--stage", required=True)
    p.add_argument("--seconds", type=int, required=True)
    for name in ("journal", "journal-summary"):
        p = sub.add_parser(name)
        p.add_argument("--control-port", type=int, required=True)
    sub.add_parser("status-summary")
    args = parser.parse_args(argv)
    return {"status-summary": status_summary, "stage-engine": stage_engine, "install": install,
            "provision": provision, "scan-config": scan_config, "sim-state": sim_state, "control": control_call,
            "wait-request": wait_request, "wait-stage": wait_stage, "journal": journal,
            "journal-summary": journal_summary}[args.command](args)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
