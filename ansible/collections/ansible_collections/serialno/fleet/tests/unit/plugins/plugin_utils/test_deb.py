# Copyright: (c) 2026, The serialno developers
# MIT License (see LICENSE)
# deploy's read of a package's version, on packages made here as dpkg-deb
# lays them out (an ar archive: debian-binary, control.tar.*, data.tar.*),
# each way it can be compressed or broken.

from __future__ import absolute_import, division, print_function
__metaclass__ = type

import io
import os
import tarfile
import tempfile
import unittest

from ansible_collections.serialno.fleet.plugins.plugin_utils.deb import DebError, deb_field

CONTROL = b'Package: serialno\nVersion: 1.2.3-1\nDescription: one line\n more lines\n'


def tar(files, compression):
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode='w:' + compression) as archive:
        for name, data in files:
            info = tarfile.TarInfo(name)
            info.size = len(data)
            archive.addfile(info, io.BytesIO(data))
    return out.getvalue()


def ar(members):
    out = b'!<arch>\n'
    for name, data in members:
        out += ('%-16s%-12d%-6d%-6d%-8s%-10d`\n' % (name, 0, 0, 0, '100644', len(data))).encode()
        out += data + (b'\n' if len(data) % 2 else b'')
    return out


def deb(control_name='control.tar.xz', compression='xz', files=(('./control', CONTROL),)):
    # An odd-sized first member, so that the padding is stepped over.
    return ar([('debian-binary', b'2.0\n\n'[:-1]), (control_name, tar(list(files), compression) if compression is not None else b'x'),
               ('data.tar.xz', b'')])


class DebTest(unittest.TestCase):

    def setUp(self):
        self.folder = tempfile.mkdtemp()
        self.path = os.path.join(self.folder, 'p.deb')

    def tearDown(self):
        if os.path.exists(self.path):
            os.unlink(self.path)
        os.rmdir(self.folder)

    def field(self, data, name='Version'):
        with open(self.path, 'wb') as f:
            f.write(data)
        return deb_field(self.path, name)

    def test_the_version_is_read_however_the_control_is_compressed(self):
        for name, compression in (('control.tar.xz', 'xz'), ('control.tar.gz', 'gz'), ('control.tar', ''),
                                  ('control.tar.bz2', 'bz2')):
            with self.subTest(name):
                self.assertEqual(self.field(deb(name, compression)), '1.2.3-1')
        self.assertEqual(self.field(deb(), 'Description'), 'one line\nmore lines')
        self.assertEqual(self.field(deb(files=(('control', CONTROL),))), '1.2.3-1')

    def test_what_cannot_be_read_is_said(self):
        cases = [
            ('zstd', deb('control.tar.zst', None), 'its control.tar.zst is compressed in a way Python cannot read (zst)'),
            ('not a package', b'Package: serialno\n', 'not a Debian package (no ar archive)'),
            ('cut in a header', deb()[:100], 'a truncated ar archive (member header at byte 72)'),
            ('cut in a member', deb()[:140], 'a truncated ar archive (member control.tar.xz)'),
            ('a damaged header', deb()[:66] + b'??' + deb()[68:], 'a damaged ar archive (member header at byte 8)'),
            ('no control member', ar([('debian-binary', b'2.0\n')]), 'no control.tar* member'),
            ('no control file', deb(files=(('./md5sums', b''),)), 'its control.tar.xz holds no control file'),
            ('a damaged control archive', deb('control.tar.gz', None), 'its control.tar.gz cannot be read: '),
        ]
        for name, data, said in cases:
            with self.subTest(name), self.assertRaises(DebError) as caught:
                self.field(data)
            self.assertIn('%s: %s' % (self.path, said), str(caught.exception))

    def test_a_missing_field_and_a_missing_file_are_named(self):
        with self.assertRaisesRegex(DebError, 'p.deb: its control file has no Architecture field'):
            self.field(deb(), 'Architecture')
        os.unlink(self.path)
        with self.assertRaisesRegex(DebError, 'cannot read %s: No such file or directory' % self.path):
            deb_field(self.path, 'Version')
