"""Endpoint-action routes of the simulated management service.

Imported by mgmt_sim.py after sim_routes; the routes join sim_routes' table through @route, the control paths
its CONTROL table.

GET   <registration base>/actions       {"newActions": [action...], "terminateActions": [id...]}: every queued
                                        action that the device has not reported yet, and every termination
                                        that no report has acknowledged ("terminationAck" true) yet
PATCH <registration base>/actions/<id>  a stage report; the body is kept in the action's history with the
                                        envelope it was answered with: the next scripted envelope of that action
                                        if any, else "Action status not found" for an action the service never
                                        queued, else success
The status report of an endpoint carries "get_actions_v2" while the service has something to hand out; with
"announce" "once", only in the first report after actions or terminations were queued.

Control API (plain HTTP, see mgmt_sim.py):
  POST   /control/actions/queue      {"actions": [action...]}  queues actions (objects as the service sends them)
  POST   /control/actions/terminate  {"ids": [id...]}          asks the device to terminate these actions
  POST   /control/actions/announce   {"mode": "while_pending" | "once"}  how "get_actions_v2" is announced
                                     (default "while_pending")
  POST   /control/actions/replies    {"id": id, "replies": [{"isSuccessful", "error"}...]} scripted envelopes for
                                     the next reports of that action, one per report
  GET    /control/actions            {"pending": [id...], "terminating": [id...], "history": {id: [{"body",
                                     "reply"}...]}}; "body" is the report as JSON, or its text when it is not JSON
  DELETE /control/actions            forgets every action, termination, scripted envelope and history
"""

import json
import threading
import urllib.parse

from sim_routes import REGISTRATION, Reply, control, route, status_words


class ActionBook:
    def __init__(self):
        self.lock = threading.Lock()
        self.clear()

    def clear(self):
        self.queued = {}        # id -> action, in queueing order
        self.terminating = []   # ids
        self.replies = {}       # id -> [envelope...]
        self.history = {}       # id -> [{"body", "reply"}...]
        self.announce_once = False
        self.announced = False  # with announce_once: since the last queueing

    def pending_ids(self):
        return [i for i in self.queued if i not in self.history]


_BOOK_LOCK = threading.Lock()


def book(sim):
    with _BOOK_LOCK:
        if not hasattr(sim, "action_book"):
            sim.action_book = ActionBook()
        return sim.action_book


@route("GET", REGISTRATION + r"/actions", True)
def actions(request):
    b = book(request.sim)
    with b.lock:
        return Reply(200, {"newActions": [b.queued[i] for i in b.pending_ids()],
                           "terminateActions": list(b.terminating)})


@route("PATCH", REGISTRATION + r"/actions/[^/]+", True)
def action_update(request):
    action_id = urllib.parse.unquote(request.path.rsplit("/", 1)[1])
    text = request.body.decode("utf-8", "replace")
    try:
        body = json.loads(text)
    except ValueError:
        body = text
    b = book(request.sim)
    with b.lock:
        scripted = b.replies.get(action_id)
        if scripted:
            reply = scripted.pop(0)
        elif action_id not in b.queued:
            reply = {"isSuccessful": False, "error": "Action status not found"}
        else:
            reply = {"isSuccessful": True, "error": ""}
        b.history.setdefault(action_id, []).append({"body": body, "reply": reply})
        if reply.get("isSuccessful") and isinstance(body, dict) and body.get("terminationAck") is True \
                and action_id in b.terminating:
            b.terminating.remove(action_id)
    return Reply(200, reply)


def _words(sim):
    b = book(sim)
    with b.lock:
        if not (b.pending_ids() or b.terminating) or (b.announce_once and b.announced):
            return []
        b.announced = True
        return ["get_actions_v2"]


status_words.append(_words)


def _queue(sim, value):
    items = value["actions"]
    if not isinstance(items, list) or not all(isinstance(a, dict) and isinstance(a.get("id"), str)
                                              for a in items):
        raise ValueError("actions must be a list of objects with a string id")
    b = book(sim)
    with b.lock:
        for action in items:
            b.queued[action["id"]] = action
        b.announced = False


def _terminate(sim, value):
    ids = value["ids"]
    if not isinstance(ids, list) or not all(isinstance(i, str) for i in ids):
        raise ValueError("ids must be a list of strings")
    b = book(sim)
    with b.lock:
        b.terminating.extend(i for i in ids if i not in b.terminating)
        b.announced = False


def _announce(sim, value):
    mode = value["mode"]
    if mode not in ("while_pending", "once"):
        raise ValueError("mode is while_pending or once")
    b = book(sim)
    with b.lock:
        b.announce_once = mode == "once"
        b.announced = False


def _replies(sim, value):
    replies = value["replies"]
    if not isinstance(replies, list) or not all(isinstance(r, dict) for r in replies):
        raise ValueError("replies must be a list of objects")
    b = book(sim)
    with b.lock:
        b.replies.setdefault(str(value["id"]), []).extend(replies)


def _state(sim, _value):
    b = book(sim)
    with b.lock:
        return {"pending": b.pending_ids(), "terminating": list(b.terminating),
                "history": {k: list(v) for k, v in b.history.items()}}


def _clear(sim, _value):
    b = book(sim)
    with b.lock:
        b.clear()


control("POST", "/control/actions/queue", _queue)
control("POST", "/control/actions/terminate", _terminate)
control("POST", "/control/actions/announce", _announce)
control("POST", "/control/actions/replies", _replies)
control("GET", "/control/actions", _state)
control("DELETE", "/control/actions", _clear)
