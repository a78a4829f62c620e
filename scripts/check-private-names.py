#!/usr/bin/env python3
"""Private names two core-library files define in the same namespace.

The core library compiles in unity batches, where a file's anonymous namespace is shared with the
other files of its batch. Two files defining one private name then either fail to compile in
whichever batch holds both (variables, types) or, for functions of different parameters, overload
each other, so a call may bind to the other file's function. Which files share a batch changes as
files are added, so every pair is reported here, whatever the batches are today. Identical aliases
(`using Bytes = std::span<...>`) are harmless and pass. Each file's `kLog` is renamed per file by
the build and passes too.

Usage: check-private-names.py SOURCE_DIR    (exit 1 and one line per clash when there are any)
"""
import collections
import pathlib
import re
import sys

CORE_DIRS = "platform core records bridge db ml ocr media service app".split()
FUNCTION = re.compile(r"^(?:static\s+|inline\s+|constexpr\s+|template\s*<[^>]*>\s*)*"
                      r"[A-Za-z_][\w:<>,\s\*&]*?[\s\*&]([A-Za-z_]\w*)\s*\((?:[^;]*$|.*\{)")
VARIABLE = re.compile(r"^(?:static\s+|constexpr\s+|const\s+|inline\s+|thread_local\s+)*"
                      r"(?:[\w:<>,\*&()]+\s+)+[\*&]?([A-Za-z_]\w*)\s*(?:=|\{|\[|;)")
TYPE = re.compile(r"^(?:template\s*<[^>]*>\s*)?(?:struct|class|enum class|enum|union)\s+([A-Za-z_]\w*)\b(?!\s*;)")
ALIAS = re.compile(r"^using\s+([A-Za-z_]\w*)\s*=\s*(.*);")
NAMESPACE = re.compile(r"^namespace\s*([\w:]*)\s*\{")
NOT_NAMES = {"if", "for", "while", "switch", "return", "namespace", "operator", "main", "kLog"}
NOT_VARIABLES = ("using", "namespace", "return", "class", "struct", "enum", "template", "typedef")


def private_names(text):
    """(namespace, name, alias target or None) of each private file-scope definition."""
    open_namespaces = []
    for line in text.splitlines():
        opened = NAMESPACE.match(line)
        if opened:
            open_namespaces.append(opened.group(1))
            continue
        if line.startswith("}") and "// namespace" in line:
            if open_namespaces:
                open_namespaces.pop()
            continue
        if not line.strip() or line.startswith((" ", "\t", "#", "//", "}", "{")):
            continue
        if "" not in open_namespaces and not line.startswith("static "):
            continue
        namespace = "::".join(n for n in open_namespaces if n)
        alias = ALIAS.match(line)
        if alias:
            yield namespace, alias.group(1), alias.group(2).strip()
            continue
        for pattern in (FUNCTION, VARIABLE, TYPE):
            found = pattern.match(line)
            if not found or found.group(1) in NOT_NAMES:
                continue
            if pattern is VARIABLE and line.startswith(NOT_VARIABLES):
                continue
            yield namespace, found.group(1), None


def main(source_dir):
    root = pathlib.Path(source_dir)
    owners = collections.defaultdict(dict)  # (namespace, name) -> {file: alias target}
    for folder in CORE_DIRS:
        for path in sorted((root / "src" / folder).rglob("*.cpp")):
            for namespace, name, target in private_names(path.read_text(encoding="utf-8")):
                owners[(namespace, name)][str(path.relative_to(root))] = target
    clashes = 0
    for (namespace, name), files in sorted(owners.items()):
        if len(files) < 2:
            continue
        targets = set(files.values())
        if None not in targets and len(targets) == 1:
            continue  # the same alias everywhere
        clashes += 1
        print(f"{namespace}::{name} is defined privately by {len(files)} files: {' '.join(sorted(files))}")
    return 1 if clashes else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else "."))
