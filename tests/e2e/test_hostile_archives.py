"""Hostile and broken archives: nothing is written outside the target
directory, nothing crashes, memory stays flat, and an installed program is
only ever replaced by a verified one."""

import gzip
import hashlib
import io
import os
import subprocess
import sys
import tarfile
import unittest

from test_filesystem_faults import MOUNT
from harness import BINARY
from test_tar import TOOL, TarTestCase, member, sha256, tar_bytes, tar_list

OLD = b'#!/bin/sh\necho old tool\n'
SANITIZER_REPORT = ('AddressSanitizer', 'runtime error:', 'LeakSanitizer')


def link_archive(kind, name, target):
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode='w') as archive:
        info = tarfile.TarInfo(name)
        info.type = kind
        info.linkname = target
        archive.addfile(info)
    return out.getvalue()


class Zeros(io.RawIOBase):
    """`size` zero bytes, read in pieces: a bomb built without the memory."""

    def __init__(self, size):
        self.left = size

    def readable(self):
        return True

    def readinto(self, buffer):
        count = min(len(buffer), self.left)
        buffer[:count] = bytes(count)
        self.left -= count
        return count


def gzip_tar_stream(entries):
    """A .tar.gz of (name, size, fileobj) entries, compressed as it is built."""
    raw = io.BytesIO()
    with gzip.GzipFile(fileobj=raw, mode='wb', compresslevel=9, mtime=0) as compressed:
        with tarfile.open(fileobj=compressed, mode='w|') as archive:
            for name, size, source in entries:
                info = tarfile.TarInfo(name)
                info.size = size
                info.mode = 0o755
                archive.addfile(info, source)
    return raw.getvalue()


def petabyte_header(name):
    """A ustar header for `name` whose size field claims 2**50 bytes."""
    header = bytearray(tarfile.TarInfo(name).tobuf(format=tarfile.USTAR_FORMAT)[:512])
    header[124:136] = b'\x80' + (2 ** 50).to_bytes(11, 'big')
    header[148:156] = b' ' * 8
    header[148:156] = b'%06o\0 ' % sum(header)
    return bytes(header)


