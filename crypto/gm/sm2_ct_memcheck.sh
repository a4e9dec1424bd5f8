#!/bin/sh
# Runs the memcheck program of SM2's constant-time paths under Valgrind.
# usage: sm2_ct_memcheck.sh PROGRAM MODE clean|reported
# "clean": memcheck must find nothing; "reported": memcheck must report the planted leak.
# Exits 77 (skipped) where valgrind is not installed.
program=$1 mode=$2 expect=$3
command -v valgrind >/dev/null 2>&1 || { echo "valgrind is not installed: skipped"; exit 77; }
valgrind --tool=memcheck --error-exitcode=99 --track-origins=yes -q "$program" "$mode"
status=$?
case "$expect:$status" in
  clean:0 | reported:99) exit 0 ;;
  *) echo "memcheck exit status $status, expected the run to be $expect"; exit 1 ;;
esac
