# Copyright: (c) 2026, The serialno developers
# MIT License (see LICENSE)
# What a host's registered read (the role's read task) says, in one place for
# collect's inventory and deploy's look at each host.

from __future__ import absolute_import, division, print_function
__metaclass__ = type

import json
import re

from ansible.module_utils.common.text.converters import to_text


def state_of(read):
    """The state script's JSON object, or None where the read did not run,
    did not reach the host, failed, or printed no such object. The object is
    the last line of the output: a login script may print before it."""
    if not read or read.get('unreachable') or read.get('rc', 1) != 0:
        return None
    out = to_text((read.get('stdout_lines') or [''])[-1])
    if not re.match(r'{.*}$', out):
        return None
    try:
        state = json.loads(out)
    except ValueError:
        return None
    return state if isinstance(state, dict) else None
