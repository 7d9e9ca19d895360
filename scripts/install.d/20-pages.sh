#!/usr/bin/env bash
# Installs the pages' npm packages when package-lock.json changed since the last install.
set -euo pipefail
cd "$(dirname "$0")/../../desktop/pages"
[ -f package-lock.json ] || exit 0
stamp=node_modules/.installed-lock
if [ -f "$stamp" ] && cmp -s package-lock.json "$stamp"; then exit 0; fi
npm ci --no-audit --no-fund --loglevel=error
cp package-lock.json "$stamp"
