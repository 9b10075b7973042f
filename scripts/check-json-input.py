#!/usr/bin/python3
"""Fails when code other than the bounded reader parses JSON with the library's own entry points.

Every JSON document from outside the process goes through src/os/bounded_json (parse_json,
parse_json_or_discarded, parse_json_records), which refuses documents nested too deep before anything copies
or walks them. Test code (files named *_test.cpp and files in testing/ folders) reads documents the tests made
themselves and may use the library directly; so may the stand-in engine, which is outside code of its own.
"""
import pathlib
import re
import sys

ROOTS = ["src", "app", "bench"]
SUFFIXES = {".h", ".hpp", ".cpp", ".cc"}
# Files that may, with the reason.
ALLOWED = {
    pathlib.PurePosixPath("src/os/bounded_json.cpp"): "the bounded reader itself",
    pathlib.PurePosixPath("bench/fuzz/parser_fuzz.cpp"): "compares the bounded reader with the library's parser",
}
OWN_CODE_ELSEWHERE = [pathlib.PurePosixPath("src/engine/standin")]
DIRECT = re.compile(r"\bjson::(parse|sax_parse|accept|from_cbor|from_msgpack|from_bson|from_ubjson|from_bjdata)\b"
                    r"|\b(from_cbor|from_msgpack|from_bson|from_ubjson|from_bjdata)\s*\(|>>\s*json\b")


def is_test_code(rel):
    return rel.name.endswith("_test.cpp") or "testing" in rel.parts


def main():
    top = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent)
    errors = []
    for root in ROOTS:
        for file in sorted((top / root).rglob("*")):
            if file.suffix not in SUFFIXES or not file.is_file():
                continue
            rel = pathlib.PurePosixPath(file.relative_to(top).as_posix())
            if rel in ALLOWED or is_test_code(rel) or any(rel.is_relative_to(p) for p in OWN_CODE_ELSEWHERE):
                continue
            for number, line in enumerate(file.read_text(errors="replace").splitlines(), 1):
                if DIRECT.search(line.split("//", 1)[0]):
                    errors.append(f"{rel}:{number}: parses JSON directly; use parse_json of os/bounded_json.h")
    for error in errors:
        print(error, file=sys.stderr)
    if errors:
        print(f"check-json-input: {len(errors)} direct JSON parse(s)", file=sys.stderr)
        return 1
    print("check-json-input: every JSON parse goes through the bounded reader")
    return 0


if __name__ == "__main__":
    sys.exit(main())
