"""The toolstow demo: serves the sample programs and archives from a web
server on loopback, and runs toolstow on the bundled sample lists into a
temporary target directory, twice. Run it through ./demo."""

import bz2
import http.server
import io
import lzma
import os
import shutil
import subprocess
import sys
import tarfile
import tempfile
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
FILES = os.path.join(HERE, 'demo-data', 'files')
LISTS = os.path.join(HERE, 'demo-data', 'lists')


def read(name):
    with open(os.path.join(FILES, name), 'rb') as f:
        return f.read()


def tar(entries, compress):
    """A tar archive of (path, content) entries, compressed by `compress`."""
    raw = io.BytesIO()
    with tarfile.open(fileobj=raw, mode='w', format=tarfile.PAX_FORMAT) as archive:
        for path, content in entries:
            info = tarfile.TarInfo(path)
            info.size = len(content)
            info.mode = 0o755
            info.mtime = 1700000000
            archive.addfile(info, io.BytesIO(content))
    return compress(raw.getvalue())


def gzip_bytes(data):
    import gzip
    return gzip.compress(data, mtime=0)


def served_files():
    return {
        '/releases/hello-linux-x86_64': read('hello'),
        '/releases/greet-1.0-linux.tar.gz': tar([
            ('greet-1.0/bin/greet', read('greet')),
            ('greet-1.0/share/doc/README', b'greet: says hello\n'),
        ], gzip_bytes),
        '/releases/countdown-amd64.tar.xz': tar([
            ('countdown-2.1/LICENSE', b'Public domain.\n'),
            ('countdown-2.1/countdown', read('countdown')),
            ('countdown-2.1/libexec/countdown-shout', read('shout')),
        ], lzma.compress),
        '/download': tar([('shout', read('shout'))], bz2.compress),
    }


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        body = self.server.files.get(self.path.split('?')[0])
        self.server.requests.append(self.path)
        if body is None:
            self.send_error(404)
            return
        self.send_response(200)
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)


def heading(text):
    bold = sys.stdout.isatty()
    print('\n' + ('\x1b[1m%s\x1b[0m' % text if bold else text), flush=True)


def run(command, env):
    print('$ ' + ' '.join(command), flush=True)
    status = subprocess.run(command, env=env).returncode
    if status != 0:
        print('(exit status %d)' % status)


def main():
    binary = os.path.abspath(sys.argv[1])
    server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Handler)
    server.files = served_files()
    server.requests = []
    threading.Thread(target=server.serve_forever, daemon=True).start()
    base = 'http://127.0.0.1:%d' % server.server_address[1]

    work = tempfile.mkdtemp(prefix='toolstow-demo-')
    lists = os.path.join(work, 'binaries')
    target = os.path.join(work, 'bin')
    os.makedirs(lists)
    os.makedirs(target)
    for name in sorted(os.listdir(LISTS)):
        with open(os.path.join(LISTS, name)) as f:
            text = f.read().replace('@BASE@', base)
        with open(os.path.join(lists, name), 'w') as f:
            f.write(text)
    env = dict(os.environ, XDG_CACHE_HOME=os.path.join(work, 'cache'))
    command = ['toolstow', '--config-dir', lists, '--target-dir', target]
    env['PATH'] = os.path.dirname(binary) + os.pathsep + env.get('PATH', '')

    heading('The sample lists (%s), served from %s:' % (LISTS, base))
    for name in sorted(os.listdir(lists)):
        print('  ' + name)

    heading('First run: everything is missing, so everything is downloaded and verified.')
    run(command, env)
    print('(%d requests reached the server)' % len(server.requests))

    heading('Second run: every installed file matches its checksum; nothing is downloaded.')
    server.requests.clear()
    run(command, env)
    print('(%d requests reached the server)' % len(server.requests))

    heading('A dry run after removing one program says what it would do and writes nothing.')
    os.remove(os.path.join(target, 'hello'))
    run(command + ['--dry-run'], env)

    heading('A tampered download is refused: the server now sends other bytes for hello.')
    server.files['/releases/hello-linux-x86_64'] = b'#!/bin/sh\necho something else\n'
    run(command, env)
    print('(hello is still missing, and no temporary file was left: %s)'
          % ', '.join(sorted(os.listdir(target))))
    server.files['/releases/hello-linux-x86_64'] = read('hello')
    run(command, env)

    heading('What was installed into %s:' % target)
    for directory, _, names in sorted(os.walk(target)):
        for name in sorted(names):
            path = os.path.join(directory, name)
            print('  %s  %s' % (oct(os.stat(path).st_mode & 0o777)[2:], os.path.relpath(path, target)))
    heading('Running two of them:')
    run([os.path.join(target, 'greet'), 'demo'], env)
    run([os.path.join(target, 'countdown')], env)

    server.shutdown()
    shutil.rmtree(work, ignore_errors=True)


if __name__ == '__main__':
    main()
