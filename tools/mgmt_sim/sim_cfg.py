"""Configuration route of the simulated management service.

Imported by mgmt_sim.py after sim_routes; the route joins sim_routes' table through @route.

POST <config>/getCfg answers {"isSuccessful": true, "error": "", "cfg": ...}. The journal entry gets "cfg_sent"
(the configuration answered).

State read here (POST /control/state):
  "cfg"            the configuration: a fixture name ("full": every section, exclusions with relative entries and
                   a global configuration; "minimal": the required members only) or a whole configuration object
                   (default "minimal")
  "cfg_overrides"  an object whose members replace the configuration's top-level members (for example
                   {"profileId": 7, "cfgVersion": 2, "globalConfiguration": {...}}); null members stay null
  "cfg_refusal"    an error text: answered with "isSuccessful": false and that text instead (the "cfg" is still sent)
"""

import json
import os

from sim_routes import CONFIG, Reply, route

FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures")


def _fixture(name):
    with open(os.path.join(FIXTURES, "cfg_%s.json" % name), encoding="utf-8") as f:
        return json.load(f)


def current_cfg(sim):
    cfg = sim.get_state("cfg", "minimal")
    cfg = _fixture(cfg) if isinstance(cfg, str) else json.loads(json.dumps(cfg))
    cfg.update(sim.get_state("cfg_overrides") or {})
    return cfg


@route("POST", CONFIG + r"/getCfg", True)
def get_cfg(request):
    cfg = current_cfg(request.sim)
    request.entry["cfg_sent"] = cfg
    refusal = request.sim.get_state("cfg_refusal")
    if refusal is not None:
        return Reply(200, {"isSuccessful": False, "error": refusal, "cfg": cfg})
    return Reply(200, {"isSuccessful": True, "error": "", "cfg": cfg})
