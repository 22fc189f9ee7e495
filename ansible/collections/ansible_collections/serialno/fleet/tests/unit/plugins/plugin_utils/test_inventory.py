# Copyright: (c) 2026, The serialno developers
# MIT License (see LICENSE)
# The controller's part of collect, without hosts: what each kind of read
# becomes in the CSV, the verdict, and the files written whole or not at all.
# Run by ansible-test units, from the collection's root.

from __future__ import absolute_import, division, print_function
__metaclass__ = type

import csv
import errno
import io
import os
import stat
import tempfile
import unittest
from unittest import mock

from ansible.errors import AnsibleActionFail
from ansible_collections.serialno.fleet.plugins.plugin_utils import inventory

SERIAL = '0123ABCD-4567-89EF-0123-456789ABCDEF'
CHECKED = '2026-01-01T00:00:00Z'


def state(serial=SERIAL, status='ok', detail='exit status 0'):
    return '{"serial": "%s", "status": "%s", "detail": "%s"}' % (serial, status, detail)


def ran(stdout, rc=0, stderr=''):
    return {'rc': rc, 'stdout': stdout, 'stdout_lines': stdout.splitlines(), 'stderr': stderr}


class RowsTest(unittest.TestCase):

    def test_each_kind_of_read_becomes_one_row(self):
        cases = [
            ('never read', None, ('', 'unreachable', 'lost before it was read')),
            ('unreachable', {'unreachable': True, 'msg': 'Connection refused'},
             ('', 'unreachable', 'Connection refused')),
            ('read', ran(state()), (SERIAL, 'ok', 'exit status 0')),
            ('a login script printed first', ran('Welcome\n' + state(status='not-kept')),
             (SERIAL, 'not-kept', 'exit status 0')),
            ('the command failed', ran('', rc=127, stderr='sh: 1: dpkg-query: not found'),
             ('', 'failed', 'exit status 127: sh: 1: dpkg-query: not found')),
            ('no JSON', ran('something else'), ('', 'failed', 'exit status 0: something else')),
            ('JSON cut short', ran('{"serial": "%s", }' % SERIAL), ('', 'failed', 'exit status 0: {"serial": "%s", }' % SERIAL)),
            ('no serial', ran('{"serial": null, "status": "no-report", "detail": "no report"}'),
             ('', 'no-report', 'no report')),
        ]
        for name, read, expected in cases:
            with self.subTest(name):
                row = inventory.row_of('h', read)
                self.assertEqual((row['host'], row['serial'], row['status'], row['detail']), ('h',) + expected)

    def test_rows_are_sorted_and_every_host_has_one(self):
        rows = inventory.rows_of(['b', 'a', 'C'], {'a': ran(state())})
        self.assertEqual([(r['host'], r['status']) for r in rows], [('a', 'ok'), ('b', 'unreachable'), ('C', 'unreachable')])


class CsvTest(unittest.TestCase):

    def test_fields_are_quoted_and_each_host_is_one_crlf_line(self):
        rows = [{'host': 'h1', 'serial': '', 'status': 'unreadable',
                 'detail': 'exit status 2: \'{forged,"text"}\'\nsecond   line'}]
        text = inventory.inventory_csv(rows)
        self.assertEqual(text, 'host,serial,status,detail\r\n'
                               'h1,,unreadable,"exit status 2: \'{forged,""text""}\' second line"\r\n')
        back = list(csv.reader(io.StringIO(text, newline='')))
        self.assertEqual(back[1][3], 'exit status 2: \'{forged,"text"}\' second line')


class VerdictTest(unittest.TestCase):

    def rows(self, *cells):
        return [{'host': h, 'serial': s, 'status': st, 'detail': ''} for h, s, st in cells]

    def test_listed_numbers_pass(self):
        rows = self.rows(('a', 'A', 'ok'), ('b', 'B', 'not-kept'), ('c', 'C', 'unverified'))
        self.assertEqual(inventory.verdict(rows, 'x.csv'), '')

    def test_duplicates_and_missing_numbers_fail_and_are_named(self):
        rows = self.rows(('a', 'A', 'ok'), ('b', 'A', 'ok'), ('c', '', 'no-report'), ('d', '', 'unreachable'))
        why = inventory.verdict(rows, 'x.csv')
        self.assertIn('a, b report the same serial number A.', why)
        self.assertIn('see Master images in the README of serialno', why)
        self.assertIn('No serial number from 2 of 4 hosts, so the inventory is incomplete: c no-report, d unreachable', why)
        self.assertEqual(inventory.summary_lines(rows, 'x.csv', CHECKED),
                         ['serialno inventory of 4 hosts: x.csv', 'checked ' + CHECKED,
                          '2 report a serial number, 1 different.', 'duplicate A: a, b', 'no-report: c: ',
                          'unreachable: d: '])

    def test_a_number_in_lower_case_is_the_same_number(self):
        rows = self.rows(('a', SERIAL, 'ok'), ('b', SERIAL.lower(), 'ok'))
        self.assertIn('a, b report the same serial number %s.' % SERIAL, inventory.verdict(rows, 'x.csv'))