class HostileArchiveTest(TarTestCase):
    def assertClean(self, result):
        for marker in SANITIZER_REPORT:
            self.assertNotIn(marker, result.log)

    def test_entries_outside_the_target_are_never_written(self):
        outside = os.path.join(self.root, 'outside')
        archive = tar_bytes([
            ('../escape', b'x'), ('../../escape', b'x'), (outside + '/abs', b'x'),
            ('pkg/../../escape2', b'x'), ('./../escape3', b'x'), ('tool', TOOL),
        ])
        result = self.install(archive, [member('tool', TOOL)], name='t.tar')
        self.assertEqual(result.status, 0, result.log)
        self.assertEqual(self.read('tool'), TOOL)
        self.assertEqual(sorted(os.listdir(self.root)), ['home'])
        self.assertEqual(sorted(os.listdir(os.path.dirname(self.target))), ['bin'])
        self.assertEqual(os.listdir(self.target), ['tool'])

    def test_link_entries_never_become_links(self):
        for kind in (tarfile.SYMTYPE, tarfile.LNKTYPE):
            with self.subTest(kind=kind):
                tool = self.put(OLD, 'tool', mode=0o755)
                archive = link_archive(kind, 'tool', '/etc/passwd')
                result = self.install(archive, [member('tool', TOOL)], name='t.tar')
                # A link carries no data: it is not the expected program.
                self.assertInstallerFailed(result, 'checksum mismatch for %s: expected %s, '
                                           'found %s' % (tool, sha256(TOOL), sha256(b'')))
                self.assertEqual(self.read('tool'), OLD)
                # Unverified, it is still a plain file, never a link.
                os.remove(tool)
                result = self.install(archive, [member('tool', TOOL)], name='t.tar',
                                      args=['--skip-checksum'])
                self.assertEqual(result.status, 0, result.log)
                self.assertFalse(os.path.islink(tool))
                self.assertEqual(self.read('tool'), b'')
                os.remove(tool)

    def test_size_of_petabytes(self):
        data = b'only a little data' + bytes(512 - 18)
        for selected, expected in ((True, 'config file should process successfully: '),
                                   (False, 'unexpected error: ')):
            with self.subTest(selected=selected):
                archive = petabyte_header('tool' if selected else 'junk') + data
                result = self.install(archive, [member('tool', TOOL)], name='t.tar')
                self.assertEqual(result.status, 101, result.log)
                self.assertIn('\n' + expected, result.log)
                self.assertClean(result)
                self.assertNoTempFiles(self.target)
                self.assertFalse(os.path.exists(os.path.join(self.target, 'tool')))

    def test_truncated_at_every_block_boundary(self):
        archive = tar_bytes([('pkg/', None), ('pkg/README', b'r' * 700), ('pkg/tool', TOOL)])
        for blocks in range(len(archive) // 512 + 1):
            with self.subTest(blocks=blocks):
                self.put(OLD, 'tool', mode=0o755)
                result = self.install(archive[:blocks * 512], [member('tool', TOOL)],
                                      name='t.tar', strip=1)
                self.assertIn(result.status, (0, 101), result.log)
                self.assertClean(result)
                self.assertIn(self.read('tool'), (OLD, TOOL))
                self.assertEqual(self.mode('tool'), 0o755)
                self.assertNoTempFiles(self.target)

    def test_large_member_cut_or_corrupted_part_way(self):
        # Large members are written on a second thread while the next piece is
        # decoded; a fault in the data after megabytes of it must still stop
        # the run with the reader's text and leave the old program.
        big = os.urandom(3 << 20)
        archive = tar_bytes([('tool', big)])
        compressed = gzip.compress(archive, mtime=0)
        corrupted = bytearray(compressed)
        corrupted[len(corrupted) * 2 // 3] ^= 0xFF
        cases = [
            ('cut in the member', archive[:(2 << 20) + 1000], 't.tar',
             'unexpected EOF in archive entry data'),
            ('cut in the gzip data', compressed[:len(compressed) // 2], 't.tar.gz',
             'corrupt deflate stream'),
            ('corrupt gzip data', bytes(corrupted), 't.tar.gz', None),
        ]
        for label, data, name, text in cases:
            with self.subTest(label):
                self.put(OLD, 'tool', mode=0o755)
                result = self.install(data, [member('tool', big)], name=name)
                self.assertEqual(result.status, 101, result.log)
                if text is not None:
                    self.assertIn(text, result.log)
                self.assertClean(result)
                self.assertEqual(self.read('tool'), OLD)
                self.assertNoTempFiles(self.target)

    def test_decompression_bomb_streams_in_constant_memory(self):
        def peak_rss_kib(archive, members):
            url = self.server.serve('/bomb.tar.gz', archive)
            self.write_list('tool.toml', tar_list(url, members))
            measure = ('import resource, subprocess, sys\n'
                       'code = subprocess.run(sys.argv[1:], stderr=subprocess.DEVNULL).returncode\n'
                       'print(code, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)\n')
            out = subprocess.run([sys.executable, '-c', measure, BINARY],
                                 env=self.env(), stdout=subprocess.PIPE, check=True).stdout
            code, rss = out.split()
            self.assertEqual(int(code), 0)
            return int(rss)

        small = gzip_tar_stream([('tool', len(TOOL), io.BytesIO(TOOL))])
        baseline = peak_rss_kib(small, [member('tool', TOOL)])
        os.remove(os.path.join(self.target, 'tool'))
        zeros = 128 << 20
        bomb_digest = hashlib.sha256()
        chunk = bytes(1 << 20)
        for _ in range(zeros >> 20):
            bomb_digest.update(chunk)
        bomb = gzip_tar_stream([('skipped', 512 << 20, Zeros(512 << 20)),
                                ('tool', zeros, Zeros(zeros))])
        self.assertLess(len(bomb), 2 << 20)
        rss = peak_rss_kib(bomb, [member('tool', checksum=bomb_digest.hexdigest())])
        self.assertEqual(os.path.getsize(os.path.join(self.target, 'tool')), zeros)
        self.assertLess(rss - baseline, 16 << 10, 'peak RSS grew from %d to %d KiB'
                        % (baseline, rss))

    @unittest.skipUnless(MOUNT, 'needs root to mount a tmpfs')
    def test_member_larger_than_the_disk(self):
        small = os.path.join(self.root, 'small')
        os.makedirs(small)
        subprocess.run(['mount', '-t', 'tmpfs', '-o', 'size=256k', 'tmpfs', small], check=True)
        self.addCleanup(subprocess.run, ['umount', '-l', small])
        tool = os.path.join(small, 'tool')
        with open(tool, 'wb') as f:
            f.write(OLD)
        big = os.urandom(2 << 20)
        archive = tar_bytes([('tool', big)])
        result = self.install(archive, [member('tool', big)], name='t.tar', XDG_BIN_HOME=small)
        self.assertInstallerFailed(result, 'No space left on device (os error 28)')
        with open(tool, 'rb') as f:
            self.assertEqual(f.read(), OLD)
        self.assertEqual(os.listdir(small), ['tool'])


class CacheDirectoryFaultTest(TarTestCase):
    def test_unusable_cache_directory(self):
        not_a_dir = os.path.join(self.root, 'cache-file')
        with open(not_a_dir, 'w') as f:
            f.write('a file')
        cases = [(not_a_dir, 'Not a directory (os error 20)')]
        if MOUNT:
            read_only = os.path.join(self.root, 'ro-cache')
            os.makedirs(read_only)
            subprocess.run(['mount', '-t', 'tmpfs', '-o', 'ro,size=64k', 'tmpfs', read_only],
                           check=True)
            self.addCleanup(subprocess.run, ['umount', '-l', read_only])
            cases.append((read_only, 'Read-only file system (os error 30)'))
        for cache, text in cases:
            with self.subTest(cache=cache):
                self.put(OLD, 'tool', mode=0o755)
                result = self.install(tar_bytes([('tool', TOOL)]), [member('tool', TOOL)],
                                      name='t.tar', XDG_CACHE_HOME=cache)
                self.assertInstallerFailed(result, text)
                self.assertEqual(self.read('tool'), OLD)
                self.assertEqual(self.server.requests, [])


if __name__ == '__main__':
    unittest.main()
