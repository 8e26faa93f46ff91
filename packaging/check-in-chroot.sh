#!/usr/bin/env bash
# A by-hand check of the Debian package on a fresh Debian 12 (not run by CI: it needs the
# network for debootstrap and apt). As root:
#
#   bash packaging/check-in-chroot.sh build/vorlune_*.deb [CHROOT_DIR]
#
# 1. debootstrap --variant=minbase bookworm into CHROOT_DIR (default /tmp/vorlune-chroot),
#    unless it holds a system already;
# 2. apt install ./vorlune_*.deb there (apt brings every declared dependency);
# 3. the installed vorlune-cli recovers the built-in sample disk (tests/cli/make_sample_disk.sh,
#    made on the host) and every file put in comes back byte for byte;
# 4. the launcher, started as an ordinary user on an Xvfb display, with the system bus and
#    polkitd running in the chroot: a polkit rule that allows (Vorlune runs as root), one that
#    denies and none at all with no authentication agent (nothing is left running), and a
#    copy installed below a folder with blanks in its name, allowed.
# Every mount it makes is undone on exit.
set -euo pipefail
deb=$(realpath "$1")
root=${2:-/tmp/vorlune-chroot}
repo=$(cd "$(dirname "$0")/.." && pwd)
[ "$(id -u)" -eq 0 ] || { echo "run as root"; exit 1; }
command -v debootstrap >/dev/null || { echo "debootstrap is missing (apt-get install debootstrap)"; exit 1; }

if [ ! -x "$root/usr/bin/apt-get" ]; then
  echo "== debootstrap bookworm into $root"
  debootstrap --variant=minbase bookworm "$root" http://deb.debian.org/debian
fi
mounted=()
# Processes running inside the chroot (their root is it), as "pid args" lines.
chroot_processes() {
  local p
  for p in /proc/[0-9]*; do
    [ "$(readlink "$p/root" 2>/dev/null)" = "$(realpath "$root")" ] || continue
    printf '%s %s\n' "${p#/proc/}" "$(tr '\0' ' ' <"$p/cmdline" 2>/dev/null)"
  done
}
# Ends the chroot's processes whose command line matches the pattern, by their ids.
end_matching() {
  local pids
  pids=$(chroot_processes | grep -E -- "$1" | cut -d' ' -f1 || true)
  [ -z "$pids" ] || kill $pids 2>/dev/null || true
  sleep 0.5
}
cleanup() {
  end_matching '.' 2>/dev/null || true
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do umount "${mounted[$i]}" || true; done
}
trap cleanup EXIT
for fs in proc sys dev dev/pts; do
  mount --bind "/$fs" "$root/$fs"
  mounted+=("$root/$fs")
done
cp /etc/resolv.conf "$root/etc/resolv.conf"
in_root() {
  chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LC_ALL=C.UTF-8 \
    DEBIAN_FRONTEND=noninteractive bash -c "$1"
}

echo "== apt install ./$(basename "$deb")"
cp "$deb" "$root/tmp/"
in_root "apt-get update -q && apt-get install -y -q /tmp/$(basename "$deb")"
in_root "dpkg -s vorlune | sed -n 's/^\(Version\|Depends\): /  &/p'"

echo "== the installed vorlune-cli on the sample disk"
bash "$repo/tests/cli/make_sample_disk.sh" "$root/tmp/sample" >/dev/null
in_root 'rm -rf /tmp/recovered && vorlune-cli recover /tmp/sample/sample.img --to /tmp/recovered --progress none'
# Every file put in (live or deleted) is matched by content among the recovered ones.
missing=0
while IFS=$'\t' read -r volume state path size original; do
  digest=$(sha256sum <"$root/tmp/sample/originals/$original" | cut -d' ' -f1)
  if find "$root/tmp/recovered" -type f -size "${size}c" -exec sha256sum {} + | grep -q "^$digest "; then
    echo "  back   $volume $state $path"
  else
    echo "  MISSED $volume $state $path"; missing=$((missing + 1))
  fi
done <"$root/tmp/sample/manifest.tsv"
[ "$missing" -eq 0 ] || { echo "$missing file(s) did not come back"; exit 1; }

echo "== the launcher through pkexec and polkit"
in_root 'apt-get install -y -q polkitd dbus xvfb x11-utils >/dev/null && (id tester >/dev/null 2>&1 || useradd -m tester)'
in_root 'mkdir -p /run/dbus && rm -f /run/dbus/pid && dbus-daemon --system --fork && (setsid Xvfb :99 -ac -nolisten tcp >/dev/null 2>&1 &)'
# The same programs below a folder with blanks, with their own action for that path.
in_root 'mkdir -p "/opt/Vorlune Test" && cp /usr/libexec/vorlune/launcher /usr/libexec/vorlune/Vorlune "/opt/Vorlune Test/" &&
  sed -e "s|org.vorlune.pkexec.run|org.vorlune.pkexec.blanks|" -e "s|/usr/libexec/vorlune/Vorlune|/opt/Vorlune Test/Vorlune|" \
    /usr/share/polkit-1/actions/org.vorlune.launcher.policy > /usr/share/polkit-1/actions/org.vorlune.blanks.policy'
rules=/etc/polkit-1/rules.d/50-vorlune-check.rules
failures=0
run_case() {  # name, rule body ("" for none), launcher, expected: root|nothing
  local name=$1 rule=$2 launcher=$3 expect=$4 running windows
  echo "-- $name"
  end_matching 'polkitd|/Vorlune $'
  rm -f "$root$rules"
  [ -z "$rule" ] || printf '%s\n' "$rule" >"$root$rules"
  in_root '(setsid /usr/lib/polkit-1/polkitd --no-debug >/dev/null 2>&1 &); sleep 1'
  in_root "su tester -c 'DISPLAY=:99 \"$launcher\"; echo \"  launcher exit \$?\"'"
  sleep 3
  running=$(chroot_processes | grep -E '/Vorlune $|pkexec' | while read -r pid args; do
    echo "$(stat -c %U "/proc/$pid") $args"; done || true)
  echo "  running: ${running:-nothing}"
  windows=$(in_root 'xwininfo -display :99 -root -tree' | grep -c '"Vorlune"' || true)
  echo "  windows named Vorlune on the display: $windows"
  case $expect in
    root) if ! grep -qF "root $(dirname "$launcher")/Vorlune" <<<"$running" || [ "$windows" -eq 0 ]; then
            echo "  FAIL: Vorlune is not running as root with its window"; failures=$((failures + 1)); fi ;;
    nothing) if [ -n "$running" ]; then
            echo "  FAIL: something was left running"; failures=$((failures + 1)); fi ;;
  esac
}
allow='polkit.addRule(function(action, subject) { if (action.id.indexOf("org.vorlune.pkexec.") == 0 && subject.user == "tester") return polkit.Result.YES; });'
deny='polkit.addRule(function(action, subject) { if (action.id.indexOf("org.vorlune.pkexec.") == 0) return polkit.Result.NO; });'
run_case "a rule that allows" "$allow" /usr/libexec/vorlune/launcher root
run_case "a rule that denies" "$deny" /usr/libexec/vorlune/launcher nothing
run_case "no rule, no authentication agent" "" /usr/libexec/vorlune/launcher nothing
run_case "a folder with blanks, allowed" "$allow" "/opt/Vorlune Test/launcher" root
end_matching '/Vorlune $'
rm -f "$root$rules"
[ "$failures" -eq 0 ] || { echo "$failures case(s) failed"; exit 1; }
echo "== all checks passed"
