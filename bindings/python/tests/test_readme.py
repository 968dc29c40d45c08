"""The Python example of README.md's "Calling GetHwid", run as written."""
import os
import re
import subprocess
import sys

import machprint
from conftest import REPOSITORY


def readme_example(language: str) -> str:
    readme = (REPOSITORY / "README.md").read_text()
    section = readme[readme.index("\n## Calling GetHwid"):]
    return re.search(r"```" + language + r"\n(.*?)```", section, re.S).group(1)


def test_the_readme_example_runs():
    example = readme_example("python")
    assert len(example.strip().splitlines()) == 3
    result = subprocess.run([sys.executable, "-c", example], capture_output=True, text=True, env=dict(os.environ),
                            check=True)
    assert result.stdout.split()[0] == machprint.get_hwid().id
