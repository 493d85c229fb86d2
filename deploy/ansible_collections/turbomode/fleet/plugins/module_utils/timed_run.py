# Runs a program under a time limit, killing its whole process group when the
# limit passes: run_command has no limit and kills nothing but the program.

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import os
import signal
import subprocess


def run(program, answer, env, timeout):
    """(exit status or None after the time limit, output with standard error): the program run with answer on
    standard input, in a process group of its own, all of which is killed when timeout seconds (0: none) pass."""
    process = subprocess.Popen([program], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                               env=env, start_new_session=True, close_fds=True)
    try:
        out = process.communicate(answer, timeout=timeout or None)[0]
        return process.returncode, out
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        return None, process.communicate()[0]
