#!/usr/bin/python3
"""The update feed's stand-in: an HTTPS server for the files of one folder, with fault paths, a CONNECT
proxy beside it, and a decoy: a second HTTPS server that no client should ever reach.

Usage: update_server.py ROOT CERT KEY READY_FILE PROXY_LOG DECOY_LOG

Paths (<p> is a file's path below ROOT):
  /files/<p>     the file, with Content-Length
  /nolength/<p>  the file without Content-Length; the connection closes at its end
  /cut/<p>       announces the whole length, sends half of the file, then closes
  /badlength/<p>?<text>  the file with the percent-decoded <text> as its Content-Length (default: the
                 size followed by "x")
  /redirect/<p>  302 to /files/<p>
  /stall/<p>     the headers and the first 1 KiB, then nothing until the client goes away
  /slow/<p>      the headers and the first 1 KiB, then the rest once the file <p>.go exists (or after a
                 minute)
  /location/<p>?<text>  302 with the percent-decoded <text> as its Location, byte for byte
  anything else, or a missing file: 404
The proxy answers CONNECT only, appends each request line to PROXY_LOG and relays bytes both ways.
The decoy appends a line to DECOY_LOG for each connection it accepts, then answers 200 "decoy".
When all listen on 127.0.0.1, "<https port> <proxy port> <decoy port>" is written to READY_FILE.
"""
import os
import select
import socket
import socketserver
import ssl
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ROOT, CERT, KEY, READY_FILE, PROXY_LOG, DECOY_LOG = sys.argv[1:7]
BLOCK = 1 << 20


class Handler(BaseHTTPRequestHandler):
    def setup(self):
        # The TLS handshake runs here, in the request's own thread: done in accept, one client that never
        # finishes it would hold up every other.
        self.request.settimeout(30)
        self.request.do_handshake()
        self.request.settimeout(None)
        super().setup()

    def log_message(self, *args):
        pass

    def file_of(self, rest):
        path = os.path.realpath(os.path.join(ROOT, rest))
        if not path.startswith(os.path.realpath(ROOT) + os.sep) or not os.path.isfile(path):
            return None
        return path

    def send_file(self, path, length_header=True, limit=None, gate=None, length=None):
        size = os.path.getsize(path)
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        if length_header:
            self.send_header("Content-Length", length or str(size))
        self.end_headers()
        left = size if limit is None else limit
        with open(path, "rb") as f:
            if gate is not None:
                self.wfile.write(f.read(1024))
                self.wfile.flush()
                left -= 1024
                deadline = time.monotonic() + 60
                while not os.path.exists(gate) and time.monotonic() < deadline:
                    time.sleep(0.02)
            while left > 0:
                block = f.read(min(BLOCK, left))
                if not block:
                    break
                self.wfile.write(block)
                left -= len(block)

    def do_GET(self):
        target, _, query = self.path.partition("?")
        parts = target.lstrip("/").split("/", 1)
        kind, rest = (parts[0], parts[1]) if len(parts) == 2 else ("", "")
        if kind == "location":
            self.send_response(302)
            self.send_header("Location", urllib.parse.unquote_to_bytes(query).decode("latin-1"))
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        path = self.file_of(rest) if rest else None
        if kind not in ("files", "nolength", "cut", "badlength", "redirect", "stall", "slow") or path is None:
            self.send_error(404)
            return
        if kind == "files":
            self.send_file(path)
        elif kind == "nolength":
            self.send_file(path, length_header=False)
        elif kind == "cut":
            self.send_file(path, limit=os.path.getsize(path) // 2)
            self.close_connection = True
        elif kind == "badlength":
            value = urllib.parse.unquote(query) or f"{os.path.getsize(path)}x"
            self.send_file(path, length=value)
            self.close_connection = True
        elif kind == "slow":
            self.send_file(path, gate=path + ".go")
        elif kind == "redirect":
            self.send_response(302)
            self.send_header("Location", "/files/" + rest)
            self.send_header("Content-Length", "0")
            self.end_headers()
        else:
            self.send_file(path, limit=1024)
            self.wfile.flush()
            # Wait for the client to give up (or two minutes).
            select.select([self.connection], [], [], 120)


class Server(ThreadingHTTPServer):
    daemon_threads = True


class DecoyHandler(Handler):
    def setup(self):
        with open(DECOY_LOG, "a") as log:
            log.write(f"connection from {self.client_address[0]}\n")
        super().setup()

    def do_GET(self):
        with open(DECOY_LOG, "a") as log:
            log.write(f"GET {self.path}\n")
        body = b"decoy"
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


class ProxyHandler(socketserver.BaseRequestHandler):
    def handle(self):
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = self.request.recv(4096)
            if not chunk:
                return
            head += chunk
        line = head.split(b"\r\n", 1)[0].decode("latin-1")
        with open(PROXY_LOG, "a") as log:
            log.write(line + "\n")
        method, target, _ = line.split(" ", 2)
        if method != "CONNECT":
            self.request.sendall(b"HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n")
            return
        host, port = target.rsplit(":", 1)
        try:
            upstream = socket.create_connection((host, int(port)))
        except OSError:
            self.request.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n")
            return
        self.request.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
        rest = head.split(b"\r\n\r\n", 1)[1]
        if rest:
            upstream.sendall(rest)
        sockets = [self.request, upstream]
        while True:
            readable, _, _ = select.select(sockets, [], [])
            for s in readable:
                data = s.recv(BLOCK)
                if not data:
                    upstream.close()
                    return
                (upstream if s is self.request else self.request).sendall(data)


class Proxy(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(CERT, KEY)
    server = Server(("127.0.0.1", 0), Handler)
    server.socket = context.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
    proxy = Proxy(("127.0.0.1", 0), ProxyHandler)
    threading.Thread(target=proxy.serve_forever, daemon=True).start()
    decoy = Server(("127.0.0.1", 0), DecoyHandler)
    decoy.socket = context.wrap_socket(decoy.socket, server_side=True, do_handshake_on_connect=False)
    threading.Thread(target=decoy.serve_forever, daemon=True).start()
    with open(READY_FILE + ".tmp", "w") as ready:
        ready.write(f"{server.server_address[1]} {proxy.server_address[1]} {decoy.server_address[1]}\n")
    os.rename(READY_FILE + ".tmp", READY_FILE)
    server.serve_forever()


main()
