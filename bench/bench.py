"""The benchmark suite behind bench/run. Needs nginx, hyperfine, curl, tar,
gzip, bzip2, xz, zstd, openssl and GNU time; talks only to 127.0.0.1."""

import datetime
import hashlib
import json
import os
import platform
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import textwrap
import time

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, 'out')
DATA = os.path.join(OUT, 'data')
MiB = 1 << 20
TRIPLE = 'x86_64-unknown-linux-gnu'


def sh(command, **kwargs):
    return subprocess.run(command, shell=True, check=True, **kwargs)


def sha256_of(path):
    digest = hashlib.sha256()
    with open(path, 'rb') as f:
        while chunk := f.read(1 << 20):
            digest.update(chunk)
    return digest.hexdigest()


def make_random(path, size):
    if not os.path.exists(path) or os.path.getsize(path) != size:
        # Through a .part file: a run stopped half-way must not leave a short
        # file that later runs take for finished data.
        sh('head -c %d /dev/urandom > %s.part && mv %s.part %s' % (size, path, path, path))


def make_program_like(path, size):
    """Concatenated system programs: compresses like real release binaries."""
    if os.path.exists(path) and os.path.getsize(path) == size:
        return
    sources = sorted(os.path.join('/usr/bin', n) for n in os.listdir('/usr/bin'))
    written = 0
    with open(path + '.part', 'wb') as out:
        while written < size:
            for source in sources:
                if written >= size or not os.path.isfile(source) or os.path.islink(source):
                    continue
                with open(source, 'rb') as f:
                    chunk = f.read(size - written)
                out.write(chunk)
                written += len(chunk)
    os.replace(path + '.part', path)


COMPRESSORS = {
    'gz': 'gzip -6 -c',
    'bz2': 'bzip2 -9 -c',
    'xz': 'xz -T2 -6 -c',
    'zst': 'zstd -q -T2 -3 -c',
}


def is_stale(derived, source):
    """Whether `derived` is missing or older than the file it is made from."""
    return not os.path.exists(derived) or os.path.getmtime(derived) < os.path.getmtime(source)


def make_archives(member_path, stem, only=None):
    """stem.tar.{gz,bz2,xz,zst} holding pkg/README and pkg/bin/tool."""
    staging = os.path.join(DATA, stem + '-staging')
    tar_path = os.path.join(DATA, stem + '.tar')
    if is_stale(tar_path, member_path):
        os.makedirs(os.path.join(staging, 'pkg', 'bin'), exist_ok=True)
        with open(os.path.join(staging, 'pkg', 'README'), 'w') as f:
            f.write('benchmark package\n')
        shutil.copyfile(member_path, os.path.join(staging, 'pkg', 'bin', 'tool'))
        sh('tar -C %s -cf %s.part pkg && mv %s.part %s' % (staging, tar_path, tar_path, tar_path))
        shutil.rmtree(staging)
    for ext, command in COMPRESSORS.items():
        if only is not None and ext != only:
            continue
        archive = '%s.tar.%s' % (os.path.join(DATA, stem), ext)
        if is_stale(archive, tar_path):
            print('  compressing %s' % os.path.basename(archive), flush=True)
            sh('%s %s > %s.part && mv %s.part %s' % (command, tar_path, archive, archive, archive))


class Nginx:
    def __init__(self, root):
        self.dir = tempfile.mkdtemp(prefix='toolstow-bench-nginx-')
        with socket.socket() as s:
            s.bind(('127.0.0.1', 0))
            self.port = s.getsockname()[1]
        config = textwrap.dedent('''\
            daemon off;
            worker_processes 1;
            pid %(dir)s/nginx.pid;
            error_log %(dir)s/error.log;
            events { worker_connections 64; }
            http {
                access_log off;
                sendfile on;
                tcp_nopush on;
                client_body_temp_path %(dir)s/body;
                proxy_temp_path %(dir)s/proxy;
                fastcgi_temp_path %(dir)s/fastcgi;
                uwsgi_temp_path %(dir)s/uwsgi;
                scgi_temp_path %(dir)s/scgi;
                types { application/octet-stream bin; }
                server {
                    listen 127.0.0.1:%(port)d;
                    root %(root)s;
                }
            }
            ''') % {'dir': self.dir, 'port': self.port, 'root': root}
        self.config = os.path.join(self.dir, 'nginx.conf')
        with open(self.config, 'w') as f:
            f.write(config)
        self.process = subprocess.Popen(['nginx', '-c', self.config, '-p', self.dir])
        for _ in range(100):
            try:
                socket.create_connection(('127.0.0.1', self.port), timeout=0.1).close()
                break
            except OSError:
                time.sleep(0.05)

    def url(self, name):
        return 'http://127.0.0.1:%d/%s' % (self.port, name)

    def stop(self):
        self.process.terminate()
        self.process.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


