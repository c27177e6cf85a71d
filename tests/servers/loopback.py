"""A real HTTP server on 127.0.0.1 for the HTTP clients' tests.

It records every request (method, path, query, headers in their order, body)
and answers from replies queued per path, or from a function of the request
set per path. A queued reply can also be held until the server is reset or closed (the
client's read time-out fires) or dropped (the connection closes unanswered).
Each request is served on a thread of its own.
"""
import collections
import dataclasses
import http.server
import threading
import urllib.parse


@dataclasses.dataclass
class Request:
    method: str
    path: str
    query: dict  # name -> list of values, as urllib.parse.parse_qs gives
    raw_query: str
    headers: list  # (name, value) pairs in the order they were sent
    body: bytes

    def header(self, name):
        """The value of the first header of that name (any case), or None."""
        for key, value in self.headers:
            if key.lower() == name.lower():
                return value
        return None


@dataclasses.dataclass
class Reply:
    status: int = 200
    body: bytes = b""
    headers: tuple = ()  # (name, value) pairs


HOLD = "hold"  # answer nothing until the server closes
DROP = "drop"  # close the connection without answering


class LoopbackServer:
    def __init__(self):
        self.requests = []
        self._queued = collections.defaultdict(collections.deque)
        self._computed = {}
        self._lock = threading.Lock()
        self._release = threading.Event()
        self._http = http.server.ThreadingHTTPServer(("127.0.0.1", 0), self._handler_class())
        self._http.daemon_threads = True
        # A short poll keeps close() quick.
        self._thread = threading.Thread(target=self._http.serve_forever, kwargs={"poll_interval": 0.01},
                                        daemon=True)
        self._thread.start()

    @property
    def url(self):
        """The base URL, ending in "/"."""
        host, port = self._http.server_address[:2]
        return "http://{}:{}/".format(host, port)

    def reply(self, path, status=200, body=b"", headers=()):
        """Queues one reply for the next request to `path` (its path without the query)."""
        if isinstance(body, str):
            body = body.encode("utf-8")
        self._queue(path, Reply(status, body, tuple(headers)))

    def hold(self, path):
        self._queue(path, HOLD)

    def drop(self, path):
        self._queue(path, DROP)

    def respond(self, path, compute):
        """Answers every request to `path` that finds no queued reply with
        compute(request), a Reply."""
        self._computed[path] = compute

    def reset(self):
        """Forgets the recorded requests, the queued replies and the computed
        ones, and lets go of held requests."""
        with self._lock:
            self.requests.clear()
            self._queued.clear()
            self._computed.clear()
            self._release.set()
            self._release = threading.Event()

    def requests_to(self, path):
        with self._lock:
            return [r for r in self.requests if r.path == path]

    def close(self):
        self._release.set()
        self._http.shutdown()
        self._http.server_close()
        self._thread.join()

    def _queue(self, path, item):
        with self._lock:
            self._queued[path].append(item)

    def _next(self, request):
        with self._lock:
            self.requests.append(request)
            queue = self._queued[request.path]
            if queue:
                return queue.popleft()
        compute = self._computed.get(request.path)
        if compute is None:
            return Reply(404, b"no reply for " + request.path.encode("utf-8"))
        return compute(request)

    def _handler_class(self):
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def _serve(self):
                parts = urllib.parse.urlsplit(self.path)
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                request = Request(self.command, parts.path, urllib.parse.parse_qs(parts.query, keep_blank_values=True),
                                  parts.query, list(self.headers.items()), body)
                release = server._release
                answer = server._next(request)
                if answer == HOLD:
                    release.wait()
                    self.close_connection = True
                    return
                if answer == DROP:
                    self.close_connection = True
                    return
                self.send_response(answer.status)
                for name, value in answer.headers:
                    self.send_header(name, value)
                self.send_header("Content-Length", str(len(answer.body)))
                self.end_headers()
                self.wfile.write(answer.body)

            do_GET = do_POST = do_PUT = do_DELETE = _serve

        return Handler
