"""A service whose OpenAPI document carries markup meant to end the page's
script element; run through the reference adapter like the sample service.

Usage: hostile_service.py [agent flags...]
"""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples"))
import pyzelto_adapter as pz  # noqa: E402

HOSTILE = "</script><script>alert(2)</script>"


class HostileService(pz.Service):
    def openapi(self):
        doc = super().openapi()
        doc["info"]["description"] = HOSTILE
        return doc


svc = HostileService(HOSTILE)


@svc.route("GET", "/ping", summary=HOSTILE)
def ping(_req):
    return {"pong": True}


if __name__ == "__main__":
    sys.exit(pz.serve(svc, sys.argv[1:]))
