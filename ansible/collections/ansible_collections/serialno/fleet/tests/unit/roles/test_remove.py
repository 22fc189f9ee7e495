# Copyright: (c) 2026, The serialno developers
# MIT License (see LICENSE)
# The role's remove tasks, read as Ansible reads them: the only folders they
# delete are the package's own, named in the tasks, the stored number's only
# on purge; a path that comes from a variable is removed as one file, so
# that a variable naming a folder never takes what the folder holds.
# Run by ansible-test units, from the collection's root.

from __future__ import absolute_import, division, print_function
__metaclass__ = type

import os
import unittest

import yaml

TASKS = os.path.join(os.path.dirname(__file__), '..', '..', '..', 'roles', 'serialno', 'tasks', 'remove.yml')


def tasks(listed):
    """Every task, those inside blocks too."""
    for task in listed:
        if 'block' in task:
            for inner in tasks(task['block']):
                yield inner
        else:
            yield task


class RemoveTest(unittest.TestCase):

    def setUp(self):
        with open(TASKS) as f:
            self.tasks = list(tasks(yaml.safe_load(f)))

    def test_the_only_folders_deleted_are_the_packages_own(self):
        deleted = {}
        for task in self.tasks:
            args = task.get('ansible.builtin.file')
            if args and args.get('state') == 'absent':
                self.assertNotIn('{{', args['path'], task['name'])
                deleted[args['path']] = task.get('when')
        self.assertEqual(deleted, {'/run/serialno': None, '/var/lib/serialno': 'serialno_purge'})

    def test_paths_from_variables_are_unlinked_as_files(self):
        unlinked = []
        for task in self.tasks:
            command = task.get('ansible.builtin.command')
            if command:
                self.assertEqual(command['argv'], ['unlink', '--', '{{ item }}'], task['name'])
                unlinked += task['loop']
            for module in ('ansible.builtin.file', 'ansible.builtin.shell', 'ansible.builtin.command'):
                args = task.get(module) or {}
                if module != 'ansible.builtin.command':
                    self.assertNotIn('{{', str(args), task['name'])
        self.assertEqual(unlinked, ['{{ serialno_fact }}', '{{ serialno_report }}'])
