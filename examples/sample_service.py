"""A small sample service run through the reference adapter.

Usage: sample_service.py --id ID --namespace NS --name NAME [agent flags...]
The agent binary comes from $ZELTO_SERVICE_AGENT (default: on PATH); the
credentials from ZELTO_SERVICE_API_TOKEN and ZELTO_SERVICE_RUNNER_ID or the
agent's credential store.
"""

import sys

import pyzelto_adapter as pz

svc = pz.Service("Greeter")


@svc.route("GET", "/hello")
def hello(req):
    """Greets the caller named in the query."""
    name = req.query.get("name", "world")
    return {"message": "hello, %s" % name}


@svc.route("POST", "/sum")
def total(req):
    """Adds up the numbers posted in {"numbers": [...]}."""
    body = req.body or {}
    numbers = body.get("numbers")
    if not isinstance(numbers, list) or not all(isinstance(n, (int, float)) for n in numbers):
        raise pz.HTTPError("numbers must be a list of numbers")
    return {"sum": sum(numbers), "count": len(numbers)}


@svc.route("POST", "/echo")
def echo(req):
    """Returns the posted body unchanged."""
    return req.body


if __name__ == "__main__":
    sys.exit(pz.serve(svc, sys.argv[1:]))
