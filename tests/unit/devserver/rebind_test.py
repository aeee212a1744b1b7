#!/usr/bin/env python3
"""The local HTTPS server starts again at once on the port it just left.

Stopping the server while a client still holds a kept-alive connection makes the
server close first, which leaves that connection in TIME_WAIT on the server's port.
A second server on the same port must still bind (back-to-back test runs depend on
it), and a stray second server must not be able to share the port with a live one.
"""
import argparse
import http.client
import pathlib
import signal
import ssl
import subprocess
import sys
import tempfile


def start(binary, root, port, tls_dir):
    command = [binary, "--root", str(root), "--port", str(port)]
    if tls_dir:
        command += ["--cert", str(tls_dir / "cert.pem"), "--key", str(tls_dir / "key.pem")]
    server = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    line = server.stdout.readline()
    if not line.startswith("listening on "):
        server.wait(timeout=10)
        return server, None
    return server, int(line.rstrip().rstrip("/").rsplit(":", 1)[1])


def connect(port, tls_dir):
    if tls_dir:
        context = ssl.create_default_context(cafile=str(tls_dir / "cert.pem"))
        context.check_hostname = False
        return http.client.HTTPSConnection("127.0.0.1", port, timeout=10, context=context)
    return http.client.HTTPConnection("127.0.0.1", port, timeout=10)


def stop(server):
    server.send_signal(signal.SIGTERM)
    try:
        server.wait(timeout=10)
    except subprocess.TimeoutExpired:
        server.kill()
        server.wait()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--devserver", required=True)
    parser.add_argument("--tls-dir")
    options = parser.parse_args()
    tls_dir = pathlib.Path(options.tls_dir) if options.tls_dir and pathlib.Path(options.tls_dir, "cert.pem").exists() else None
    failures = []
    with tempfile.TemporaryDirectory() as root:
        pathlib.Path(root, "index.html").write_text("hello")
        first, port = start(options.devserver, root, 0, tls_dir)
        assert port, "the first server did not start"
        held = []
        for _ in range(3):  # a few kept-alive connections, each answered once
            connection = connect(port, tls_dir)
            connection.request("GET", "/index.html")
            response = connection.getresponse()
            assert response.read() == b"hello"
            held.append(connection)
        stop(first)  # the server closes the held connections: TIME_WAIT on its port
        for connection in held:
            connection.close()

        second, second_port = start(options.devserver, root, port, tls_dir)
        if second_port != port:
            failures.append(f"a new server could not bind port {port} after the last one stopped: "
                            f"{second.stderr.read().strip()}")
        else:
            connection = connect(port, tls_dir)
            connection.request("GET", "/index.html")
            if connection.getresponse().read() != b"hello":
                failures.append("the restarted server did not serve the file")
            connection.close()
            # While it runs, nobody else may bind the same port.
            third, third_port = start(options.devserver, root, port, tls_dir)
            if third_port is not None:
                failures.append("a second server bound the port of a live one")
                stop(third)
            stop(second)
    for failure in failures:
        print("FAIL:", failure)
    print("ok" if not failures else f"{len(failures)} failure(s)")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
