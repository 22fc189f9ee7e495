#!/usr/bin/python3
# ansible-test without a network, on the Python packages of the system (on
# Debian: pylint, pycodestyle, yamllint, python3-voluptuous, python3-pytest).
# Run from the collection's root, with the arguments ansible-test takes:
#   python3 ansible-test-offline.py sanity --python 3.11 --local
#   python3 ansible-test-offline.py units --python 3.11 --local
# ansible-test gives each sanity test a virtual environment of its own and
# fills it from PyPI, with pinned versions; offline that fails before any
# test runs. Here each environment is made without pip and filled from the
# system instead: the import test's with only the distributions its
# requirements name (linked in, so that a plugin importing anything else
# still fails it), every other one with the system's site packages. The
# tests themselves are ansible-test's own, unchanged.

import importlib.metadata
import os
import re
import sys

from ansible_test._internal import main
from ansible_test._internal.commands import sanity
from ansible_test._internal.python_requirements import PipInstall

made = {}


def make_environment(args, python, path, system_site_packages=False, pip=False):
    """Made as ansible-test's own would be, without pip; which kind it is
    waits for the requirements, which come next (fill)."""
    del args, system_site_packages, pip
    del python
    made[os.path.join(path, 'bin', 'python')] = path
    return True


def requirement_names(commands):
    names = []
    for command in commands:
        if isinstance(command, PipInstall):
            for _, text in command.requirements:
                names += [re.split(r'[=<>~!; \[]', line, maxsplit=1)[0]
                          for line in text.splitlines() if line.strip() and not line.startswith(('#', '-'))]
            names += [re.split(r'[=<>~!; \[]', package, maxsplit=1)[0] for package in command.packages]
    return names


def top_level(name):
    """Where the files and folders are that distribution NAME of the system
    installs at the top of its site packages."""
    try:
        found = importlib.metadata.distribution(name)
    except importlib.metadata.PackageNotFoundError:
        raise SystemExit(f'ansible-test-offline: {name}, which ansible-test asks for, is not installed on this system') from None
    # A wheel's record lists its files; an egg's (as Debian packs many) has
    # only the names of its top-level packages.
    tops = {str(f).split('/', maxsplit=1)[0] for f in found.files or []} or set((found.read_text('top_level.txt') or '').split())
    return [str(found.locate_file(top)) for top in sorted(tops)
            if not top.endswith(('.dist-info', '.egg-info')) and top not in ('..', '__pycache__')]


def fill(args, python, commands, connection):
    """The environment of PYTHON gets the system's packages: all of them,
    or for the import test only those its requirements name."""
    del args, connection
    path = made.pop(python.path)
    import_test = os.path.basename(os.path.dirname(os.path.dirname(path))).startswith('sanity.import.')
    venv = [sys.executable, '-m', 'venv', '--without-pip']
    if not import_test:
        venv.append('--system-site-packages')
    if os.spawnv(os.P_WAIT, sys.executable, venv + [path]) != 0:
        raise SystemExit(f'ansible-test-offline: cannot make a virtual environment in {path}')
    if import_test:
        site = os.path.join(path, 'lib', f'python{sys.version_info[0]}.{sys.version_info[1]}', 'site-packages')
        for name in requirement_names(commands):
            if name in ('pip', 'setuptools', 'wheel', 'coverage'):
                continue
            for top in top_level(name):
                target = os.path.join(site, os.path.basename(top))
                if not os.path.lexists(target):
                    os.symlink(top, target)


sanity.create_virtual_environment = make_environment
sanity.run_pip = fill

if __name__ == '__main__':
    sys.argv[0] = 'ansible-test'
    main()
