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
