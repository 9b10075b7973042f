#!/usr/bin/python3
"""Fails when a file includes a higher layer, or a layer beside its own without an entry in ALLOWED_SIDEWAYS, or
parses JSON other than through the bounded reader.

The layers are the ones of the README's layout section, from the bottom up; folders in one group sit side by side.
A file belongs to the folder it lives in (src/<folder>/..., app/, tools/, bench/, proto/); an include belongs to
the folder its path starts with ("engine/security/security_task.h" -> engine); "<name>.pb.h" is generated from
proto/. Includes of the file's own folder and system includes (<...>) are not checked.
"""
import pathlib
import re
import sys

LAYERS = [
    ["runtime", "os", "proto"],
    ["core"],
    ["storage"],
    ["messages"],
    ["engine", "server", "gui", "actions", "selfupdate", "clientshared"],
    ["program"],
    ["app"],
    ["tools", "bench"],
]

# Declared sideways includes: (including path prefix, included path prefix, reason). Paths are relative to src/.
# None today: what two task subsystems share sits in a lower layer (their messages in src/messages).
ALLOWED_SIDEWAYS = []

# Test support that test code (files named *_test.cpp and files in testing/ folders) of a layer beside it may
# use: (folder of the test code, included path prefix). Test code follows the layers like any other code, so
# the platform layers' tests never use the core's test support.
TEST_SUPPORT = [("runtime", "os/testing/")]

# JSON from outside the process is read through src/os/bounded_json (parse_json and its kin), which refuses a
# document nested too deep before anything walks it; nothing else calls the library's parsers. Test code reads
# documents the tests made, and the stand-in engine is outside code of its own. Files that may, with the reason:
JSON_PARSE_ALLOWED = {
    "src/os/bounded_json.cpp": "the bounded reader itself",
    "bench/fuzz/parser_fuzz.cpp": "compares the bounded reader with the library's parser",
}
JSON_PARSE_OWN_CODE = ["src/engine/standin/"]
JSON_PARSE = re.compile(r"\bjson::(parse|sax_parse|accept|from_cbor|from_msgpack|from_bson|from_ubjson|from_bjdata)\b"
                        r"|\b(from_cbor|from_msgpack|from_bson|from_ubjson|from_bjdata)\s*\(|>>\s*json\b")

ROOTS = ["src", "app", "tools", "bench", "proto"]
SUFFIXES = {".h", ".hpp", ".cpp", ".cc", ".c", ".in"}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')

RANK = {folder: rank for rank, group in enumerate(LAYERS) for folder in group}


def folder_of_file(rel):
    parts = rel.parts
    if parts[0] == "src":
        return parts[1] if len(parts) > 2 else None, pathlib.PurePosixPath(*parts[1:])
    return parts[0], rel


def folder_of_include(path):
    first = path.split("/", 1)[0]
    if "/" in path and first in RANK:
        return first
    if path.endswith(".pb.h"):
        return "proto"
    return None


def is_test_code(rel):
    return rel.name.endswith("_test.cpp") or "testing" in rel.parts


def main():
    top = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent)
    errors = []
    for root in ROOTS:
        for file in sorted((top / root).rglob("*")):
            if file.suffix not in SUFFIXES or not file.is_file():
                continue
            rel = file.relative_to(top)
            own, own_path = folder_of_file(rel)
            if own not in RANK:
                if own is not None:
                    errors.append(f"{rel}: folder '{own}' is in no layer (add it to LAYERS and the README)")
                continue
            parses_json = not is_test_code(rel) and rel.as_posix() not in JSON_PARSE_ALLOWED and not any(
                rel.as_posix().startswith(p) for p in JSON_PARSE_OWN_CODE)
            for number, line in enumerate(file.read_text(errors="replace").splitlines(), 1):
                if parses_json and JSON_PARSE.search(line.split("//", 1)[0]):
                    errors.append(f"{rel}:{number}: parses JSON directly; use parse_json of os/bounded_json.h")
                match = INCLUDE.match(line)
                if not match:
                    continue
                path = match.group(1)
                other = folder_of_include(path)
                if other is None or other == own:
                    continue
                if is_test_code(rel) and any(own == folder and path.startswith(p) for folder, p in TEST_SUPPORT):
                    continue
                if RANK[other] < RANK[own]:
                    continue
                if RANK[other] > RANK[own]:
                    errors.append(f"{rel}:{number}: includes \"{path}\" of the higher layer '{other}' "
                                  f"from layer '{own}'")
                elif not any(str(own_path).startswith(src) and path.startswith(dst)
                             for src, dst, _ in ALLOWED_SIDEWAYS):
                    errors.append(f"{rel}:{number}: includes \"{path}\" of '{other}', beside '{own}' in the same "
                                  f"layer; declare it in ALLOWED_SIDEWAYS of scripts/check-layers.py or move it")
    for error in errors:
        print(error, file=sys.stderr)
    if errors:
        print(f"check-layers: {len(errors)} include(s) against the layering or direct JSON parse(s)", file=sys.stderr)
        return 1
    print("check-layers: every include follows the layering, every JSON parse goes through the bounded reader")
    return 0


if __name__ == "__main__":
    sys.exit(main())
