#!/usr/bin/env bash
# Installs ONNX Runtime for the native core into .cache/onnxruntime (kept across `make clean`):
#   lib/libonnxruntime.so.1   the official Linux x64 build, taken from the npm package
#                             onnxruntime-node (never `npm install`ed: its install script
#                             fetches CUDA files)
#   include/                  the C/C++ API headers of Debian 13's libonnxruntime-dev (API 21),
#                             fetched through a private apt state that leaves the system's apt
#                             configuration alone
# Headers may be older than the library, never newer. A no-op once the stamp matches.
set -euo pipefail
cd "$(dirname "$0")/../.."

ORT_VERSION=1.31.1
HEADERS_PACKAGE=libonnxruntime-dev
DEST=.cache/onnxruntime
STAMP="$DEST/.installed-$ORT_VERSION"

if [ -f "$STAMP" ] && [ -f "$DEST/lib/libonnxruntime.so.1" ] && [ -f "$DEST/include/onnxruntime_cxx_api.h" ]; then
  exit 0
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/onnxruntime.XXXXXX")
trap 'rm -rf "$work"' EXIT

echo "installing ONNX Runtime $ORT_VERSION into $DEST"

# The library.
(cd "$work" && npm pack --silent "onnxruntime-node@$ORT_VERSION" >/dev/null)
mkdir -p "$work/lib"
tar -xzf "$work/onnxruntime-node-$ORT_VERSION.tgz" -C "$work/lib" --strip-components=5 \
  package/bin/napi-v6/linux/x64/libonnxruntime.so.1

# The headers, from Debian 13 through an apt state of our own.
MIRROR=$(awk '/^URIs:/{print $2; exit}' /etc/apt/sources.list.d/debian.sources 2>/dev/null || true)
if [ -z "$MIRROR" ]; then
  MIRROR=$(awk '/^deb /{print $2; exit}' /etc/apt/sources.list 2>/dev/null || true)
fi
[ -n "$MIRROR" ] || { echo "no Debian mirror configured" >&2; exit 1; }
S="$work/apt"
mkdir -p "$S/lists/partial" "$S/cache/archives/partial"
echo "deb $MIRROR trixie main" >"$S/sources.list"
O=(-o "Dir::Etc::sourcelist=$S/sources.list" -o Dir::Etc::sourceparts=/nonexistent
   -o "Dir::State::Lists=$S/lists" -o "Dir::Cache=$S/cache" -o APT::Sandbox::User=root
   -o Debug::NoLocking=1)
apt-get "${O[@]}" -q update >/dev/null
(cd "$S" && apt-get "${O[@]}" -q download "$HEADERS_PACKAGE" >/dev/null)
dpkg -x "$S"/${HEADERS_PACKAGE}_*.deb "$work/x"
[ -f "$work/x/usr/include/onnxruntime/onnxruntime_cxx_api.h" ] || {
  echo "$HEADERS_PACKAGE has no onnxruntime_cxx_api.h" >&2
  exit 1
}

rm -rf "$DEST"
mkdir -p "$DEST"
mv "$work/lib" "$DEST/lib"
cp -r "$work/x/usr/include/onnxruntime" "$DEST/include"
touch "$STAMP"
echo "ONNX Runtime $ORT_VERSION ready"
