#!/usr/bin/env bash
# Builds the Debian package vorpel_<version>_amd64.deb with dpkg-deb: a Release
# build of the agent as /usr/bin/vorpel, the sample configuration and file list
# under /etc/vorpel (conffiles), the systemd unit, and the Grafana dashboard and
# Prometheus alert rules under /usr/share/vorpel.
#
#   scripts/package.sh [--binary PATH] [--out DIR]
#
# --binary packages an agent that is already built instead of building one.
# The version is VORPEL_VERSION when set, else the project's version from the
# build, else 0.1.0. Prints the path of the package on its last line.
set -euo pipefail
cd "$(dirname "$0")/.."
root_dir=$(pwd)

binary=""
out_dir="$root_dir/build/package"
while [ $# -gt 0 ]; do
  case "$1" in
    --binary) binary=$(realpath "$2"); shift 2 ;;
    --out) out_dir=$(realpath -m "$2"); shift 2 ;;
    *) echo "usage: $0 [--binary PATH] [--out DIR]" >&2; exit 2 ;;
  esac
done

build_dir="$root_dir/build/release"
if [ -z "$binary" ]; then
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root_dir}"
  cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORPEL_SANITIZE=OFF -DVORPEL_BENCH=OFF >/dev/null
  cmake --build "$build_dir" --target vorpel -j "$(nproc)"
  binary="$build_dir/src/main/vorpel"
fi

version="${VORPEL_VERSION:-}"
if [ -z "$version" ] && [ -f "$build_dir/CMakeCache.txt" ]; then
  version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build_dir/CMakeCache.txt")
fi
version="${version:-0.1.0}"
arch=amd64

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
pkg="$work/root"
install -D -m 0755 "$binary" "$pkg/usr/bin/vorpel"
strip --strip-unneeded "$pkg/usr/bin/vorpel" 2>/dev/null || true
# The configuration and the list may hold client credentials: root's alone
# (the package's files are root:root).
install -D -m 0640 packaging/vorpel.conf "$pkg/etc/vorpel/vorpel.conf"
install -D -m 0640 packaging/logfiles.json "$pkg/etc/vorpel/logfiles.json"
install -D -m 0644 packaging/vorpel.service "$pkg/lib/systemd/system/vorpel.service"
install -D -m 0644 README.md "$pkg/usr/share/doc/vorpel/README.md"
# For the monitoring system: a Grafana dashboard over /metrics and Prometheus alert rules.
install -D -m 0644 packaging/grafana/vorpel.json "$pkg/usr/share/vorpel/grafana/vorpel.json"
install -D -m 0644 packaging/prometheus/vorpel-alerts.yml "$pkg/usr/share/vorpel/prometheus/vorpel-alerts.yml"
install -d -m 0755 "$pkg/DEBIAN"
install -m 0755 packaging/postinst packaging/prerm packaging/postrm "$pkg/DEBIAN/"
printf '/etc/vorpel/vorpel.conf\n/etc/vorpel/logfiles.json\n' >"$pkg/DEBIAN/conffiles"

# The shared libraries the binary links, as package dependencies.
mkdir -p "$work/debian"
printf 'Source: vorpel\n\nPackage: vorpel\nArchitecture: %s\n' "$arch" >"$work/debian/control"
depends=$(cd "$work" && dpkg-shlibdeps -O -e root/usr/bin/vorpel 2>/dev/null | sed -n 's/^shlibs:Depends=//p')
installed_kb=$(du -sk --exclude=DEBIAN "$pkg" | cut -f1)

cat >"$pkg/DEBIAN/control" <<CONTROL
Package: vorpel
Version: $version
Architecture: $arch
Maintainer: vorpel developers <vorpel@localhost>
Installed-Size: $installed_kb
Depends: ${depends}
Section: admin
Priority: optional
Description: log shipping agent
 Follows log files, turns each line into a JSON event, and delivers batches
 to Kafka, a MetaQ broker or standard output, keeping per-file offsets so
 that no line is lost across restarts. Runs under systemd as vorpel.service.
CONTROL

mkdir -p "$out_dir"
deb="$out_dir/vorpel_${version}_${arch}.deb"
dpkg-deb --root-owner-group --build "$pkg" "$deb" >/dev/null
echo "$deb"
