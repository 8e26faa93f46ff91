#!/usr/bin/env bash
# Builds the .deb of a configured and built tree with cpack, then checks, on the files as
# they are in the package: the dependencies that apt must bring in, the installed layout
# (the desktop entry starts the launcher, the launcher's polkit action names the Vorlune
# beside it), the icon sizes, and that desktop-file-validate and appstreamcli accept the
# desktop entry and the metainfo.
# Usage: check_package.sh BUILD_DIR WORK_DIR PREFIX
set -uo pipefail
build=$1 work=$2 prefix=$3
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

for tool in cpack dpkg-deb dpkg-shlibdeps desktop-file-validate appstreamcli xmllint; do
  command -v "$tool" >/dev/null || {
    echo "FAIL: $tool is missing (packages: cmake, dpkg, dpkg-dev, desktop-file-utils, appstream, libxml2-utils)"
    exit 1
  }
done

rm -rf "$work" && mkdir -p "$work/root"
if ! (cd "$build" && cpack -G DEB -B "$work" >"$work/cpack.log" 2>&1); then
  cat "$work/cpack.log"; echo "FAIL: cpack -G DEB"; exit 1
fi
deb=$(ls "$work"/vorlune_*.deb 2>/dev/null | head -1)
[ -n "$deb" ] || { echo "FAIL: no vorlune_*.deb in $work"; exit 1; }
dpkg-deb -x "$deb" "$work/root"
root=$work/root$prefix

# Dependencies: what the programs link (from dpkg-shlibdeps) and what they start or load.
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
for dep in 'pkexec' 'qt6-qpa-plugins' 'libqt6widgets6' 'libcurl4' 'libblkid1' 'libxml2' 'zlib1g'; do
  grep -qE "(^|[ ,|])$dep( |,|$)" <<<"$depends" || fail "Depends lacks $dep"
done

for file in bin/vorlune-cli libexec/vorlune/launcher libexec/vorlune/Vorlune; do
  [ -x "$root/$file" ] || fail "$prefix/$file is not in the package as a program"
done
desktop=$root/share/applications/org.vorlune.Vorlune.desktop
metainfo=$root/share/metainfo/org.vorlune.Vorlune.metainfo.xml
policy=$root/share/polkit-1/actions/org.vorlune.launcher.policy
for file in "$desktop" "$metainfo" "$policy" "$root/share/icons/hicolor/scalable/apps/vorlune.svg" \
            "$root/share/vorlune/help/onlinehelp.html"; do
  [ -f "$file" ] || fail "${file#"$work/root"} is not in the package"
done
for size in 16 32 48 64 128 256; do
  png=$root/share/icons/hicolor/${size}x${size}/apps/vorlune.png
  if [ ! -f "$png" ]; then fail "no ${size}x${size} icon"; continue; fi
  # PNG: width and height are the big-endian words at bytes 16 and 20 (IHDR).
  dims=$(od -An -tu1 -j16 -N8 "$png" | awk '{print $1*16777216+$2*65536+$3*256+$4 "x" $5*16777216+$6*65536+$7*256+$8}')
  [ "$dims" = "${size}x${size}" ] || fail "the ${size}x${size} icon is $dims"
done

# The desktop entry starts the installed launcher; the polkit action lets pkexec start the
# Vorlune installed beside it, with its window.
exec_line=$(sed -n 's/^Exec=//p' "$desktop")
[ "$exec_line" = "$prefix/libexec/vorlune/launcher" ] || fail "the desktop entry starts '$exec_line'"
[ "$(sed -n 's/^Icon=//p' "$desktop")" = vorlune ] || fail "the desktop entry's icon is not vorlune"
exec_path=$(xmllint --xpath 'string(//annotate[@key="org.freedesktop.policykit.exec.path"])' "$policy")
[ "$exec_path" = "$prefix/libexec/vorlune/Vorlune" ] || fail "the polkit action names '$exec_path'"
allow_gui=$(xmllint --xpath 'string(//annotate[@key="org.freedesktop.policykit.exec.allow_gui"])' "$policy")
[ "$allow_gui" = true ] || fail "the polkit action does not keep the display (allow_gui '$allow_gui')"
xmllint --noout "$policy" || fail "the polkit action is not well-formed XML"

desktop-file-validate "$desktop" || fail "desktop-file-validate refused the desktop entry"
appstreamcli validate --no-net "$metainfo" || fail "appstreamcli refused the metainfo"
launchable=$(xmllint --xpath 'string(//launchable[@type="desktop-id"])' "$metainfo")
[ "$launchable" = "$(basename "$desktop")" ] || fail "the metainfo launches '$launchable'"

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "package $(basename "$deb"): all checks passed"
