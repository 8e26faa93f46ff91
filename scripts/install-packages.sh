#!/usr/bin/env bash
# Installs the Debian packages of .ci/packages that are missing (as root, or through sudo).
set -euo pipefail
cd "$(dirname "$0")/.."
as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}
# shellcheck disable=SC2046
missing=$(for p in $(grep -v '^#' .ci/packages); do
  dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q 'install ok installed' || echo "$p"
done)
if [ -n "$missing" ]; then
  export DEBIAN_FRONTEND=noninteractive
  as_root apt-get -o DPkg::Lock::Timeout=600 update -q
  # shellcheck disable=SC2086
  as_root apt-get install -y -q -o DPkg::Lock::Timeout=600 --no-install-recommends $missing
fi
