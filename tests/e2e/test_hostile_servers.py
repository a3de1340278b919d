"""Broken and hostile servers: each gives a clear error, exit status 101,
the installed program untouched and no temporary file left behind."""

import os
import socket
import ssl
import struct
import subprocess
import tempfile
import threading
import unittest

import servers
from harness import Server, ToolstowTestCase
from test_direct import PROGRAM, direct_list, sha

OLD = b'#!/bin/sh\necho old version\n'


def raw_server(answer):
    """A TCP server on 127.0.0.1 that reads a request and lets `answer(conn)`
    reply; returns (base URL, stop function)."""
    listener = socket.socket()
    listener.bind(('127.0.0.1', 0))
    listener.listen(8)
    stopped = threading.Event()

    def serve():
        while not stopped.is_set():
            try:
                conn, _ = listener.accept()
            except OSError:
                return
            with conn:
                conn.recv(65536)
                try:
                    answer(conn)
                except OSError:
                    pass

    threading.Thread(target=serve, daemon=True).start()

    def stop():
        stopped.set()
        listener.close()
    return 'http://127.0.0.1:%d' % listener.getsockname()[1], stop


def reset(conn):
    """Closes with a TCP reset instead of an orderly shutdown."""
    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack('ii', 1, 0))


class HostileServerTest(ToolstowTestCase):
    def setUp(self):
        super().setUp()
        self.tool = os.path.join(self.target, 'tool')
        with open(self.tool, 'wb') as f:
            f.write(OLD)
        os.chmod(self.tool, 0o755)

    def expect_failure(self, url, message, **env):
        self.write_list('tool.toml', direct_list("source_url = '%s'" % url, sha(PROGRAM)))
        result = self.run_tool(**env)
        self.assertEqual(result.status, 101, result.log)
        self.assertIn('\nconfig file should process successfully: "%s"\n' % message, result.log)
        with open(self.tool, 'rb') as f:
            self.assertEqual(f.read(), OLD)
        self.assertEqual(oct(os.stat(self.tool).st_mode & 0o777), oct(0o755))
        self.assertEqual([n for n in os.listdir(self.target) if n.startswith('.tmp-')], [])
        return result

    def raw(self, answer):
        base, stop = raw_server(answer)
        self.addCleanup(stop)
        return base + '/tool'

    def test_connection_reset_mid_body(self):
        def answer(conn):
            conn.sendall(b'HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n' % len(PROGRAM))
            conn.sendall(PROGRAM[:len(PROGRAM) // 2])
            reset(conn)
        self.expect_failure(self.raw(answer), 'error decoding response body')

    def test_body_shorter_than_declared(self):
        def answer(conn):
            conn.sendall(b'HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n' % len(PROGRAM))
            conn.sendall(PROGRAM[:100])
        self.expect_failure(self.raw(answer), 'error decoding response body')

    def test_body_longer_than_declared(self):
        # Only the declared bytes count: they are not the expected program.
        def answer(conn):
            conn.sendall(b'HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n' + PROGRAM)
        self.expect_failure(self.raw(answer), 'checksum mismatch for %s: expected %s, found %s'
                            % (self.tool, sha(PROGRAM), sha(PROGRAM[:100])))

    def test_garbage_instead_of_http(self):
        url = self.raw(lambda conn: conn.sendall(b'\x00\x01garbage that is not HTTP\r\n\r\n'))
        self.expect_failure(url, 'error sending request for url (%s)' % url)

    def test_silent_close(self):
        url = self.raw(lambda conn: None)
        self.expect_failure(url, 'error sending request for url (%s)' % url)

    def test_redirect_loop(self):
        url = self.server.serve('/loop', b'', status=302, headers={'Location': '/loop'})
        self.expect_failure(url, 'error following redirect for url (%s)' % url)

    def test_redirect_to_other_scheme(self):
        for target in ('ftp://127.0.0.1/tool', 'file:///etc/passwd'):
            with self.subTest(target=target):
                url = self.server.serve('/elsewhere', b'', status=302, headers={'Location': target})
                result = self.expect_failure(url, 'builder error for url (%s)' % target)
                self.assertEqual(len(self.server.requests), 1)
                self.server.requests.clear()

    def test_html_instead_of_program(self):
        page = b'<!doctype html><title>Download</title><p>Click here</p>'
        url = self.server.serve('/tool', page, headers={'Content-Type': 'text/html'})
        self.expect_failure(url, 'checksum mismatch for %s: expected %s, found %s'
                            % (self.tool, sha(PROGRAM), sha(page)))

    def test_server_error(self):
        url = self.server.serve('/tool', b'oops', status=503)
        self.expect_failure(url, 'HTTP status server error (503 Service Unavailable) for url (%s)'
                            % url)


class HostileTlsTest(ToolstowTestCase):
    """A certificate for another host, and one from a CA nobody trusts."""

    @classmethod
    def setUpClass(cls):
        cls.pki = tempfile.mkdtemp(prefix='toolstow-pki-')
        servers.make_test_pki(cls.pki)
        # A certificate from the trusted CA, but for another host name.
        with open(os.path.join(cls.pki, 'other.ext'), 'w') as f:
            f.write('subjectAltName=DNS:other.invalid\n')
        for args in (
            ['req', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
             '-keyout', 'other.key', '-out', 'other.csr', '-subj', '/CN=other.invalid'],
            ['x509', '-req', '-in', 'other.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key',
             '-CAcreateserial', '-out', 'other.pem', '-days', '2', '-extfile', 'other.ext'],
        ):
            subprocess.run(['openssl', *args], cwd=cls.pki, check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    @classmethod
    def tearDownClass(cls):
        import shutil
        shutil.rmtree(cls.pki, ignore_errors=True)

    def tls_server(self, cert, key):
        server = Server()
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(os.path.join(self.pki, cert), os.path.join(self.pki, key))
        server.httpd.socket = context.wrap_socket(server.httpd.socket, server_side=True)
        self.addCleanup(server.close)
        server.serve('/tool', PROGRAM)
        return server.base.replace('http://', 'https://') + '/tool'

    def run_list(self, url, ca):
        self.write_list('tool.toml', direct_list("source_url = '%s'" % url, sha(PROGRAM)))
        return self.run_tool(SSL_CERT_FILE=os.path.join(self.pki, ca))

    def test_trusted_certificate_works(self):
        result = self.run_list(self.tls_server('server.pem', 'server.key'), 'ca.pem')
        self.assertEqual(result.status, 0, result.log)

    def test_rejected_certificates(self):
        cases = [
            ('certificate for another host', 'other.pem', 'other.key', 'ca.pem'),
            ('untrusted CA', 'server.pem', 'server.key', 'untrusted-ca.pem'),
        ]
        for name, cert, key, ca in cases:
            with self.subTest(name):
                url = self.tls_server(cert, key)
                result = self.run_list(url, ca)
                self.assertEqual(result.status, 101, result.log)
                self.assertIn('"error sending request for url (%s)"' % url, result.log)
                self.assertFalse(os.path.exists(os.path.join(self.target, 'tool')))
                self.assertEqual(os.listdir(self.target), [])


if __name__ == '__main__':
    unittest.main()
