"""Log-upload route of the simulated management service.

POST /upload_vpn_logs/v1/<file id>/<unix seconds> takes a log bundle (chunked or not). The route checks
"X-Verify": Base64 of the SHA-256 of "<key>:<request path>", the key being the state's "log_upload_key"
(the key provisioned in the daemon's secrets file), and "X-Client-Suffix: .zip". It answers 201 when both
hold, 400 with a text otherwise, 500 when no key was set. The received archive stays in the journal
("body_b64") for tests to open.
"""

import base64
import hashlib

from sim_routes import Reply, route


def upload_signature(key, path):
    return base64.b64encode(hashlib.sha256(("%s:%s" % (key, path)).encode()).digest()).decode()


@route("POST", r"/upload_vpn_logs/v1/[^/]+/[0-9]+", False)
def upload_logs(request):
    key = request.sim.get_state("log_upload_key")
    if not key:
        return Reply(500, "no log upload key set", content_type="text/plain")
    if request.headers.get("X-Verify") != upload_signature(key, request.path):
        return Reply(400, "X-Verify does not match", content_type="text/plain")
    if request.headers.get("X-Client-Suffix") != ".zip":
        return Reply(400, "unexpected X-Client-Suffix", content_type="text/plain")
    return Reply(201, "", content_type=None)
