"""The command line and start-up, through the built binary."""

import os
import shutil
import unittest

from harness import ToolstowTestCase

HELP = b"""Bootstrap your ~/.local/bin (or other directory) with precompiled binaries

Usage: toolstow [OPTIONS]

Options:
      --skip-checksum            Don't check file checksums, skip if target files exist
  -n, --dry-run                  Skip actions on filesystem, just tell what's done
      --config-dir <CONFIG_DIR>  Path to binary list
      --target-dir <TARGET_DIR>  Path to target directory
  -h, --help                     Print help
  -V, --version                  Print version
"""


def error(message, usage='Usage: toolstow [OPTIONS]'):
    text = 'error: %s\n' % message
    if usage:
        text += '\n%s\n' % usage
    return (text + "\nFor more information, try '--help'.\n").encode()


class CommandLineTest(ToolstowTestCase):
    def test_help_and_version(self):
        for args, stdout in [(['--help'], HELP), (['-h'], HELP), (['-h', '--bogus'], HELP),
                             (['-V'], b'toolstow 0.1.1\n'), (['--version'], b'toolstow 0.1.1\n')]:
            with self.subTest(args=args):
                result = self.run_tool(*args)
                self.assertEqual((result.status, result.stdout, result.stderr), (0, stdout, b''))

    def test_errors(self):
        cases = [
            (['stray'], error("unexpected argument 'stray' found")),
            (['--bogus', '-h'], error("unexpected argument '--bogus' found")),
            (['--versio'], error("unexpected argument '--versio' found\n\n"
                                 "  tip: a similar argument exists: '--version'",
                                 'Usage: toolstow --version')),
            (['--config-dir', '-n'], error("a value is required for '--config-dir <CONFIG_DIR>' "
                                           'but none was supplied', None)),
            (['-n', '--dry-run'], error("the argument '--dry-run' cannot be used multiple times")),
            (['--dry-run=yes'], error("unexpected value 'yes' for '--dry-run' found; "
                                      'no more were expected', 'Usage: toolstow --dry-run')),
            (['--', '--dry-run'], error("unexpected argument '--dry-run' found")),
            ([b'--config-dir=\xff'], error('invalid UTF-8 was detected in one or more arguments')),
        ]
        for args, stderr in cases:
            with self.subTest(args=args):
                result = self.run_tool(*args)
                self.assertEqual((result.status, result.stdout, result.stderr), (2, b'', stderr))

    def test_colour_only_when_forced_or_on_a_terminal(self):
        plain = self.run_tool('--help')
        self.assertNotIn(b'\x1b', plain.stdout)
        forced = self.run_tool('--help', CLICOLOR_FORCE='1')
        self.assertIn(b'\x1b[1m\x1b[4mUsage:\x1b[0m', forced.stdout)
        forced_error = self.run_tool('stray', CLICOLOR_FORCE='1')
        self.assertIn(b'\x1b[1m\x1b[31merror:\x1b[0m', forced_error.stderr)
        no_colour = self.run_tool('--help', CLICOLOR_FORCE='1', NO_COLOR='1')
        self.assertNotIn(b'\x1b', no_colour.stdout)
        status, terminal = self.run_in_pty('stray', TERM='xterm')
        self.assertEqual(status, 2)
        self.assertIn(b'\x1b[1m\x1b[31merror:', terminal)

    def test_closed_pipe_keeps_exit_status(self):
        read_end, write_end = os.pipe()
        os.close(read_end)
        import subprocess
        import harness
        completed = subprocess.run([harness.BINARY, '--help'], stdout=write_end,
                                   stderr=subprocess.PIPE, env=self.env())
        os.close(write_end)
        self.assertEqual((completed.returncode, completed.stderr), (0, b''))


