#!/usr/bin/env bash
# scripts/setup on the machines a user may have: with and without a policy-rc.d
# of the image's own, with packages missing or not, with an installation that
# fails, with services enabled at boot before it and by it. apt-get and
# dpkg-query are stand-ins that record what they were asked (apt-get also
# enables services as a package's scripts do); /usr/sbin, /etc/systemd/system
# and the runlevel folders are private empty folders inside a mount namespace
# of its own.
set -euo pipefail
setup="$1"
if [[ "${SETUP_TEST_IN_NS:-}" != 1 ]]; then
  if [[ $(id -u) == 0 ]]; then
    exec env SETUP_TEST_IN_NS=1 unshare --mount --propagation private "$0" "$@"
  fi
  exec env SETUP_TEST_IN_NS=1 unshare --map-root-user --mount --propagation private "$0" "$@"
fi

work="$(mktemp -d)"
mounted=()
unmount_all() { local m; for m in "${mounted[@]}"; do umount "$m" 2>/dev/null || true; done; }
trap 'unmount_all; rm -rf "$work"' EXIT
mkdir -p "$work/scripts/packages" "$work/bin" "$work/sbin"
cp "$setup" "$work/scripts/setup"
printf 'vantreo-fake-package  # what the stand-in reports missing\n\nvantreo-other\n' >"$work/scripts/packages/test.list"
cat >"$work/bin/dpkg-query" <<'STUB'
#!/bin/sh
for last; do :; done
for p in $STUB_INSTALLED; do [ "$p" = "$last" ] && { printf 'install ok installed'; exit 0; }; done
exit 1
STUB
cat >"$work/bin/apt-get" <<'STUB'
#!/bin/sh
if [ "$1" = install ]; then
  if [ -e /usr/sbin/policy-rc.d ]; then
    printf 'install with policy: %s\n' "$(tail -n 1 /usr/sbin/policy-rc.d)" >>"$STUB_LOG"
  else
    echo "install without policy" >>"$STUB_LOG"
  fi
  for link in $STUB_ENABLES; do
    mkdir -p "$(dirname "/etc/$link")"
    ln -s /lib/systemd/system/stand-in "/etc/$link"
  done
  exit "${STUB_APT_FAIL:-0}"
fi
echo "$1" >>"$STUB_LOG"
STUB
chmod +x "$work/bin/"*
# Bound over the machine's own folders: only this namespace sees the copies.
bind_empty() {
  mkdir -p "$work/over$1"
  mount --bind "$work/over$1" "$1"
  mounted+=("$1")
}
bind_empty /usr/sbin
bind_empty /etc/systemd/system
for d in /etc/rc[0-6S].d; do [[ -d $d ]] && bind_empty "$d"; done
boot_links() { (cd /etc && find systemd/system rc[0-6S].d -type l 2>/dev/null | sort | paste -sd ' '); }

failures=0
# Services at boot (below /etc): one the machine had enabled before, one it
# had disabled (SysV stop links only), and what installing a package enables.
own="systemd/system/multi-user.target.wants/own.service rc2.d/S01own rc3.d/K01own"
pkg_enables="systemd/system/multi-user.target.wants/fake.service systemd/system/sockets.target.requires/fake.socket rc0.d/K01fake rc2.d/S01fake rc3.d/S02fake"
pkg_disabled="rc0.d/K01fake rc2.d/K01fake rc3.d/K02fake"
# name | policy before (none or its last line) | installed | apt-get install fails
# | expected exit (0 or fail) | policy after | what apt-get saw
# | boot links before | links the installation makes | boot links after
cases=(
  "fresh machine|none|vantreo-other|0|0|none|update;install with policy: exit 101|||"
  "image with its own policy|exit 0|vantreo-other|0|0|exit 0|update;install with policy: exit 0|||"
  "everything installed, no policy|none|vantreo-fake-package vantreo-other|0|0|none||||"
  "everything installed, own policy|exit 0|vantreo-fake-package vantreo-other|0|0|exit 0||||"
  "installation fails|none|vantreo-other|100|fail|none|update;install with policy: exit 101|||"
  "installation fails, own policy|exit 0|vantreo-other|100|fail|exit 0|update;install with policy: exit 0|||"
  "installation enables services|none|vantreo-other|0|0|none|update;install with policy: exit 101|$own|$pkg_enables|$own $pkg_disabled"
  "installation enables, then fails|exit 0|vantreo-other|100|fail|exit 0|update;install with policy: exit 0|$own|$pkg_enables|$own $pkg_disabled"
  "everything installed, services enabled|none|vantreo-fake-package vantreo-other|0|0|none||$own $pkg_enables||$own $pkg_enables"
)
for c in "${cases[@]}"; do
  IFS='|' read -r name before installed aptfail want_exit want_after want_log links_before enables want_links <<<"$c"
  rm -f /usr/sbin/policy-rc.d "$work/log"
  find /etc/systemd/system /etc/rc[0-6S].d -mindepth 1 -delete
  for link in $links_before; do
    mkdir -p "$(dirname "/etc/$link")"
    ln -s /lib/systemd/system/stand-in "/etc/$link"
  done
  want_links="$(for link in $want_links; do echo "$link"; done | sort | paste -sd ' ')"
  touch "$work/log"
  if [[ $before != none ]]; then
    printf '#!/bin/sh\n%s\n' "$before" >/usr/sbin/policy-rc.d
    chmod +x /usr/sbin/policy-rc.d
  fi
  set +e
  PATH="$work/bin:$PATH" STUB_INSTALLED="$installed" STUB_APT_FAIL="$aptfail" STUB_LOG="$work/log" STUB_ENABLES="$enables" \
    "$work/scripts/setup" >"$work/out" 2>&1
  rc=$?
  set -e
  after=none
  [[ -e /usr/sbin/policy-rc.d ]] && after="$(tail -n 1 /usr/sbin/policy-rc.d)"
  log="$(paste -sd ';' "$work/log")"
  problems=()
  if [[ $want_exit == 0 && $rc != 0 ]]; then problems+=("exit $rc, wanted 0"); fi
  if [[ $want_exit == fail && $rc == 0 ]]; then problems+=("exit 0, wanted a failure"); fi
  if [[ $after != "$want_after" ]]; then problems+=("policy afterwards: '$after', wanted '$want_after'"); fi
  if [[ $log != "$want_log" ]]; then problems+=("apt-get saw '$log', wanted '$want_log'"); fi
  links="$(boot_links)"
  if [[ $links != "$want_links" ]]; then problems+=("boot links afterwards: '$links', wanted '$want_links'"); fi
  if ((${#problems[@]})); then
    failures=$((failures + 1))
    printf 'FAIL %s: %s\n' "$name" "${problems[*]}"
    sed 's/^/    /' "$work/out"
  else
    printf 'ok   %s\n' "$name"
  fi
done
if ((failures)); then
  echo "$failures case(s) failed"
  exit 1
fi
echo "all cases passed"
