"""Installing members of tar archives, through the built binary."""

import bz2
import gzip
import hashlib
import io
import json
import lzma
import os
import shutil
import subprocess
import tarfile
import time
import unittest
import zlib

from harness import ToolstowTestCase

TOOL = b'#!/bin/sh\necho new tool\n'


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def tar_bytes(entries, format=tarfile.GNU_FORMAT):
    """A plain tar archive. Each entry is (name, data), with data None for a
    directory."""
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode='w', format=format) as archive:
        for name, data in entries:
            info = tarfile.TarInfo(name)
            info.mtime = 1700000000
            if data is None:
                info.type = tarfile.DIRTYPE
                info.mode = 0o755
                archive.addfile(info)
            else:
                info.size = len(data)
                info.mode = 0o644
                archive.addfile(info, io.BytesIO(data))
    return out.getvalue()


def zstd(data):
    return subprocess.run(['zstd', '-q', '-c'], input=data, stdout=subprocess.PIPE,
                          check=True).stdout


COMPRESSORS = {
    'gz': gzip.compress,
    'bz2': bz2.compress,
    'xz': lzma.compress,
    'zst': zstd,
    'tar': lambda data: data,
}


def gzip_with_garbage_after(head, tail_length):
    """A gzip stream whose deflate data is valid for `head` (flushed so it can
    be decoded on its own) and then turns into an invalid block."""
    compressor = zlib.compressobj(6, zlib.DEFLATED, 31)
    good = compressor.compress(head) + compressor.flush(zlib.Z_FULL_FLUSH)
    # Block type 3 is reserved: the decoder must reject it.
    return good + b'\xff' * tail_length


def member(dest, data=None, perms=0o755, checksum=None):
    return {'dest': dest, 'perms': perms,
            'checksum': checksum if checksum is not None else sha256(data or b'')}


def toml_text(value):
    return json.dumps(value)


def tar_list(url, members, strip=0):
    lines = ['source_url = %s' % toml_text(url), "action = 'tar'",
             'strip_components = %d' % strip]
    for entry in members:
        lines += ['', '[[members]]', 'name = %s' % toml_text(entry['dest']),
                  'dest = %s' % toml_text(entry['dest']), 'perms = 0o%o' % entry['perms'],
                  '[members.checksum]', "key = 'any-machine'", '[members.checksum.values]']
        if entry['checksum']:
            lines.append("any-machine = '%s'" % entry['checksum'])
    return '\n'.join(lines) + '\n'


def snapshot(directory):
    """Every path below `directory` with its mode and content."""
    state = {}
    for root, dirs, files in os.walk(directory):
        for name in dirs + files:
            path = os.path.join(root, name)
            info = os.lstat(path)
            content = None
            if os.path.isfile(path):
                with open(path, 'rb') as f:
                    content = f.read()
            state[os.path.relpath(path, directory)] = (info.st_mode, content)
    return state


class TarTestCase(ToolstowTestCase):
    def install(self, archive, members, name='tool.tar.gz', strip=0, args=(), **env):
        url = self.server.serve('/' + name, archive)
        self.write_list('tool.toml', tar_list(url, members, strip))
        return self.run_tool(*args, **env)

    def read(self, *parts):
        with open(os.path.join(self.target, *parts), 'rb') as f:
            return f.read()

    def mode(self, *parts):
        return os.stat(os.path.join(self.target, *parts)).st_mode & 0o7777

    def put(self, content, *parts, mode=0o644):
        path = os.path.join(self.target, *parts)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, 'wb') as f:
            f.write(content)
        os.chmod(path, mode)
        return path

    def assertNoTempFiles(self, directory):
        for root, _, files in os.walk(directory):
            self.assertEqual([f for f in files if f.startswith('.tmp-')], [], root)

    def assertStopped(self, result, message):
        self.assertEqual(result.status, 101, result.log)
        self.assertRegex(result.log, r"thread 'main' panicked at src/[a-z_/]+\.cc:\d+:\d+:\n")
        self.assertIn('\n%s\n' % message, result.log)

    def assertInstallerFailed(self, result, text):
        quoted = json.dumps(text)
        self.assertStopped(result, 'config file should process successfully: %s' % quoted)


