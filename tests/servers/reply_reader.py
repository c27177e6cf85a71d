"""A child interpreter that reads cloud replies, for replies that may crash.

A forged numpy or pandas state in a reply could end the process that reads
it; read in the child, it fails one test instead of ending the run. The child
lives across reads (importing pandas costs a second) and is started afresh
after a crash. Under the sanitizer run it inherits the sanitizer runtimes, so
a read of foreign memory fails even where it happens not to crash.
"""
import json
import struct
import subprocess
import sys

CHILD = r"""
import json, struct, sys, types
import numpy
from vesmira.mod.korvane.utils.cloud_rpc import APIClient

client = APIClient(base_url="http://127.0.0.1:9/")
source, sink = sys.stdin.buffer, sys.stdout
while True:
    head = source.read(4)
    if len(head) < 4:
        break
    body = source.read(struct.unpack("<I", head)[0])
    try:
        value = client._handle_response(types.SimpleNamespace(status_code=200, content=body))
        # A forged value crashes its first reader: read it all, and as an array.
        repr(value)
        try:
            numpy.asarray(value).tolist()
        except Exception:
            pass
        outcome = {"outcome": "value", "type": type(value).__name__}
    except Exception as exc:
        outcome = {"outcome": "raised", "type": type(exc).__name__, "message": str(exc)}
    sink.write(json.dumps(outcome) + "\n")
    sink.flush()
"""


class ReplyReader:
    def __init__(self):
        self.child = None

    def read(self, body):
        """What reading a 200 reply with this body gave in the child: a dict
        with "outcome" "value" (and the value's "type"), "raised" (with the
        exception's "type" and "message") or "crashed" (with the child's
        "returncode")."""
        if self.child is None:
            self.child = subprocess.Popen([sys.executable, "-c", CHILD], stdin=subprocess.PIPE,
                                          stdout=subprocess.PIPE, text=False)
        try:
            self.child.stdin.write(struct.pack("<I", len(body)) + body)
            self.child.stdin.flush()
            line = self.child.stdout.readline()
        except BrokenPipeError:
            line = b""
        if line:
            return json.loads(line)
        returncode = self.child.wait()
        self.child = None
        return {"outcome": "crashed", "returncode": returncode}

    def close(self):
        if self.child is not None:
            self.child.stdin.close()
            self.child.wait()
            self.child = None
