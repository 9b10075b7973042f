#!/usr/bin/python3
"""Plants one file at a time in a small tree and checks what scripts/check-layers.py says of it."""

import os
import pathlib
import subprocess
import sys
import tempfile
import unittest

SCRIPT = pathlib.Path(__file__).resolve().parent / "check-layers.py"

# (file planted, its text, a piece of the message expected, or None when the file is accepted)
CASES = [
    ("src/actions/a.cpp", '#include "../server/region_urls.h"\n', 'whose path climbs with ".."'),
    ("src/actions/a.cpp", '#include "core/../server/region_urls.h"\n', 'whose path climbs with ".."'),
    ("src/actions/a.cpp", '#include "action_manager.h"\n', "names no folder of the project"),
    ("src/actions/a.cpp", '#include "testing/fixture.h"\n', "names no folder of the project"),
    ("src/actions/a.cpp", '#include "src/server/region_urls.h"\n', "names no folder of the project"),
    ("app/a_test.cpp", '#include "testing/daemon_process.h"\n', "names no folder of the project"),
    ("src/actions/a.cpp", '#include "actions/action_manager.h"\n', None),
    ("src/actions/a.cpp", '#include "core/utils.h"\n#include <vector>\n', None),
    ("src/actions/a.cpp", '#include "ipc.pb.h"\n', None),
    ("app/a_test.cpp", '#include "app/testing/daemon_process.h"\n', None),
    ("src/actions/a.cpp", '#include "server/region_urls.h"\n', "beside 'actions' in the same layer"),
    ("src/core/a.cpp", '#include "storage/world_storage.h"\n', "of the higher layer 'storage'"),
    # JSON read other than through the bounded reader, whatever the spelling
    ("src/server/a.cpp", "auto doc = nlohmann::json::parse(text);\n", "parses JSON directly"),
    ("src/server/a.cpp", "auto doc = nlohmann::ordered_json::parse(text);\n", "parses JSON directly"),
    ("src/server/a.cpp", "auto doc = nlohmann::basic_json<std::map>::parse(text);\n", "parses JSON directly"),
    ("src/server/a.cpp", "const bool ok = json :: accept(text);\n", "parses JSON directly"),
    ("src/server/a.cpp", "using Doc = nlohmann::ordered_json;\nauto d = Doc::parse(text);\n", "parses JSON directly"),
    ("src/server/a.cpp", "nlohmann::json doc;\nstream >> doc;\n", "parses JSON directly"),
    ("src/server/a.cpp", "nlohmann::ordered_json doc;\noperator>>(stream, doc);\n", "parses JSON directly"),
    ("src/server/a.cpp", "auto doc = nlohmann::json::from_cbor(bytes);\n", "parses JSON directly"),
    ("src/server/a.cpp", "auto doc = from_msgpack(bytes);\n", "parses JSON directly"),
    ("src/server/a.cpp", 'auto doc = R"({"a": 1})"_json;\n', "parses JSON directly"),
    ("src/server/a.cpp", "auto doc = parse_json(text);\n", None),
    ("src/server/a.cpp", "std::vector<std::pair<int, nlohmann::json>> events;\nnlohmann::json events2;\n", None),
    ("src/server/a.cpp", "nlohmann::json doc;\n// stream >> doc; in a comment\n", None),
    ("src/server/a.cpp", "int bits = value >> shift;\n", None),
    ("src/server/a_test.cpp", "auto doc = nlohmann::json::parse(text);\n", None),
    ("src/os/bounded_json.cpp", "auto doc = nlohmann::json::parse(text);\n", None),
]


def run_on(tree):
    return subprocess.run([sys.executable, str(SCRIPT), str(tree)], capture_output=True, text=True)


class CheckLayersTest(unittest.TestCase):
    def test_cases(self):
        for path, text, expected in CASES:
            with self.subTest(path=path, text=text), tempfile.TemporaryDirectory() as top:
                file = pathlib.Path(top) / path
                file.parent.mkdir(parents=True)
                file.write_text(text)
                result = run_on(top)
                if expected is None:
                    self.assertEqual(result.returncode, 0, result.stderr)
                else:
                    self.assertEqual(result.returncode, 1, result.stdout)
                    self.assertIn(f"{path}:", result.stderr)
                    self.assertIn(expected, result.stderr)

    def test_project_passes(self):
        result = run_on(SCRIPT.parent.parent)
        self.assertEqual(result.returncode, 0, result.stderr)


if __name__ == "__main__":
    unittest.main()
