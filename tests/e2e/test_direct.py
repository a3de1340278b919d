"""Direct installs and the choice of the source URL, end to end."""

import hashlib
import os
import stat
import unittest

from harness import ToolstowTestCase, visible_lines

TRIPLE = 'x86_64-unknown-linux-gnu'
PROGRAM = b'#!/bin/sh\necho hello\n' + bytes(range(256)) * 40


def sha(data):
    return hashlib.sha256(data).hexdigest()


def direct_list(url_line, digest, dest='tool', perms='', key=None, extra='', values_key=None):
    key_line = "key = '%s'\n" % key if key else ''
    perms_line = 'perms = %s\n' % perms if perms else ''
    if values_key is None:
        values_key = key.replace('{os}', 'linux').replace('{arch}', 'x86_64') if key else TRIPLE
    # Top-level keys first: a table header in `url_line` takes what follows.
    return ("action = 'direct'\ndest = '%s'\n%s%s%s\n\n[checksum]\n%s\n"
            "[checksum.values]\n'%s' = '%s'\n" % (dest, perms_line, extra, url_line, key_line,
                                                  values_key, digest))


class DirectInstallTest(ToolstowTestCase):
    def install_list(self, data=PROGRAM, **kwargs):
        url = self.server.serve('/tool', data)
        self.write_list('tool.toml', direct_list("source_url = '%s'" % url, sha(data), **kwargs))
        return url

    def installed(self, name='tool'):
        path = os.path.join(self.target, name)
        with open(path, 'rb') as f:
            return f.read(), stat.S_IMODE(os.stat(path).st_mode)

    def leftovers(self, directory=None):
        return [n for n in os.listdir(directory or self.target) if n.startswith('.tmp-')]

    def test_fresh_install(self):
        url = self.install_list()
        result = self.run_tool()
        self.assertEqual(result.status, 0, result.log)
        self.assertEqual(self.installed(), (PROGRAM, 0o755))
        self.assertEqual(result.log,
                         '[T INFO  toolstow::config] processing %s/tool.toml\n'
                         '[T INFO  toolstow::definitions::direct] downloading %s directly into '
                         '%s/tool\n' % (self.lists, url, self.target))
        self.assertEqual(self.leftovers(), [])

    def test_progress_bar_on_a_terminal(self):
        data = bytes(1048576)
        self.install_list(data)
        status, terminal = self.run_in_pty(TERM='xterm')
        self.assertEqual(status, 0)
        last = visible_lines(terminal)[-1].decode()
        self.assertRegex(last, r'^\[00:00:\d\d\] \[\u2588+\] 1\.05 MB/1\.05 MB @ .+ \(0s\)$')
        self.assertIn(b'\x1b[36m', terminal)  # the filled cells are cyan

    def test_request_headers(self):
        self.install_list()
        self.run_tool()
        path, headers = self.server.requests[0]
        lowered = {k.lower(): v for k, v in headers.items()}
        self.assertEqual(lowered.get('accept'), '*/*')
        self.assertNotIn('user-agent', lowered)
        self.assertNotIn('accept-encoding', lowered)

    def test_up_to_date_file_is_not_downloaded(self):
        self.install_list()
        path = os.path.join(self.target, 'tool')
        with open(path, 'wb') as f:
            f.write(PROGRAM)
        os.chmod(path, 0o600)
        result = self.run_tool(TOOLSTOW_LOG='debug')
        self.assertEqual(result.status, 0, result.log)
        self.assertEqual(self.server.requests, [])
        self.assertIn('INFO  toolstow::download] Actual checksum matches expected, skipping download\n',
                      result.log)
        self.assertIn('DEBUG toolstow::definitions::direct] skipping re-download\n', result.log)
        self.assertEqual(self.installed(), (PROGRAM, 0o600))

    def test_changed_file_is_downloaded_again(self):
        self.install_list(perms='0o750')
        path = os.path.join(self.target, 'tool')
        with open(path, 'wb') as f:
            f.write(b'old version')
        os.chmod(path, 0o644)
        result = self.run_tool(TOOLSTOW_LOG='debug')
        self.assertEqual(result.status, 0, result.log)
        self.assertIn('Expected checksum: %s, found: %s' % (sha(PROGRAM), sha(b'old version')),
                      result.log)
        self.assertEqual(self.installed(), (PROGRAM, 0o750))

    def test_checksum_mismatch_leaves_destination(self):
        url = self.server.serve('/tool', b'tampered')
        self.write_list('tool.toml', direct_list("source_url = '%s'" % url, sha(PROGRAM)))
        path = os.path.join(self.target, 'tool')
        with open(path, 'wb') as f:
            f.write(b'old version')
        result = self.run_tool()
        self.assertEqual(result.status, 101)
        self.assertIn('config file should process successfully: "checksum mismatch for %s: '
                      'expected %s, found %s"\n' % (path, sha(PROGRAM), sha(b'tampered')), result.log)
        self.assertEqual(self.installed()[0], b'old version')
        self.assertEqual(self.leftovers(), [])

    def test_missing_checksum_entry_stops_before_download(self):
        url = self.server.serve('/tool', PROGRAM)
        self.write_list('tool.toml', direct_list("source_url = '%s'" % url, sha(PROGRAM),
                                                 key='{os}-{arch}', values_key='linux-aarch64'))
        result = self.run_tool()
        self.assertEqual(result.status, 101)
        self.assertIn('\nexpects checksum machine-dependent variables in definition\n', result.log)
        self.assertEqual(self.server.requests, [])
        self.assertFalse(os.path.exists(os.path.join(self.target, 'tool')))

    def test_dry_run(self):
        url = self.install_list()
        for flag in ('-n', '--dry-run'):
            result = self.run_tool(flag)
            self.assertEqual(result.status, 0, result.log)
            self.assertIn('downloading %s directly into %s/tool -- dry run; skipping\n'
                          % (url, self.target), result.log)
        self.assertEqual(self.server.requests, [])
        self.assertEqual(os.listdir(self.target), [])

    def test_skip_checksum(self):
        # An existing file counts as up to date without being read.
        url = self.server.serve('/tool', b'unverified')
        self.write_list('tool.toml', direct_list("source_url = '%s'" % url, sha(PROGRAM)))
        path = os.path.join(self.target, 'tool')
        with open(path, 'wb') as f:
            f.write(b'anything')
        result = self.run_tool('--skip-checksum')
        self.assertEqual(result.status, 0, result.log)
        self.assertIn('INFO  toolstow::download] target exists and --skip-checksum is set, '
                      'skipping download\n', result.log)
        self.assertEqual(self.server.requests, [])
        # A missing file is downloaded without verification.
        os.remove(path)
        result = self.run_tool('--skip-checksum')
        self.assertEqual(result.status, 0, result.log)
        self.assertEqual(self.installed()[0], b'unverified')

    def test_destinations(self):
        absolute = os.path.join(self.root, 'elsewhere', 'abs-tool')
        os.makedirs(os.path.dirname(absolute))
        cases = [
            (absolute, absolute),
            ('sub/dir/tool', None),  # the directory is not created
        ]
        for dest, installed_at in cases:
            with self.subTest(dest=dest):
                self.install_list(dest=dest)
                result = self.run_tool()
                if installed_at:
                    self.assertEqual(result.status, 0, result.log)
                    with open(installed_at, 'rb') as f:
                        self.assertEqual(f.read(), PROGRAM)
                else:
                    self.assertEqual(result.status, 101)
                    self.assertRegex(result.log, 'config file should process successfully: '
                                     '"No such file or directory \\(os error 2\\) at path '
                                     '\\\\"%s/sub/dir/\\.tmp-[A-Za-z0-9]{6}\\\\""' % self.target)

    def test_url_with_braces_reaches_server_unchanged(self):
        url = self.server.serve('/tool-{os}', PROGRAM)
        self.write_list('tool.toml', direct_list("[source_urls]\n_any_ = '%s'" % url, sha(PROGRAM)))
        result = self.run_tool()
        self.assertEqual(result.status, 0, result.log)
        self.assertEqual(self.server.requests[0][0], '/tool-{os}')


