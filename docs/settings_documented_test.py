#!/usr/bin/env python3
"""Fails when a TROVEXACON_* setting that a program reads is documented nowhere.

A setting is a string literal "TROVEXACON_..." in a program's C++ sources: every such name is
read from the environment (directly through getenv, or through a table of names that is). Test,
fuzz and benchmark sources and the test harnesses (testing/ and e2e/ folders) are left out: the
names they use are for the tests. Each name must appear as a whole word in README.md or in a page
of docs/. A literal that ends in "_" would build names at run time, which this check cannot see,
so it fails too.

  settings_documented_test.py SOURCE_DIR   check the tree
  settings_documented_test.py --self-test  check that the checker finds a planted setting
"""
import pathlib
import re
import sys
import tempfile

LITERAL = re.compile(r'"(TROVEXACON_[A-Z0-9_]*)"')
SKIPPED_DIRS = {"build", "testing", "e2e", "node_modules"}
SKIPPED_SUFFIXES = ("_test.cc", "_fuzz.cc", "_bench.cc")


def program_sources(root):
    for path in sorted(root.rglob("*")):
        rel = path.relative_to(root)
        if path.suffix not in (".cc", ".h") or not path.is_file():
            continue
        if any(part in SKIPPED_DIRS or part.startswith((".", "build")) for part in rel.parts[:-1]):
            continue
        if path.name.endswith(SKIPPED_SUFFIXES):
            continue
        yield rel, path.read_text(encoding="utf-8", errors="replace")


def settings_read(root):
    """Maps each setting name to the first source file that names it."""
    names = {}
    for rel, text in program_sources(root):
        for name in LITERAL.findall(text):
            names.setdefault(name, str(rel))
    return names


def documentation(root):
    pages = [root / "README.md"] + sorted((root / "docs").glob("*.md"))
    return "\n".join(p.read_text(encoding="utf-8") for p in pages if p.is_file())


def problems(root):
    docs = documentation(root)
    found = []
    for name, where in sorted(settings_read(root).items()):
        if name.endswith("_"):
            found.append(f"{where}: \"{name}\" builds setting names at run time; name each one")
        elif not re.search(rf"(?<![A-Z0-9_]){re.escape(name)}(?![A-Z0-9_])", docs):
            found.append(f"{where}: {name} is read but documented neither in README.md nor in docs/*.md")
    return found


def self_test():
    with tempfile.TemporaryDirectory() as tmp:
        root = pathlib.Path(tmp)
        (root / "docs").mkdir()
        (root / "svc").mkdir()
        (root / "svc" / "testing").mkdir()
        (root / "README.md").write_text("| `TROVEXACON_NODE` | `127.0.0.1:37100` |\n")
        (root / "docs" / "ops.md").write_text("TROVEXACON_STOP=30 stops.\n")
        (root / "svc" / "main.cc").write_text(
            'getenv("TROVEXACON_NODE"); getenv("TROVEXACON_STOP");\n'
            'getenv("TROVEXACON_PLANTED");\n'
            # documented only as a prefix of a longer name: still undocumented
            'getenv("TROVEXACON_NO");\n')
        (root / "svc" / "main_test.cc").write_text('setenv("TROVEXACON_IN_A_TEST", "1", 1);\n')
        (root / "svc" / "testing" / "fake.cc").write_text('getenv("TROVEXACON_IN_A_HARNESS");\n')
        (root / "svc" / "dyn.h").write_text('std::string("TROVEXACON_TLS_") + part;\n')
        got = [p.split(": ", 1)[1].split(" ", 1)[0] for p in problems(root)]
        want = ['"TROVEXACON_TLS_"', "TROVEXACON_NO", "TROVEXACON_PLANTED"]
        if sorted(got) != sorted(want):
            print(f"self-test: found {got}, expected {want}")
            return 1
    print("self-test: the planted settings were found, the documented and test-only ones were not")
    return 0


def main(argv):
    if argv[1:] == ["--self-test"]:
        return self_test()
    if len(argv) != 2:
        print(__doc__)
        return 2
    root = pathlib.Path(argv[1])
    names = settings_read(root)
    found = problems(root)
    for p in found:
        print(p)
    if found:
        print("Document each setting once, with its default (the README's settings table, or the "
              "page of docs/ where its program is described).")
        return 1
    print(f"{len(names)} settings read by the programs, each documented")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