class WriteTest(unittest.TestCase):

    def setUp(self):
        self.folder = tempfile.mkdtemp()
        self.path = os.path.join(self.folder, 'inventory.csv')

    def tearDown(self):
        for name in os.listdir(self.folder):
            os.unlink(os.path.join(self.folder, name))
        os.rmdir(self.folder)

    def test_a_file_is_written_only_where_it_differs(self):
        self.assertEqual(len(inventory.write([(self.path, 'one\n')], check_mode=False)), 1)
        self.assertEqual(stat.S_IMODE(os.stat(self.path).st_mode), 0o644)
        self.assertEqual(inventory.write([(self.path, 'one\n')], check_mode=False), [])
        os.chmod(self.path, 0o600)
        self.assertEqual(len(inventory.write([(self.path, 'one\n')], check_mode=False)), 1)
        self.assertEqual(stat.S_IMODE(os.stat(self.path).st_mode), 0o644)
        self.assertEqual(os.listdir(self.folder), ['inventory.csv'])

    def test_a_later_collect_of_the_same_rows_writes_nothing(self):
        # Only the line that says when collect ran differs: the files stay
        # as they are; a row that changed writes both.
        rows = inventory.rows_of(['h'], {'h': ran(state())})

        def files(checked):
            return [(self.path, inventory.inventory_csv(rows)),
                    (self.path + '.txt', '\n'.join(inventory.summary_lines(rows, self.path, checked)) + '\n')]
        self.assertEqual(len(inventory.write(files(CHECKED), check_mode=False)), 2)
        self.assertEqual(inventory.write(files('2026-01-02T00:00:00Z'), check_mode=False), [])
        with open(self.path + '.txt') as f:
            self.assertIn('checked %s\n' % CHECKED, f.read())
        rows[0]['status'] = 'not-kept'
        self.assertEqual(len(inventory.write(files('2026-01-02T00:00:00Z'), check_mode=False)), 2)

    def test_a_byte_that_is_not_utf8_is_written_as_it_came(self):
        # Ansible hands on such a byte of a host's output as a lone surrogate.
        rows = inventory.rows_of(['h'], {'h': ran(state(serial='caf\udce9'))})
        inventory.write([(self.path, inventory.inventory_csv(rows))], check_mode=False)
        with open(self.path, 'rb') as f:
            self.assertIn(b'h,caf\xe9,ok,', f.read())

    def test_check_mode_writes_nothing_and_tells_the_difference(self):
        diffs = inventory.write([(self.path, 'one\n')], check_mode=True)
        self.assertEqual((diffs[0]['before'], diffs[0]['after']), ('', 'one\n'))
        self.assertFalse(os.path.exists(self.path))

    def test_a_failed_write_names_the_file_and_the_reason_and_leaves_nothing(self):
        missing = os.path.join(self.folder, 'no-such-folder', 'inventory.csv')
        with self.assertRaisesRegex(AnsibleActionFail, 'cannot write %s: No such file or directory' % missing):
            inventory.write([(missing, 'one\n')], check_mode=False)
        with open(self.path, 'w') as f:
            f.write('old\n')
        refused = OSError(errno.EACCES, os.strerror(errno.EACCES))
        with mock.patch.object(inventory.os, 'replace', side_effect=refused):
            with self.assertRaisesRegex(AnsibleActionFail, 'cannot write %s: Permission denied' % self.path):
                inventory.write([(self.path, 'new\n')], check_mode=False)
        with open(self.path) as f:
            self.assertEqual(f.read(), 'old\n')
        self.assertEqual(os.listdir(self.folder), ['inventory.csv'])
