#!/usr/bin/env python3
"""Plays the hosting side's install-code exchange over HTTPS for the tests.

Usage: claim_server.py CERT KEY ANON SYNC_KEY PORT_FILE LOG_FILE

Each code picks a behaviour, so one server serves every case:
  GUDKY2 / GUDKY3  the Sync Key, once; later uses are refused
  REDRCT           a 307 redirect to a second path that answers like GUDKY2
  HTTP55           status 500          EMPTY2  status 200, empty body
  NJ2222           a body that is not JSON
  NEGATV           ok false, no error  WRDNG2  ok false with an error text
  HANG22           answers only after 20 seconds
Requests whose headers or body are not exactly what the agent must send get 400.
"""
import json
import ssl
import sys
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

cert, key, anon, sync_key, port_file, log_file = sys.argv[1:7]
used = set()


class Handler(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def answer(self, status, body, content_type="application/json"):
        data = body.encode() if isinstance(body, str) else body
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_POST(self):
        raw = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        with open(log_file, "ab") as log:
            log.write(self.path.encode() + b" " + raw + b"\n")
        problems = []
        if self.headers.get("apikey") != anon:
            problems.append("apikey")
        if self.headers.get("Authorization") != "Bearer " + anon:
            problems.append("authorization")
        if self.headers.get("Content-Type") != "application/json":
            problems.append("content-type")
        try:
            code = json.loads(raw)["p_code"]
        except Exception:
            code = ""
        if raw != json.dumps({"p_code": code}).encode() or len(raw) != 20:
            problems.append("body")
        if problems:
            return self.answer(400, json.dumps({"ok": False, "error": "bad request: " + ",".join(problems)}))
        if self.path == "/rest/v1/rpc/claim_sync_key" and code == "REDRCT":
            self.send_response(307)
            self.send_header("Location", "/moved/claim_sync_key")
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if code == "HTTP55":
            return self.answer(500, json.dumps({"message": "internal"}))
        if code == "EMPTY2":
            return self.answer(200, "")
        if code == "NJ2222":
            return self.answer(200, "<html>not json</html>", "text/html")
        if code == "NEGATV":
            return self.answer(200, json.dumps({"ok": False}))
        if code == "WRDNG2":
            return self.answer(200, json.dumps({"ok": False, "error": "That code has expired. Ask for a new one."}))
        if code == "HANG22":
            time.sleep(20)
            return self.answer(200, json.dumps({"ok": False}))
        if code in ("GUDKY2", "GUDKY3", "REDRCT") and code not in used:
            used.add(code)
            return self.answer(200, json.dumps({"ok": True, "key": sync_key}))
        return self.answer(200, json.dumps({"ok": False, "error": "That code is not valid or was already used."}))


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
with open(port_file + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
import os
os.rename(port_file + ".tmp", port_file)
server.serve_forever()
