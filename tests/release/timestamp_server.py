"""A throwaway RFC 3161 time-stamping server on the loopback, for the test
of a signed release: answers each query with `openssl ts -reply`, signed by
the given TSA certificate. Writes its URL to URL_FILE once it listens.

Usage: timestamp_server.py TSA_CERT TSA_KEY URL_FILE
"""
import http.server
import os
import subprocess
import sys
import tempfile

cert, key, url_file = sys.argv[1:4]
work = tempfile.mkdtemp()
config = os.path.join(work, "tsa.cnf")
with open(config, "w") as f:
    f.write("""[tsa]
default_tsa = tsa1
[tsa1]
serial = %s
signer_cert = %s
signer_key = %s
signer_digest = sha256
default_policy = 1.2.3.4.1
digests = sha256, sha1
accuracy = secs:1
ess_cert_id_alg = sha256
""" % (os.path.join(work, "serial"), cert, key))
with open(os.path.join(work, "serial"), "w") as f:
    f.write("01\n")


class Handler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        query = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        reply = subprocess.run(["openssl", "ts", "-reply", "-config", config, "-queryfile", "/dev/stdin",
                                "-out", "/dev/stdout"], input=query, capture_output=True)
        if reply.returncode != 0:
            sys.stderr.write(reply.stderr.decode())
            self.send_error(500)
            return
        self.send_response(200)
        self.send_header("Content-Type", "application/timestamp-reply")
        self.send_header("Content-Length", str(len(reply.stdout)))
        self.end_headers()
        self.wfile.write(reply.stdout)

    def log_message(self, *args):
        pass


server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
with open(url_file + ".tmp", "w") as f:
    f.write("http://127.0.0.1:%d/\n" % server.server_port)
os.rename(url_file + ".tmp", url_file)
server.serve_forever()
