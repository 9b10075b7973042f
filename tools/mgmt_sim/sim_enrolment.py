"""Enrolment routes of the simulated management service.

Imported by mgmt_sim.py after sim_routes; the routes join sim_routes' table through @route.

State read here (POST /control/state):
  "tokens"        accepted enrolment tokens; absent = any token, reusable. A listed token is used up by
                  the first successful registration/start; later ones answer "Token not found" (the
                  region lookup still knows it). "used_tokens" lists the spent ones (set [] to reset).
  "account_id"    accountID of registration/start (default 4242; null is sent as null)
  "endpoint_id"   endpointID (default "endpoint-" + agentID; null is sent as null); the certificate's CN
  "certificate_lifetime_seconds", "certificate_not_before_seconds"
                  validity of issued certificates relative to now (defaults 365 days, -3600)
  "urls"          the region's seven addresses (default: every one is this service's https address)
  "bypass_seeds"  {"upgrade", "uninstall"} of get-core-config
"""

from cryptography.hazmat.primitives import serialization

import make_pki
from sim_routes import REGISTRATION, SERVICE_URL_NAMES, Reply, envelope, route

_MISSING = object()


def _issue_for(request, public_pem, cn):
    public_key = serialization.load_pem_public_key(public_pem.encode())
    sim = request.sim
    cert = make_pki.issue(sim.ca_cert, sim.ca_key, public_key, "client", cn,
                          not_before=int(sim.get_state("certificate_not_before_seconds", -3600)),
                          not_after=int(sim.get_state("certificate_lifetime_seconds", 365 * 86400)))
    sim.remember_issued(cert)
    return cert.public_bytes(serialization.Encoding.PEM).decode()


def _region_urls(request):
    urls = request.sim.get_state("urls")
    if urls is None:
        urls = {name: request.sim.base_url for name in SERVICE_URL_NAMES}
    return urls


def _token_known(sim, token):
    tokens = sim.get_state("tokens")
    return tokens is None or token in tokens


def _take_token(sim, token):
    """Uses up a listed token; False when it is unknown or was used before."""
    with sim.lock:
        tokens = sim.state.get("tokens")
        if tokens is None:
            return True
        used = sim.state.setdefault("used_tokens", [])
        if token not in tokens or token in used:
            return False
        used.append(token)
        return True


@route("GET", r"/connectivity-check", False)
def connectivity_check(request):
    return Reply(200, b"", content_type=None)


@route("POST", r"/api/endpoint-registration/region", False)
def region_lookup(request):
    if not _token_known(request.sim, request.json().get("token")):
        return envelope(False, "Invalid request")
    return envelope(urls=_region_urls(request))


@route("GET", REGISTRATION + r"/region/refresh", True)
def region_refresh(request):
    return envelope(urls=_region_urls(request))


@route("POST", REGISTRATION + r"/check-connection", False)
def check_connection(request):
    return envelope()


@route("POST", REGISTRATION + r"/registration/start", False)
def registration_start(request):
    body = request.json()
    sim = request.sim
    if not _take_token(sim, body.get("token")):
        return envelope(False, "Token not found")
    agent_id = str(body.get("agentID", "unknown-agent"))
    endpoint_id = sim.get_state("endpoint_id", _MISSING)
    if endpoint_id is _MISSING:
        endpoint_id = "endpoint-" + agent_id
    account_id = sim.get_state("account_id", 4242)
    certificate = _issue_for(request, body["publicKey"], endpoint_id or "unnamed-endpoint")
    return envelope(certificate=certificate, endpointID=endpoint_id,
                    accountID=None if account_id is None else int(account_id))


@route("POST", REGISTRATION + r"/registration/done", True)
def registration_done(request):
    return envelope()


@route("POST", REGISTRATION + r"/certificate/renew/start", True)
def certificate_renew(request):
    body = request.json()
    cn = request.cert_cn() or "renewed-agent"
    return envelope(certificate=_issue_for(request, body["publicKey"], cn))


@route("POST", REGISTRATION + r"/get-core-config", True)
def core_config(request):
    seeds = request.sim.get_state("bypass_seeds", {"upgrade": "seed-upgrade", "uninstall": "seed-uninstall"})
    return envelope(cfg={"antiTamperBypassSeeds": seeds})
