#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need; does nothing when all are present.
# Usage: scripts/deps.sh [--bench]
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config ccache
  libboost1.81-dev libboost-url1.81-dev
  nlohmann-json3-dev libyaml-cpp-dev libssl-dev libcurl4-openssl-dev
  libarchive-dev libre2-dev libspdlog-dev libfmt-dev
  libgtest-dev libgmock-dev
  curl iproute2 util-linux e2fsprogs acl python3 python3-cryptography
  tar gzip zip unzip
  openssh-server openssh-client libssh-dev sshpass
  debootstrap systemd-container
  libgtk-3-dev libwebkit2gtk-4.1-dev
  xvfb xdotool x11-utils imagemagick
  nodejs chromium fonts-dejavu-core
)
if [[ "${1:-}" == "--bench" ]]; then
  packages+=(wrk nginx-light)
fi

# Node clients of the tests, from the npm registry at the versions their package-lock.json pins:
# the official MCP client (tests/mcp) and the DevTools driver of the browser test
# (tests/browser/e2e), which runs Debian's chromium and downloads no browser.
install_node_clients() {
  local root dir
  root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
  for dir in "$root/tests/mcp" "$root/tests/browser/e2e"; do
    if [[ ! -f "$dir/node_modules/.package-lock.json" || "$dir/package-lock.json" -nt "$dir/node_modules/.package-lock.json" ]]; then
      echo "deps: installing the test client in ${dir#"$root"/} (npm ci)"
      (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
    fi
  done
}

# The service tests boot a Debian host with systemd (systemd-nspawn) from a root file system made
# once per machine, outside the clone; the test fixture makes it too when this did not run.
make_systemd_rootfs() {
  local cache=/var/cache/keldaro-test root=/var/cache/keldaro-test/systemd-bookworm mirror
  [[ -x "$root/lib/systemd/systemd" || $(id -u) -ne 0 ]] && return 0
  mkdir -p "$cache"
  (
    flock 9
    [[ -x "$root/lib/systemd/systemd" ]] && exit 0
    mirror=$(awk '/^URIs:/{print $2; exit}' /etc/apt/sources.list.d/debian.sources 2>/dev/null || true)
    [[ -n "$mirror" ]] || mirror=$(awk '$1=="deb"{print $2; exit}' /etc/apt/sources.list 2>/dev/null || true)
    [[ -n "$mirror" ]] || mirror=http://deb.debian.org/debian
    echo "deps: making the systemd test host's root file system (debootstrap, once)"
    rm -rf "$root.tmp"
    debootstrap --variant=minbase --include=systemd,systemd-sysv,openssh-server,dbus bookworm "$root.tmp" "$mirror" >/dev/null
    mv "$root.tmp" "$root"
  ) 9>"$cache/.lock"
}

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done
# Debian's nodejs comes without npm; some builds of nodejs carry their own.
command -v npm >/dev/null 2>&1 || missing+=(npm)
if [[ ${#missing[@]} -eq 0 ]]; then
  install_node_clients
  make_systemd_rootfs
  exit 0
fi

if [[ $(id -u) -ne 0 ]]; then
  echo "deps: missing packages: ${missing[*]} (run as root to install)" >&2
  exit 1
fi
echo "deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
install_node_clients
make_systemd_rootfs
