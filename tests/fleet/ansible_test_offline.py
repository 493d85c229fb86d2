#!/usr/bin/python3
"""ansible-test, offline. Each sanity test's virtual environment is made
from the interpreter it is for, with that interpreter's own packages
(Debian's pylint, pycodestyle, voluptuous, yamllint for the controller's),
where ansible-test would install pinned versions from PyPI, which this
machine cannot reach. Everything else is ansible-test's own.

    ansible_test_offline.py VENVS ARGS...    VENVS: a directory for the environments
"""
import importlib
import json
import os
import subprocess
import sys

from ansible_test._internal import main
from ansible_test._internal.commands import sanity
from ansible_test._internal.host_configs import VirtualPythonConfig

venvs = os.path.abspath(sys.argv.pop(1))


def offline_virtualenv(args, python, name, coverage=False, minimize=False):
    """One environment per interpreter, with its site packages, for every test."""
    path = os.path.join(venvs, python.version)
    if not os.path.exists(os.path.join(path, "meta.yaml.json")):
        subprocess.run([python.path, "-m", "venv", "--system-site-packages", "--without-pip", path], check=True)
        # What ansible-test records of an environment it made: whether PyYAML has libyaml.
        libyaml = subprocess.run([os.path.join(path, "bin", "python"), "-c", "import yaml; print(yaml.__with_libyaml__)"],
                                 capture_output=True, text=True).stdout.strip()
        with open(os.path.join(path, "meta.yaml.json"), "w") as f:
            json.dump({"True": True, "False": False}.get(libyaml), f)
    return VirtualPythonConfig(version=python.version, path=os.path.join(path, "bin", "python"))


for module in (sanity, importlib.import_module("ansible_test._internal.commands.sanity.import")):
    module.create_sanity_virtualenv = offline_virtualenv
main()  # its arguments from sys.argv, VENVS taken out
