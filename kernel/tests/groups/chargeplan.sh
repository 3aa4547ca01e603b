# chargeplan over the tessal_ec stand-in: the charge-schedule attributes, the EC calls they make
# (the stand-in's call log) and the values they keep (its store).
# kernels: 6_1 debug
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

# Every day attribute of both groups, row by row, each with its own times: the text written (\n
# for a newline; without one the store still takes the whole text), the EC call it makes, the text
# read back. Afterwards the store holds exactly these fourteen properties.
t_day_schedules() {
	echo clear >$TESSAL/store
	while IFS='|' read -r attr text call shown; do
		calls_clear
		printf '%b' "$text" >"$DEV/$attr" || fail "$attr refused '$text'"
		expect_eq "$(calls)" "$call" "EC call of '$text' to $attr"
		calls_clear
		expect_eq "$(cat "$DEV/$attr")" "$shown" "$attr read back"
		id=${call#set_property }
		expect_eq "$(calls)" "get_property ${id%% *} 0" "EC call of reading $attr"
	done <<-TABLE
		advanced_charging/monday|08:30 02:00\n|set_property 0x4f6 4 22 08 00 00|08:30 02:00
		peak_shift/saturday|10:00 18:00 20:00\n|set_property 0x4f4 4 28 48 50 00|10:00 18:00 20:00
		advanced_charging/sunday|00:00 23:45|set_property 0x4f5 4 00 5f 00 00|00:00 23:45
		advanced_charging/saturday|23:45 1:15\n|set_property 0x4fb 4 5f 05 00 00|23:45 01:15
		peak_shift/sunday| 7:15  9:30 23:45\n|set_property 0x4ee 4 1d 26 5f 00|07:15 09:30 23:45
		peak_shift/wednesday|0:0 0:0 0:0\n|set_property 0x4f1 4 00 00 00 00|00:00 00:00 00:00
		advanced_charging/friday|06:45 03:15\n|set_property 0x4fa 4 1b 0d 00 00|06:45 03:15
		peak_shift/friday|12:30 13:45 22:15|set_property 0x4f3 4 32 37 59 00|12:30 13:45 22:15
		advanced_charging/wednesday|01:00 01:00\n|set_property 0x4f8 4 04 04 00 00|01:00 01:00
		advanced_charging/thursday|02:00 02:00\n|set_property 0x4f9 4 08 08 00 00|02:00 02:00
		advanced_charging/tuesday|13:15 04:45\n|set_property 0x4f7 4 35 13 00 00|13:15 04:45
		peak_shift/monday|01:00 02:00 03:00\n|set_property 0x4ef 4 04 08 0c 00|01:00 02:00 03:00
		peak_shift/tuesday|04:00 05:00 06:00\n|set_property 0x4f0 4 10 14 18 00|04:00 05:00 06:00
		peak_shift/thursday|19:45 23:45 05:30\n|set_property 0x4f2 4 4f 5f 16 00|19:45 23:45 05:30
	TABLE
	expect_eq "$(sort $TESSAL/store)" "0x4ee 1d 26 5f 00
0x4ef 04 08 0c 00
0x4f0 10 14 18 00
0x4f1 00 00 00 00
0x4f2 4f 5f 16 00
0x4f3 32 37 59 00
0x4f4 28 48 50 00
0x4f5 00 5f 00 00
0x4f6 22 08 00 00
0x4f7 35 13 00 00
0x4f8 04 04 00 00
0x4f9 08 08 00 00
0x4fa 1b 0d 00 00
0x4fb 5f 05 00 00" "the EC's store after every day was set"
}

# What the EC holds, shown by every day attribute: each time byte's hour is bits 2 to 6 (bit 7
# ignored), its minute bits 0 and 1; the bytes past the schedule's own are ignored.
t_day_schedule_preset() {
	echo clear >$TESSAL/store
	day_presets >/tmp/presets
	while IFS='|' read -r attr stored shown; do
		echo "$stored" >$TESSAL/store
	done </tmp/presets
	while IFS='|' read -r attr stored shown; do
		calls_clear
		expect_eq "$(cat "$DEV/$attr")" "$shown" "$attr showing '$stored'"
		expect_eq "$(calls)" "get_property ${stored%% *} 0" "EC call of reading $attr"
	done </tmp/presets
}

# attribute, what the EC holds, what the attribute shows
day_presets() {
	cat <<-TABLE
		advanced_charging/sunday|0x4f5 ff 80 aa 55|31:45 00:00
		advanced_charging/monday|0x4f6 5f 01 00 00|23:45 00:15
		advanced_charging/tuesday|0x4f7 29 0b ff ff|10:15 02:45
		advanced_charging/wednesday|0x4f8 e1 62 00 00|24:15 24:30
		advanced_charging/thursday|0x4f9 02 7f 00 00|00:30 31:45
		advanced_charging/friday|0x4fa 40 3c 01 02|16:00 15:00
		advanced_charging/saturday|0x4fb 13 9e 00 00|04:45 07:30
		peak_shift/sunday|0x4ee 10 11 12 ff|04:00 04:15 04:30
		peak_shift/monday|0x4ef 83 44 c5 00|00:45 17:00 17:15
		peak_shift/tuesday|0x4f0 5c 5d 5e 5f|23:00 23:15 23:30
		peak_shift/wednesday|0x4f1 21 32 43 00|08:15 12:30 16:45
		peak_shift/thursday|0x4f2 04 09 0e 00|01:00 02:15 03:30
		peak_shift/friday|0x4f3 fc 7d 3e 80|31:00 31:15 15:30
		peak_shift/saturday|0x4f4 28 48 50 00|10:00 18:00 20:00
	TABLE
}

# Each hour and each minute of both schedules out of its range in turn (hour 24 or -1, minute 60,
# -15 or not a multiple of 15), then texts that do not parse: refused, no EC call.
t_day_schedules_refused() {
	while IFS='|' read -r attr text; do
		expect_refused "$DEV/$attr" "$text" "Invalid argument"
	done <<-TABLE
		advanced_charging/monday|24:00 02:00
		advanced_charging/monday|-1:00 02:00
		advanced_charging/monday|08:60 02:00
		advanced_charging/monday|08:20 02:00
		advanced_charging/monday|08:-15 02:00
		advanced_charging/monday|08:30 24:00
		advanced_charging/monday|08:30 -1:00
		advanced_charging/monday|08:30 02:60
		advanced_charging/monday|08:30 02:05
		advanced_charging/monday|08:30 02:-15
		advanced_charging/monday|08:30 02:00 x
		advanced_charging/monday|08:30 02:00x
		advanced_charging/monday|08:30 02:00\\n\\n
		advanced_charging/monday|08:30
		advanced_charging/monday|08 :30 02:00
		advanced_charging/monday|4294967304:00 02:00
		advanced_charging/monday|0000000000000008:30 02:00
		peak_shift/saturday|24:00 18:00 20:00
		peak_shift/saturday|10:00 24:00 20:00
		peak_shift/saturday|10:00 18:00 24:00
		peak_shift/saturday|10:00 -1:00 20:00
		peak_shift/saturday|10:60 18:00 20:00
		peak_shift/saturday|10:00 18:60 20:00
		peak_shift/saturday|10:00 18:00 20:60
		peak_shift/saturday|10:50 18:00 20:00
		peak_shift/saturday|10:00 18:35 20:00
		peak_shift/saturday|10:00 18:00 20:10
		peak_shift/saturday|10:00 18:00 20:-30
		peak_shift/saturday|10:00 18
		peak_shift/saturday|10:00 18:00
		peak_shift/saturday|10:00 18:00 20:00 21:00
		peak_shift/saturday|10:00 18:00 20:00:00
	TABLE
}

t_battery_threshold() {
	for value in 15 100 16 99 57; do
		calls_clear
		echo $value >$PEAK/battery_threshold
		expect_eq "$(calls)" "set_byte_property 0x4eb $(printf '%#04x' $value)" "EC call of $value"
		calls_clear
		expect_eq "$(cat $PEAK/battery_threshold)" $value "threshold read back"
		expect_eq "$(calls)" "get_byte_property 0x4eb" "EC call of reading the threshold"
	done
	for value in 14 101 0 255 -20 50x "50 " 4294967346 ""; do
		expect_refused $PEAK/battery_threshold "$value\\n" "Invalid argument"
	done
	expect_eq "$(cat $PEAK/battery_threshold)" 57 "threshold after refused writes"
	# The byte as the EC holds it, all eight bits.
	echo "0x4eb c8 00 00 00" >$TESSAL/store
	expect_eq "$(cat $PEAK/battery_threshold)" 200 "threshold the EC holds as 0xc8"
}

# Both switches, each word of a table: the byte set and the value shown; then bytes the EC holds.
t_enables() {
	for attr in advanced_charging/enable:0x4ed peak_shift/enable:0x4ea; do
		file=$DEV/${attr%:*}
		id=${attr#*:}
		while read -r word byte shown; do
			calls_clear
			echo "$word" >"$file" || fail "$file refused $word"
			expect_eq "$(calls)" "set_byte_property $id $byte" "EC call of $word to $file"
			calls_clear
			expect_eq "$(cat "$file")" "$shown" "$file after $word"
			expect_eq "$(calls)" "get_byte_property $id" "EC call of reading $file"
		done <<-TABLE
			yes 0x01 1
			off 0x00 0
			on 0x01 1
			n 0x00 0
			Y 0x01 1
			0 0x00 0
			1 0x01 1
			N 0x00 0
		TABLE
		for word in 2 x o -1 ""; do
			expect_refused "$file" "$word\\n" "Invalid argument"
		done
		while read -r byte shown; do
			echo "$id $byte 00 00 00" >$TESSAL/store
			expect_eq "$(cat "$file")" "$shown" "$file with a stored $byte"
		done <<-TABLE
			07 1
			80 1
			00 0
			02 1
		TABLE
	done
	# Each switch went to its own property only.
	expect_eq "$(grep -E '^0x4e[ad] ' $TESSAL/store | sort)" "0x4ea 02 00 00 00
0x4ed 02 00 00 00" "the switches in the store"
}

errno_text() {
	case $1 in
	5) echo "Input/output error" ;;
	7) echo "Argument list too long" ;;
	16) echo "Device or resource busy" ;;
	61) echo "No data available" ;;
	71) echo "Protocol error" ;;
	110) echo "Connection timed out" ;;
	esac
}

