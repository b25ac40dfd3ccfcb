#!/usr/bin/python3
"""The peer: what a hobbyist would write in the daemon's place, as a second
reference beside the bare broker hop. One Python process with paho-mqtt
(Debian python3-paho-mqtt): it takes the same type-3 motion command on
app2dev/<id>, checks that the token is there and has not expired, maps car
0101's throttle (mode 1 forward, mode 2 backward) through the same bands and
writes the PWM value as one line of the simulated board's trace format.
No verification round, no watchdog, no log: the least a device must do.

  peer_daemon.py --port PORT --user USER --id ID --trace FILE
  (the broker password in the environment: PEER_PASSWORD)
"""
import argparse
import json
import os
import time

import paho.mqtt.client as mqtt

# (lowest val, highest val, PWM value) of car 0101's throttle on pin 21.
FORWARD = [(0, 49, 75), (50, 55, 71), (56, 60, 70), (61, 65, 70), (66, 70, 70), (71, 75, 69),
           (76, 90, 68), (91, 100, 68), (101, 110, 66), (111, 120, 65), (121, 130, 64),
           (131, 140, 62), (141, 150, 60), (151, 160, 59), (161, 170, 58), (171, 180, 57),
           (181, 190, 56), (191, 200, 55)]
BACKWARD = [(0, 49, 75), (50, 55, 76), (56, 60, 77), (61, 65, 77), (66, 70, 78), (71, 75, 78),
            (76, 90, 79), (91, 100, 80), (101, 110, 80), (111, 120, 81), (121, 130, 82),
            (131, 140, 83), (141, 150, 84), (151, 160, 85), (161, 170, 86), (171, 180, 87),
            (181, 190, 88), (191, 200, 89)]
THROTTLE_PIN = 21


def band(rows, val):
    for lo, hi, value in rows:
        if lo <= val <= hi:
            return value
    return None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--user", required=True)
    ap.add_argument("--id", required=True)
    ap.add_argument("--trace", required=True)
    args = ap.parse_args()
    trace = open(args.trace, "a", buffering=1)  # one write per line

    def on_connect(client, userdata, flags, rc, properties=None):
        client.subscribe("app2dev/" + args.id)

    def on_message(client, userdata, msg):
        try:
            message = json.loads(msg.payload)
            if message["head"]["message_type"] != 3:
                return
            body = message["body"]
            if not body.get("token") or int(body["token_time"]) <= time.time():
                return
            pwm = body["pwm_ctrl"]
            rows = {1: FORWARD, 2: BACKWARD}.get(pwm["mode"])
            value = band(rows, int(pwm["val"])) if rows else None
        except (ValueError, KeyError, TypeError):
            return
        if value is None:
            return
        trace.write('{"t":%d,"op":"pwmWrite","pin":%d,"value":%d}\n'
                    % (time.clock_gettime_ns(time.CLOCK_MONOTONIC), THROTTLE_PIN, value))

    client = mqtt.Client(protocol=mqtt.MQTTv5)
    client.username_pw_set(args.user, os.environ.get("PEER_PASSWORD", ""))
    client.on_connect = on_connect
    client.on_message = on_message
    client.connect(args.host, args.port)
    client.loop_forever()


if __name__ == "__main__":
    main()
