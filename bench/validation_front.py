# A management service in front of tq-service, built on Python's http.server
# the way small services are: it answers the token and group validations
# itself and passes every other call on to tq-service. Like any
# BaseHTTPRequestHandler it writes an answer's header block and its body in
# two sends, on kept (HTTP/1.1) connections, without TCP_NODELAY.
#   validation_front.py <tq-service URL> <group>   prints its port, then serves
import http.client
import http.server
import json
import sys
import urllib.parse

UPSTREAM = urllib.parse.urlsplit(sys.argv[1])
GROUP = sys.argv[2]
OWN = {
    "/api/token/validate": {"status": "active", "code": "192001", "Plan": ""},
    "/admin/accounts/validate": {"groupIds": [GROUP]},
}


class Front(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body, content_type="application/json"):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def handle_one(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else None
        path = urllib.parse.urlsplit(self.path).path
        if path in OWN:
            return self.answer(200, json.dumps(OWN[path]).encode())
        up = http.client.HTTPConnection(UPSTREAM.hostname, UPSTREAM.port, timeout=30)
        headers = {k: v for k, v in self.headers.items() if k.lower() not in ("host", "connection")}
        up.request(self.command, self.path, body=body, headers=headers)
        res = up.getresponse()
        data = res.read()
        up.close()
        self.answer(res.status, data, res.getheader("Content-Type") or "text/plain")

    do_GET = do_POST = handle_one


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Front)
print(server.server_address[1], flush=True)
server.serve_forever()
