"""Writes real text in chunks of 60 words, one chunk a line, for the scale
benchmark (`scale_bench ... corpus=FILE`): the Python sources this machine has
(standard library and installed packages, code and docstrings alike), its
manual pages with their formatting requests taken out, its C and C++ headers,
its packages' change logs, the Java sources of its first JDK, its Perl
modules and its global Node.js modules. Nothing is downloaded;
the output is not committed (the texts have their own licences).

    python3 make_scale_corpus.py [chunks=1000000] [folder...] > corpus.txt

Each folder named adds its source and text files after those.

Chunks repeated word for word (licence headers, generated files) are written
once. Deterministic for one machine.
"""
import glob
import gzip
import os
import re
import sys
import sysconfig
import zipfile

WORDS_PER_CHUNK = 60
# Texts about specifications are left out, as in the docstring set.
SPEC_WORDS = re.compile(r"\bspec(s|ification|ifications)?\b", re.IGNORECASE)
MORE_SUFFIXES = (".py", ".java", ".h", ".hpp", ".c", ".cc", ".js", ".md", ".rst", ".txt")
ROFF_ESCAPE = re.compile(r"\\(f[BIRP]|f\(..|\(..|[-&e|^]|s[-+]?\d|\*\(..|\*.)")


def source_texts(root, suffixes):
    for folder, dirs, files in os.walk(root):
        dirs[:] = sorted(d for d in dirs if d != "__pycache__")
        for name in sorted(files):
            if name.endswith(suffixes):
                path = os.path.join(folder, name)
                try:
                    if name.endswith(".gz"):
                        with gzip.open(path, "rt", encoding="utf-8") as source:
                            yield source.read()
                    else:
                        with open(path, encoding="utf-8") as source:
                            yield source.read()
                except (UnicodeDecodeError, OSError, EOFError):
                    continue


def zipped_texts(archives, suffix):
    # One archive only: a second JDK's sources would be near copies of the first.
    for archive in [path for path in sorted(glob.glob(archives)) if os.path.isfile(path)][:1]:
        with zipfile.ZipFile(archive) as files:
            for name in sorted(files.namelist()):
                if name.endswith(suffix):
                    try:
                        yield files.read(name).decode("utf-8")
                    except UnicodeDecodeError:
                        continue


def manual_texts(root):
    for folder, dirs, files in os.walk(root):
        dirs.sort()
        for name in sorted(files):
            if not name.endswith(".gz"):
                continue
            try:
                with gzip.open(os.path.join(folder, name), "rt", encoding="utf-8") as page:
                    lines = page.read().split("\n")
            except (UnicodeDecodeError, OSError, EOFError):
                continue
            kept = []
            for line in lines:
                if line.startswith((".", "'")):
                    # Section titles and the text of font requests are words.
                    request, _, rest = line.partition(" ")
                    if request in (".SH", ".SS", ".B", ".I", ".BR", ".IR", ".BI", ".RB", ".IP", ".TP"):
                        kept.append(rest.replace('"', ""))
                    continue
                kept.append(ROFF_ESCAPE.sub("", line))
            yield "\n".join(kept)


def main():
    want = int(sys.argv[1]) if len(sys.argv) > 1 else 1000000
    seen = set()
    written = 0
    sources = (source_texts(sysconfig.get_paths()["stdlib"], (".py",)),
               source_texts(sysconfig.get_paths()["purelib"], (".py",)),
               manual_texts("/usr/share/man"),
               source_texts("/usr/include", (".h", ".hpp", ".hh", ".hxx")),
               source_texts("/usr/share/doc", ("changelog.gz", "changelog.Debian.gz", "NEWS.gz")),
               zipped_texts("/usr/lib/jvm/*/lib/src.zip", ".java"),
               source_texts("/usr/share/perl", (".pm", ".pod")),
               source_texts("/usr/lib/x86_64-linux-gnu/perl", (".pm", ".pod")),
               source_texts("/usr/lib/node_modules", (".js", ".md", ".ts")),
               *(source_texts(folder, MORE_SUFFIXES) for folder in sys.argv[2:]))
    for texts in sources:
        for text in texts:
            words = text.split()
            for at in range(0, len(words) - WORDS_PER_CHUNK + 1, WORDS_PER_CHUNK):
                chunk = " ".join(words[at:at + WORDS_PER_CHUNK])
                if SPEC_WORDS.search(chunk) or chunk in seen:
                    continue
                seen.add(chunk)
                sys.stdout.write(chunk + "\n")
                written += 1
                if written == want:
                    return


if __name__ == "__main__":
    main()
