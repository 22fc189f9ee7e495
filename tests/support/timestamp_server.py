"""A time-stamp authority on 127.0.0.1 for the signing tests (RFC 3161 over
HTTP), answering each query with `openssl ts -reply` and the given TSA
certificate and key. Prints its URL on its first line once it listens, then
serves until killed; each query is appended to the log file, so a test can
tell that the signer asked it.
Usage: timestamp_server.py CONFIG TSA_CERT TSA_KEY LOG"""
import http.server
import subprocess
import sys
import tempfile

config, cert, key, log = sys.argv[1:5]


class TimeStampAuthority(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        query = self.rfile.read(int(self.headers["Content-Length"]))
        with tempfile.NamedTemporaryFile() as request:
            request.write(query)
            request.flush()
            reply = subprocess.run(
                ["openssl", "ts", "-reply", "-config", config, "-queryfile", request.name,
                 "-signer", cert, "-inkey", key, "-out", "-"],
                capture_output=True, check=False)
        with open(log, "a", encoding="utf-8") as record:
            record.write(f"{self.headers.get('Content-Type')} {len(query)} {reply.returncode}\n")
        if reply.returncode != 0:
            self.send_error(500, reply.stderr.decode(errors="replace"))
            return
        self.send_response(200)
        self.send_header("Content-Type", "application/timestamp-reply")
        self.send_header("Content-Length", str(len(reply.stdout)))
        self.end_headers()
        self.wfile.write(reply.stdout)

    def log_message(self, format, *args):  # pylint: disable=redefined-builtin
        pass


server = http.server.HTTPServer(("127.0.0.1", 0), TimeStampAuthority)
print(f"http://127.0.0.1:{server.server_port}/", flush=True)
server.serve_forever()