# The failure sweep: every attribute, its read and its write each failing in the EC with another
# error. The EC's error comes back as it is, after exactly the one EC call, and the store keeps
# what it held.
t_ec_errors() {
	while read -r attr text read_errno write_errno; do
		before=$(cat $TESSAL/store)
		calls_clear
		echo "$read_errno" >$TESSAL/error
		# One read (cat would try again after a failed sendfile).
		! dd if="$DEV/$attr" of=/dev/null bs=4096 2>/tmp/err || fail "reading $attr despite the EC error"
		echo 0 >$TESSAL/error
		grep -q "$(errno_text "$read_errno")" /tmp/err || fail "reading $attr: $(cat /tmp/err)"
		expect_eq "$(grep -c . $TESSAL/calls)" 1 "EC calls of reading $attr: $(calls)"
		calls_clear
		echo "$write_errno" >$TESSAL/error
		text=$(echo "$text" | tr _ ' ')
		! echo "$text" >"$DEV/$attr" 2>/tmp/err || fail "writing $text to $attr despite the EC error"
		echo 0 >$TESSAL/error
		grep -q "$(errno_text "$write_errno")" /tmp/err || fail "writing $attr: $(cat /tmp/err)"
		expect_eq "$(grep -c . $TESSAL/calls)" 1 "EC calls of writing $attr: $(calls)"
		expect_eq "$(cat $TESSAL/store)" "$before" "store after the failed write to $attr"
	done <<-TABLE
		advanced_charging/enable 1 5 7
		peak_shift/enable 0 16 61
		peak_shift/battery_threshold 50 71 110
		advanced_charging/sunday 08:30_02:00 7 5
		advanced_charging/monday 09:30_02:00 61 16
		advanced_charging/tuesday 10:30_02:00 110 71
		advanced_charging/wednesday 11:30_02:00 5 16
		advanced_charging/thursday 12:30_02:00 16 110
		advanced_charging/friday 13:30_02:00 71 7
		advanced_charging/saturday 14:30_02:00 61 5
		peak_shift/sunday 10:00_18:00_20:00 110 61
		peak_shift/monday 11:00_18:00_20:00 7 71
		peak_shift/tuesday 12:00_18:00_20:00 16 5
		peak_shift/wednesday 13:00_18:00_20:00 5 110
		peak_shift/thursday 14:00_18:00_20:00 71 16
		peak_shift/friday 15:00_18:00_20:00 61 7
		peak_shift/saturday 16:00_18:00_20:00 110 61
	TABLE
}

t_unbind_rmmod() {
	echo tessal-charge-schedule >/sys/bus/platform/drivers/tessal-charge-schedule/unbind
	[ ! -e $ADV ] && [ ! -e $PEAK ] || fail "attribute groups left after unbind"
	kunload chargeplan tessal_ec
	[ ! -e $DEV ] || fail "platform device left after rmmod"
}
