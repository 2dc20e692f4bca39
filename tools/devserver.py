#!/usr/bin/env python3
"""A small development update server: serves one folder over plain HTTP on
127.0.0.1 only. Prints "listening on PORT" once ready; with --log, appends
one line per request ("GET /path STATUS") to that file, flushed at once.
With --delay PATH=SECONDS, the answer for PATH stops for SECONDS halfway
through its body, logged as "HOLD PATH", so a download can be caught in
flight; with --rate PATH=BYTES, the answer for PATH is sent at about BYTES
a second, as a slow connection would."""
import argparse
import functools
import http.server
import sys
import time


class Handler(http.server.SimpleHTTPRequestHandler):
    log_path = None
    delays = {}
    rates = {}

    def write_log(self, line):
        if self.log_path:
            with open(self.log_path, "a", encoding="utf-8") as log:
                log.write(line + "\n")

    def log_request(self, code="-", size="-"):
        self.write_log(f"{self.command} {self.path} {code}")

    def copyfile(self, source, outputfile):
        rate = self.rates.get(self.path)
        if rate:
            # Ten pieces a second.
            piece = max(1, int(rate) // 10)
            while data := source.read(piece):
                outputfile.write(data)
                outputfile.flush()
                time.sleep(0.1)
            return
        delay = self.delays.get(self.path)
        if delay:
            data = source.read()
            outputfile.write(data[:len(data) // 2])
            outputfile.flush()
            self.write_log(f"HOLD {self.path}")
            time.sleep(delay)
            outputfile.write(data[len(data) // 2:])
            return
        super().copyfile(source, outputfile)

    def log_message(self, format, *args):  # keep the console quiet
        pass

    def end_headers(self):
        self.send_header("Cache-Control", "no-store")
        super().end_headers()


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("folder")
    parser.add_argument("--port", type=int, default=0, help="0 picks a free port")
    parser.add_argument("--log")
    parser.add_argument("--delay", action="append", default=[], metavar="PATH=SECONDS")
    parser.add_argument("--rate", action="append", default=[], metavar="PATH=BYTES")
    args = parser.parse_args()
    Handler.log_path = args.log
    for item in args.delay:
        path, _, seconds = item.partition("=")
        Handler.delays[path] = float(seconds)
    for item in args.rate:
        path, _, rate = item.partition("=")
        Handler.rates[path] = float(rate)
    handler = functools.partial(Handler, directory=args.folder)
    with http.server.ThreadingHTTPServer(("127.0.0.1", args.port), handler) as server:
        print(f"listening on {server.server_address[1]}", flush=True)
        try:
            server.serve_forever()
        except KeyboardInterrupt:
            pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
