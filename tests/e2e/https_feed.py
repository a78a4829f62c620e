"""A loopback HTTPS file server for the updater's end-to-end checks.

Serves the folder given as the first argument on 127.0.0.1 (a free port, printed on the first
line of stdout as "port N") with the certificate and key given as the second and third. The path
/redirect-http answers a redirect to a plain-http address, which the updater must refuse.
"""
import http.server
import ssl
import sys
from functools import partial


class Handler(http.server.SimpleHTTPRequestHandler):
    def do_GET(self):
        if self.path == "/redirect-http":
            self.send_response(302)
            self.send_header("Location", "http://127.0.0.1:9/pkg")
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        super().do_GET()

    def log_message(self, fmt, *args):
        sys.stderr.write("feed: " + (fmt % args) + "\n")


def main():
    folder, cert, key = sys.argv[1:4]
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), partial(Handler, directory=folder))
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print("port", server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
