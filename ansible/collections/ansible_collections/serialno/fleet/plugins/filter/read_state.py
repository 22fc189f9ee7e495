# Copyright: (c) 2026, The serialno developers
# MIT License (see LICENSE)
# read_state: what a host's registered read says (see plugin_utils/read.py),
# or {} where it says nothing usable.

from __future__ import absolute_import, division, print_function
__metaclass__ = type

from ansible_collections.serialno.fleet.plugins.plugin_utils.read import state_of


def read_state(read):
    return state_of(read) or {}


class FilterModule(object):

    def filters(self):
        return {'read_state': read_state}