class UrlChoiceTest(ToolstowTestCase):
    def choose(self, source_lines):
        for path in ('/a', '/b', '/c', '/d', '/tool-linux-x86_64'):
            self.server.serve(path, PROGRAM)
        text = direct_list(source_lines.replace('URL', self.server.base), sha(PROGRAM))
        self.write_list('tool.toml', text)
        return self.run_tool(TOOLSTOW_LOG='debug')

    def test_candidate_order(self):
        cases = [
            ("source_url = 'URL/tool-{os}-{arch}'\n[source_urls]\n_any_ = 'URL/a'",
             '/tool-linux-x86_64', None),
            ("[source_urls]\n_any_ = 'URL/a'\n'{os}-{cpu}' = 'URL/b'", '/b', '{os}-{cpu}'),
            ("[source_urls]\n'{os}-{cpu}' = 'URL/b'\n'{os}-{arch}' = 'URL/c'", '/c', '{os}-{arch}'),
            ("[source_urls]\n_any_ = 'URL/a'\n'{os}-{cpu}' = 'URL/b'\n'%s' = 'URL/d'" % TRIPLE,
             '/d', TRIPLE),
            ("source_urls = { _any_ = 'URL/a' }", '/a', '_any_'),
        ]
        for lines, path, key in cases:
            with self.subTest(lines=lines):
                self.server.requests.clear()
                for name in os.listdir(self.target):
                    os.remove(os.path.join(self.target, name))
                result = self.choose(lines)
                self.assertEqual(result.status, 0, result.log)
                self.assertEqual([p for p, _ in self.server.requests], [path])
                if key:
                    self.assertIn("Matched key '%s' from source_urls ('%s%s')"
                                  % (key, self.server.base, path), result.log)
                else:
                    self.assertNotIn('Matched key', result.log)

    def test_no_choice(self):
        cases = [
            ("[source_urls]\nlinux-x86_64 = 'URL/a'",
             "'source_url_map' should contain a choice for current machine"),
            ('source_urls = {}', "'source_url_map' should contain a choice for current machine"),
            ('', 'neither source_url nor source_urls given'),
            ("source_url = 'URL/{platform}'",
             "'source_url' format string should be correct: KeyError(\"Invalid key: platform\")"),
        ]
        for lines, message in cases:
            with self.subTest(lines=lines):
                result = self.choose(lines)
                self.assertEqual(result.status, 101)
                self.assertIn('\n%s\n' % message, result.log)
                # The file is announced, parsed and dumped before the stop.
                self.assertIn('INFO  toolstow::config] processing ', result.log)
                self.assertIn('DEBUG toolstow::config] config: BinaryConfig {\n', result.log)
                self.assertEqual(self.server.requests, [])


if __name__ == '__main__':
    unittest.main()
