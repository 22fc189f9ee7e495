# Copyright: (c) 2026, The serialno developers
# MIT License (see LICENSE)
# The controller's part of collect (and of deploy's closing list): one row for
# every host of the play, from what the read task registered on each, then
# the CSV and its summary, and the verdict. All of it runs here, in the one
# worker of a run_once task: no module is sent, no Python is started, and
# there is no task per step, since each such task costs as much as a fifth
# of reading 64 hosts. The verdict is returned, not acted on: a failed task
# shows no diff, and --check --diff is to show the CSV it would write.

from __future__ import absolute_import, division, print_function
__metaclass__ = type

import csv
import io
import os
import re
import tempfile

from ansible.errors import AnsibleActionFail
from ansible.module_utils.common.text.converters import to_bytes, to_text
from ansible_collections.serialno.fleet.plugins.plugin_utils.read import state_of

COLUMNS = ('host', 'serial', 'status', 'detail')
# The summary's line that says when collect ran. The files are compared
# without it, so that a collect of a fleet as it was changes nothing; the
# CSV has no such column for the same reason.
CHECKED = 'checked '
# The statuses whose row lists a serial number; any other leaves the
# inventory incomplete.
LISTED = ('ok', 'not-kept', 'unverified')
MODE = 0o644
LOST = {'unreachable': True, 'msg': 'lost before it was read'}


def row_of(host, read):
    """HOST's row from its registered read (None where it never ran)."""
    read = read or LOST
    if read.get('unreachable'):
        row = {'status': 'unreachable', 'serial': '', 'detail': to_text(read.get('msg', ''))}
    else:
        row = state_of(read)
        if row is None:
            said = ' '.join((to_text(read.get('stdout', '')), to_text(read.get('stderr', '')))).strip()
            row = {'status': 'failed', 'serial': '', 'detail': 'exit status %s: %s' % (read.get('rc', '?'), said)}
    return {'host': host, 'serial': to_text(row.get('serial') or ''), 'status': to_text(row.get('status', '')),
            'detail': to_text(row.get('detail', ''))}


def rows_of(hosts, reads):
    """A row for each host, sorted by name as Jinja sorts (case aside)."""
    return [row_of(host, reads.get(host)) for host in sorted(hosts, key=lambda h: (h.lower(), h))]


def same_number(serial):
    # A GUID's hex digits mean the same in either case.
    return serial.upper()


def duplicates_of(rows):
    """The groups of rows that report one serial number, by serial number."""
    by_serial = {}
    for row in rows:
        if row['serial']:
            by_serial.setdefault(same_number(row['serial']), []).append(row)
    return [by_serial[serial] for serial in sorted(by_serial) if len(by_serial[serial]) > 1]


def inventory_csv(rows):
    """RFC 4180 with CRLF line ends; a field is quoted where it holds a comma
    or a quote, and a run of white space (a message over several lines, say)
    becomes one space, so that each host is one line of the file."""
    out = io.StringIO()
    writer = csv.writer(out, lineterminator='\r\n', quoting=csv.QUOTE_MINIMAL)
    writer.writerow(COLUMNS)
    for row in rows:
        writer.writerow([re.sub(r'\s+', ' ', row[column]) for column in COLUMNS])
    return out.getvalue()


def summary_lines(rows, csv_path, checked):
    serials = [row['serial'] for row in rows if row['serial']]
    lines = ['serialno inventory of %d hosts: %s' % (len(rows), csv_path), CHECKED + checked,
             '%d report a serial number, %d different.' % (len(serials), len(set(map(same_number, serials))))]
    lines += ['duplicate %s: %s' % (group[0]['serial'], ', '.join(row['host'] for row in group))
              for group in duplicates_of(rows)]
    lines += ['%s: %s: %s' % (row['status'], row['host'], row['detail']) for row in rows if row['status'] != 'ok']
    return lines


def verdict(rows, csv_path):
    """Why the inventory cannot be trusted, or '' where it can."""
    said = []
    duplicates = duplicates_of(rows)
    for group in duplicates:
        said.append('%s report the same serial number %s.' % (', '.join(row['host'] for row in group), group[0]['serial']))
    if duplicates:
        said.append('A master image was captured with its serial number (see Master images in the README of '
                    'serialno): on each of these hosts but one, delete the stored value and run serialno again.')
    missing = [row for row in rows if row['status'] not in LISTED]
    if missing:
        said.append('No serial number from %d of %d hosts, so the inventory is incomplete: %s (see the status and '
                    'detail columns of %s).' % (len(missing), len(rows),
                                                ', '.join('%s %s' % (row['host'], row['status']) for row in missing),
                                                csv_path))
    return ' '.join(said)


def current(path):
    """The file's bytes and mode, or (None, None) where there is no file."""
    try:
        with open(path, 'rb') as f:
            return f.read(), os.stat(f.fileno()).st_mode & 0o7777
    except FileNotFoundError:
        return None, None


def replace(path, data):
    """PATH holds DATA, whole: a temporary file beside it, renamed over it."""
    folder = os.path.dirname(path)
    fd, temporary = tempfile.mkstemp(dir=folder, prefix='.%s.' % os.path.basename(path))
    try:
        with os.fdopen(fd, 'wb') as f:
            f.write(data)
            f.flush()
            os.fchmod(f.fileno(), MODE)
            os.fsync(f.fileno())
        os.replace(temporary, path)
    except BaseException:
        os.unlink(temporary)
        raise
    folder_fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(folder_fd)
    finally:
        os.close(folder_fd)


def without_checked(data):
    return [line for line in data.split(b'\n') if not line.startswith(CHECKED.encode())]


def write(files, check_mode):
    """Writes each (path, text) whose bytes (the line that says when collect
    ran aside) or mode differ; the diffs of those it wrote (or, in check
    mode, would write)."""
    diffs = []
    for path, text in files:
        # A byte of a host's output that is not UTF-8 came in as a lone
        # surrogate: it goes out as the byte it was.
        data = to_bytes(text, errors='surrogate_or_strict')
        try:
            old, mode = current(path)
            if old is not None and without_checked(old) == without_checked(data) and mode == MODE:
                continue
            if not check_mode:
                replace(path, data)
        except OSError as e:
            raise AnsibleActionFail('cannot write %s: %s' % (path, e.strerror or e))
        diffs.append({'before_header': path, 'after_header': path,
                      'before': to_text(old or b'', errors='surrogate_or_replace'), 'after': text})
    return diffs
