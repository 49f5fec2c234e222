"""A small OAuth 2.0 authorization server for the end-to-end tests of
mailpull's sign-in: the device authorization endpoint of RFC 8628 and the
token endpoint of RFC 6749 (device_code and refresh_token grants), over HTTPS
with a certificate of the tests' CA (tls_fixture), on 127.0.0.1 and a free
port, named "localhost" in its addresses (the certificate's DNS name: the
Windows builds' HTTPS client matches no IP address of a certificate).
Python's standard library only.

    with AuthorizationServer(cert, issue=lambda: dovecot.make_token()) as auth:
        auth.polls = ["authorization_pending", "slow_down", "ok"]
        ... mailpull --authorize with OAuthDeviceEndpoint=auth.device_url ...
        auth.requests        # every form received, in order

`polls` answers the polls of a device code in turn ("ok" issues the tokens;
"access_denied", "expired_token" end it); the last answer repeats. Refresh
tokens are rotated when `rotate` is set (the old one is then refused with
invalid_grant, as providers do), and `revoke_all()` refuses every one."""

from __future__ import annotations

import json
import secrets
import ssl
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class AuthorizationServer:
    def __init__(self, cert, issue, *, client_id: str = "pelmora-test-client", interval: int = 1,
                 code_lifetime: int = 600, token_lifetime: int = 3600, rotate: bool = True):
        self.cert = cert
        self.issue = issue
        self.client_id = client_id
        self.interval = interval
        self.code_lifetime = code_lifetime
        self.token_lifetime = token_lifetime
        self.rotate = rotate
        self.polls = ["ok"]
        self.user_code = "WDJB-MJHT"
        self.requests: list[tuple[str, dict[str, str], float]] = []
        self.refresh_tokens: set[str] = set()
        self.issued_access: list[str] = []
        self._lock = threading.Lock()
        self._codes: dict[str, int] = {}
        self._server: ThreadingHTTPServer | None = None
        self.port = 0

    @property
    def device_url(self) -> str:
        return f"https://localhost:{self.port}/device"

    @property
    def token_url(self) -> str:
        return f"https://localhost:{self.port}/token"

    def __enter__(self) -> "AuthorizationServer":
        owner = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):  # quiet
                pass

            def do_POST(self):
                length = min(int(self.headers.get("Content-Length", "0")), 65536)
                form = dict(urllib.parse.parse_qsl(self.rfile.read(length).decode()))
                status, reply = owner._answer(self.path, form)
                body = json.dumps(reply).encode()
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        self._server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(str(self.cert.cert), str(self.cert.key))
        self._server.socket = context.wrap_socket(self._server.socket, server_side=True)
        self.port = self._server.server_address[1]
        threading.Thread(target=self._server.serve_forever, daemon=True).start()
        return self

    def __exit__(self, *exc) -> None:
        self._server.shutdown()
        self._server.server_close()

    def revoke_all(self) -> None:
        with self._lock:
            self.refresh_tokens.clear()

    def grants(self, grant_type: str) -> list[dict[str, str]]:
        return [form for path, form, _ in self.requests if form.get("grant_type") == grant_type]

    def _tokens(self) -> dict:
        refresh = "rt-" + secrets.token_urlsafe(24)
        self.refresh_tokens.add(refresh)
        access = self.issue()
        self.issued_access.append(access)
        return {"access_token": access, "token_type": "Bearer", "expires_in": self.token_lifetime,
                "refresh_token": refresh}

    def _answer(self, path: str, form: dict[str, str]) -> tuple[int, dict]:
        with self._lock:
            self.requests.append((path, form, time.monotonic()))
            if form.get("client_id") != self.client_id:
                return 401, {"error": "invalid_client"}
            if path == "/device":
                code = "dc-" + secrets.token_urlsafe(16)
                self._codes[code] = 0
                return 200, {"device_code": code, "user_code": self.user_code,
                             "verification_uri": f"https://localhost:{self.port}/verify",
                             "expires_in": self.code_lifetime, "interval": self.interval}
            if path != "/token":
                return 404, {"error": "not_found"}
            grant = form.get("grant_type")
            if grant == "urn:ietf:params:oauth:grant-type:device_code":
                code = form.get("device_code", "")
                if code not in self._codes:
                    return 400, {"error": "invalid_grant"}
                answer = self.polls[min(self._codes[code], len(self.polls) - 1)]
                self._codes[code] += 1
                if answer == "ok":
                    del self._codes[code]
                    return 200, self._tokens()
                return 400, {"error": answer}
            if grant == "refresh_token":
                old = form.get("refresh_token", "")
                if old not in self.refresh_tokens:
                    return 400, {"error": "invalid_grant", "error_description": "the refresh token is not valid"}
                if not self.rotate:
                    access = self.issue()
                    self.issued_access.append(access)
                    return 200, {"access_token": access, "token_type": "Bearer", "expires_in": self.token_lifetime}
                self.refresh_tokens.discard(old)
                return 200, self._tokens()
            return 400, {"error": "unsupported_grant_type"}
