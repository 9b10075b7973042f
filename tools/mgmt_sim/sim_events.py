"""Event upload route of the simulated management service.

Imported by mgmt_sim.py after sim_routes; the route joins sim_routes' table through @route.

POST <online>/events/uploadV2 takes {"events": [...], "endpoint_info": {...}}. The journal entry gets "events_batch":
{"count", "accepted", "event_types"} (the "eventType" of each event, null when it has none).

State read here (POST /control/state):
  "events_refusals"  the number of the next uploads to refuse with {"isSuccessful": false, "error": ...}; each
                     refusal counts it down (default 0)
  "events_error"     the error text of a refusal (default "events refused")
"""

from sim_routes import ONLINE, Reply, envelope, route


@route("POST", ONLINE + r"/events/uploadV2", True)
def upload_events(request):
    body = request.json()
    events = body.get("events")
    if not isinstance(events, list) or not isinstance(body.get("endpoint_info"), dict):
        return Reply(400, {"isSuccessful": False, "error": "malformed upload"})
    sim = request.sim
    with sim.lock:
        refusals = int(sim.state.get("events_refusals", 0))
        accepted = refusals <= 0
        if not accepted:
            sim.state["events_refusals"] = refusals - 1
        error = sim.state.get("events_error", "events refused")
    request.entry["events_batch"] = {
        "count": len(events),
        "accepted": accepted,
        "event_types": [e.get("eventType") if isinstance(e, dict) else None for e in events],
    }
    return envelope() if accepted else envelope(False, error)
