# Copyright: (c) 2026, The serialno developers
# MIT License (see LICENSE)
# serialno.fleet.inventory, on the controller in the one worker of a run_once
# task; what it makes of the hosts' reads is in plugin_utils/inventory.py.

from __future__ import absolute_import, division, print_function
__metaclass__ = type

import os
import time

from ansible.errors import AnsibleActionFail
from ansible.module_utils.common.text.converters import to_text
from ansible.plugins.action import ActionBase
from ansible_collections.serialno.fleet.plugins.plugin_utils.inventory import (
    inventory_csv, rows_of, summary_lines, verdict, write)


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
        rows = rows_of(hosts, reads)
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
        lines = summary_lines(rows, csv_path, time.strftime('%Y-%m-%dT%H:%M:%SZ', time.gmtime()))
        diffs = write([(csv_path, inventory_csv(rows)), (summary_path, '\n'.join(lines) + '\n')],
                      self._task.check_mode)
        result.update(changed=bool(diffs), csv=csv_path, summary=summary_path, msg=lines)
        if self._task.diff and diffs:
            result['diff'] = diffs
        result['verdict'] = verdict(rows, csv_path)
        return result
