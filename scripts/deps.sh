#!/usr/bin/env bash
# Installs the Debian packages the build, the demo and the tests need, and
# those named as arguments (scripts/test.sh: chromium and its driver for the
# workbench page's browser test; scripts/fuzz.sh: clang).  Packages already
# present are not asked for again, so a second run needs no network.
set -euo pipefail

packages=(
    build-essential
    ca-certificates
    cmake
    curl
    libgtest-dev
    libpcre2-dev
    libssl-dev
    openssl
    python3
    python3-pytest
    python3-pytest-xdist
    zlib1g-dev
    "$@"
)

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null \
            | grep -q 'install ok installed'; then
        missing+=("$p")
    fi
done

[ ${#missing[@]} -eq 0 ] && exit 0

sudo=
if [ "$(id -u)" -ne 0 ]; then
    sudo=sudo
fi

echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q
$sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
