# The web console in a real browser: pbxsim, `pbxhost run` (collect and
# command) and `pbxhost serve`, driven through Debian's chromium by
# puppeteer-core (host/web/tests; installed by tools/install-deps).
# Screenshots of every page land in build/debug/web-artefacts.
set -euo pipefail
cmake --preset debug
cmake --build --preset debug -j "$(nproc)" --target pbxhost pbxsim pbxdriver
if [ ! -d host/web/tests/node_modules/puppeteer-core ] || [ ! -d host/web/tests/node_modules/axe-core ]; then
  (cd host/web/tests && npm ci --no-audit --no-fund)
fi
timeout 300 node host/web/tests/console.test.js build/debug build/debug/web-artefacts
