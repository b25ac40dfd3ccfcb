#!/usr/bin/python3
"""The demo's configuration service: answers the daemon's start-up request
(POST /api/v1/device/config with {"device_id": ...}) with sample values, on
127.0.0.1 and a free port, which it writes to --port-file once it listens.

  demo_config_server.py --port-file FILE [--log FILE]
"""
import argparse
import json
import os
import sys
from http.server import BaseHTTPRequestHandler, HTTPServer

CONFIG_PATH = "/api/v1/device/config"

# Battery thresholds for a 3-cell pack, the buzzer on, the tank's shot at 70 %.
SAMPLE = {
    "errCode": 0,
    "errMsg": "ok",
    "data": {
        "enable_buzzer": True,
        "force_version": "1.0.0",
        "warn_voltage": 11.1,
        "err_voltage": 10.5,
        "shot_speed": 0.7,
    },
}


class Handler(BaseHTTPRequestHandler):
    log_file = None

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length > 0 else b""
        if self.path != CONFIG_PATH:
            self.send_error(404)
            return
        try:
            device = json.loads(body or b"{}").get("device_id", "?")
        except ValueError:
            device = "?"
        self.log_message("configuration for %s", device)
        data = json.dumps(SAMPLE).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def log_message(self, fmt, *args):
        if self.log_file:
            self.log_file.write("%s\n" % (fmt % args))
            self.log_file.flush()


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--port-file", required=True)
    ap.add_argument("--log")
    args = ap.parse_args()
    if args.log:
        Handler.log_file = open(args.log, "a")
    server = HTTPServer(("127.0.0.1", 0), Handler)
    with open(args.port_file + ".tmp", "w") as f:
        f.write("%d\n" % server.server_address[1])
    os.replace(args.port_file + ".tmp", args.port_file)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