def direct_list(url, dest, digest):
    return ("source_url = '%s'\naction = 'direct'\ndest = '%s'\n"
            "[checksum.values]\n%s = '%s'\n" % (url, dest, TRIPLE, digest))


def tar_list(url, digest):
    return ("source_url = '%s'\naction = 'tar'\nstrip_components = 1\n"
            "[[members]]\nname = 'tool'\ndest = 'bin/tool'\n"
            "[members.checksum.values]\n%s = '%s'\n" % (url, TRIPLE, digest))


def write_lists(directory, lists):
    shutil.rmtree(directory, ignore_errors=True)
    os.makedirs(directory)
    for name, text in lists.items():
        with open(os.path.join(directory, name), 'w') as f:
            f.write(text)


class Timing(float):
    """A median in seconds that also knows the fastest run."""

    def __new__(cls, times):
        timing = super().__new__(cls, statistics.median(times))
        timing.best = min(times)
        return timing


def hyperfine(name, commands, prepare, runs, work):
    """Times the commands alternately; returns their median seconds.

    hyperfine runs all of one command's runs before the next command's, so a
    change in the machine's load part-way would favour one side; each round
    here runs every command once, and the rounds repeat."""
    export = os.path.join(work, name + '.json')
    times = [[] for _ in commands]
    for round_number in range(runs + 1):
        argv = ['hyperfine', '-N', '--style', 'basic', '--runs', '1', '--export-json', export]
        for command in commands:
            argv += ['--prepare', prepare, command]
        subprocess.run(argv, check=True, stdout=subprocess.DEVNULL)
        if round_number == 0:
            continue  # warms the page cache and the server
        with open(export) as f:
            for i, result in enumerate(json.load(f)['results']):
                times[i] += result['times']
    return [Timing(t) for t in times]


