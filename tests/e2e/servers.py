"""Loopback HTTP(S) servers for the download tests, standard library only.

Run as a program it serves on 127.0.0.1 at a free port, prints the port on
its first line of output and serves until its standard input closes (so it
never outlives the test that started it):

    python3 servers.py                 plain HTTP with the routes below
    python3 servers.py --tls DIR       the same over TLS; DIR receives a test
                                       CA (ca.pem), an unrelated CA
                                       (untrusted-ca.pem) and the server's
                                       certificate for 127.0.0.1 and ::1
    python3 servers.py --proxy         a recording proxy: answers every
                                       request itself with "proxy saw " and
                                       the request line

Routes:
    /bytes/N           N bytes of pattern_bytes, with Content-Length
    /nolength/N        N bytes of pattern_bytes, no length, then close
    /status/CODE       that status; ?reason=TEXT sends TEXT as its reason
    /redirect/N        302 to /redirect/N-1; /redirect/0 answers "done"
    /redirect-to?url=U 302 to U
    /stall/N           declares 2N bytes, sends N, then goes quiet
    /slow-headers      waits a minute before answering
    /headers           the request line and headers as received, one a line
"""

import argparse
import http.server
import os
import socket
import ssl
import subprocess
import sys
import threading
import time
import urllib.parse

_PATTERN = bytes(range(251)) * 264


def pattern_bytes(offset, count):
    """Bytes offset .. offset+count of the endless sequence 0, 1, .. 250, 0, .."""
    out = bytearray()
    while count > 0:
        start = offset % 251
        take = min(count, 65536)
        out += _PATTERN[start:start + take]
        offset += take
        count -= take
    return bytes(out)


def _openssl(*args, cwd):
    subprocess.run(['openssl', *args], cwd=cwd, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def _make_ca(directory, name, subject):
    _openssl('req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1',
             '-nodes', '-keyout', name + '.key', '-out', name + '.pem', '-days', '2',
             '-subj', subject,
             '-addext', 'basicConstraints=critical,CA:TRUE',
             '-addext', 'keyUsage=critical,keyCertSign,cRLSign', cwd=directory)


def make_test_pki(directory):
    """Writes ca.pem, untrusted-ca.pem, server.pem and server.key into
    `directory`; returns the paths of (ca.pem, server.pem, server.key)."""
    os.makedirs(directory, exist_ok=True)
    _make_ca(directory, 'ca', '/CN=toolstow test CA')
    _make_ca(directory, 'untrusted-ca', '/CN=toolstow untrusted CA')
    with open(os.path.join(directory, 'server.ext'), 'w') as f:
        f.write('subjectAltName=IP:127.0.0.1,IP:::1,DNS:localhost\n'
                'basicConstraints=CA:FALSE\n'
                'keyUsage=critical,digitalSignature\n'
                'extendedKeyUsage=serverAuth\n')
    _openssl('req', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
             '-keyout', 'server.key', '-out', 'server.csr', '-subj', '/CN=127.0.0.1',
             cwd=directory)
    _openssl('x509', '-req', '-in', 'server.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key',
             '-CAcreateserial', '-out', 'server.pem', '-days', '2', '-extfile', 'server.ext',
             cwd=directory)
    return tuple(os.path.join(directory, name) for name in ('ca.pem', 'server.pem', 'server.key'))


class RouteHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'

    def log_message(self, *args):
        pass

    def _send(self, status, body, reason=None, headers=()):
        self.send_response(status, reason)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def _stream(self, count):
        offset = 0
        while offset < count:
            take = min(65536, count - offset)
            self.wfile.write(pattern_bytes(offset, take))
            offset += take

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(url.query)
        parts = url.path.strip('/').split('/')
        route, arg = parts[0], (parts[1] if len(parts) > 1 else '')
        if route == 'bytes':
            count = int(arg)
            self.send_response(200)
            self.send_header('Content-Length', str(count))
            self.end_headers()
            self._stream(count)
        elif route == 'nolength':
            self.send_response(200)
            self.send_header('Connection', 'close')
            self.end_headers()
            self._stream(int(arg))
            self.close_connection = True
        elif route == 'status':
            self._send(int(arg), b'error page\n', query.get('reason', [None])[0])
        elif route == 'redirect':
            hops = int(arg)
            if hops == 0:
                self._send(200, b'done')
            else:
                self._send(302, b'', headers=[('Location', '/redirect/%d' % (hops - 1))])
        elif route == 'redirect-to':
            self._send(302, b'', headers=[('Location', query['url'][0])])
        elif route == 'stall':
            count = int(arg)
            self.send_response(200)
            self.send_header('Content-Length', str(2 * count))
            self.end_headers()
            self._stream(count)
            self.wfile.flush()
            time.sleep(60)
        elif route == 'slow-headers':
            time.sleep(60)
        elif route == 'headers':
            lines = [self.requestline] + ['%s: %s' % item for item in self.headers.items()]
            self._send(200, ('\n'.join(lines) + '\n').encode())
        else:
            self._send(404, b'not found\n')


class ProxyHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'

    def log_message(self, *args):
        pass

    def do_GET(self):
        body = ('proxy saw ' + self.requestline).encode()
        self.send_response(200)
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    # Tests start many connections at once.
    request_queue_size = 64

    def handle_error(self, request, client_address):
        # Clients hang up on stalled answers on purpose; that is no news.
        pass


def start(handler=RouteHandler, tls_dir=None, host='127.0.0.1'):
    """Starts a server in a background thread; returns it. Its port is
    server.server_address[1]; server.shutdown() stops it."""
    server = Server((host, 0), handler)
    if tls_dir is not None:
        _, cert, key = make_test_pki(tls_dir)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--tls', metavar='DIR')
    parser.add_argument('--proxy', action='store_true')
    args = parser.parse_args()
    server = start(ProxyHandler if args.proxy else RouteHandler, args.tls)
    sys.stdout.write('%d\n' % server.server_address[1])
    sys.stdout.flush()
    # Serve until whoever started us closes our input (or dies).
    sys.stdin.buffer.read()
    os._exit(0)


if __name__ == '__main__':
    main()
