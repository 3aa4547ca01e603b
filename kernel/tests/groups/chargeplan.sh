# chargeplan over the tessal_ec stand-in: the charge-schedule attributes, the EC calls they make
# (the stand-in's call log) and the values they keep (its store).
# timeout: 120

TESSAL=/sys/kernel/debug/tessal_ec
DEV=/sys/bus/platform/devices/tessal-charge-schedule
ADV=$DEV/advanced_charging
PEAK=$DEV/peak_shift

calls_clear() { echo clear >$TESSAL/calls; }
calls() { cat $TESSAL/calls; }

# Writing text to an attribute must fail with the error text given; the EC sees no set.
expect_refused() {
	calls_clear
	# One write of the whole text, its error reported by dd.
	if printf '%b' "$2" | dd of="$1" bs=4096 2>/tmp/err; then
		fail "$1 took '$2'"
	fi
	grep -q "$3" /tmp/err || fail "$1 with '$2': $(cat /tmp/err), expected $3"
	expect_eq "$(calls)" "" "EC calls of a refused '$2' to $1"
}

t_bind() {
	kload tessal_ec
	kload chargeplan
	expect_eq "$(basename "$(readlink $DEV/driver)")" tessal-charge-schedule "driver"
	for a in enable sunday monday tuesday wednesday thursday friday saturday; do
		expect_eq "$(stat -c %a $ADV/$a)" 644 "mode of advanced_charging/$a"
	done
	for a in enable battery_threshold sunday saturday; do
		expect_eq "$(stat -c %a $PEAK/$a)" 644 "mode of peak_shift/$a"
	done
}

