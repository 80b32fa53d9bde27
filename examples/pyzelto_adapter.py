"""A minimal language adapter for zelto-service-agent, standard library only.

The adapter owns the service code. It starts `zelto-service-agent run` as its
child process and talks to it over the child's standard streams: the agent
writes one JSON request per line to its standard output, the adapter answers
with one JSON reply per line on the agent's standard input. The agent logs to
its standard error (--log-stderr), which the adapter leaves attached to its own.

Requests and their replies (protocol version 1):

  {"protocol_version":1,"type":"hello"}
      -> {"type":"hello_ack","protocol_version":1}
  {"event":{...},"type":"execution"}
      -> {"type":"result","execution_id":"...","response":<any JSON>}
      or {"type":"error","execution_id":"...","message":"..."}
  {"service":{"service_id":"...","service_name":"..."},"type":"docs"}
      -> {"type":"docs_response","spec":<OpenAPI document>}

Replies are matched to requests by order: exactly one reply per request, in
the order the requests came. When the adapter closes the agent's standard
input, the agent finishes and exits with status 0.
"""

import json
import os
import signal
import subprocess
import sys
import traceback

PROTOCOL_VERSION = 1


class Request:
    """The HTTP call an execution stands for."""

    def __init__(self, event):
        http = event.get("http_request") or {}
        self.execution_id = event.get("execution_id", "")
        self.method = (http.get("http_method") or "").upper()
        self.path = http.get("path") or ""
        self.headers = http.get("headers") or {}
        self.query = http.get("query_string_parameters") or {}
        self.body = event.get("payload")


class HTTPError(Exception):
    """Raised by a handler to fail an execution with its message."""


class Service:
    """Routes executions to handler functions and describes them in OpenAPI."""

    def __init__(self, title, version="1.0.0"):
        self.title = title
        self.version = version
        self.routes = {}  # (METHOD, path) -> (handler, summary)

    def route(self, method, path, summary=""):
        def register(fn):
            self.routes[(method.upper(), path)] = (fn, summary or (fn.__doc__ or "").strip())
            return fn

        return register

    def handle(self, req):
        entry = self.routes.get((req.method, req.path))
        if entry is None:
            raise HTTPError("no handler for %s %s" % (req.method, req.path))
        return entry[0](req)

    def openapi(self):
        paths = {}
        for (method, path), (_, summary) in sorted(self.routes.items()):
            paths.setdefault(path, {})[method.lower()] = {
                "summary": summary,
                "responses": {"200": {"description": "OK"}},
            }
        return {
            "openapi": "3.0.3",
            "info": {"title": self.title, "version": self.version},
            "paths": paths,
        }


def _reply(stream, obj):
    stream.write(json.dumps(obj, separators=(",", ":")).encode() + b"\n")
    stream.flush()


def _answer(service, msg):
    kind = msg.get("type")
    if kind == "hello":
        return {"type": "hello_ack", "protocol_version": PROTOCOL_VERSION}
    if kind == "docs":
        return {"type": "docs_response", "spec": service.openapi()}
    if kind == "execution":
        event = msg.get("event") or {}
        execution_id = event.get("execution_id", "")
        try:
            response = service.handle(Request(event))
            return {"type": "result", "execution_id": execution_id, "response": response}
        except HTTPError as e:
            return {"type": "error", "execution_id": execution_id, "message": str(e)}
        except Exception as e:  # the service's own failure becomes the execution's
            traceback.print_exc(file=sys.stderr)
            return {"type": "error", "execution_id": execution_id,
                    "message": "%s: %s" % (type(e).__name__, e)}
    return {"type": "error", "message": "unknown request type: %r" % (kind,)}


def serve(service, agent_args, agent_path=None):
    """Runs the agent for `service` until it exits; returns its exit status."""
    agent = agent_path or os.environ.get("ZELTO_SERVICE_AGENT", "zelto-service-agent")
    argv = [agent, "run", "--log-stderr", "--invoker", "pyzelto"] + list(agent_args)
    proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE)

    def stop(signum, _frame):
        # Closing the agent's input ends its run; forward the signal too so a
        # long poll stops at once.
        try:
            proc.send_signal(signum)
        except ProcessLookupError:
            pass

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)

    try:
        for line in proc.stdout:
            line = line.strip()
            if not line:
                continue
            try:
                msg = json.loads(line)
            except ValueError:
                print("adapter: ignoring a line that is not JSON", file=sys.stderr)
                continue
            try:
                _reply(proc.stdin, _answer(service, msg))
            except BrokenPipeError:
                break
    finally:
        try:
            proc.stdin.close()
        except BrokenPipeError:
            pass
    return proc.wait()