class InstallTest(TarTestCase):
    def test_strips_components_and_creates_directories(self):
        archive = gzip.compress(tar_bytes([('pkg/', None), ('pkg/bin/', None),
                                           ('pkg/bin/tool', TOOL)]))
        result = self.install(archive, [member('bin/tool', TOOL, perms=493)], strip=1,
                              TOOLSTOW_LOG='debug')
        self.assertEqual(result.status, 0, result.log)
        self.assertEqual((self.read('bin', 'tool'), self.mode('bin', 'tool')), (TOOL, 0o755))
        tar_lines = [line for line in result.log.splitlines()
                     if 'toolstow::definitions::tar]' in line]
        cache = os.path.join(self.home, '.cache', 'toolstow')
        self.assertEqual(tar_lines, [
            '[T DEBUG toolstow::definitions::tar] Fetching tar from "%s" into "%s/tool.tar.gz"'
            % (self.server.url('/tool.tar.gz'), cache),
            '[T DEBUG toolstow::definitions::tar] tar member: ""',
            '[T DEBUG toolstow::definitions::tar] tar member: "bin"',
            '[T DEBUG toolstow::definitions::tar] tar member: "bin/tool"',
            "[T INFO  toolstow::definitions::tar] will extract 'bin/tool' into '%s/bin/tool' "
            'with permissions 755' % self.target,
        ])
        self.assertEqual(os.listdir(cache), [])
        self.assertNoTempFiles(self.target)

    def test_password_is_not_logged(self):
        self.server.serve('/tool.tar.gz', gzip.compress(tar_bytes([('tool', TOOL)])))
        url = self.server.url('/tool.tar.gz').replace('http://', 'http://ann:secret@')
        self.write_list('tool.toml', tar_list(url, [member('tool', TOOL)]))
        result = self.run_tool(TOOLSTOW_LOG='debug')
        self.assertEqual(result.status, 0, result.log)
        self.assertIn('Fetching tar from "%s" into'
                      % url.replace(':secret@', ':***@'), result.log)
        tar_lines = [line for line in result.log.splitlines()
                     if 'toolstow::definitions::tar]' in line]
        self.assertNotIn('secret', '\n'.join(tar_lines))

    def test_every_format_by_extension_or_content(self):
        cases = [
            ('tool.tar.gz', 'gz'), ('tool.tgz', 'gz'), ('tool.tar.bz2', 'bz2'),
            ('tool.tbz2', 'bz2'), ('tool.tbz', 'bz2'), ('tool.tar.xz', 'xz'),
            ('tool.txz', 'xz'), ('tool.tar.zst', 'zst'), ('tool.tzst', 'zst'),
            ('tool.tar', 'tar'),
            # No extension, or one that names no format: the bytes decide.
            ('download', 'gz'), ('latest', 'bz2'), ('tool.bin', 'xz'), ('tool.GZ', 'gz'),
            ('archive', 'zst'), ('plain', 'tar'), ('tool.', 'xz'),
        ]
        plain = tar_bytes([('tool', TOOL)])
        for name, kind in cases:
            with self.subTest(name=name):
                self.addCleanup(shutil.rmtree, self.target, True)
                os.makedirs(self.target, exist_ok=True)
                result = self.install(COMPRESSORS[kind](plain), [member('tool', TOOL)], name=name)
                self.assertEqual(result.status, 0, result.log)
                self.assertEqual(self.read('tool'), TOOL)
                shutil.rmtree(self.target)

    def test_query_string_names_no_format(self):
        archive = lzma.compress(tar_bytes([('tool', TOOL)]))
        self.server.serve('/download', archive)
        self.write_list('tool.toml', tar_list(self.server.url('/download?file=tool.tar.gz'),
                                              [member('tool', TOOL)]))
        result = self.run_tool(TOOLSTOW_LOG='debug')
        self.assertEqual(result.status, 0, result.log)
        self.assertIn('into "%s/.cache/toolstow/download"' % self.home, result.log)
        self.assertEqual(self.read('tool'), TOOL)

    def test_unsupported_format(self):
        result = self.install(b'PK\x03\x04 not a tar archive' * 40, [member('tool', TOOL)],
                              name='tool.zip')
        self.assertInstallerFailed(result, 'unsupported archive format: tool.zip')
        self.assertFalse(os.path.exists(os.path.join(self.target, 'tool')))

    def test_cache_directory_follows_xdg_cache_home(self):
        cache = os.path.join(self.root, 'xdg-cache')
        result = self.install(gzip.compress(tar_bytes([('tool', TOOL)])),
                              [member('tool', TOOL)], XDG_CACHE_HOME=cache)
        self.assertEqual(result.status, 0, result.log)
        self.assertEqual(os.listdir(os.path.join(cache, 'toolstow')), [])
        self.assertFalse(os.path.exists(os.path.join(self.home, '.cache')))

    def test_nothing_to_update_fetches_nothing(self):
        self.put(TOOL, 'tool', mode=0o700)
        result = self.install(b'never fetched', [member('tool', TOOL)])
        self.assertEqual(result.status, 0, result.log)
        self.assertIn('[T INFO  toolstow::definitions::tar] No members to update, skipping\n',
                      result.log)
        self.assertEqual(self.server.requests, [])
        self.assertFalse(os.path.exists(os.path.join(self.home, '.cache')))
        self.assertEqual(self.mode('tool'), 0o700)

    def test_unreadable_member_is_warned_about_and_left_alone(self):
        os.makedirs(os.path.join(self.target, 'tool'))
        result = self.install(b'never fetched', [member('tool', TOOL)])
        self.assertEqual(result.status, 0, result.log)
        self.assertIn("[T WARN  toolstow::definitions::tar] cannot check '%s/tool': "
                      'Is a directory (os error 21)\n' % self.target, result.log)
        self.assertIn('No members to update, skipping', result.log)
        self.assertEqual(self.server.requests, [])

    def test_only_out_of_date_members_are_written(self):
        other = b'other\n'
        self.put(other, 'other', mode=0o600)
        before = os.stat(os.path.join(self.target, 'other')).st_mtime_ns
        time.sleep(0.01)
        archive = gzip.compress(tar_bytes([('tool', TOOL), ('other', other)]))
        result = self.install(archive, [member('tool', TOOL), member('other', other)])
        self.assertEqual(result.status, 0, result.log)
        self.assertEqual(self.read('tool'), TOOL)
        self.assertEqual(os.stat(os.path.join(self.target, 'other')).st_mtime_ns, before)
        self.assertEqual(self.mode('other'), 0o600)

    def test_missing_checksum_stops_before_any_transfer(self):
        result = self.install(b'never fetched', [member('tool', checksum='')])
        self.assertStopped(result, 'expects checksum machine-dependent variables in definition')
        self.assertEqual(self.server.requests, [])


