"""The walk over the list directory and the processing of each file."""

import os
import unittest

from harness import ToolstowTestCase

NOT_FOUND = 'Error: Os { code: 2, kind: NotFound, message: "No such file or directory" }\n'


class WalkTest(ToolstowTestCase):
    def test_empty_directory(self):
        result = self.run_tool()
        self.assertEqual((result.status, result.stdout, result.stderr), (0, b'', b''))

    def test_missing_or_unusable_directory(self):
        not_a_dir = os.path.join(self.root, 'file')
        open(not_a_dir, 'w').close()
        cases = [
            (['--config-dir', os.path.join(self.root, 'missing')], NOT_FOUND),
            (['--config-dir='], NOT_FOUND),
            (['--config-dir', not_a_dir],
             'Error: Os { code: 20, kind: NotADirectory, message: "Not a directory" }\n'),
        ]
        for args, stderr in cases:
            with self.subTest(args=args):
                result = self.run_tool(*args)
                self.assertEqual((result.status, result.log), (1, stderr))

    def test_directories_are_skipped(self):
        os.mkdir(os.path.join(self.lists, 'old'))
        os.symlink(self.root, os.path.join(self.lists, 'link'))
        result = self.run_tool()
        self.assertEqual(result.status, 0)
        self.assertEqual(sorted(result.log.splitlines()), [
            '[T WARN  toolstow] %s/link is a directory, skipping' % self.lists,
            '[T WARN  toolstow] %s/old is a directory, skipping' % self.lists,
        ])

    def test_every_file_is_processed(self):
        for name in ('notes.txt', '.hidden'):
            with self.subTest(name=name):
                path = self.write_list(name, 'not a list')
                result = self.run_tool()
                self.assertEqual(result.status, 101)
                self.assertIn('[T INFO  toolstow::config] processing %s\n' % path, result.log)
                self.assertIn('\nfailed to parse config file: Error { message: ', result.log)
                os.remove(path)

    def test_backtrace_on_request(self):
        self.write_list('x.toml', "action = 'direct'\n")
        plain = self.run_tool()
        self.assertTrue(plain.log.endswith(
            '\nnote: run with `TOOLSTOW_BACKTRACE=1` environment variable to display a '
            'backtrace\n'), plain.log)
        traced = self.run_tool(TOOLSTOW_BACKTRACE='1')
        self.assertEqual(traced.status, 101)
        self.assertIn('\nstack backtrace:\n', traced.log)
        self.assertIn('toolstow::config::process_config_file', traced.log)
        self.assertNotIn('note: run with', traced.log)

    def test_dangling_link_is_handed_on(self):
        os.symlink(os.path.join(self.root, 'nowhere'), os.path.join(self.lists, 'dangling'))
        result = self.run_tool()
        self.assertEqual(result.status, 101)
        self.assertIn('processing %s/dangling\n' % self.lists, result.log)
        self.assertIn('\nfailed to read config file: Os { code: 2, kind: NotFound, '
                      'message: "No such file or directory" }\n', result.log)

    def test_invalid_utf8_content(self):
        self.write_list('bad.toml', '')
        with open(os.path.join(self.lists, 'bad.toml'), 'wb') as f:
            f.write(b"action = '\xff'\n")
        result = self.run_tool()
        self.assertEqual(result.status, 101)
        self.assertIn('\nfailed to read config file: Error { kind: InvalidData, message: '
                      '"stream did not contain valid UTF-8" }\n', result.log)

    def test_installer_error_ends_the_run(self):
        # Two failing files: only one is ever reached, whichever comes first.
        url = self.server.serve('/missing-elsewhere', b'', status=404)
        for name in ('a.toml', 'b.toml'):
            self.write_list(name, "source_url = '%s/nothing'\naction = 'direct'\ndest = '%s'\n"
                            "[checksum.values]\nx86_64-unknown-linux-gnu = 'y'\n" % (self.server.base, name))
        result = self.run_tool()
        self.assertEqual(result.status, 101)
        self.assertEqual(result.log.count('processing '), 1)
        self.assertIn('\nconfig file should process successfully: "HTTP status client error '
                      '(404 Not Found) for url (%s/nothing)"\n' % self.server.base, result.log)
        self.assertEqual(len(self.server.requests), 1)


if __name__ == '__main__':
    unittest.main()
