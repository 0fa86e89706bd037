#!/usr/bin/env python3
"""A local control server for quorvel: the four API endpoints with in-memory
accounts, nodes and devices, plus a control API for tests that records every
request and can be told how to answer the next ones.

Python 3 standard library only; the openssl command-line tool makes the
throw-away certificates for --tls. See README.md beside this file.
"""

import argparse
import ipaddress
import json
import os
import select
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time
import uuid
import secrets
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import unquote, urlsplit


# ----------------------------------------------------------------------------
# State shared by all connections


class ServiceState:
    """Accounts, nodes, devices, tokens, the request record and the queue of
    scripted answers. One lock guards all of it."""

    def __init__(self, args):
        self.lock = threading.Lock()
        self.users = dict(u.split(":", 1) for u in args.user)
        self.nodes = [parse_node(n) for n in args.node]
        self.tokens = {}  # token -> user name
        self.devices = {}  # id -> {"name", "wg_public_key", "tunnel_ip"}
        self.network = ipaddress.ip_network(args.tunnel_network)
        self.next_host = 2
        self.server_public_key = args.server_public_key
        self.endpoint = args.endpoint
        self.allowed_ips = args.allowed_ips
        self.mode_profile = args.mode_profile
        self.wg_interface = args.wg_interface
        self.requests = []
        self.connections = 0
        self.scripted = []  # answers to give instead of the service's own

    def allocate_tunnel_ip(self):
        address = self.network.network_address + self.next_host
        self.next_host += 1
        return str(address)


def parse_node(text):
    """ID:REGION or ID:REGION:ENDPOINT_HOST."""
    parts = text.split(":", 2)
    if len(parts) < 2:
        raise argparse.ArgumentTypeError(f"node must be ID:REGION[:HOST], got `{text}`")
    node = {"id": parts[0], "region": parts[1], "endpoint_host": None}
    if len(parts) == 3 and parts[2]:
        node["endpoint_host"] = parts[2]
    return node


