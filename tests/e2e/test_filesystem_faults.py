"""File-system faults: each a clear error, and nothing already installed is
lost."""

import os
import subprocess
import unittest

from harness import ToolstowTestCase
from test_direct import PROGRAM, direct_list, sha

OLD = b'#!/bin/sh\necho old version\n'


def can_mount():
    if os.geteuid() != 0:
        return False
    probe = '/tmp/toolstow-mount-probe'
    os.makedirs(probe, exist_ok=True)
    ok = subprocess.run(['mount', '-t', 'tmpfs', '-o', 'size=64k', 'tmpfs', probe],
                        stderr=subprocess.DEVNULL).returncode == 0
    if ok:
        subprocess.run(['umount', probe])
    return ok


MOUNT = can_mount()


class FileSystemFaultTest(ToolstowTestCase):
    def mount(self, directory, options):
        os.makedirs(directory, exist_ok=True)
        subprocess.run(['mount', '-t', 'tmpfs', '-o', options, 'tmpfs', directory], check=True)
        self.addCleanup(subprocess.run, ['umount', '-l', directory])

    def install(self, dest='tool', data=PROGRAM, **env):
        url = self.server.serve('/tool', data)
        self.write_list('tool.toml', direct_list("source_url = '%s'" % url, sha(data), dest=dest))
        return self.run_tool(**env)

    def assert_stopped_with(self, result, message):
        self.assertEqual(result.status, 101, result.log)
        self.assertRegex(result.log, '\nconfig file should process successfully: "%s"\n' % message)

    @unittest.skipUnless(MOUNT, 'needs root to mount a tmpfs')
    def test_read_only_target_directory(self):
        target = os.path.join(self.root, 'ro')
        self.mount(target, 'ro,size=64k')
        result = self.install(XDG_BIN_HOME=target)
        self.assert_stopped_with(result, r'Read-only file system \(os error 30\) at path '
                                 r'\\"%s/\.tmp-[A-Za-z0-9]{6}\\"' % target)

    def test_parent_is_a_file(self):
        with open(os.path.join(self.target, 'file'), 'w') as f:
            f.write('a file, not a directory')
        result = self.install(dest='file/tool')
        self.assert_stopped_with(result, r'Not a directory \(os error 20\)')
        self.assertEqual(self.server.requests, [])

    @unittest.skipUnless(MOUNT, 'needs root to mount a tmpfs')
    def test_disk_full_during_download_keeps_old_file(self):
        target = os.path.join(self.root, 'small')
        self.mount(target, 'size=256k')
        tool = os.path.join(target, 'tool')
        with open(tool, 'wb') as f:
            f.write(OLD)
        big = PROGRAM * 200  # about 2 MB: cannot fit
        result = self.install(data=big, XDG_BIN_HOME=target)
        self.assert_stopped_with(result, r'No space left on device \(os error 28\)')
        with open(tool, 'rb') as f:
            self.assertEqual(f.read(), OLD)
        self.assertEqual(sorted(os.listdir(target)), ['tool'])


if __name__ == '__main__':
    unittest.main()
