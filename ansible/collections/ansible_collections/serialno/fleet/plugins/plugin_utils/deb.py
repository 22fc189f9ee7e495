# Copyright: (c) 2026, The serialno developers
# MIT License (see LICENSE)
# The control fields of a Debian package, read on the controller with
# Python's standard library alone: a .deb is an ar archive whose member
# control.tar.* holds the file control. So deploy needs no dpkg-deb where it
# runs (an execution environment, a controller that is not Debian).

from __future__ import absolute_import, division, print_function
__metaclass__ = type

import io
import re
import tarfile

AR_MAGIC = b'!<arch>\n'
HEADER = 60
# What tarfile opens itself; dpkg-deb may also use zstd, which Python's
# standard library does not read.
COMPRESSIONS = {'': '', '.gz': 'gz', '.xz': 'xz', '.bz2': 'bz2'}


class DebError(Exception):
    pass


def ar_member(data, wanted):
    """The name and bytes of the first member of the ar archive DATA whose
    name starts with WANTED."""
    if not data.startswith(AR_MAGIC):
        raise DebError('not a Debian package (no ar archive)')
    at = len(AR_MAGIC)
    while at < len(data):
        header = data[at:at + HEADER]
        if len(header) < HEADER:
            raise DebError('a truncated ar archive (member header at byte %d)' % at)
        if header[58:60] != b'`\n':
            raise DebError('a damaged ar archive (member header at byte %d)' % at)
        name = header[0:16].decode('ascii', 'replace').rstrip(' ').rstrip('/')
        try:
            size = int(header[48:58].decode('ascii'))
        except ValueError:
            raise DebError('a damaged ar archive (member size at byte %d)' % at)
        body = data[at + HEADER:at + HEADER + size]
        if len(body) != size:
            raise DebError('a truncated ar archive (member %s)' % name)
        if name.startswith(wanted):
            return name, body
        at += HEADER + size + size % 2
    raise DebError('no %s* member' % wanted)


def control_fields(data):
    """The fields of the control file of the package whose bytes are DATA,
    as a dict (a continued field's lines joined)."""
    name, body = ar_member(data, 'control.tar')
    suffix = name[len('control.tar'):]
    if suffix not in COMPRESSIONS:
        raise DebError('its %s is compressed in a way Python cannot read (%s); build the package with '
                       'dpkg-deb -Zxz or -Zgzip' % (name, suffix.lstrip('.') or 'none'))
    try:
        with tarfile.open(fileobj=io.BytesIO(body), mode='r:' + COMPRESSIONS[suffix]) as archive:
            member = next((m for m in archive.getmembers() if m.name in ('control', './control') and m.isfile()), None)
            if member is None:
                raise DebError('its %s holds no control file' % name)
            text = archive.extractfile(member).read().decode('utf-8', 'replace')
    except (tarfile.TarError, EOFError, OSError) as e:
        raise DebError('its %s cannot be read: %s' % (name, e))
    fields = {}
    last = None
    for line in text.splitlines():
        if line[:1] in (' ', '\t') and last:
            fields[last] += '\n' + line.strip()
        elif re.match(r'^[!-9;-~][!-9;-~]*:', line):
            last, value = line.split(':', 1)
            fields[last] = value.strip()
    return fields


def deb_field(path, field):
    """FIELD of the package at PATH; DebError says why it cannot be had."""
    try:
        with open(path, 'rb') as f:
            data = f.read()
    except OSError as e:
        raise DebError('cannot read %s: %s' % (path, e.strerror or e))
    try:
        fields = control_fields(data)
    except DebError as e:
        raise DebError('%s: %s' % (path, e))
    if field not in fields:
        raise DebError('%s: its control file has no %s field' % (path, field))
    return fields[field]