# attribute, text written, EC call, text read back
t_day_schedules() {
	while IFS='|' read -r attr text call shown; do
		calls_clear
		echo "$text" >"$DEV/$attr"
		expect_eq "$(calls)" "$call" "EC call of '$text' to $attr"
		calls_clear
		expect_eq "$(cat "$DEV/$attr")" "$shown" "$attr read back"
		id=${call#set_property }
		expect_eq "$(calls)" "get_property ${id%% *} 0" "EC call of reading $attr"
	done <<-TABLE
		advanced_charging/monday|08:30 02:00|set_property 0x4f6 4 22 08 00 00|08:30 02:00
		peak_shift/saturday|10:00 18:00 20:00|set_property 0x4f4 4 28 48 50 00|10:00 18:00 20:00
		advanced_charging/sunday|00:00 23:45|set_property 0x4f5 4 00 5f 00 00|00:00 23:45
		advanced_charging/saturday|23:45 1:15|set_property 0x4fb 4 5f 05 00 00|23:45 01:15
		peak_shift/sunday| 7:15  9:30 23:45|set_property 0x4ee 4 1d 26 5f 00|07:15 09:30 23:45
		peak_shift/wednesday|0:0 0:0 0:0|set_property 0x4f1 4 00 00 00 00|00:00 00:00 00:00
		advanced_charging/friday|06:45 03:15|set_property 0x4fa 4 1b 0d 00 00|06:45 03:15
		peak_shift/friday|12:30 13:45 22:15|set_property 0x4f3 4 32 37 59 00|12:30 13:45 22:15
		advanced_charging/wednesday|01:00 01:00|set_property 0x4f8 4 04 04 00 00|01:00 01:00
		advanced_charging/thursday|02:00 02:00|set_property 0x4f9 4 08 08 00 00|02:00 02:00
		peak_shift/monday|01:00 02:00 03:00|set_property 0x4ef 4 04 08 0c 00|01:00 02:00 03:00
		peak_shift/tuesday|04:00 05:00 06:00|set_property 0x4f0 4 10 14 18 00|04:00 05:00 06:00
	TABLE
}

t_day_schedule_preset() {
	echo "0x4f7 29 0b 00 00" >$TESSAL/store
	echo "0x4f2 04 09 0e 00" >$TESSAL/store
	expect_eq "$(cat $ADV/tuesday)" "10:15 02:45" "advanced_charging/tuesday"
	expect_eq "$(cat $PEAK/thursday)" "01:00 02:15 03:30" "peak_shift/thursday"
}

t_day_schedules_refused() {
	while IFS='|' read -r attr text; do
		expect_refused "$DEV/$attr" "$text" "Invalid argument"
	done <<-TABLE
		advanced_charging/monday|08:20 02:00
		advanced_charging/monday|24:00 02:00
		advanced_charging/monday|08:30 02:60
		advanced_charging/monday|08:30 24:00
		advanced_charging/monday|-1:00 02:00
		advanced_charging/monday|08:30 02:00 x
		advanced_charging/monday|08:30 02:00x
		advanced_charging/monday|08:30 02:00\\n\\n
		advanced_charging/monday|08:30
		advanced_charging/monday|08 :30 02:00
		advanced_charging/monday|4294967304:00 02:00
		advanced_charging/monday|0000000000000008:30 02:00
		peak_shift/saturday|10:00 18
		peak_shift/saturday|10:00 18:00
		peak_shift/saturday|10:00 18:00 20:00 21:00
		peak_shift/saturday|10:00 18:00 20:10
		peak_shift/saturday|10:00 18:00 20:00:00
	TABLE
}

t_battery_threshold() {
	for value in 15 100; do
		calls_clear
		echo $value >$PEAK/battery_threshold
		expect_eq "$(calls)" "set_byte_property 0x4eb $(printf '%#04x' $value)" "EC call of $value"
		expect_eq "$(cat $PEAK/battery_threshold)" $value "threshold read back"
	done
	for value in 14 101 -20 50x "50 " 4294967346 ""; do
		expect_refused $PEAK/battery_threshold "$value\\n" "Invalid argument"
	done
	expect_eq "$(cat $PEAK/battery_threshold)" 100 "threshold after refused writes"
}

t_enables() {
	for attr in advanced_charging/enable:0x4ed peak_shift/enable:0x4ea; do
		file=$DEV/${attr%:*}
		id=${attr#*:}
		calls_clear
		echo yes >"$file"
		expect_eq "$(calls)" "set_byte_property $id 0x01" "EC call of yes"
		expect_eq "$(cat "$file")" 1 "$file after yes"
		calls_clear
		echo off >"$file"
		expect_eq "$(calls)" "set_byte_property $id 0x00" "EC call of off"
		expect_eq "$(cat "$file")" 0 "$file after off"
		expect_refused "$file" "2\\n" "Invalid argument"
		echo "$id 07 00 00 00" >$TESSAL/store
		calls_clear
		expect_eq "$(cat "$file")" 1 "$file with a stored 7"
		expect_eq "$(calls)" "get_byte_property $id" "EC call of reading $file"
	done
}

# An EC error comes back as the result of reading and of writing.
t_ec_errors() {
	echo 5 >$TESSAL/error
	for attr in advanced_charging/friday peak_shift/friday advanced_charging/enable \
		peak_shift/enable peak_shift/battery_threshold; do
		! cat "$DEV/$attr" 2>/tmp/err || fail "reading $attr despite the EC error"
		grep -q "Input/output error" /tmp/err || fail "reading $attr: $(cat /tmp/err)"
	done
	for write in "advanced_charging/friday 08:30 02:00" "peak_shift/friday 10:00 18:00 20:00" \
		"advanced_charging/enable 1" "peak_shift/enable 0" "peak_shift/battery_threshold 50"; do
		! echo "${write#* }" >"$DEV/${write%% *}" 2>/tmp/err || fail "writing $write despite the EC error"
		grep -q "Input/output error" /tmp/err || fail "writing $write: $(cat /tmp/err)"
	done
	echo 0 >$TESSAL/error
}

t_unbind_rmmod() {
	echo tessal-charge-schedule >/sys/bus/platform/drivers/tessal-charge-schedule/unbind
	[ ! -e $ADV ] && [ ! -e $PEAK ] || fail "attribute groups left after unbind"
	kunload chargeplan tessal_ec
	[ ! -e $DEV ] || fail "platform device left after rmmod"
}
