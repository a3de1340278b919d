"""Shared fixture for the end-to-end tests: a temporary HOME with list and
target directories, a loopback HTTP server, and a runner for the built
binary with a scrubbed environment."""

import http.server
import os
import pty
import re
import select
import shutil
import subprocess
import tempfile
import threading
import unittest

BINARY = os.environ.get('TOOLSTOW_BIN', '')

# A log line: "[2025-03-01T09:30:05Z INFO  toolstow::config] message".
LOG_LINE = re.compile(rb'^\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ (ERROR|WARN |INFO |DEBUG|TRACE) ([^\]]+)\] ', re.M)


def strip_timestamps(text):
    """Replaces every log line's timestamp with T so lines compare exactly."""
    return re.sub(rb'^\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ ', b'[T ', text, flags=re.M)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'

    def log_message(self, *args):
        pass

    def do_GET(self):
        server = self.server
        server.requests.append((self.path, dict(self.headers.items())))
        route = server.routes.get(self.path.split('?')[0])
        if route is None:
            body = b'not found'
            self.send_response(404)
            self.send_header('Content-Length', str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        if callable(route):
            route(self)
            return
        status, headers, body = route
        self.send_response(status)
        for name, value in headers.items():
            self.send_header(name, value)
        if 'Content-Length' not in headers:
            self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)


class QuietServer(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        # Clients that give up mid-transfer are what several tests are about.
        pass


class Server:
    """An HTTP server on 127.0.0.1, port 0, serving registered routes."""

    def __init__(self):
        self.httpd = QuietServer(('127.0.0.1', 0), Handler)
        self.httpd.routes = {}
        self.httpd.requests = []
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    @property
    def base(self):
        return 'http://127.0.0.1:%d' % self.httpd.server_address[1]

    @property
    def requests(self):
        return self.httpd.requests

    def url(self, path):
        return self.base + path

    def serve(self, path, body, status=200, headers=None):
        """Serves `body` at `path`; returns the full URL."""
        self.httpd.routes[path] = (status, headers or {}, body)
        return self.url(path)

    def route(self, path, handler):
        """Lets `handler(request_handler)` answer `path` itself."""
        self.httpd.routes[path] = handler
        return self.url(path)

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


class Result:
    def __init__(self, status, stdout, stderr):
        self.status = status
        self.stdout = stdout
        self.stderr = stderr

    @property
    def log(self):
        """Standard error with timestamps replaced, as text."""
        return strip_timestamps(self.stderr).decode('utf-8', 'replace')


class ToolstowTestCase(unittest.TestCase):
    """Each test gets a fresh HOME with .config/binaries and .local/bin."""

    def setUp(self):
        if not BINARY:
            self.skipTest('TOOLSTOW_BIN is not set')
        self.root = tempfile.mkdtemp(prefix='toolstow-e2e-')
        self.addCleanup(self._remove_root)
        self.home = os.path.join(self.root, 'home')
        self.lists = os.path.join(self.home, '.config', 'binaries')
        self.target = os.path.join(self.home, '.local', 'bin')
        os.makedirs(self.lists)
        os.makedirs(self.target)
        self._server = None

    def _remove_root(self):
        for directory, dirnames, _ in os.walk(self.root):
            for name in dirnames:
                try:
                    os.chmod(os.path.join(directory, name), 0o755)
                except OSError:
                    pass
        shutil.rmtree(self.root, ignore_errors=True)

    @property
    def server(self):
        if self._server is None:
            self._server = Server()
            self.addCleanup(self._server.close)
        return self._server

    def env(self, **overrides):
        """A scrubbed environment: only what the test sets."""
        env = {
            'HOME': self.home,
            'PATH': os.environ.get('PATH', '/usr/bin:/bin'),
            'TERM': '',
        }
        # Sanitizer runtimes must not add noise to the compared output.
        for name in ('ASAN_OPTIONS', 'UBSAN_OPTIONS', 'LSAN_OPTIONS'):
            if name in os.environ:
                env[name] = os.environ[name]
        for name, value in overrides.items():
            if value is None:
                env.pop(name, None)
            else:
                env[name] = value
        return env

    def write_list(self, name, text, directory=None):
        path = os.path.join(directory or self.lists, name)
        with open(path, 'w', encoding='utf-8') as f:
            f.write(text)
        return path

    def run_tool(self, *args, env=None, cwd=None, timeout=120, prefix=(), **overrides):
        completed = subprocess.run(
            [*prefix, BINARY, *args], env=env or self.env(**overrides), cwd=cwd or self.root,
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            timeout=timeout)
        return Result(completed.returncode, completed.stdout, completed.stderr)

    def run_in_pty(self, *args, env=None, timeout=120, **overrides):
        """Runs with standard error on a pseudo-terminal (standard output a
        pipe); returns (status, what the terminal received)."""
        master, slave = pty.openpty()
        process = subprocess.Popen(
            [BINARY, *args], env=env or self.env(**overrides), cwd=self.root,
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=slave)
        os.close(slave)
        received = b''
        while True:
            ready, _, _ = select.select([master], [], [], timeout)
            if not ready:
                process.kill()
                break
            try:
                chunk = os.read(master, 65536)
            except OSError:
                break
            if not chunk:
                break
            received += chunk
        os.close(master)
        process.stdout.read()
        process.stdout.close()
        return process.wait(timeout), received


def visible_lines(terminal_output):
    """What stays on screen after carriage-return rewrites and clears."""
    text = re.sub(rb'\x1b\[[0-9;]*[A-Za-z]', b'', terminal_output)
    lines = []
    for line in text.replace(b'\r\n', b'\n').split(b'\n'):
        lines.append(line.split(b'\r')[-1])
    return [line for line in lines if line.strip()]
