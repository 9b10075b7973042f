"""Telemetry collector route of the simulated management service.

Imported by mgmt_sim.py after sim_routes; the route joins sim_routes' table through @route.

POST <telemetry address>/pub/eppUpdate: the body is an EppClientNotifications record, decoded with the project's
schema (proto/client_notifications.proto, through protoc --decode); "Authorization: Client <t>_<Base64(SHA-256(
"<t>:<key>"))>" is recomputed with the telemetry_key of the daemon's secrets file. The journal entry gets
"telemetry": {"authorized", "record" (field name -> value; enumerations by name; absent fields absent) | null,
"error"}. Answers 200, 401 for a wrong or missing signature, 400 for a body that is no such record.

State read here (POST /control/state):
  "secrets_file"  path of the daemon's secrets.ini ([secrets] telemetry_key); absent = every request unauthorized
"""

import base64
import codecs
import configparser
import hashlib
import hmac
import os
import shutil
import subprocess

from sim_routes import Reply, route

PROTO_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "proto")
TELEMETRY_RECORD = "proto.client_notifications.EppClientNotifications"


def _telemetry_key(sim):
    path = sim.get_state("secrets_file")
    if not path:
        return None
    parser = configparser.ConfigParser(interpolation=None)
    if not parser.read(path):
        return None
    return parser.get("secrets", "telemetry_key", fallback=None) or None


def _authorized(header, key):
    if key is None or not header or not header.startswith("Client "):
        return False
    stamp, _, signature = header[len("Client "):].partition("_")
    if not stamp.isdigit():
        return False
    expected = base64.b64encode(hashlib.sha256(("%s:%s" % (stamp, key)).encode()).digest()).decode()
    return hmac.compare_digest(expected, signature)


def _text_value(text):
    if text.startswith('"'):
        return codecs.escape_decode(text[1:-1].encode())[0].decode("utf-8", "replace")
    if text in ("true", "false"):
        return text == "true"
    try:
        return int(text)
    except ValueError:
        pass
    try:
        return float(text)
    except ValueError:
        return text  # an enumeration value's name


def decode_telemetry_record(body):
    """The record's top-level fields as a dict; ValueError when the body is not such a record."""
    result = subprocess.run(
        [shutil.which("protoc") or "/usr/bin/protoc", "-I", PROTO_DIR, "--decode=" + TELEMETRY_RECORD,
         "client_notifications.proto"],
        input=body, capture_output=True, timeout=30)
    if result.returncode != 0:
        raise ValueError(result.stderr.decode("utf-8", "replace").strip() or "undecodable record")
    record = {}
    depth = 0
    for line in result.stdout.decode("utf-8", "replace").splitlines():
        stripped = line.strip()
        if stripped.endswith("{"):
            if depth == 0:
                record.setdefault(stripped[:-1].strip(), []).append({})
            depth += 1
        elif stripped == "}":
            depth -= 1
        elif depth == 0 and ": " in stripped:
            name, value = stripped.split(": ", 1)
            record[name] = _text_value(value)
    return record


@route("POST", r"(/.*)?/pub/eppUpdate", False)
def telemetry_update(request):
    found = {"authorized": False, "record": None, "error": ""}
    request.entry["telemetry"] = found
    try:
        found["record"] = decode_telemetry_record(request.body)
    except (ValueError, subprocess.SubprocessError) as e:
        found["error"] = "bad record: %s" % e
        return Reply(400, {"message": found["error"]})
    found["authorized"] = _authorized(request.headers.get("Authorization"), _telemetry_key(request.sim))
    if not found["authorized"]:
        found["error"] = "unauthorized"
        return Reply(401, {"message": "unauthorized"})
    return Reply(200, {"message": "ok"})
