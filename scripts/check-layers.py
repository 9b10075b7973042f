#!/usr/bin/python3
"""Fails when a file includes a higher layer, or a layer beside its own without an entry in ALLOWED_SIDEWAYS, or
includes a project header by a path that does not start with its folder, or parses JSON other than through the
bounded reader.

The layers are the ones of the README's layout section, from the bottom up; folders in one group sit side by side.
A file belongs to the folder it lives in (src/<folder>/..., app/, tools/, bench/, proto/); an include belongs to
the folder its path starts with ("engine/security/security_task.h" -> engine); "<name>.pb.h" is generated from
proto/. A project include ("...") names its folder first and never climbs with "..": a path relative to the
including file would slip past the layers. System includes (<...>) are not checked.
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
# What a parse calls, whatever the spelling of the document type: the library's readers on any json type
# (json, ordered_json, nlohmann::basic_json<...>, or an alias of one), the reader functions called bare, a
# "..."_json literal, and operator>> into a variable of a json type.
JSON_READERS = r"(?:parse|sax_parse|accept|from_cbor|from_msgpack|from_bson|from_ubjson|from_bjdata)"
JSON_TYPE = r"(?:\b(?:nlohmann::)?(?:ordered_)?json|\bnlohmann::basic_json\s*<[^;{}]*?>)"
JSON_ALIAS = re.compile(r"\busing\s+(\w+)\s*=\s*" + JSON_TYPE + r"\s*;|\btypedef\s+" + JSON_TYPE + r"\s+(\w+)\s*;")
JSON_BARE_READER = re.compile(r"(?<![\w:.>])(?:nlohmann::)?(?:from_cbor|from_msgpack|from_bson|from_ubjson|from_bjdata)"
                              r"\s*\(|\"\s*_json\b|\boperator\s*\"\"\s*_json\b")


def json_types(text):
    """The json type expression plus the aliases of it that the file declares."""
    names = [name for match in JSON_ALIAS.finditer(text) for name in match.groups() if name]
    if not names:
        return JSON_TYPE
    return r"(?:" + JSON_TYPE + r"|\b(?:" + "|".join(map(re.escape, names)) + r")\b)"


def json_variables(text, types):
    """Names declared with a json type (`json doc;`, `const nlohmann::json& doc`, `auto doc = json::object()`)."""
    declared = re.compile(types + r"\s*[&*]?\s*(\w+)\s*(?:[;,)=({]|$)", re.M)
    made = re.compile(r"\bauto\s*&?\s*(\w+)\s*=\s*" + types + r"\s*[({:]")
    return {match.group(1) for pattern in (declared, made) for match in pattern.finditer(text)} - {"const"}


class JsonParseFinder:
    """Finds the parses of one file's lines."""

    def __init__(self, text):
        types = json_types(text)
        self.calls = re.compile(types + r"\s*::\s*" + JSON_READERS + r"\b|" + JSON_BARE_READER.pattern
                                + r"|>>\s*" + types)
        variables = json_variables(text, types)
        names = "|".join(map(re.escape, sorted(variables))) or r"(?!)"
        self.extraction = re.compile(r">>\s*(?:" + names + r")\b")
        self.operator_call = re.compile(r"\boperator\s*>>\s*\([^;]*,\s*(?:" + names + r")\s*\)")

    def search(self, line):
        if self.calls.search(line) or self.operator_call.search(line):
            return True
        # ">>" also closes two templates ("std::vector<std::pair<int, json>> events"): only a ">>" outside open
        # angle brackets extracts.
        return any(line.count("<", 0, match.start()) - line.count(">", 0, match.start()) < 2
                   for match in self.extraction.finditer(line))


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
    """The layer folder an include names, or None when its path names no folder of the project."""
    first = path.split("/", 1)[0]
    if "/" in path and first in RANK and ".." not in path.split("/"):
        return first
    if "/" not in path and path.endswith(".pb.h"):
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
            text = file.read_text(errors="replace")
            json_parse = JsonParseFinder(text) if parses_json else None
            for number, line in enumerate(text.splitlines(), 1):
                if json_parse and json_parse.search(line.split("//", 1)[0]):
                    errors.append(f"{rel}:{number}: parses JSON directly; use parse_json of os/bounded_json.h")
                match = INCLUDE.match(line)
                if not match:
                    continue
                path = match.group(1)
                other = folder_of_include(path)
                if other is None:
                    reason = "climbs with \"..\"" if ".." in path.split("/") else "names no folder of the project"
                    errors.append(f"{rel}:{number}: includes \"{path}\", whose path {reason}; include a project "
                                  f"header by its path from its folder (\"core/utils.h\", \"app/testing/...\")")
                    continue
                if other == own:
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