def on_device_connected(state, device, node):
    """Hook for a real tunnel: with --wg-interface, the device's key becomes a
    peer of that local interface, limited to its tunnel address."""
    if not state.wg_interface:
        return
    command = ["wg", "set", state.wg_interface, "peer", device["wg_public_key"],
               "allowed-ips", device["tunnel_ip"] + "/32"]
    try:
        done = subprocess.run(command, check=False, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        if done.returncode != 0:
            sys.stderr.write(f"control_server: {' '.join(command)}: {done.stderr.decode(errors='replace')}")
    except OSError as e:
        sys.stderr.write(f"control_server: cannot run wg: {e}\n")


# ----------------------------------------------------------------------------
# The service's own endpoints: each takes (state, handler, body) and returns
# (status, JSON value).


def login(state, handler, body, _match):
    request = json.loads(body or b"null")
    if not isinstance(request, dict):
        return 400, {"error": "expected a JSON object"}
    user, password = request.get("username"), request.get("password")
    if user not in state.users or state.users[user] != password:
        return 401, {"error": "invalid credentials"}
    token = secrets.token_hex(16)
    state.tokens[token] = user
    return 200, {"token": token}


def list_nodes(state, handler, body, _match):
    return 200, state.nodes


def register_device(state, handler, body, _match):
    request = json.loads(body or b"null")
    if not isinstance(request, dict) or not isinstance(request.get("wg_public_key"), str):
        return 400, {"error": "expected name and wg_public_key"}
    device_id = str(uuid.uuid4())
    state.devices[device_id] = {
        "name": request.get("name"),
        "wg_public_key": request["wg_public_key"],
        "tunnel_ip": state.allocate_tunnel_ip(),
    }
    return 200, {"id": device_id}


def connect_device(state, handler, body, device_id):
    device = state.devices.get(device_id)
    if device is None:
        return 404, {"error": f"no device `{device_id}`"}
    request = json.loads(body or b"null")
    if not isinstance(request, dict):
        return 400, {"error": "expected mode and node_id"}
    node = next((n for n in state.nodes if n["id"] == request.get("node_id")), None)
    if node is None:
        return 404, {"error": f"no node `{request.get('node_id')}`"}
    on_device_connected(state, device, node)
    return 200, {
        "server_public_key": state.server_public_key,
        "endpoint": state.endpoint,
        "tunnel_ip": device["tunnel_ip"],
        "allowed_ips": state.allowed_ips,
        "mode_profile": state.mode_profile or request.get("mode") or "",
    }


def route(method, segments):
    """The endpoint for a request, whether it needs a bearer token, and the
    device id taken from the path."""
    if method == "POST" and segments == ["login"]:
        return login, False, None
    if method == "GET" and segments == ["nodes"]:
        return list_nodes, True, None
    if method == "POST" and segments == ["devices"]:
        return register_device, True, None
    if method == "POST" and len(segments) == 3 and segments[0] == "devices" and segments[2] == "connect":
        return connect_device, True, segments[1]
    return None, False, None


# ----------------------------------------------------------------------------
# HTTP


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"  # keep-alive, so clients can pool
    # Headers and body go out in separate writes; without this, Nagle's
    # algorithm and the client's delayed ACK add 40 ms to every answer.
    disable_nagle_algorithm = True
    server_version = "quorvel-control-server"
    sys_version = ""

    def log_message(self, fmt, *args):
        if self.server.verbose:
            sys.stderr.write("%s %s\n" % (self.address_string(), fmt % args))

    def do_GET(self):
        self.handle_any()

    do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = do_GET

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        # A request through a proxy carries the absolute URL; answer it as the
        # origin would, and keep the target as received for the record.
        # The target exactly as sent (the standard handler folds a leading
        # "//" into "/", which would hide what the client asked for).
        words = self.requestline.split()
        target = words[1] if len(words) >= 2 else self.path
        path = urlsplit(target).path if "://" in target else target.split("?", 1)[0]
        if path.startswith("/_control/"):
            return self.control(path, body)

        state = self.server.state
        with state.lock:
            if not self.counted:
                self.counted = True
                state.connections += 1
            state.requests.append({
                "method": self.command,
                "target": target,
                "path": path,
                "headers": [[k, v] for k, v in self.headers.items()],
                "body": body.decode("utf-8", "replace"),
                "connection": self.connection_number,
            })
            scripted = state.scripted.pop(0) if state.scripted else None
        if scripted is not None:
            return self.answer_scripted(scripted)

        segments = [unquote(s) for s in path.split("/")[1:]]
        endpoint, needs_token, device_id = route(self.command, segments)
        if endpoint is None:
            return self.send_json(404, {"error": "not found"})
        with state.lock:
            if needs_token and not self.bearer_valid(state):
                return self.send_json(401, {"error": "unauthorized"})
            try:
                status, value = endpoint(state, self, body, device_id)
            except json.JSONDecodeError as e:
                status, value = 400, {"error": f"bad json: {e}"}
        self.send_json(status, value)

    def bearer_valid(self, state):
        auth = self.headers.get("Authorization") or ""
        return auth.startswith("Bearer ") and auth[len("Bearer "):] in state.tokens

    def send_json(self, status, value, extra_headers=None):
        self.send_bytes(status, json.dumps(value, separators=(",", ":")).encode(),
                        {"Content-Type": "application/json", **(extra_headers or {})})

    def send_bytes(self, status, data, headers):
        if status in (204, 304) or status < 200:
            data = b""  # these answers never carry a body
        self.send_response(status)
        for name, value in headers.items():
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)

    # Scripted answers -------------------------------------------------------

    def answer_scripted(self, s):
        if s.get("delay"):
            time.sleep(float(s["delay"]))
        if s.get("hang"):
            return self.hang()
        if "raw" in s:
            self.wfile.write(s["raw"].encode("latin-1"))
            self.wfile.flush()
            self.close_connection = True
            return None
        status = int(s.get("status", 200))
        if "json" in s:
            data = json.dumps(s["json"], separators=(",", ":")).encode()
        else:
            data = s.get("body", "").encode()
        headers = dict(s.get("headers") or {})
        if s.get("close"):
            # Promise more than is sent, then reset the connection.
            self.send_response(status)
            self.send_header("Content-Length", str(len(data) + 100))
            self.end_headers()
            self.wfile.write(data)
            self.wfile.flush()
            self.reset_connection()
            return None
        self.send_bytes(status, data, headers)
        return None

    def hang(self):
        """Answer nothing until the client goes away or the server stops."""
        self.close_connection = True
        sock = self.connection
        while not self.server.stopping:
            readable, _, _ = select.select([sock], [], [], 0.2)
            if readable:
                try:
                    if not sock.recv(1):
                        return
                except (OSError, ssl.SSLError):
                    return

    def reset_connection(self):
        self.close_connection = True
        try:
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.connection.close()
        except OSError:
            pass

    # The control API --------------------------------------------------------

    def control(self, path, body):
        state = self.server.state
        with state.lock:
            if path == "/_control/requests":
                value = {"connections": state.connections, "requests": state.requests}
            elif path == "/_control/next" and self.command == "POST":
                s = json.loads(body or b"{}")
                state.scripted.extend([s] * int(s.get("times", 1)))
                value = {"queued": len(state.scripted)}
            elif path == "/_control/reset" and self.command == "POST":
                state.requests.clear()
                state.scripted.clear()
                state.connections = 0
                value = {}
            elif path == "/_control/state":
                value = {"devices": state.devices, "tokens": len(state.tokens)}
            else:
                value = None
        if value is None:
            return self.send_json(404, {"error": "no such control"})
        return self.send_json(200, value)

    def setup(self):
        super().setup()
        self.counted = False
        with self.server.state.lock:
            self.server.connection_serial += 1
            self.connection_number = self.server.connection_serial


