#!/usr/bin/env python3
"""Serves the files of one directory over HTTP to the fleet's hosts, for a
package the role is given by its URL. Listens on ADDRESS at a port the
kernel picks, written to PORT-FILE (whole, by a rename) once the server
listens; appends each request line, as the client sent it, to
REQUEST-LOG, so that the checks can count what the hosts fetched. Ends on
TERM, and by itself once the process that started it is gone.

Usage: serve.py ADDRESS DIRECTORY PORT-FILE REQUEST-LOG
"""
import functools
import http.server
import os
import sys
import threading
import time


class Handler(http.server.SimpleHTTPRequestHandler):
    request_log = None

    def parse_request(self):
        parsed = super().parse_request()
        with open(self.request_log, "a", encoding="utf-8") as f:
            f.write(self.requestline + "\n")
        return parsed

    def log_message(self, *_args):
        """Nothing on standard error: the request lines go to REQUEST-LOG."""


def watch_parent(server, parent):
    while os.getppid() == parent:
        time.sleep(1)
    server.shutdown()


def main():
    address, directory, port_file, request_log = sys.argv[1:5]
    Handler.request_log = request_log
    server = http.server.ThreadingHTTPServer(
        (address, 0), functools.partial(Handler, directory=directory))
    with open(port_file + ".tmp", "w", encoding="ascii") as f:
        f.write("%d\n" % server.server_address[1])
    os.rename(port_file + ".tmp", port_file)
    threading.Thread(target=watch_parent, args=(server, os.getppid()), daemon=True).start()
    server.serve_forever()


main()
