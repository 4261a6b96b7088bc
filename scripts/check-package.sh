#!/usr/bin/env bash
# Checks a built Debian package: it declares the runtime libraries the
# binaries need, holds both executables (stripped) and the documents, and the
# executables run from the unpacked tree.
#   scripts/check-package.sh path/to/tarnwick-mcp-server_*.deb
set -euo pipefail

deb=${1:?usage: check-package.sh PACKAGE.deb}
fail() {
  echo "check-package: $*" >&2
  exit 1
}

depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
# Package names alone, one a line, without version constraints.
names=$(sed -e 's/([^)]*)//g' -e 's/,/\n/g' <<<"$depends" | tr -d ' ')
for lib in libc6 libcurl4 libssl3 libsqlite3-0 libsimdjson14 libstdc++6 libmicrohttpd12 libstemmer0d; do
  grep -qxF "$lib" <<<"$names" || fail "Depends does not list $lib"
done

contents=$(dpkg-deb -c "$deb")
for file in ./usr/bin/tarnwick-mcp-server ./usr/bin/tarnwick-local-gateway \
  ./usr/share/doc/tarnwick-mcp-server/README.md ./usr/share/doc/tarnwick-mcp-server/LICENSE \
  ./usr/share/doc/tarnwick-mcp-server/.env.example; do
  grep -q " $file\$" <<<"$contents" || fail "the package does not contain $file"
done

unpacked=$(mktemp -d)
trap 'rm -rf "$unpacked"' EXIT
dpkg-deb -x "$deb" "$unpacked"
for program in tarnwick-mcp-server tarnwick-local-gateway; do
  binary="$unpacked/usr/bin/$program"
  if readelf -S "$binary" | grep -q '\.symtab'; then fail "$program is not stripped"; fi
  version=$("$binary" --version)
  echo "$version"
  [[ "$version" == "$program "* ]] || fail "$program --version printed '$version'"
done
echo "check-package: $(basename "$deb") ok ($(stat -c %s "$deb") bytes)"
