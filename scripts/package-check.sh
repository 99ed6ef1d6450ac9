#!/usr/bin/env bash
# Builds the .deb, installs it with dpkg, runs the installed tq-agent -ver
# and checks the installed systemd units with systemd-analyze verify (when
# the machine has it), then removes the package again. Run as root (or
# with sudo at hand) after a build in BUILD_DIR (default: build).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"

cmake -S . -B "$BUILD_DIR" -G Ninja >/dev/null
cmake --build "$BUILD_DIR" --target package
DEB=$(ls -t "$BUILD_DIR"/tq-agent_*.deb | head -1)
echo "== installing $DEB"
$SUDO dpkg -i "$DEB"
trap '$SUDO dpkg --purge tq-agent >/dev/null' EXIT

echo "== /usr/bin/tq-agent -ver"
ver=$(/usr/bin/tq-agent -ver)
echo "$ver"
grep -q "v1.1" <<<"$ver" || { echo "!! unexpected version output" >&2; exit 1; }
for f in /usr/bin/tq-service /usr/share/tq-agent/oa2-assets/login.html /usr/share/doc/tq-agent/operations.md \
         /usr/lib/systemd/system/tq-gateway@.service /usr/lib/sysusers.d/tq-agent.conf \
         /usr/lib/systemd/system/tq-service.service /usr/lib/sysusers.d/tq-service.conf \
         /usr/share/doc/tq-agent/examples/tq-service.yml; do
  [ -e "$f" ] || { echo "!! $f is not installed" >&2; exit 1; }
done
for account in tq-agent tq-service; do
  getent passwd "$account" >/dev/null || { echo "!! the $account account was not made" >&2; exit 1; }
done
echo "== /usr/bin/tq-service admin --help"
/usr/bin/tq-service -config /nonexistent.yml admin --help | grep -q "token issue" \
  || { echo "!! tq-service admin --help failed" >&2; exit 1; }

if command -v systemd-analyze >/dev/null; then
  echo "== systemd-analyze verify"
  # Templates are checked as instances; any complaint fails the check.
  units=$(mktemp -d)
  for role in gateway server client; do
    cp "/usr/lib/systemd/system/tq-$role@.service" "$units/tq-$role@check.service"
  done
  cp /usr/lib/systemd/system/tq-service.service "$units/"
  out=$(systemd-analyze verify "$units"/*.service 2>&1) || { echo "$out" >&2; rm -rf "$units"; exit 1; }
  rm -rf "$units"
  [ -z "$out" ] || { echo "$out" >&2; exit 1; }
fi
echo "package check passed"
