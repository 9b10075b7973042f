#!/usr/bin/python3
"""Counts the ways the program's own code (src/ and app/, without tests, test support and the stand-in engine)
tells a failure, so that a change of the error rule can be measured:

  throw            `throw <expression>` statements (a rethrow `throw;` is not counted)
  result           function signatures returning the one result type: Result<...>, std::expected<T, Error> or an
                   alias of one that the tree declares (`using CipherResult = Result<std::string>;`)
  expected-other   function signatures returning std::expected with an error type of its own (std::string, ...)
  optional-string  function signatures returning std::optional<std::string> whose name tells a failure or a check
                   (error, reason, why, fail, problem, refus, write, store, save, check, verify, valid, connect), and
                   std::optional<std::string> members or variables named error, failure, why or reason
  error-code       function signatures returning std::error_code
  bool-and-log     bool functions that log an error or warning and then return false (within three lines)
  result-struct    structs carrying a failure beside their value: a member `bool ok`/`success`, or a std::string
                   or std::optional<std::string> member named error, reason or failure

Usage: failure-styles.py [TREE] [--list]   (TREE defaults to the repository this script lives in)
"""
import pathlib
import re
import sys

ROOTS = ["src", "app"]
SKIP = ["src/engine/standin/"]
SIGNATURE = r"^\s*(?:static\s+|virtual\s+|inline\s+|constexpr\s+|\[\[nodiscard\]\]\s+)*{type}\s+(?:\w+::)*(\w+)\s*\("
RESULT_TYPE = r"(?:std::expected<.*,\s*Error>|Result<.*>)"
RESULT_ALIAS = re.compile(r"\busing\s+(\w+)\s*=\s*" + RESULT_TYPE + r"\s*;")

PATTERNS = {
    "expected-other": re.compile(SIGNATURE.format(type=r"std::expected<.*,\s*(?!Error>)[\w:]+>"), re.M),
    "optional-string": re.compile(SIGNATURE.format(type=r"std::optional<std::string>"), re.M),
    "error-code": re.compile(SIGNATURE.format(type=r"std::error_code"), re.M),
}
FAILURE_NAME = re.compile(r"error|reason|why|fail|problem|refus|write|store|save|check|verify|valid|connect", re.I)
OPTIONAL_ERROR_VARIABLE = re.compile(r"std::optional<std::string>\s+(\w*(?:error|failure|why|reason)\w*)\s*[;={]")
THROW = re.compile(r"\bthrow\s+[\w:(\"]")
BOOL_FUNCTION = re.compile(SIGNATURE.format(type=r"bool") + r"[^;{]*\)\s*(?:const\s*)?(?:override\s*)?\{", re.M)
LOG_FAILURE = re.compile(r"SPDLOG_LOGGER_(?:ERROR|WARN)|->(?:error|warn)\(|\blog_(?:error|warning)\(")
STRUCT = re.compile(r"^\s*struct\s+(\w+)[^;{]*\{", re.M)
STRUCT_FAILURE_MEMBER = re.compile(
    r"^\s*(?:bool\s+(?:ok|success)\b|(?:std::string|std::optional<std::string>)\s+(?:error|reason|failure)\b)", re.M)


def body_from(text, open_brace):
    """The text of the block whose opening brace is at `open_brace`."""
    depth = 0
    for index in range(open_brace, len(text)):
        if text[index] == "{":
            depth += 1
        elif text[index] == "}":
            depth -= 1
            if depth == 0:
                return text[open_brace:index + 1]
    return text[open_brace:]


def strip_comments(text):
    text = re.sub(r"/\*.*?\*/", "", text, flags=re.S)
    return re.sub(r"//[^\n]*", "", text)


def files(top):
    for root in ROOTS:
        for file in sorted((top / root).rglob("*")):
            if file.suffix not in {".h", ".cpp"} or not file.is_file():
                continue
            rel = file.relative_to(top).as_posix()
            if rel.endswith("_test.cpp") or "/testing/" in rel or any(rel.startswith(s) for s in SKIP):
                continue
            yield rel, strip_comments(file.read_text(errors="replace"))


def count(top):
    aliases = sorted({m.group(1) for _, text in files(top) for m in RESULT_ALIAS.finditer(text)})
    result_type = r"(?:" + "|".join([RESULT_TYPE] + aliases) + r")"
    PATTERNS["result"] = re.compile(SIGNATURE.format(type=result_type), re.M)
    found = {name: [] for name in ["throw", "result", "expected-other", "optional-string", "error-code",
                                   "bool-and-log", "result-struct"]}
    for rel, text in files(top):
        for number, line in enumerate(text.splitlines(), 1):
            if THROW.search(line):
                found["throw"].append(f"{rel}:{number}")
        for name in ("result", "expected-other", "error-code"):
            for match in PATTERNS[name].finditer(text):
                found[name].append(f"{rel}: {match.group(1)}")
        for match in PATTERNS["optional-string"].finditer(text):
            if FAILURE_NAME.search(match.group(1)):
                found["optional-string"].append(f"{rel}: {match.group(1)}()")
        for match in OPTIONAL_ERROR_VARIABLE.finditer(text):
            found["optional-string"].append(f"{rel}: {match.group(1)}")
        for match in BOOL_FUNCTION.finditer(text):
            lines = body_from(text, match.end() - 1).splitlines()
            if any("return false" in line and any(LOG_FAILURE.search(before) for before in lines[max(0, i - 3):i])
                   for i, line in enumerate(lines)):
                found["bool-and-log"].append(f"{rel}: {match.group(1)}")
        for match in STRUCT.finditer(text):
            if STRUCT_FAILURE_MEMBER.search(body_from(text, match.end() - 1)):
                found["result-struct"].append(f"{rel}: {match.group(1)}")
    return found


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    top = pathlib.Path(args[0] if args else pathlib.Path(__file__).resolve().parent.parent)
    found = count(top)
    for name, places in found.items():
        print(f"{name:16} {len(places)}")
        if "--list" in sys.argv:
            for place in places:
                print(f"    {place}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
