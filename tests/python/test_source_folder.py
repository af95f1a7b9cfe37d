"""The package's source folder is not the package: the build writes where the
runtime lies beside it. Importing the source says so, and what to use."""

import os
import subprocess
import sys

from conftest import SOURCE


def test_importing_the_source_folder_says_what_to_use():
    env = dict(os.environ, PYTHONPATH=os.path.join(SOURCE, "python"), PYTHONDONTWRITEBYTECODE="1")
    for module in ("kelto", "kelto.distributed"):
        done = subprocess.run([sys.executable, "-c", "import " + module], env=env,
                              capture_output=True, text=True)
        assert done.returncode != 0
        assert "ImportError: kelto is imported from " in done.stderr, done.stderr
        assert "use the built package (PYTHONPATH=<build folder>/python)" in done.stderr
        assert "circular import" not in done.stderr
