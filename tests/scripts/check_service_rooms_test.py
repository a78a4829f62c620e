#!/usr/bin/env python3
"""The service rooms' check over small trees: what it refuses and the order it prints."""
import pathlib
import subprocess
import sys
import tempfile
import unittest

SCRIPT = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "check-service-rooms.py"


def run_on(files):
    """(exit code, output) of the check over a tree of {path under src/service: text}."""
    with tempfile.TemporaryDirectory() as root:
        for path, text in files.items():
            target = pathlib.Path(root) / "src" / "service" / path
            target.parent.mkdir(parents=True, exist_ok=True)
            target.write_text(text)
        done = subprocess.run([sys.executable, str(SCRIPT), root], capture_output=True, text=True)
        return done.returncode, done.stdout


class ServiceRooms(unittest.TestCase):
    def test_cases(self):
        cases = [
            # files, exit code, a line the output holds, why
            ({"a/x.cpp": '#include "service/b/y.hpp"\n', "b/y.hpp": '#include "service/a/x.hpp"\n'},
             1, "rooms including each other: a -> b -> a", "two rooms including each other"),
            ({"a/x.cpp": '#include "service/b/y.hpp"\n', "b/y.hpp": '#include "service/c/z.hpp"\n',
              "c/z.hpp": '#include "service/a/w.hpp"\n'}, 1, "a -> b -> c -> a", "a longer cycle"),
            ({"a/deep/x.cpp": '#include "service/b/y.hpp"\n', "b/y.hpp": '  #  include "service/a/deep/q.hpp"\n'},
             1, "a -> b -> a", "a sub-folder's files belong to its room"),
            ({"a/x.cpp": '#include "service/a/y.hpp"\n#include "service/b/y.hpp"\n', "b/y.hpp": "", "c/z.hpp": ""},
             0, "floor 2: a", "a room including its own files and a lower one"),
            ({"a/x.cpp": '#include "service/b/y.hpp"\n', "b/y.hpp": "", "c/z.hpp": ""}, 0, "apart: c",
             "a room no other touches stands apart"),
            ({"a/x.cpp": '// #include "service/b/y.hpp"\n', "b/y.hpp": '#include "service/a/x.hpp"\n'},
             0, "floor 1: a", "a commented include is no include"),
        ]
        for files, code, line, why in cases:
            got_code, out = run_on(files)
            self.assertEqual(got_code, code, f"{why}: {out}")
            self.assertIn(line, out, why)


if __name__ == "__main__":
    unittest.main()
