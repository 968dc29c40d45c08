import json
import os
import subprocess
import sys

import pytest

import machprint


def run(*args, **environment):
    env = dict(os.environ, **environment)
    return subprocess.run([sys.executable, "-m", "machprint", *args], capture_output=True, text=True, env=env)


def test_prints_the_identifier():
    result = run()
    assert (result.returncode, result.stdout) == (0, machprint.get_hwid().id + "\n")


def test_prints_json():
    result = run("--json")
    assert result.returncode == 0
    assert json.loads(result.stdout) == machprint.get_hwid().as_dict()


@pytest.mark.parametrize("args, fake, code", [
    ((), "fail", 1),
    (("--bogus",), "", 64),
])
def test_failures(fake_library, args, fake, code):
    result = run("--library", fake_library, *args, MACHPRINT_FAKE=fake)
    assert result.returncode == code
    assert result.stdout == ""


def _run_into(stdout, *args, **environment):
    env = dict(os.environ, **environment)
    return subprocess.run([sys.executable, "-m", "machprint", *args], stdout=stdout, stderr=subprocess.PIPE,
                          text=True, env=env)


def _closed_pipe():
    read, write = os.pipe()
    os.close(read)  # nobody reads: a write fails with EPIPE
    return write


@pytest.mark.parametrize("args", [(), ("--json",), ("--help",)])
@pytest.mark.parametrize("where", ["/dev/full", "closed pipe"])
def test_output_errors_are_one_line(args, where):
    """Like the tool: exit 1 and one line on stderr, no traceback."""
    if where == "closed pipe":
        stdout = _closed_pipe()
        try:
            result = _run_into(stdout, *args)
        finally:
            os.close(stdout)
    else:
        with open(where, "w") as stdout:
            result = _run_into(stdout, *args)
    assert (result.returncode, result.stderr) == (1, "machprint: writing the output failed\n")
