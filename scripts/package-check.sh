#!/usr/bin/env bash
# Installs the Debian package with apt-get into a throw-away copy of this machine (an overlay over /,
# in its own mount and empty network namespace; needs root), checks what it set up, runs the
# installed service once as its user, and purges it again. Nothing outside the overlay changes.
#   scripts/package-check.sh build/package/pavo2-measure_<version>_<arch>.deb
set -euo pipefail
deb=$(realpath "${1:?package file}")
[ "$(id -u)" -eq 0 ] || { echo "package-check: needs root (an overlay mount)" >&2; exit 1; }
scratch=$(mktemp -d -t pavo2-package-check.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch"/{upper,work,tree}
cp "$deb" "$scratch/upper/"
unshare -m -n bash -euo pipefail -c '
s=$1; deb=$(basename "$2")
mount -t overlay overlay -o "lowerdir=/,upperdir=$s/upper,workdir=$s/work" "$s/tree"
# The copy gets its own process and device file systems, mounted relative to its top.
cd "$s/tree"
mount -t proc proc proc
mount -t devtmpfs devtmpfs dev
chroot . bash -euo pipefail -c "
fail() { echo \"package-check: \$*\" >&2; exit 1; }
apt_log=\$(mktemp); run_log=\$(mktemp)
DEBIAN_FRONTEND=noninteractive apt-get install -y /$deb >\$apt_log 2>&1 || { cat \$apt_log >&2; fail \"apt-get install failed\"; }
getent passwd pavo2-measure >/dev/null || fail \"no user pavo2-measure\"
[ \"\$(readlink /var/lib/pavo2-measure/config/config)\" = /etc/pavo2-measure/config ] || fail \"no config link\"
dpkg-query -W -f=\"\\\${Conffiles}\" pavo2-measure | grep -q \" /etc/pavo2-measure/config \" || fail \"config is no conffile\"
grep -q \"^WorkingDirectory=/var/lib/pavo2-measure\$\" /usr/lib/systemd/system/pavo2-measure.service || fail \"unit\"
pavo2-measure --version
# The default configuration names the plant LiDAR, which this empty network cannot reach.
cd /var/lib/pavo2-measure
set +e
setpriv --reuid=pavo2-measure --regid=pavo2-measure --init-groups pavo2-measure >\$run_log 2>&1
rc=\$?
set -e
[ \$rc -eq 255 ] && grep -q \"连接雷达失败\" \$run_log || { cat \$run_log >&2; fail \"installed service: exit \$rc\"; }
DEBIAN_FRONTEND=noninteractive apt-get purge -y pavo2-measure >\$apt_log 2>&1 || { cat \$apt_log >&2; fail \"purge failed\"; }
[ ! -e /var/lib/pavo2-measure ] || fail \"purge left /var/lib/pavo2-measure\"
echo \"package-check: installed, ran as pavo2-measure (no LiDAR: exit 255), purged\"
"
' _ "$scratch" "$deb"
