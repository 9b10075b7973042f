#!/usr/bin/python3
"""Simulated management service for tests and the demo.

HTTPS on 127.0.0.1 (ephemeral port unless --port) with a server certificate from a test CA. The client
certificate is optional at the TLS level; certificate-bound routes answer 400 "The SSL certificate
error" when it is missing or unknown. Request bodies may be chunked. Every request is journalled.

Start:
  mgmt_sim.py --ca DIR/ca --server DIR/server --ready-file FILE [--script FILE] [--exit-on-stdin-eof]
  (DIR/ca.crt + DIR/ca.key issue client certificates; DIR/server.crt + .key serve TLS; see tools/pki.)
  Once listening it writes FILE atomically: {"port": P, "control_port": C, "pid": N}.

Control API: plain HTTP on 127.0.0.1:C (never journalled), JSON bodies:
  GET    /control/journal   -> [entry...]; entry = {"method", "path", "query", "headers": [[k, v]...],
                               "body" (text, invalid UTF-8 replaced), "body_b64", "chunked" (bool),
                               "client_cert": {"subject", "serial"} | null, "time"}
  DELETE /control/journal   -> empties it
  POST   /control/replies   -> adds one reply or a list of them (see below); DELETE removes all
  POST   /control/state     -> merges an object into the state read by the built-in routes:
                               "strict_certs" (only certificates issued by this
                               service are known); the enrolment keys of sim_enrolment.py, the
                               telemetry key of sim_telemetry.py, the upgrade offer and
                               installers of sim_selfupdate.py
  POST   /control/revoke    -> {"serial": hex} makes that client certificate unknown
  POST   /control/notifications -> {"endpoint": certificate name or "*", "actions": [word...]} queues
                               notifications that the next status report of that endpoint is answered with
  GET    /control/issued    -> [{"subject", "serial"}...] certificates issued by the service
  /control/actions...        -> the endpoint actions of sim_actions.py
The --script file holds {"replies": [...], "state": {...}} applied at start.

A scripted reply: {"method": "GET" | "*", "path": "/exact/path" (query ignored unless the path holds
"?"), "path_regex": optional instead of "path", "status": 200, "body": text | "json": value |
"body_b64": bytes, "headers": {name: value}, "delay_ms": 0, "times": n (absent = every time),
"cert_required": bool (absent = as the built-in route on that path)}. The newest matching reply
wins; one whose "times" ran out is dropped. "stream_bytes": n sends n bytes of filler as the body
instead, in pieces (chunked, or with its length announced when "announce_length" is true) until all
went out or the client closed the connection; the request's journal entry then gets "sent_bytes", the
body bytes written before the end.
"""

import argparse
import base64
import http.server
import json
import os
import re
import ssl
import sys
import threading
import time
import urllib.parse

sys.dont_write_bytecode = True  # keep the source tree clean
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "pki"))
sys.path.insert(0, HERE)

import make_pki  # noqa: E402
import sim_routes  # noqa: E402
import sim_enrolment  # noqa: E402,F401  (its routes join the table)
import sim_log_upload  # noqa: E402,F401  (registers the log-upload route)
import sim_telemetry  # noqa: E402,F401  (its route joins the table)
import sim_actions  # noqa: E402,F401  (endpoint-action routes and control paths)
import sim_selfupdate  # noqa: E402,F401  (its routes join the table)
import sim_cfg  # noqa: E402,F401  (getCfg with its configuration fixtures)
import sim_events  # noqa: E402,F401  (event upload with scripted refusals)
from sim_routes import Reply  # noqa: E402

CERT_ERROR_BODY = "<html><body>400 Bad Request: The SSL certificate error</body></html>"


def log(text):
    sys.stderr.write("[mgmt_sim] %s\n" % text)
    sys.stderr.flush()