class MatchingTest(TarTestCase):
    def test_dot_slash_entries(self):
        archive = gzip.compress(tar_bytes([('./', None), ('./tool', TOOL)]))
        cases = [(0, './tool', True), (0, 'tool', False), (1, 'tool', True)]
        for strip, dest, installed in cases:
            with self.subTest(strip=strip, dest=dest):
                self.addCleanup(shutil.rmtree, self.target, True)
                os.makedirs(self.target, exist_ok=True)
                result = self.install(archive, [member(dest, TOOL)], strip=strip)
                self.assertEqual(result.status, 0, result.log)
                self.assertEqual(os.path.exists(os.path.join(self.target, 'tool')), installed)
                warning = "member '%s' not found in archive" % dest
                self.assertEqual(warning in result.log, not installed)
                shutil.rmtree(self.target)

    def test_member_not_in_archive_is_reported(self):
        archive = gzip.compress(tar_bytes([('tool', TOOL)]))
        result = self.install(archive, [member('tool', TOOL), member('helper', b'x')])
        self.assertEqual(result.status, 0, result.log)
        self.assertIn("[T WARN  toolstow::definitions::tar] member 'helper' not found in archive\n",
                      result.log)
        self.assertEqual(self.read('tool'), TOOL)

    def test_first_member_with_a_dest_decides_permissions(self):
        archive = gzip.compress(tar_bytes([('tool', TOOL)]))
        result = self.install(archive, [member('tool', TOOL, perms=0o700),
                                        member('tool', TOOL, perms=0o755)])
        self.assertEqual(result.status, 0, result.log)
        self.assertEqual(self.mode('tool'), 0o700)
        self.assertIn('with permissions 700', result.log)
        self.assertNotIn('not found', result.log)

    def test_later_copy_of_a_path_wins(self):
        first, second = b'first\n', b'second\n'
        archive = gzip.compress(tar_bytes([('tool', first), ('tool', second)]))
        result = self.install(archive, [member('tool', second)], args=['--skip-checksum'])
        self.assertEqual(result.status, 0, result.log)
        self.assertEqual(self.read('tool'), second)
        self.assertEqual(result.log.count("will extract 'tool'"), 2)

    def test_only_a_verified_copy_is_kept(self):
        first, second = b'first\n', b'second\n'
        archive = gzip.compress(tar_bytes([('tool', first), ('tool', second)]))
        result = self.install(archive, [member('tool', first)])
        self.assertEqual(result.status, 0, result.log)
        self.assertEqual(self.read('tool'), first)
        self.assertNoTempFiles(self.target)

    def test_long_names(self):
        directory = 'd' * 60 + '/' + 'e' * 60
        dest = directory + '/tool-with-a-rather-long-name'
        # GNU long-name records, PAX path records and the ustar prefix field.
        for format in (tarfile.GNU_FORMAT, tarfile.PAX_FORMAT, tarfile.USTAR_FORMAT):
            with self.subTest(format=format):
                self.addCleanup(shutil.rmtree, self.target, True)
                os.makedirs(self.target, exist_ok=True)
                archive = gzip.compress(tar_bytes([('pkg/' + dest, TOOL)], format=format))
                result = self.install(archive, [member(dest, TOOL)], strip=1)
                self.assertEqual(result.status, 0, result.log)
                self.assertEqual(self.read(dest), TOOL)
                shutil.rmtree(self.target)


