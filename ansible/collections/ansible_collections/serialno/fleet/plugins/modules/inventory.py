#!/usr/bin/python
# Copyright: (c) 2026, The serialno developers
# MIT License (see LICENSE)
# The action plugin of the same name does the work, on the controller; this
# file holds its documentation.

from __future__ import absolute_import, division, print_function
__metaclass__ = type

DOCUMENTATION = r'''
module: inventory
short_description: Every host's serial number, as a list or as collect's CSV and summary
description:
  - Makes one row for every host of the play (within C(--limit)), sorted by name, from
    what the role's read task registered on each (the serial number, a status and a
    detail); a host that was unreachable, or lost before it was read, gets a row too.
  - Without I(csv), shows each host's name, serial number and status.
  - With I(csv), writes the rows as a CSV (RFC 4180, CRLF line ends, columns host,
    serial, status, detail; white space runs become one space) and the summary
    to I(summary), each whole or untouched (a temporary file renamed over it), mode
    0644, only where its bytes or mode differ; shows the summary, and returns the
    verdict, why the inventory cannot be trusted (hosts that report the same serial
    number, hosts that report none), for a task after it to fail on. It does not fail
    itself, so that C(--diff) shows what it wrote or would write.
  - Runs on the controller in the task's own worker; nothing is sent to a host.
version_added: 1.0.0
options:
  read:
    description: The variable each host's read task registered.
    type: str
    default: serialno_read
  csv:
    description: The CSV to write (links resolved).
    type: path
  summary:
    description: The summary to write (links resolved); required with I(csv).
    type: path
attributes:
  action:
    description: The action plugin of the same name does all the work, on the controller.
    support: full
  check_mode:
    description: Writes nothing and returns what it would write; I(changed) says whether it would.
    support: full
  diff_mode:
    description: Returns the difference of each file it writes, or would write.
    support: full
  platform:
    description: Runs on the controller only, once for the play (C(run_once), C(delegate_to) localhost).
    support: full
    platforms: posix
author:
  - The serialno developers !UNKNOWN
'''

EXAMPLES = r'''
# First each host's read, which registers serialno_read: the action makes
# its rows from it (a host without one is "lost before it was read").
- name: Read each host
  ansible.builtin.import_role:
    name: serialno.fleet.serialno
    tasks_from: read

- name: Write the inventory
  serialno.fleet.inventory:
    csv: inventory.csv
    summary: inventory-summary.txt
  register: inventory
  run_once: true
  delegate_to: localhost

- name: Fail on duplicates and on hosts without a number
  ansible.builtin.fail:
    msg: "{{ inventory.verdict }}"
  when: inventory.verdict | length > 0
  run_once: true
  delegate_to: localhost
'''

RETURN = r'''
msg:
  description: The summary's lines, or without I(csv) each host's name, serial number and status.
  returned: always
  type: list
  elements: str
csv:
  description: The CSV's full path.
  returned: with I(csv)
  type: str
summary:
  description: The summary's full path.
  returned: with I(csv)
  type: str
verdict:
  description: Why the inventory cannot be trusted (duplicates, hosts without a number), or empty.
  returned: with I(csv)
  type: str
'''

from ansible.module_utils.basic import AnsibleModule


# What DOCUMENTATION says; only the action plugin takes them.
ARGUMENT_SPEC = dict(
    read=dict(type='str', default='serialno_read'),
    csv=dict(type='path'),
    summary=dict(type='path'),
)


def main():
    module = AnsibleModule(argument_spec=ARGUMENT_SPEC, required_by={'csv': 'summary'}, supports_check_mode=True)
    module.fail_json(msg='serialno.fleet.inventory runs on the controller only, as its action plugin')


if __name__ == '__main__':
    main()
