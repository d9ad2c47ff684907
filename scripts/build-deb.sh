#!/usr/bin/env bash
# Builds the Debian package (debian/) and checks it with lintian, failing on
# any lintian error.  dpkg-buildpackage works in the source tree and writes
# its results into the folder above it, so the build runs in a scratch copy
# of the sources and only the .deb files come back, into OUTDIR.
#
#   scripts/build-deb.sh [--install] [OUTDIR]     (default OUTDIR: build/deb)
#
# Installs the packaging tools and build dependencies that are missing, and
# with --install then the package itself (with sudo when not root).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

install=0
case ${1:-} in
    --install) install=1; shift ;;
    -h | --help) sed -n '2,10p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
esac
outdir=${1:-build/deb}
mkdir -p "$outdir"
outdir=$(cd "$outdir" && pwd)

sudo=""
[ "$(id -u)" -eq 0 ] || sudo=sudo

# The packaging tools and the package's build dependencies (debian/control),
# only when something is missing.
install_build_deps() {
    local tools=(dpkg-dev debhelper lintian fakeroot) missing=() p
    for p in "${tools[@]}"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
    done
    if [ ${#missing[@]} -eq 0 ] && dpkg-checkbuilddeps 2>/dev/null; then
        return 0
    fi
    echo "== installing what the package build needs"
    export DEBIAN_FRONTEND=noninteractive
    $sudo apt-get update -qq
    [ ${#missing[@]} -eq 0 ] || $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
    $sudo apt-get build-dep -y -qq "$root"
}
install_build_deps

scratch=$(mktemp -d "${TMPDIR:-/tmp}/meshcore-deb-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
mkdir "$scratch/src"

# The sources as committed plus what is changed or new in the work tree,
# never the build folders or the demo's.
copy_sources() {
    if git -C "$root" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
        git -C "$root" ls-files -z --cached --others --exclude-standard |
            while IFS= read -r -d '' f; do [ -e "$f" ] && printf '%s\0' "$f"; done |
            tar --null -T - -cf -
    else
        tar --exclude='./build*' --exclude=./.demo -cf - .
    fi | tar -C "$scratch/src" -xf -
}
copy_sources

echo "== building the Debian package"
# nocheck: the package build skips the test suite, which runs in the
# project's own test run; the build itself is the plugin alone.
(
    cd "$scratch/src"
    DEB_BUILD_OPTIONS="nocheck parallel=$(nproc)" dpkg-buildpackage -us -uc -b
) >"$scratch/build.log" 2>&1 || {
    tail -40 "$scratch/build.log" >&2
    echo "build-deb: dpkg-buildpackage failed" >&2
    exit 1
}

changes=$(ls "$scratch"/*.changes)
echo "== lintian"
status=0
lintian --fail-on error "$changes" >"$scratch/lintian.log" 2>&1 || status=$?
grep -v 'running with root privileges' "$scratch/lintian.log" || true
[ "$status" -eq 0 ] || { echo "build-deb: lintian found errors" >&2; exit 1; }

deb=$(ls "$scratch"/purple-meshcore_*.deb)
# What the README tells a user to find: the plugin, and the README itself.
contents=$(dpkg-deb -c "$deb")
for held in "$(pkg-config --variable=plugindir purple)/libmeshcore.so" \
    /usr/share/doc/purple-meshcore/README.md.gz; do
    grep -Fq " .$held" <<<"$contents" || {
        echo "build-deb: the package lacks $held" >&2
        exit 1
    }
done
cp "$scratch"/*.deb "$outdir"/
deb=$outdir/$(basename "$deb")
echo "$deb"

if [ "$install" = 1 ]; then
    $sudo apt-get install -y "$deb"
fi
