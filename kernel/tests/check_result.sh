#!/bin/sh
# One test of a group that run_group.sh ran: passes when the test machine reported it passed.
#   check_result.sh <group> <kernel> <test>
group=$1 kernel=$2 test=$3
results=$BUILD_DIR/kernel-run/$kernel/$group.results

if [ ! -f "$results" ]; then
	echo "no results of group $group on $kernel"
	exit 1
fi
skipall=$(sed -n 's/^KTEST SKIPALL //p' "$results")
if [ -n "$skipall" ]; then
	echo "SKIP: $skipall"
	exit 77
fi
sed -n "s/^KTEST OUT $test //p" "$results"
line=$(grep -E "^KTEST (PASS|FAIL|SKIP) $test(:|\$)" "$results" | tail -n 1)
case $line in
"KTEST PASS $test"*) exit 0 ;;
"KTEST SKIP $test"*) echo "SKIP: ${line#KTEST SKIP }"; exit 77 ;;
"KTEST FAIL $test"*) echo "${line#KTEST }"; exit 1 ;;
*) echo "test $test of group $group on $kernel did not report"; exit 1 ;;
esac
