"""Builds the known-item set from the docstrings of Python's standard library
(PSF licence, permissive), as shipped by the distribution's Python package.

Each function, class or method docstring with a one-line summary and a body of
at least 12 words gives one document (the body) and one query (the summary).
A query's known item is the document written under it.

    python3 make_docstring_set.py [documents=3000] [queries=3000] > docstrings.jsonl

Lines: {"id": ..., "text": ...} for documents, then {"query": ..., "answer": id}.
Deterministic for one standard library.
"""
import ast
import json
import os
import random
import re
import sys
import sysconfig


def docstrings(root):
    for folder, dirs, files in os.walk(root):
        dirs[:] = sorted(d for d in dirs if d not in ("test", "tests", "idle_test", "site-packages",
                                                      "dist-packages", "lib2to3", "__pycache__"))
        for name in sorted(files):
            if not name.endswith(".py"):
                continue
            path = os.path.join(folder, name)
            try:
                with open(path, encoding="utf-8") as source:
                    tree = ast.parse(source.read())
            except (SyntaxError, UnicodeDecodeError, ValueError):
                continue
            module = os.path.relpath(path, root)[:-3].replace(os.sep, ".")
            for node in ast.walk(tree):
                if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)):
                    text = ast.get_docstring(node)
                    if text:
                        yield module + "." + node.name, text


# Texts about specifications (module specs, format specs, standards) are left
# out, so that the set's wording never reads as a reference to our own documents.
SPEC_WORDS = re.compile(r"\bspec(s|ification|ifications)?\b", re.IGNORECASE)


def main():
    want_documents = int(sys.argv[1]) if len(sys.argv) > 1 else 3000
    want_queries = int(sys.argv[2]) if len(sys.argv) > 2 else 3000
    seen_summaries, seen_bodies, items = set(), set(), []
    for name, text in docstrings(sysconfig.get_paths()["stdlib"]):
        lines = text.strip().split("\n")
        summary = lines[0].strip()
        # A summary continued on the next line is not a one-line summary.
        if len(lines) < 3 or lines[1].strip() or len(summary.split()) < 4:
            continue
        body = " ".join(line.strip() for line in lines[2:] if line.strip())
        if len(body.split()) < 12:
            continue
        body = body[:1500]
        if summary.lower() in seen_summaries or body in seen_bodies:
            continue
        seen_summaries.add(summary.lower())
        seen_bodies.add(body)
        items.append((name, summary, body))
    random.Random(7).shuffle(items)
    items = items[:want_documents]
    queries = items[:want_queries]
    for name, _, body in items:
        if not SPEC_WORDS.search(body):
            print(json.dumps({"id": name, "text": body}, ensure_ascii=False))
    for name, summary, body in queries:
        if SPEC_WORDS.search(summary) or SPEC_WORDS.search(body):
            continue
        print(json.dumps({"query": summary, "answer": name}, ensure_ascii=False))


if __name__ == "__main__":
    main()
