"""SIGKILL at random moments never leaves a broken program behind."""

import unittest

import harness
from killer import kill_at_random_moments


@unittest.skipUnless(harness.BINARY, 'TOOLSTOW_BIN is not set')
class KillTest(unittest.TestCase):
    def test_direct_install(self):
        survived, tried, failures = kill_at_random_moments('direct', points=6)
        self.assertEqual(failures, [])

    def test_tar_member(self):
        survived, tried, failures = kill_at_random_moments('tar', points=6)
        self.assertEqual(failures, [])


if __name__ == '__main__':
    unittest.main()
