"""Client upgrade service of the simulated management service.

Imported by mgmt_sim.py after sim_routes; the routes join sim_routes' table through @route. Neither route needs
a client certificate.

GET <upgrade address>/getClientVersionByAccId?accountId=&user=&type=&currentVer=&uniState=&rolledBackFrom=
    Answers {"version", "url"}: the state's "upgrade_offer" when every parameter is there (accountId a
    number), {"version": currentVer, "url": ""} when no offer is set, and {"version": "0.0.0", "url": ""}
    when a parameter is missing or malformed, as the real service does. The journal entry gets
    "upgrade_query": the parsed parameters (one value each).
GET /upgrade/installers/<name>
    An installer package of the state's "upgrade_installers", built on request in the package format of
    tools/pki (manifest.json, manifest.json.p7s, payload/...); 404 for an unknown name.

State read here (POST /control/state):
  "upgrade_offer"       {"version": V, "installer": name} (url = this service's /upgrade/installers/<name>)
                        or {"version": V, "url": any address}
  "upgrade_installers"  {name: {"kind": "signed" | "tampered" | "unsigned", "signer": path prefix of a code
                        signer's .crt/.key (tools/pki), "files": {relative path: text}}}; "tampered" changes the
                        manifest after signing it, "unsigned" leaves out the signature
"""

import hashlib
import io
import json
import urllib.parse
import zipfile

import make_pki
from sim_routes import Reply, route

PARAMETERS = ("accountId", "user", "type", "currentVer", "uniState", "rolledBackFrom")


@route("GET", r"(/.*)?/getClientVersionByAccId", False)
def client_version(request):
    query = urllib.parse.parse_qs(request.query, keep_blank_values=True)
    found = {name: values[0] for name, values in query.items()}
    request.entry["upgrade_query"] = found
    required = [name for name in PARAMETERS if name != "rolledBackFrom"]
    if (any(not found.get(name) for name in required) or "rolledBackFrom" not in found
            or not found["accountId"].isdigit()):
        return Reply(200, {"version": "0.0.0", "url": ""})
    offer = request.sim.get_state("upgrade_offer")
    if not offer:
        return Reply(200, {"version": found["currentVer"], "url": ""})
    url = offer.get("url")
    if url is None:
        url = request.sim.base_url + "/upgrade/installers/" + urllib.parse.quote(offer["installer"])
    return Reply(200, {"version": offer["version"], "url": url})


def build_installer(recipe):
    """The package's bytes."""
    files = sorted(recipe.get("files", {}).items())
    manifest = json.dumps({"files": [
        {"mode": 0o644, "path": rel, "sha256": hashlib.sha256(text.encode()).hexdigest(), "size": len(text.encode())}
        for rel, text in files]}, separators=(",", ":"), sort_keys=True).encode()
    kind = recipe.get("kind", "signed")
    signature = None
    if kind != "unsigned":
        cert, key = make_pki.load_pair(recipe["signer"])
        signature = make_pki.sign_detached(cert, key, manifest)
    if kind == "tampered":
        manifest = manifest.replace(b'"files":', b'"files": ', 1)
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("manifest.json", manifest)
        if signature is not None:
            z.writestr("manifest.json.p7s", signature)
        for rel, text in files:
            z.writestr("payload/" + rel, text)
    return out.getvalue()


@route("GET", r"/upgrade/installers/[^/]+", False)
def installer(request):
    name = urllib.parse.unquote(request.path.rsplit("/", 1)[1])
    recipe = request.sim.get_state("upgrade_installers", {}).get(name)
    if recipe is None:
        return Reply(404, b"not found", content_type="text/plain")
    return Reply(200, build_installer(recipe), content_type="application/octet-stream")
