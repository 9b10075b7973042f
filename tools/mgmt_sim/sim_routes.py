"""Route table of the simulated management service.

Each operation of the service is one entry: method, path pattern (a regular expression matched
against the whole path, without the query), whether the route is bound to a client certificate,
and a handler that receives a `Request` and answers a `Reply`. A certificate-bound route answers
400 with "The SSL certificate error" before its handler runs when the client presented no
certificate or one the service does not know (revoked, or not issued by it in strict mode).

Tests replace any route's answer with scripted replies (see mgmt_sim.py); a route that is not in
the table answers only scripted replies and 404 otherwise. Add new operations with @route below, or
group them in a module of their own that mgmt_sim.py imports (sim_enrolment.py: enrolment).
"""

import json
import re
import urllib.parse

from cryptography import x509


REGISTRATION = "/api/endpoint-registration"
CONFIG = "/api/epp-config"
ONLINE = "/api/epp-online/endpoint"

SERVICE_URL_NAMES = (
    "registrationServiceUrl",
    "certifiedRegistrationServiceUrl",
    "configServiceUrl",
    "onlineServiceUrl",
    "clientUpgradeServiceUrl",
    "logUploadServiceUrl",
    "telemetryServiceUrl",
)


class Reply:
    def __init__(self, status=200, body=b"", headers=None, content_type="application/json"):
        if isinstance(body, (dict, list)):
            body = json.dumps(body, separators=(",", ":"), sort_keys=True)
        if isinstance(body, str):
            body = body.encode()
        self.status = status
        self.body = body
        self.headers = list((headers or {}).items())
        if content_type and not any(k.lower() == "content-type" for k, _ in self.headers):
            self.headers.append(("Content-Type", content_type))


def envelope(ok=True, error="", **extra):
    body = {"isSuccessful": ok, "error": error}
    body.update(extra)
    return Reply(200, body)


class Route:
    def __init__(self, method, pattern, cert_required, handler):
        self.method = method
        self.pattern = re.compile(pattern)
        self.cert_required = cert_required
        self.handler = handler

    def matches(self, method, path):
        return self.method == method and self.pattern.fullmatch(path) is not None


ROUTES = []


def route(method, pattern, cert_required):
    def register(handler):
        ROUTES.append(Route(method, pattern, cert_required, handler))
        return handler
    return register


def find_route(method, path):
    for r in ROUTES:
        if r.matches(method, path):
            return r
    return None


def cert_bound(path):
    """Whether any built-in route on this path needs a certificate (scripted replies inherit it)."""
    return any(r.pattern.fullmatch(path) and r.cert_required for r in ROUTES)


# Control paths that modules add: (method, path) -> handler(sim, JSON body or None) answering a JSON value
# (None for {"ok": true}); ValueError, KeyError and TypeError answer 400.
CONTROL = {}


def control(method, path, handler):
    CONTROL[(method, path)] = handler


# Functions of the sim that add notification words to every status report (sim_actions.py: "get_actions_v2").
status_words = []


# Status reports ---------------------------------------------------------------------------------
# Every report is journalled like any request; the reply carries the notifications queued for the
# reporting endpoint (by its certificate name) and those queued for any endpoint ("*"), once each.

@route("POST", ONLINE + r"/sync/UpdateClientStatus", True)
def update_client_status(request):
    sim = request.sim
    name = request.cert_cn()
    with sim.lock:
        words = sim.notifications.pop(name, []) if name else []
        words = sim.notifications.pop("*", []) + words
    for extra in status_words:
        words += [w for w in extra(sim) if w not in words]
    return Reply(200, {"actions": words})


def certificate_subject(cert_der):
    cert = x509.load_der_x509_certificate(cert_der)
    return cert.subject.rfc4514_string(), format(cert.serial_number, "x")


# Engine installer package -----------------------------------------------------------------------
# State: "downloads" ({name: file path}) served at /downloads/<name>; "sdk_package" (a name of
# "downloads") offered by get-sdk-download-url, or "sdk_download_url" to hand out any address.

@route("GET", CONFIG + r"/get-sdk-download-url", True)
def sdk_download_url(request):
    query = urllib.parse.parse_qs(request.query)
    if not query.get("processorType") or not query.get("sdkVersion"):
        return Reply(200, {"isSuccessful": False, "error": "processorType and sdkVersion are required",
                           "downloadUrl": None})
    url = request.sim.get_state("sdk_download_url")
    name = request.sim.get_state("sdk_package")
    if url is None and name is not None:
        url = request.sim.base_url + "/downloads/" + urllib.parse.quote(name)
    if url is None:
        return Reply(200, {"isSuccessful": False, "error": None, "downloadUrl": None})
    return Reply(200, {"isSuccessful": True, "error": None, "downloadUrl": url})


def _chunked(data, size=100):
    out = b""
    for i in range(0, len(data), size):
        piece = data[i:i + size]
        out += b"%x\r\n" % len(piece) + piece + b"\r\n"
    return out + b"0\r\n\r\n"


@route("GET", r"/downloads/[^/]+", False)
def download(request):
    """Serves a file of the state's "downloads"; "?chunked=1" sends it without a known length."""
    name = urllib.parse.unquote(request.path.rsplit("/", 1)[1])
    path = request.sim.get_state("downloads", {}).get(name)
    if path is None:
        return Reply(404, b"not found", content_type="text/plain")
    with open(path, "rb") as f:
        data = f.read()
    if "chunked=1" in request.query.split("&"):
        return Reply(200, _chunked(data), {"Transfer-Encoding": "chunked"},
                     content_type="application/octet-stream")
    return Reply(200, data, content_type="application/octet-stream")