class ControlServer(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    # The default backlog of 5 drops connection attempts in a burst, and the
    # client's retry comes a second later.
    request_queue_size = 128

    def __init__(self, address, state, tls_context, verbose):
        super().__init__(address, Handler)
        self.state = state
        self.tls_context = tls_context
        self.verbose = verbose
        self.stopping = False
        self.connection_serial = 0

    def finish_request(self, request, client_address):
        # The TLS handshake happens here, on the connection's own thread, so
        # a slow client cannot hold up the accept loop.
        if self.tls_context is not None:
            try:
                request = self.tls_context.wrap_socket(request, server_side=True)
            except (ssl.SSLError, OSError):
                return
        super().finish_request(request, client_address)


# ----------------------------------------------------------------------------
# Certificates


def make_certificates(directory):
    """A throw-away CA and a server certificate for localhost and 127.0.0.1,
    signed by it. Returns (ca file, certificate file, key file)."""
    os.makedirs(directory, exist_ok=True)
    p = lambda name: os.path.join(directory, name)
    curve = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]

    def openssl(*args):
        subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

    openssl("req", "-x509", *curve, "-keyout", p("ca.key"), "-out", p("ca.pem"), "-days", "7",
            "-subj", "/CN=quorvel local test CA",
            "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    openssl("req", *curve, "-keyout", p("server.key"), "-out", p("server.csr"), "-subj", "/CN=localhost")
    with open(p("server.ext"), "w") as f:
        f.write("subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1\n"
                "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
    openssl("x509", "-req", "-in", p("server.csr"), "-CA", p("ca.pem"), "-CAkey", p("ca.key"),
            "-CAcreateserial", "-out", p("server.pem"), "-days", "7", "-extfile", p("server.ext"))
    return p("ca.pem"), p("server.pem"), p("server.key")


# ----------------------------------------------------------------------------


def parse_args(argv):
    parser = argparse.ArgumentParser(
        description="Local control server for quorvel: /login, /nodes, /devices, "
                    "/devices/{id}/connect, and /_control/* for tests.")
    parser.add_argument("--host", default="127.0.0.1", help="address to listen on (default 127.0.0.1)")
    parser.add_argument("--port", type=int, default=0, help="port; 0 lets the system choose (default)")
    parser.add_argument("--tls", action="store_true", help="serve HTTPS with a generated CA")
    parser.add_argument("--tls-dir", help="where to write the CA and certificates (default: a new temporary directory)")
    parser.add_argument("--user", action="append", default=[], metavar="NAME:PASSWORD",
                        help="an account (repeatable; default alice:secret)")
    parser.add_argument("--node", action="append", default=[], metavar="ID:REGION[:HOST]",
                        help="a node (repeatable; default two nodes)")
    parser.add_argument("--server-public-key", default="c2VydmVyLXB1YmxpYy1rZXktZm9yLXRlc3RzLi4uLi4=",
                        help="the server's tunnel public key given to connecting devices")
    parser.add_argument("--endpoint", default="127.0.0.1:51820", help="tunnel endpoint given to devices")
    parser.add_argument("--allowed-ips", default="10.66.0.0/24", help="ranges routed into the tunnel")
    parser.add_argument("--tunnel-network", default="10.66.0.0/24",
                        help="network from which device addresses are handed out (.2 upwards)")
    parser.add_argument("--mode-profile", default="",
                        help="profile name in connect answers (default: the requested mode)")
    parser.add_argument("--wg-interface", metavar="NAME",
                        help="add each connecting device as a peer of this WireGuard interface")
    parser.add_argument("--verbose", action="store_true", help="log each request to standard error")
    args = parser.parse_args(argv)
    if not args.user:
        args.user = ["alice:secret"]
    if not args.node:
        args.node = ["fra-1:eu-central:fra1.example.test", "nyc-1:us-east"]
    for user in args.user:
        if ":" not in user:
            parser.error(f"--user must be NAME:PASSWORD, got `{user}`")
    for node in args.node:
        try:
            parse_node(node)
        except argparse.ArgumentTypeError as e:
            parser.error(str(e))
    return args


def main(argv):
    args = parse_args(argv)

    tls_context, ca_file = None, None
    if args.tls:
        directory = args.tls_dir or tempfile.mkdtemp(prefix="quorvel-control-tls-")
        ca_file, cert_file, key_file = make_certificates(directory)
        tls_context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls_context.load_cert_chain(cert_file, key_file)

    state = ServiceState(args)
    family = socket.AF_INET6 if ":" in args.host else socket.AF_INET
    ControlServer.address_family = family
    server = ControlServer((args.host, args.port), state, tls_context, args.verbose)
    port = server.server_address[1]
    host = f"[{args.host}]" if family == socket.AF_INET6 else args.host
    scheme = "https" if args.tls else "http"
    print(f"listening on {scheme}://{host}:{port}", flush=True)
    if ca_file:
        print(f"ca file {ca_file}", flush=True)
    try:
        server.serve_forever(poll_interval=0.2)
    except KeyboardInterrupt:
        pass
    finally:
        server.stopping = True
        server.server_close()


if __name__ == "__main__":
    main(sys.argv[1:])
