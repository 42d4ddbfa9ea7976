# After the packages: npm for the console's browser tests (Debian's own
# package, unless the installed nodejs brought one), then the test's pinned
# node modules (host/web/tests/package-lock.json). No browser is fetched:
# the tests drive Debian's chromium.
if ! command -v npm >/dev/null 2>&1; then
  $sudo apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q npm
fi
(cd host/web/tests && PUPPETEER_SKIP_DOWNLOAD=1 npm ci --no-audit --no-fund)