class SafetyTest(TarTestCase):
    def test_dry_run_leaves_the_target_directory_alone(self):
        self.put(b'old tool\n', 'tool', mode=0o644)
        before = snapshot(self.target)
        archive = gzip.compress(tar_bytes([('tool', TOOL), ('sub/dir/helper', b'helper\n')]))
        result = self.install(archive, [member('tool', TOOL), member('sub/dir/helper', b'helper\n')],
                              args=['--dry-run'])
        self.assertEqual(result.status, 0, result.log)
        self.assertIn("[T INFO  toolstow::definitions::tar] will extract 'tool' into '%s/tool' "
                      'with permissions 755 -- dry run, skipping\n' % self.target, result.log)
        self.assertIn("will extract 'sub/dir/helper' into '%s/sub/dir/helper' with permissions "
                      '755 -- dry run, skipping\n' % self.target, result.log)
        self.assertEqual(snapshot(self.target), before)
        self.assertEqual(len(self.server.requests), 1)

    def test_mismatching_member_keeps_the_old_file(self):
        old = self.put(b'old tool\n', 'tool', mode=0o755)
        expected = sha256(b'the real tool\n')
        archive = gzip.compress(tar_bytes([('tool', TOOL)]))
        result = self.install(archive, [member('tool', checksum=expected)])
        self.assertInstallerFailed(result, 'checksum mismatch for %s: expected %s, found %s'
                                   % (old, expected, sha256(TOOL)))
        self.assertEqual(self.read('tool'), b'old tool\n')
        self.assertNoTempFiles(self.target)

    def test_replaces_a_running_program(self):
        # Writing into the file of a running executable fails with ETXTBSY;
        # a rename onto it does not.
        running = os.path.join(self.target, 'tool')
        shutil.copy('/bin/sleep', running)
        os.chmod(running, 0o755)
        process = subprocess.Popen([running, '30'])
        self.addCleanup(process.wait)
        self.addCleanup(process.kill)
        deadline = time.monotonic() + 10
        while os.readlink('/proc/%d/exe' % process.pid) != running:
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.01)
        archive = gzip.compress(tar_bytes([('tool', TOOL)]))
        result = self.install(archive, [member('tool', TOOL)])
        self.assertEqual(result.status, 0, result.log)
        self.assertEqual(self.read('tool'), TOOL)
        self.assertIsNone(process.poll())

    def test_corrupt_gzip_in_member_data_keeps_earlier_members(self):
        first = tar_bytes([('first', b'first\n')])[:1024]  # header and data only
        big = os.urandom(20000)
        second_header = tar_bytes([('second', big)])[:512]
        archive = gzip_with_garbage_after(first + second_header + big[:5000], 64)
        result = self.install(archive, [member('first', b'first\n'), member('second', big)])
        self.assertInstallerFailed(result, 'corrupt deflate stream')
        self.assertEqual(self.read('first'), b'first\n')
        self.assertFalse(os.path.exists(os.path.join(self.target, 'second')))
        self.assertNoTempFiles(self.target)

    def test_corrupt_gzip_between_entries_stops_the_run(self):
        first = tar_bytes([('first', b'first\n')])[:1024]
        archive = gzip_with_garbage_after(first, 64)
        result = self.install(archive, [member('first', b'first\n'), member('second', b'x')])
        self.assertStopped(result, 'unexpected error: "corrupt deflate stream"')
        self.assertEqual(self.read('first'), b'first\n')

    def test_truncated_xz(self):
        big = os.urandom(50000)
        archive = lzma.compress(tar_bytes([('tool', big)]))
        result = self.install(archive[:len(archive) // 2], [member('tool', big)],
                              name='tool.tar.xz')
        self.assertEqual(result.status, 101, result.log)
        self.assertIn('premature eof', result.log)
        self.assertFalse(os.path.exists(os.path.join(self.target, 'tool')))
        self.assertNoTempFiles(self.target)

    def test_bad_header_checksum(self):
        archive = bytearray(tar_bytes([('tool', TOOL)]))
        archive[0] ^= 0x01  # the name changes, the stored checksum does not
        result = self.install(gzip.compress(bytes(archive)), [member('tool', TOOL)])
        self.assertStopped(result, 'unexpected error: "archive header checksum mismatch"')


    def test_failed_download_leaves_nothing_of_what_had_arrived(self):
        # The archive is read while it downloads. Whatever the reading made
        # of the part that arrived (a staged member and its new directories,
        # or a verdict on corrupt data) must give way to the download's
        # error, as if the archive had been read only once complete.
        filler = os.urandom(3 << 20)
        good = tar_bytes([('new/dir/tool', TOOL), ('filler', filler)])
        corrupt = gzip_with_garbage_after(tar_bytes([('new/dir/tool', TOOL)])[:1024],
                                          len(good))
        for name, archive in [('tool.tar', good), ('tool.tar.gz', corrupt)]:
            with self.subTest(name=name):
                def answer(handler, archive=archive):
                    handler.send_response(200)
                    handler.send_header('Content-Length', str(len(archive)))
                    handler.end_headers()
                    # Past the first megabytes, which reach the file, and
                    # short of the end.
                    handler.wfile.write(archive[:(5 << 20) // 2])
                    handler.wfile.flush()
                    time.sleep(1)
                    handler.close_connection = True

                self.put(b'old tool\n', 'tool', mode=0o755)
                before = snapshot(self.target)
                url = self.server.route('/' + name, answer)
                self.write_list('tool.toml', tar_list(url, [member('new/dir/tool', TOOL)]))
                result = self.run_tool(TOOLSTOW_LOG='debug')
                self.assertInstallerFailed(result, 'error decoding response body')
                self.assertNotIn('tar member', result.log)
                self.assertEqual(snapshot(self.target), before)


class UrlTest(TarTestCase):
    def test_invalid_urls_stop_the_run(self):
        cases = [
            ('tool.tar.gz', 'template URL should be valid: RelativeUrlWithoutBase'),
            ('http://127.0.0.1:99999/tool.tar.gz', 'template URL should be valid: InvalidPort'),
            ('http://[::1/tool.tar.gz', 'template URL should be valid: InvalidIpv6Address'),
            ('http:///', 'template URL should be valid: EmptyHost'),
            ('mailto:someone', 'a required value was absent'),
        ]
        for url, message in cases:
            with self.subTest(url=url):
                self.write_list('tool.toml', tar_list(url, [member('tool', TOOL)]))
                self.assertStopped(self.run_tool(), message)

    def test_url_is_expanded_again(self):
        archive = gzip.compress(tar_bytes([('tool', TOOL)]))
        self.server.serve('/tool-linux.tar.gz', archive)
        text = tar_list('unused', [member('tool', TOOL)]).replace(
            'source_url = "unused"\n', '')
        text += "\n[source_urls]\n_any_ = '%s'\n" % self.server.url('/tool-{os}.tar.gz')
        self.write_list('tool.toml', text)
        result = self.run_tool()
        self.assertEqual(result.status, 0, result.log)
        self.assertEqual(self.read('tool'), TOOL)

        self.write_list('tool.toml', text.replace('{os}', '{nothing}'))
        os.remove(os.path.join(self.target, 'tool'))
        result = self.run_tool()
        self.assertStopped(result, 'template URL should interpolate correctly: '
                           'KeyError("Invalid key: nothing")')


if __name__ == '__main__':
    unittest.main()
