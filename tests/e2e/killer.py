"""Kills toolstow with SIGKILL at random moments of an install and checks
that the installed program is always either the complete old one or the
complete new one, with its permission bits. Used by test_kill.py (a few
kill points) and bench/kill (many)."""

import hashlib
import io
import os
import random
import shutil
import signal
import stat
import subprocess
import tarfile
import tempfile
import time

import harness

OLD = b'#!/bin/sh\necho old\n' + b'o' * 100000
NEW = b'#!/bin/sh\necho new\n' + bytes(random.Random(7).getrandbits(8) for _ in range(3 << 20))
TRIPLE = 'x86_64-unknown-linux-gnu'


def sha(data):
    return hashlib.sha256(data).hexdigest()


def slow_route(body, chunk=65536, pause=0.01):
    """Serves `body` in chunks with pauses, so a download takes a while."""
    def handler(request):
        request.send_response(200)
        request.send_header('Content-Length', str(len(body)))
        request.end_headers()
        for start in range(0, len(body), chunk):
            request.wfile.write(body[start:start + chunk])
            request.wfile.flush()
            time.sleep(pause)
    return handler


def tar_gz(members):
    raw = io.BytesIO()
    with tarfile.open(fileobj=raw, mode='w:gz') as archive:
        for name, content in members:
            info = tarfile.TarInfo(name)
            info.size = len(content)
            info.mode = 0o755
            archive.addfile(info, io.BytesIO(content))
    return raw.getvalue()


class Scenario:
    """A HOME with one list file whose program is installed over OLD."""

    def __init__(self, kind, server):
        self.kind = kind
        self.root = tempfile.mkdtemp(prefix='toolstow-kill-')
        self.lists = os.path.join(self.root, 'lists')
        self.target = os.path.join(self.root, 'bin')
        os.makedirs(self.lists)
        os.makedirs(self.target)
        self.program = os.path.join(self.target, 'tool')
        if kind == 'direct':
            url = server.route('/tool', slow_route(NEW))
            text = ("source_url = '%s'\naction = 'direct'\ndest = 'tool'\nperms = 0o755\n"
                    "[checksum.values]\n%s = '%s'\n" % (url, TRIPLE, sha(NEW)))
        else:
            archive = tar_gz([('pkg/README', b'readme\n'), ('pkg/tool', NEW),
                              ('pkg/LICENSE', b'x' * 200000)])
            url = server.route('/tool.tar.gz', slow_route(archive, chunk=16384))
            text = ("source_url = '%s'\naction = 'tar'\nstrip_components = 1\n"
                    "[[members]]\nname = 'tool'\ndest = 'tool'\nperms = 0o755\n"
                    "[members.checksum.values]\n%s = '%s'\n" % (url, TRIPLE, sha(NEW)))
        with open(os.path.join(self.lists, 'tool.toml'), 'w') as f:
            f.write(text)
        self.reset()

    def reset(self):
        with open(self.program + '.old', 'wb') as f:
            f.write(OLD)
        os.chmod(self.program + '.old', 0o755)
        os.rename(self.program + '.old', self.program)

    def command(self):
        return [harness.BINARY, '--config-dir', self.lists, '--target-dir', self.target]

    def env(self):
        env = {'HOME': self.root, 'PATH': os.environ.get('PATH', ''),
               'XDG_CACHE_HOME': os.path.join(self.root, 'cache'), 'TOOLSTOW_LOG': 'off'}
        for name in ('ASAN_OPTIONS', 'UBSAN_OPTIONS'):
            if name in os.environ:
                env[name] = os.environ[name]
        return env

    def state(self):
        """'old', 'new', or a description of what is wrong."""
        with open(self.program, 'rb') as f:
            content = f.read()
        mode = stat.S_IMODE(os.stat(self.program).st_mode)
        which = {sha(OLD): 'old', sha(NEW): 'new'}.get(sha(content))
        if which is None:
            return 'broken: %d bytes, neither old nor new' % len(content)
        if mode != 0o755:
            return 'broken: %s program with mode %o' % (which, mode)
        return which

    def close(self):
        shutil.rmtree(self.root, ignore_errors=True)


def full_run_seconds(scenario):
    start = time.monotonic()
    subprocess.run(scenario.command(), env=scenario.env(), check=True)
    elapsed = time.monotonic() - start
    scenario.reset()
    return elapsed


def kill_at_random_moments(kind, points, seed=1):
    """Returns (survived, tried, failures). Each failure names its moment."""
    rng = random.Random(seed)
    server = harness.Server()
    scenario = Scenario(kind, server)
    failures = []
    try:
        duration = full_run_seconds(scenario)
        for point in range(points):
            delay = rng.uniform(0, duration * 1.1)
            process = subprocess.Popen(scenario.command(), env=scenario.env(),
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(delay)
            process.send_signal(signal.SIGKILL)
            process.wait()
            state = scenario.state()
            if state not in ('old', 'new'):
                failures.append('kill at %.3f s: %s' % (delay, state))
            if state == 'new':
                scenario.reset()
        # After all that, a plain run completes and installs the new program.
        completed = subprocess.run(scenario.command(), env=scenario.env(),
                                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        if completed.returncode != 0 or scenario.state() != 'new':
            failures.append('the run after the kills failed: %r' % completed.stderr[-500:])
    finally:
        scenario.close()
        server.close()
    return points - len([f for f in failures if f.startswith('kill')]), points, failures
