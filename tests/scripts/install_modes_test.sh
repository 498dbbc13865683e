#!/bin/sh
# A fresh install lays out the shipped state root's alone whatever the
# umask: files 0600, their folders 0700, Config/ open only for the manual;
# the programs stay runnable by everyone.
set -eu
build=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
umask 000
cmake --install "$build" --prefix "$dir/app" >/dev/null
fail=0
check() {
  mode=$(stat -c %a "$dir/app/$1")
  if [ "$mode" != "$2" ]; then
    echo "$1: mode $mode, expected $2"
    fail=1
  fi
}
check Config 755
check Config/Backup 700
check Config/Key 700
check Config/Trace.xml 600
check Config/Kestrane.xml 600
check Config/Backup/Backup.xml 600
check Vantreo 755
check Kestrane 755
exit $fail
