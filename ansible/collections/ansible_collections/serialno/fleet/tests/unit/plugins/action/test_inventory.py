# Copyright: (c) 2026, The serialno developers
# MIT License (see LICENSE)
# The inventory action as a task runs it, on hosts' reads given as its task
# variables: what it says it changed, and what it wrote.
# Run by ansible-test units, from the collection's root.

from __future__ import absolute_import, division, print_function
__metaclass__ = type

import os
import shutil
import tempfile
import unittest
import warnings
from unittest import mock

# Importing an action plugin imports Ansible's plugin loader, which sets up
# the collection finder that ansible-test has set up already, and warns so.
with warnings.catch_warnings():
    warnings.simplefilter('ignore', UserWarning)
    from ansible_collections.serialno.fleet.plugins.action.inventory import ActionModule

SERIAL = '0123ABCD-4567-89EF-0123-456789ABCDEF'


def read(status='ok'):
    stdout = '{"serial": "%s", "status": "%s", "detail": "exit status 0"}' % (SERIAL, status)
    return {'rc': 0, 'stdout': stdout, 'stdout_lines': [stdout], 'stderr': ''}


class ActionTest(unittest.TestCase):

    def setUp(self):
        self.folder = tempfile.mkdtemp()
        self.csv = os.path.join(self.folder, 'inventory.csv')
        self.summary = os.path.join(self.folder, 'summary.txt')
        self.reads = {'a': read(), 'b': read('not-kept')}

    def tearDown(self):
        shutil.rmtree(self.folder)

    def run_action(self, check_mode=False, **args):
        task = mock.MagicMock(args=args, check_mode=check_mode, diff=False, async_val=0)
        connection = mock.MagicMock()
        connection._shell.tmpdir = self.folder  # nothing to make on a host
        action = ActionModule(task, connection, mock.MagicMock(), None, None, None)
        task_vars = {'hostvars': {host: {'serialno_read': r} for host, r in self.reads.items()},
                     'ansible_play_hosts_all': sorted(self.reads)}
        return action.run(task_vars=task_vars)

    def files(self):
        held = {}
        for name in sorted(os.listdir(self.folder)):
            with open(os.path.join(self.folder, name), 'rb') as f:
                held[name] = f.read()
        return held

    def test_changed_says_whether_the_files_were_written(self):
        first = self.run_action(csv=self.csv, summary=self.summary)
        self.assertTrue(first['changed'])
        written = self.files()
        self.assertEqual(sorted(written), ['inventory.csv', 'summary.txt'])
        self.assertIn(b'a,%s,ok,' % SERIAL.encode(), written['inventory.csv'])
        # A later collect of the fleet as it was: nothing changed, nothing written.
        self.assertFalse(self.run_action(csv=self.csv, summary=self.summary)['changed'])
        self.assertEqual(self.files(), written)
        # A host whose read changed: both files are written again.
        self.reads['b'] = read()
        self.assertTrue(self.run_action(csv=self.csv, summary=self.summary)['changed'])
        self.assertNotEqual(self.files()['inventory.csv'], written['inventory.csv'])

    def test_check_mode_says_what_would_change_and_writes_nothing(self):
        self.assertTrue(self.run_action(check_mode=True, csv=self.csv, summary=self.summary)['changed'])
        self.assertEqual(self.files(), {})

    def test_a_list_changes_nothing(self):
        result = self.run_action()
        self.assertFalse(result['changed'])
        self.assertEqual(result['msg'], ['a %s ok' % SERIAL, 'b %s not-kept' % SERIAL])
        self.assertEqual(self.files(), {})
