#!/usr/bin/env bash
# Runs every test tier: display-free C++ tests, desktop tests under a private X session,
# page logic (Vitest) and pages in Debian's chromium (Playwright). Every tier runs; the
# exit status is non-zero when any failed.
set -uo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
JOBS=$(nproc)
failed=()

echo "== unit tests"
(cd "$BUILD" && ctest -L unit --output-on-failure -j "$JOBS") || failed+=(unit)

echo "== desktop tests"
if [ -n "$(cd "$BUILD" && ctest -N -L desktop | grep -E '^\s+Test')" ]; then
  scripts/with-desktop.sh bash -c "cd '$BUILD' && ctest -L desktop --output-on-failure" || failed+=(desktop)
fi

if [ -f desktop/pages/package.json ]; then
  echo "== page logic"
  (cd desktop/pages && npm run --silent test) || failed+=(pages)
  if grep -q '"test:browser"' desktop/pages/package.json; then
    echo "== pages in chromium"
    (cd desktop/pages && npm run --silent test:browser) || failed+=(browser)
  fi
fi

if [ ${#failed[@]} -gt 0 ]; then
  echo "failed tiers: ${failed[*]}"
  exit 1
fi
echo "all test tiers passed"