class StartupTest(ToolstowTestCase):
    def debug_lines(self, result):
        return [line for line in result.log.splitlines() if 'DEBUG toolstow]' in line]

    def test_default_directories(self):
        result = self.run_tool(TOOLSTOW_LOG='debug')
        self.assertEqual(result.status, 0, result.stderr)
        self.assertEqual(self.debug_lines(result), [
            '[T DEBUG toolstow] config directory: "%s/.config/binaries"' % self.home,
            '[T DEBUG toolstow] target directory: "%s/.local/bin"' % self.home,
        ])

    def test_directory_rules(self):
        cases = [
            ({'XDG_CONFIG_HOME': 'relative'}, [], '%s/.config/binaries', '%s/.local/bin'),
            ({'XDG_BIN_HOME': '/opt/bin'}, [], '%s/.config/binaries', '/opt/bin'),
            ({'XDG_CONFIG_HOME': '/etc/x'}, ['--target-dir', 't"q'], '/etc/x/binaries', 't\\"q'),
            ({}, ['--config-dir', 'lists'], 'lists', '%s/.local/bin'),
        ]
        for env, args, lists, target in cases:
            with self.subTest(env=env, args=args):
                os.makedirs(os.path.join(self.root, 'lists'), exist_ok=True)
                result = self.run_tool(*args, TOOLSTOW_LOG='debug', **env)
                self.assertEqual(self.debug_lines(result), [
                    '[T DEBUG toolstow] config directory: "%s"' % (lists.replace('%s', self.home)),
                    '[T DEBUG toolstow] target directory: "%s"' % (target.replace('%s', self.home)),
                ])

    def test_home_unset_uses_password_database(self):
        result = self.run_tool(TOOLSTOW_LOG='debug', HOME=None)
        home = os.path.expanduser('~' + __import__('pwd').getpwuid(os.getuid()).pw_name)
        self.assertIn('config directory: "%s/.config/binaries"' % home, result.log)

    @unittest.skipUnless(os.geteuid() == 0 and shutil.which('setpriv'), 'needs root and setpriv')
    def test_no_home_anywhere_stops(self):
        # A user id without a password entry, and HOME unset: no default.
        def run(*args):
            return self.run_tool(*args, env=self.env(HOME=None, XDG_CONFIG_HOME='relative'),
                                 cwd='/', prefix=['setpriv', '--reuid=54321', '--regid=54321',
                                                  '--clear-groups'])
        config = run()
        self.assertEqual(config.status, 101)
        self.assertRegex(config.log, "^thread 'main' panicked at src/[a-z_/]+\\.cc:\\d+:\\d+:\n"
                         'config directory not given and auto-detection failed\n'
                         'note: run with `TOOLSTOW_BACKTRACE=1` environment variable '
                         'to display a backtrace\n$')
        target = run('--config-dir', '/tmp')
        self.assertEqual(target.status, 101)
        self.assertIn('\ntarget directory not given and auto-detection failed\n', target.log)

    def test_log_filter_warnings(self):
        cases = [
            ('a/b/c', "warning: invalid logging spec 'a/b/c' (too many '/'s), ignoring it\n"),
            ('toolstow=loud', "warning: invalid logging spec 'loud', ignoring it\n"),
            ('a=b=c', "warning: invalid logging spec 'a=b=c', ignoring it\n"),
        ]
        for spec, warning in cases:
            with self.subTest(spec=spec):
                result = self.run_tool(TOOLSTOW_LOG=spec)
                self.assertEqual((result.status, result.log), (0, warning))

    def test_log_filter_levels(self):
        self.assertEqual(len(self.debug_lines(self.run_tool(TOOLSTOW_LOG='toolstow=debug,info'))), 2)
        self.assertEqual(self.run_tool(TOOLSTOW_LOG='off').stderr, b'')
        self.assertEqual(self.run_tool(TOOLSTOW_LOG='info').stderr, b'')

    def test_log_colour(self):
        plain = self.run_tool(TOOLSTOW_LOG='debug')
        self.assertNotIn(b'\x1b', plain.stderr)
        for env in ({'TOOLSTOW_LOG_STYLE': 'always'}, {'CLICOLOR_FORCE': '1'}):
            coloured = self.run_tool(TOOLSTOW_LOG='debug', **env)
            self.assertIn(b'\x1b[34mDEBUG\x1b[0m', coloured.stderr)


if __name__ == '__main__':
    unittest.main()