class Sim:
    def __init__(self, ca_cert, ca_key):
        self.ca_cert = ca_cert
        self.ca_key = ca_key
        self.base_url = ""
        self.lock = threading.Lock()
        self.journal = []
        self.replies = []
        self.state = {}
        self.revoked = set()
        self.issued = {}
        self.notifications = {}  # endpoint certificate name ("*": any endpoint) -> queued words
        self.stopping = threading.Event()

    def get_state(self, key, default=None):
        with self.lock:
            return self.state.get(key, default)

    def remember_issued(self, cert):
        with self.lock:
            self.issued[format(cert.serial_number, "x")] = cert.subject.rfc4514_string()

    def certificate_known(self, cert_info):
        if cert_info is None:
            return False
        with self.lock:
            if cert_info["serial"] in self.revoked:
                return False
            if self.state.get("strict_certs") and cert_info["serial"] not in self.issued:
                return False
        return True

    def add_replies(self, replies):
        if isinstance(replies, dict):
            replies = [replies]
        for reply in replies:
            if "path_regex" in reply:
                reply["_regex"] = re.compile(reply["path_regex"])
            elif "path" not in reply:
                raise ValueError("a reply needs path or path_regex")
        with self.lock:
            self.replies.extend(replies)

    def take_reply(self, method, path, query):
        full = path + ("?" + query if query else "")
        with self.lock:
            for reply in reversed(self.replies):
                if reply.get("method", "*") not in ("*", method):
                    continue
                if "_regex" in reply:
                    if not reply["_regex"].fullmatch(path):
                        continue
                elif reply["path"] != (full if "?" in reply["path"] else path):
                    continue
                if "times" in reply:
                    reply["times"] -= 1
                    if reply["times"] <= 0:
                        self.replies.remove(reply)
                return dict(reply)
        return None

    def record(self, entry):
        with self.lock:
            self.journal.append(entry)


def scripted_to_reply(script):
    if "json" in script:
        body = json.dumps(script["json"], separators=(",", ":")).encode()
    elif "body_b64" in script:
        body = base64.b64decode(script["body_b64"])
    else:
        body = script.get("body", "").encode()
    return Reply(int(script.get("status", 200)), body, script.get("headers"),
                 content_type="application/json" if "json" in script else None)


class Request:
    def __init__(self, sim, method, path, query, headers, body, cert, entry=None):
        self.sim = sim
        self.entry = entry if entry is not None else {}  # its journal entry; a route may add what it found
        self.method = method
        self.path = path
        self.query = query
        self.headers = headers
        self.body = body
        self.cert = cert

    def json(self):
        return json.loads(self.body.decode() or "null") or {}

    def cert_cn(self):
        if not self.cert:
            return None
        for part in self.cert["subject"].split(","):
            if part.startswith("CN="):
                return part[3:]
        return None


class ServiceHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "ZelkSim/1"

    def log_message(self, fmt, *args):
        log("%s %s" % (self.client_address[0], fmt % args))

    def _read_body(self):
        if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
            chunks = []
            while True:
                size_line = self.rfile.readline(1024)
                if not size_line:
                    raise ValueError("connection closed inside a chunked body")
                size = int(size_line.split(b";")[0].strip(), 16)
                if size == 0:
                    while self.rfile.readline(1024) not in (b"\r\n", b"\n", b""):
                        pass  # trailers
                    return b"".join(chunks), True
                chunks.append(self.rfile.read(size))
                self.rfile.readline(1024)
        length = int(self.headers.get("Content-Length") or 0)
        return (self.rfile.read(length) if length else b""), False

    def _peer_cert(self):
        try:
            der = self.connection.getpeercert(binary_form=True)
        except (ValueError, AttributeError):
            der = None
        if not der:
            return None
        subject, serial = sim_routes.certificate_subject(der)
        return {"subject": subject, "serial": serial}

    def _send(self, reply):
        self.send_response(reply.status)
        for name, value in reply.headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(reply.body)))
        self.send_header("Connection", "close")
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(reply.body)
        self.close_connection = True

    def _stream(self, script, entry):
        """Sends the filler body of a "stream_bytes" reply; notes how much went out before the client left."""
        total = int(script["stream_bytes"])
        announce = bool(script.get("announce_length"))
        piece = b"x" * 65536
        sent = 0
        try:
            self.send_response(int(script.get("status", 200)))
            self.send_header("Content-Type", "application/json")
            if announce:
                self.send_header("Content-Length", str(total))
            else:
                self.send_header("Transfer-Encoding", "chunked")
            self.send_header("Connection", "close")
            self.end_headers()
            while sent < total:
                data = piece[:min(len(piece), total - sent)]
                self.wfile.write(data if announce else b"%x\r\n" % len(data) + data + b"\r\n")
                sent += len(data)
            if not announce:
                self.wfile.write(b"0\r\n\r\n")
            self.wfile.flush()
        except OSError:
            pass  # the client stopped reading
        finally:
            self.close_connection = True
            with self.server.sim.lock:
                entry["sent_bytes"] = sent

    def _dispatch(self):
        sim = self.server.sim
        parsed = urllib.parse.urlsplit(self.path)
        try:
            body, chunked = self._read_body()
        except (ValueError, OSError) as e:
            log("bad request body: %s" % e)
            self._send(Reply(400, b"bad body", content_type=None))
            return
        cert = self._peer_cert()
        entry = {
            "method": self.command,
            "path": parsed.path,
            "query": parsed.query,
            "headers": [[k, v] for k, v in self.headers.items()],
            "body": body.decode("utf-8", "replace"),
            "body_b64": base64.b64encode(body).decode(),
            "chunked": chunked,
            "client_cert": cert,
            "time": time.time(),
        }
        sim.record(entry)
        script = sim.take_reply(self.command, parsed.path, parsed.query)
        builtin = sim_routes.find_route(self.command, parsed.path)
        if script is not None:
            needs_cert = script.get("cert_required", sim_routes.cert_bound(parsed.path))
        else:
            needs_cert = builtin is not None and builtin.cert_required
        if needs_cert and not sim.certificate_known(cert):
            self._send(Reply(400, CERT_ERROR_BODY, content_type="text/html"))
            return
        if script is not None:
            delay = script.get("delay_ms", 0) / 1000.0
            if delay and sim.stopping.wait(delay):
                return
            if "stream_bytes" in script:
                self._stream(script, entry)
                return
            self._send(scripted_to_reply(script))
            return
        if builtin is None:
            self._send(Reply(404, {"isSuccessful": False, "error": "Not found"}))
            return
        try:
            reply = builtin.handler(Request(sim, self.command, parsed.path, parsed.query,
                                            self.headers, body, cert, entry))
        except Exception as e:  # a handler fault must show as a 500, never kill the service
            log("route %s failed: %r" % (parsed.path, e))
            reply = Reply(500, {"isSuccessful": False, "error": "internal error: %s" % e})
        self._send(reply)

    do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = do_HEAD = _dispatch


class TlsServer(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, address, sim, context):
        super().__init__(address, ServiceHandler)
        self.sim = sim
        self.context = context

    def finish_request(self, request, client_address):
        # The handshake runs on the connection's own thread, so a silent client blocks nobody.
        request.settimeout(10)
        try:
            tls = self.context.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError) as e:
            log("TLS handshake with %s failed: %s" % (client_address[0], e))
            return
        tls.settimeout(30)
        try:
            self.RequestHandlerClass(tls, client_address, self)
        except OSError as e:
            log("connection from %s ended: %s" % (client_address[0], e))
        finally:
            try:
                tls.close()
            except OSError:
                pass


class ControlHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def _answer(self, status, value):
        body = json.dumps(value).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)
        self.close_connection = True

    def _json_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return json.loads(self.rfile.read(length).decode() or "null")

    def _module_control(self, method):
        """Control paths of the route modules; whether one answered."""
        handler = sim_routes.CONTROL.get((method, self.path))
        if handler is None:
            return False
        try:
            value = self._json_body() if method == "POST" else None
            result = handler(self.server.sim, value)
        except (ValueError, KeyError, TypeError) as e:
            self._answer(400, {"error": str(e)})
            return True
        self._answer(200, {"ok": True} if result is None else result)
        return True

    def do_GET(self):
        sim = self.server.sim
        if self._module_control("GET"):
            return
        with sim.lock:
            if self.path == "/control/journal":
                return self._answer(200, list(sim.journal))
            if self.path == "/control/issued":
                return self._answer(200, [{"serial": k, "subject": v} for k, v in sim.issued.items()])
            if self.path == "/control/health":
                return self._answer(200, {"ok": True})
        self._answer(404, {"error": "unknown control path"})

    def do_POST(self):
        sim = self.server.sim
        if self._module_control("POST"):
            return
        try:
            value = self._json_body()
            if self.path == "/control/replies":
                sim.add_replies(value)
            elif self.path == "/control/state":
                with sim.lock:
                    sim.state.update(value)
            elif self.path == "/control/revoke":
                with sim.lock:
                    sim.revoked.add(str(value["serial"]).lower())
            elif self.path == "/control/notifications":
                words = value["actions"]
                if not isinstance(words, list) or not all(isinstance(w, str) for w in words):
                    raise ValueError("actions must be a list of strings")
                with sim.lock:
                    sim.notifications.setdefault(str(value["endpoint"]), []).extend(words)
            else:
                return self._answer(404, {"error": "unknown control path"})
        except (ValueError, KeyError, TypeError) as e:
            return self._answer(400, {"error": str(e)})
        self._answer(200, {"ok": True})

    def do_DELETE(self):
        sim = self.server.sim
        if self._module_control("DELETE"):
            return
        with sim.lock:
            if self.path == "/control/journal":
                sim.journal.clear()
            elif self.path == "/control/replies":
                sim.replies.clear()
            else:
                return self._answer(404, {"error": "unknown control path"})
        self._answer(200, {"ok": True})


class ControlServer(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, address, sim):
        super().__init__(address, ControlHandler)
        self.sim = sim


def main(argv):
    parser = argparse.ArgumentParser(description="Simulated management service")
    parser.add_argument("--ca", required=True, help="prefix of the CA's .crt/.key")
    parser.add_argument("--server", required=True, help="prefix of the server's .crt/.key")
    parser.add_argument("--ready-file", required=True)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--script")
    parser.add_argument("--exit-on-stdin-eof", action="store_true")
    args = parser.parse_args(argv)

    ca_cert, ca_key = make_pki.load_pair(args.ca)
    sim = Sim(ca_cert, ca_key)
    if args.script:
        with open(args.script) as f:
            script = json.load(f)
        sim.add_replies(script.get("replies", []))
        sim.state.update(script.get("state", {}))

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.server + ".crt", args.server + ".key")
    context.load_verify_locations(args.ca + ".crt")
    context.verify_mode = ssl.CERT_OPTIONAL

    service = TlsServer(("127.0.0.1", args.port), sim, context)
    control = ControlServer(("127.0.0.1", 0), sim)
    port = service.server_address[1]
    sim.base_url = "https://127.0.0.1:%d" % port
    for server in (service, control):
        threading.Thread(target=server.serve_forever, daemon=True).start()

    temp = args.ready_file + ".tmp"
    with open(temp, "w") as f:
        json.dump({"port": port, "control_port": control.server_address[1], "pid": os.getpid()}, f)
    os.rename(temp, args.ready_file)
    log("listening on %s, control on 127.0.0.1:%d" % (sim.base_url, control.server_address[1]))

    try:
        if args.exit_on_stdin_eof:
            # The parent holds the other end of stdin: when it goes away, so does the service.
            while sys.stdin.buffer.read(4096):
                pass
        else:
            threading.Event().wait()
    except KeyboardInterrupt:
        pass
    sim.stopping.set()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
