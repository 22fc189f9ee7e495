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
import time

from ansible.errors import AnsibleActionFail
from ansible.module_utils.common.text.converters import to_bytes, to_text
from ansible.plugins.action import ActionBase
from ansible_collections.serialno.fleet.plugins.plugin_utils.read import state_of

COLUMNS = ('host', 'serial', 'status', 'detail', 'checked')
# The statuses whose row lists a serial number; any other leaves the
# inventory incomplete.
LISTED = ('ok', 'not-kept', 'unverified')
MODE = 0o644
LOST = {'unreachable': True, 'msg': 'lost before it was read'}


def row_of(host, read, checked):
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
            'detail': to_text(row.get('detail', '')), 'checked': checked}


def rows_of(hosts, reads, checked):
    """A row for each host, sorted by name as Jinja sorts (case aside)."""
    return [row_of(host, reads.get(host), checked) for host in sorted(hosts, key=lambda h: (h.lower(), h))]


def same_number(serial):
    # A GUID's hex digits mean the same in either case.
    return serial.upper()


def duplicates_of(rows):
    """The groups of rows that report one serial number, by serial number."""
    by_serial = {}
    for row in rows:
        if row['serial']:
            by_serial.setdefault(same_number(row['serial']), []).append(row)
    return [group for _, group in sorted(by_serial.items()) if len(group) > 1]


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


def summary_lines(rows, csv_path):
    serials = [row['serial'] for row in rows if row['serial']]
    lines = ['serialno inventory of %d hosts, %s: %s' % (len(rows), rows[0]['checked'] if rows else '', csv_path),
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


def write(files, check_mode):
    """Writes each (path, text) whose bytes or mode differ; the diffs of
    those it wrote (or, in check mode, would write)."""
    diffs = []
    for path, text in files:
        # A byte of a host's output that is not UTF-8 came in as a lone
        # surrogate: it goes out as the byte it was.
        data = to_bytes(text, errors='surrogate_or_strict')
        try:
            old, mode = current(path)
            if old == data and mode == MODE:
                continue
            if not check_mode:
                replace(path, data)
        except OSError as e:
            raise AnsibleActionFail('cannot write %s: %s' % (path, e.strerror or e))
        diffs.append({'before_header': path, 'after_header': path,
                      'before': to_text(old or b'', errors='surrogate_or_replace'), 'after': text})
    return diffs


class ActionModule(ActionBase):

    TRANSFERS_FILES = False
    _requires_connection = False
    _VALID_ARGS = frozenset(('read', 'csv', 'summary'))

    def run(self, tmp=None, task_vars=None):
        result = super(ActionModule, self).run(tmp, task_vars)
        args = self._task.args
        name = args.get('read', 'serialno_read')
        hostvars = task_vars['hostvars']
        hosts = task_vars['ansible_play_hosts_all']
        reads = {host: hostvars[host].get(name) for host in hosts}
        rows = rows_of(hosts, reads, time.strftime('%Y-%m-%dT%H:%M:%SZ', time.gmtime()))
        # Shown as debug shows its message.
        result['_ansible_verbose_always'] = True
        result['changed'] = False

        if args.get('csv') is None:
            result['msg'] = ['%s %s %s' % (row['host'], row['serial'], row['status']) for row in rows]
            return result
        if args.get('summary') is None:
            raise AnsibleActionFail('summary is required with csv')
        csv_path = os.path.realpath(to_text(args['csv']))
        summary_path = os.path.realpath(to_text(args['summary']))
        lines = summary_lines(rows, csv_path)
        diffs = write([(csv_path, inventory_csv(rows)), (summary_path, '\n'.join(lines) + '\n')],
                      self._task.check_mode)
        result.update(changed=bool(diffs), csv=csv_path, summary=summary_path, msg=lines)
        if self._task.diff and diffs:
            result['diff'] = diffs
        result['verdict'] = verdict(rows, csv_path)
        return result
