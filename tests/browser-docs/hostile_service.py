"""A service whose OpenAPI document carries markup meant to end the page's
script element, and a description whose raw HTML would run script (an image's
error handler, a script element) between ordinary markdown; run through the
reference adapter like the sample service.

Usage: hostile_service.py [agent flags...]
"""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples"))
import pyzelto_adapter as pz  # noqa: E402

HOSTILE = "</script><script>alert(2)</script>"
# Each handler, if it ran, would leave its mark in window.__injected and in
# the page's title.
MARKDOWN = (
    "## Handbook\n\n"
    "Calls are **free** on weekdays.\n\n"
    "<img src=\"https://images.invalid/x.png\""
    " onerror=\"window.__injected = 'img'; document.title = 'injected'\">\n\n"
    "<script>window.__injected = 'script'; document.title = 'injected';</script>\n"
)


class HostileService(pz.Service):
    def openapi(self):
        doc = super().openapi()
        doc["info"]["description"] = HOSTILE + "\n\n" + MARKDOWN
        return doc


svc = HostileService(HOSTILE)


@svc.route("GET", "/ping", summary=HOSTILE)
def ping(_req):
    return {"pong": True}


if __name__ == "__main__":
    sys.exit(pz.serve(svc, sys.argv[1:]))
