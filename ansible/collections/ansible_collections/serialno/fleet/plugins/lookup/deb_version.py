# Copyright: (c) 2026, The serialno developers
# MIT License (see LICENSE)
# deb_version: the Version field of a Debian package on the controller, read
# with Python alone (plugin_utils/deb.py), for deploy's choice of hosts.

from __future__ import absolute_import, division, print_function
__metaclass__ = type

DOCUMENTATION = r'''
name: deb_version
author: The serialno developers !UNKNOWN
version_added: 1.0.0
short_description: The version of a Debian package file on the controller
description:
  - Reads the C(Version) field of each C(.deb) file named, from its control file, with
    Python's standard library alone (no C(dpkg-deb) on the controller).
  - The package's control archive must be compressed with xz (dpkg-deb's default), gzip or
    bzip2, or not at all; zstd is not read and fails with a message that says so.
options:
  _terms:
    description: Paths of C(.deb) files on the controller (relative to where the play was started).
    type: list
    elements: path
    required: true
'''

EXAMPLES = r'''
- name: Show the version of a package
  ansible.builtin.debug:
    msg: "{{ lookup('serialno.fleet.deb_version', 'serialno_1.1.0_amd64.deb') }}"
'''

RETURN = r'''
_raw:
  description: The version of each package, in the order named.
  type: list
  elements: str
'''

from ansible.errors import AnsibleLookupError
from ansible.module_utils.common.text.converters import to_native
from ansible.plugins.lookup import LookupBase
from ansible_collections.serialno.fleet.plugins.plugin_utils.deb import DebError, deb_field


class LookupModule(LookupBase):

    def run(self, terms, variables=None, **kwargs):
        self.set_options(var_options=variables, direct=kwargs)
        versions = []
        for term in terms:
            try:
                versions.append(deb_field(to_native(term), 'Version'))
            except DebError as e:
                raise AnsibleLookupError(to_native(e))
        return versions