def peak_rss_kib(command, env=None):
    completed = subprocess.run(['/usr/bin/time', '-v'] + command, env=env, check=True,
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    for line in completed.stderr.splitlines():
        if 'Maximum resident set size' in line:
            return int(line.split()[-1])
    raise RuntimeError('no peak RSS in /usr/bin/time output')


def main():
    binary = os.path.abspath(sys.argv[1])
    quick = '--quick' in sys.argv
    scale = 1 / 16 if quick else 1
    runs = 3 if quick else 9
    for argument in sys.argv:
        if argument.startswith('--runs='):
            runs = int(argument.split('=', 1)[1])
    # Quick mode's smaller data lives apart, so it never replaces the full
    # run's cached data.
    global DATA
    if quick:
        DATA = os.path.join(OUT, 'data-quick')
    os.makedirs(DATA, exist_ok=True)
    work = tempfile.mkdtemp(prefix='toolstow-bench-')
    env = dict(os.environ, XDG_CACHE_HOME=os.path.join(work, 'cache'), TOOLSTOW_LOG='off')
    os.environ.update(XDG_CACHE_HOME=env['XDG_CACHE_HOME'], TOOLSTOW_LOG='off')

    print('making data in %s' % DATA, flush=True)
    direct_size = int(512 * MiB * scale)
    member_size = int(256 * MiB * scale)
    make_random(os.path.join(DATA, 'random.bin'), direct_size)
    make_program_like(os.path.join(DATA, 'program.bin'), member_size)
    make_archives(os.path.join(DATA, 'program.bin'), 'program')
    checks = os.path.join(DATA, 'checks')
    os.makedirs(checks, exist_ok=True)
    check_count, check_size = 200, int(5 * MiB * scale)
    for i in range(check_count):
        make_random(os.path.join(checks, 'f%03d' % i), check_size)

    nginx = Nginx(DATA)
    rows = []
    try:
        for group in (lambda: bench_direct(binary, nginx, work, runs),
                      lambda: bench_tar(binary, nginx, work, runs),
                      lambda: bench_checks(binary, work, runs, checks, check_count),
                      lambda: bench_memory(binary, nginx, work, quick),
                      lambda: bench_scaling(binary, nginx, work, scale)):
            for row in group():
                print('  %(case)s: %(ours)s against %(theirs)s, %(ratio)s %(verdict)s' % row, flush=True)
                rows.append(row)
    finally:
        nginx.stop()
    report(rows, quick)
    shutil.rmtree(work, ignore_errors=True)


def target_row(case, tool, ours, theirs, target):
    ratio = ours / theirs
    return {'case': case, 'tool': tool,
            'ours': '%.3f s (best %.3f)' % (ours, ours.best),
            'theirs': '%.3f s (best %.3f)' % (theirs, theirs.best),
            'ratio': '%.2f' % ratio, 'target': '≤ %.2f' % target,
            'verdict': 'met' if ratio <= target else 'not met'}


def bench_direct(binary, nginx, work, runs):
    lists = os.path.join(work, 'lists-direct')
    target = os.path.join(work, 'target')
    os.makedirs(target, exist_ok=True)
    digest = sha256_of(os.path.join(DATA, 'random.bin'))
    write_lists(lists, {'random.toml': direct_list(nginx.url('random.bin'), 'random.bin', digest)})
    print('direct install', flush=True)
    ours, theirs = hyperfine('direct', [
        '%s --config-dir %s --target-dir %s' % (binary, lists, target),
        'curl -s -o %s/random.bin %s' % (target, nginx.url('random.bin')),
    ], 'rm -f %s/random.bin' % target, runs, work)
    return [target_row('direct install of %d MiB, verified' % (os.path.getsize(os.path.join(DATA, 'random.bin')) // MiB),
                       '`curl -s -o FILE URL`', ours, theirs, 1.05)]


TAR_CASES = [
    ('gz', 'tar -xzf -', 0.50),
    ('xz', 'tar -xJf -', 0.90),
    ('bz2', 'tar -xjf -', 0.90),
    ('zst', 'tar --zstd -xf -', 0.60),
]


def bench_tar(binary, nginx, work, runs):
    rows = []
    digest = sha256_of(os.path.join(DATA, 'program.bin'))
    target = os.path.join(work, 'target')
    for ext, extract, goal in TAR_CASES:
        name = 'program.tar.' + ext
        lists = os.path.join(work, 'lists-' + ext)
        write_lists(lists, {'tool.toml': tar_list(nginx.url(name), digest)})
        print('tar member from .%s' % name, flush=True)
        ours, theirs = hyperfine('tar-' + ext, [
            '%s --config-dir %s --target-dir %s' % (binary, lists, target),
            "sh -c 'cd %s && curl -s %s | %s pkg/bin/tool'" % (target, nginx.url(name), extract),
        ], 'rm -rf %s/bin %s/pkg' % (target, target), runs, work)
        rows.append(target_row('one %d MiB member out of a .tar.%s' % (
            os.path.getsize(os.path.join(DATA, 'program.bin')) // MiB, ext),
            '`curl -s URL | %s MEMBER`' % extract.replace(' -', ' -', 1), ours, theirs, goal))
    return rows


def bench_checks(binary, work, runs, checks, count):
    lists = os.path.join(work, 'lists-checks')
    write_lists(lists, {
        'f%03d.toml' % i: direct_list('http://127.0.0.1:9/unused', 'f%03d' % i,
                                      sha256_of(os.path.join(checks, 'f%03d' % i)))
        for i in range(count)})
    print('up-to-date check', flush=True)
    files = ' '.join(os.path.join(checks, 'f%03d' % i) for i in range(count))
    ours, sha256sum, openssl = hyperfine('checks', [
        '%s --config-dir %s --target-dir %s' % (binary, lists, checks),
        'sha256sum %s' % files,
        'openssl dgst -sha256 %s' % files,
    ], 'true', runs, work)
    size = os.path.getsize(os.path.join(checks, 'f000')) // MiB
    case = 'up-to-date check of %d files of %d MiB' % (count, size)
    return [target_row(case, '`sha256sum`', ours, sha256sum, 0.30),
            target_row(case, '`openssl dgst -sha256`', ours, openssl, 1.05)]


def install_rss(binary, work, lists_text, name):
    lists = os.path.join(work, 'lists-' + name)
    target = os.path.join(work, 'target-' + name)
    shutil.rmtree(target, ignore_errors=True)
    os.makedirs(target)
    write_lists(lists, {'x.toml': lists_text})
    return peak_rss_kib([binary, '--config-dir', lists, '--target-dir', target])


def bench_memory(binary, nginx, work, quick):
    big = (64 if quick else 1024) * MiB
    make_random(os.path.join(DATA, 'mem-small.bin'), 1 * MiB)
    make_random(os.path.join(DATA, 'mem-big.bin'), big)
    for stem in ('mem-small', 'mem-big'):
        if is_stale(os.path.join(DATA, stem + '.tar.xz'), os.path.join(DATA, stem + '.bin')):
            print('  compressing %s.tar.xz' % stem, flush=True)
            archive = os.path.join(DATA, stem + '.tar.xz')
            sh('tar -C %s --transform "s,^,pkg/bin/,;s,%s.bin,tool," -cf - %s.bin | xz -T2 -0 -c > %s.part'
               ' && mv %s.part %s' % (DATA, stem, stem, archive, archive, archive))
    print('peak memory', flush=True)
    rows = []
    for kind in ('direct', 'tar.xz'):
        rss = {}
        for stem in ('mem-small', 'mem-big'):
            digest = sha256_of(os.path.join(DATA, stem + '.bin'))
            if kind == 'direct':
                text = direct_list(nginx.url(stem + '.bin'), 'tool', digest)
            else:
                text = tar_list(nginx.url(stem + '.tar.xz'), digest)
            rss[stem] = install_rss(binary, work, text, stem + kind)
        big_mib, small_mib = rss['mem-big'] / 1024, rss['mem-small'] / 1024
        met = big_mib <= 16 and big_mib - small_mib <= 1
        rows.append({'case': 'peak memory, %d MiB %s install' % (big // MiB, kind), 'tool': '`/usr/bin/time -v`',
                     'ours': '%.1f MiB' % big_mib, 'theirs': '%.1f MiB (1 MiB case)' % small_mib,
                     'ratio': '+%.2f MiB' % (big_mib - small_mib), 'target': '≤ 16 MiB, ≤ +1 MiB',
                     'verdict': 'met' if met else 'not met'})
    return rows


def bench_scaling(binary, nginx, work, scale):
    """Time and memory for 1x, 4x and 16x the data: linear time, flat memory."""
    print('scaling', flush=True)
    rows = []
    for factor in (1, 4, 16):
        stem = 'scale-%d' % factor
        path = os.path.join(DATA, stem + '.bin')
        size = int(factor * 64 * MiB * scale)
        make_random(path, size)
        text = direct_list(nginx.url(stem + '.bin'), 'tool', sha256_of(path))
        rows.append(scaling_row('direct install of %d MiB (%dx)' % (size // MiB, factor),
                                binary, work, text, stem))
    for factor in (1, 4, 16):
        stem = 'scale-program-%d' % factor
        path = os.path.join(DATA, stem + '.bin')
        size = int(factor * 16 * MiB * scale)
        make_program_like(path, size)
        make_archives(path, stem, only='gz')
        text = tar_list(nginx.url(stem + '.tar.gz'), sha256_of(path))
        rows.append(scaling_row('%d MiB member out of a .tar.gz (%dx)' % (size // MiB, factor),
                                binary, work, text, stem + '-gz'))
    return rows


def scaling_row(case, binary, work, text, name):
    elapsed = []
    for _ in range(3):
        start = time.monotonic()
        rss = install_rss(binary, work, text, name)
        elapsed.append(time.monotonic() - start)
    return {'case': 'scaling: ' + case, 'tool': '', 'theirs': '', 'ratio': '',
            'ours': '%.3f s, %.1f MiB peak' % (statistics.median(elapsed), rss / 1024),
            'target': 'linear time, flat memory', 'verdict': ''}


def report(rows, quick):
    cpu = platform.processor() or ''
    with open('/proc/cpuinfo') as f:
        for line in f:
            if line.startswith('model name'):
                cpu = line.split(':', 1)[1].strip()
                break
    lines = [
        '# toolstow benchmarks',
        '',
        'Run on %s (%d cores), %s%s. Medians of alternating runs (hyperfine); '
        'ratio = toolstow ÷ the standard tool, of the medians; the fastest run in brackets.' % (
            cpu, os.cpu_count(), datetime.date.today().isoformat(), ', quick mode' if quick else ''),
        '',
        '| case | standard tool | toolstow | standard tool | ratio | target | verdict |',
        '|---|---|---|---|---|---|---|',
    ]
    for r in rows:
        # A pipe inside a cell would end it, even within backquotes.
        r = dict(r, tool=r['tool'].replace('|', '\\|'))
        lines.append('| %(case)s | %(tool)s | %(ours)s | %(theirs)s | %(ratio)s | %(target)s | %(verdict)s |' % r)
    text = '\n'.join(lines) + '\n'
    if not quick:
        with open(os.path.join(HERE, 'results.md'), 'w') as f:
            f.write(text)
    print(text)


if __name__ == '__main__':
    main()
