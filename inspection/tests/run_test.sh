#!/usr/bin/env bash
# Inspection runs of dorvenq and prelvik with custom configurations and fake outside programs: the
# document and its rendering, redaction, the output file, and the failures of loading, collecting and
# writing.
set -u
. "$SOURCE_DIR/testing/script_lib.sh"
dir=$(mktemp -d /tmp/inspection_run.XXXXXX)
trap 'rm -rf "$dir"' EXIT
. "$SOURCE_DIR/inspection/tests/script_helpers.sh"
mkdir "$dir/bin" "$dir/tmp"

expect_file() {  # path expected-content what
  [ -e "$1" ] || { fail "$3: $1 missing"; return; }
  printf '%s' "$2" | cmp -s - "$1" || fail "$3: expected '$2', got '$(cat "$1")'"
}
expect_streams() {  # status stdout stderr what (after a run)
  expect_eq "$status" "$1" "$4: status"
  expect_file "$dir/stdout" "$2" "$4: standard output"
  expect_file "$dir/stderr" "$3" "$4: standard error"
}
# Runs both programs with the same options and checks that they behave alike; the state of dorvenq's
# run is kept. The output file, when given, is $dir/out.json.
run_both() {  # options...
  rm -f "$dir/out.json"
  run "$PRELVIK" "$@"
  local prelvik_status=$status
  mkdir -p "$dir/prelvik"
  mv "$dir/stdout" "$dir/stderr" "$dir/prelvik/"
  [ -e "$dir/out.json" ] && mv "$dir/out.json" "$dir/prelvik/"
  run "$DORVENQ" fai "$@"
  expect_eq "$status" "$prelvik_status" "prelvik and dorvenq fai $*: status"
  for f in stdout stderr out.json; do
    if [ -e "$dir/$f" ] || [ -e "$dir/prelvik/$f" ]; then
      cmp -s "$dir/$f" "$dir/prelvik/$f" || fail "prelvik and dorvenq fai $*: $f differs"
    fi
  done
  rm -rf "$dir/prelvik"
}
config() {  # name text: writes $dir/<name>.json
  printf '%s\n' "$2" > "$dir/$1.json"
}

# The fake outside programs.
fake status_tool 'echo "status: done"; echo noise >&2; exit 3'
fake escapes "printf 'a/b\\001\\037\\177\"q\\\\ \\303\\251 \\377 \\b\\f\\r\\tend\\n'"
fake vpd_tool 'printf "gbind_attribute=g\nubind_attribute = u\nkeep=1\n"'
# mcuprobe lists the fields of "qbd get" on standard error and prints one field for "qbd get <tag>".
fake mcuprobe 'if [ "$#" -eq 2 ]; then printf "usage\n<tag> is one of:\n  1: SKU_ID\n  2: BIG\n" >&2; exit 1; fi
case "$3" in 1) echo "As uint: 42" ;; 2) echo "As uint: 18446744073709551616" ;; esac'

mkdir -p "$dir/vpd/ro/sub" "$dir/vpd/rw" "$dir/list/dir" "$dir/empty"
printf 'S123\n' > "$dir/vpd/ro/serial_number"
printf 'secret\n' > "$dir/vpd/ro/stable_device_secret_DO_NOT_SHARE"
printf ' x \n' > "$dir/vpd/ro/sub/nested"
printf '\377ab' > "$dir/vpd/ro/bad_bytes"
printf 'g\n' > "$dir/vpd/rw/gbind_attribute"
touch "$dir/list/a" "$dir/list/b" "$dir/list/dir/c" "$dir/list/"$'\xff'

config main '{
  "rw_vpd": {"DataCommand": {"cmd": "vpd_tool", "parser": {"type": "DictParser", "delimiter": "="}}},
  "ro_vpd": {"DataFiles": {"root": "'"$dir"'/vpd/ro", "read_content": true}},
  "device_ap_ro_hash": {"DataCommand": {"cmd": "escapes"}},
  "aprov_status": {"DataCommand": {"cmd": "status_tool",
                                   "parser": {"type": "RegexParser", "pattern": "status: (?P<state>[a-z]+)"}}},
  "empty_list": {"DataFiles": {"root": "'"$dir"'/empty"}},
  "empty_dict": {"DataCommand": {"cmd": "true", "parser": {"type": "DictParser", "delimiter": "="}}},
  "_files": {"DataFiles": {"root": "'"$dir"'/list/"}},
  "Qbd": {"BuiltInCollector": "qbd_data"}
}'
# Keys in byte order at every level, secrets hidden, file contents trimmed and decoded with U+FFFD,
# strings escaped with "/" and U+007F left as they are, numbers in plain decimal, the commands' exit
# statuses and standard error ignored.
document=$(sed -e "s/@DEL@/$(printf '\177')/" -e "s/@REPL@/$(printf '\357\277\275')/" <<'EOF_DOC'
{
  "Qbd": {
    "BIG": 18446744073709551616,
    "SKU_ID": 42
  },
  "_files": [
    "a",
    "b",
    "dir",
    "dir/c",
    "@REPL@"
  ],
  "aprov_status": {
    "state": "done"
  },
  "device_ap_ro_hash": "a/b\u0001\u001f@DEL@\"q\\ é @REPL@ \b\f\r\tend",
  "empty_dict": {},
  "empty_list": [],
  "ro_vpd": {
    "bad_bytes": "@REPL@ab",
    "serial_number": "S123",
    "stable_device_secret_DO_NOT_SHARE": "<redacted>",
    "sub/nested": "x"
  },
  "rw_vpd": {
    "gbind_attribute": "<redacted>",
    "keep": "1",
    "ubind_attribute": "<redacted>"
  }
}
EOF_DOC
)
# Values joined to their options, in both forms.
run_both -c"$dir/main.json" --output-path="$dir/out.json"
expect_streams 0 "$document"$'\n' "Writing result to $dir/out.json."$'\n' "document"
expect_file "$dir/out.json" "$document" "output file"
run_both --config-path "$dir/main.json" -o="$dir/out.json"
expect_file "$dir/out.json" "$document" "output file with -o="

# An existing output file is replaced.
printf '%10000s' '' > "$dir/out.json"
run "$PRELVIK" -c "$dir/main.json" -o "$dir/out.json"
expect_file "$dir/out.json" "$document" "replaced output file"

# A path list under a redacted collector's name is left alone; an empty configuration gives "{}".
config listing '{"rw_vpd": {"DataFiles": {"root": "'"$dir"'/vpd/rw"}}}'
run_both -c "$dir/listing.json"
expect_streams 0 $'{\n  "rw_vpd": [\n    "gbind_attribute"\n  ]\n}\n' "" "rw_vpd path list"
config empty '{}'
run_both -c "$dir/empty.json"
expect_streams 0 $'{}\n' "" "empty configuration"

# Redaction over the shapes the collected input can take: the secret (every text holding "S3CR3T") never
# reaches standard output or the output file, and its member reads "<redacted>"; only the listed members
# of the two vital-product-data collectors are hidden, whatever kind of collector bears the name.
secret_file() {  # name content (printf format)
  mkdir -p "$dir/shapes"
  printf "$2" > "$dir/shapes/$1"
}
secret_file plain 'S3CR3T'
secret_file padded ' \t S3CR3T-padded \n\n'
secret_file quoted 'S3CR3T "q" \\ back'
secret_file lines 'S3CR3T line 1\nS3CR3T line 2\n'
secret_file bytes 'S3CR3T\377\001'
secret_file empty ''
fake vpd_lines 'cat "$0.out"'
while IFS='|' read -r shape collector kind member source; do
  [ -n "$shape" ] || continue
  rm -rf "$dir/vpd_shape" && mkdir -p "$dir/vpd_shape/sub"
  printf 'visible\n' > "$dir/vpd_shape/keep"
  case "$kind" in
    file) cp "$dir/shapes/$source" "$dir/vpd_shape/$member"
      collector_json='{"DataFiles": {"root": "'"$dir"'/vpd_shape", "read_content": true}}' ;;
    link) ln -s "$dir/shapes/$source" "$dir/vpd_shape/$member"
      collector_json='{"DataFiles": {"root": "'"$dir"'/vpd_shape/", "glob": "*", "read_content": true}}' ;;
    dict) printf "$source" > "$dir/bin/vpd_lines.out"
      collector_json='{"DataCommand": {"cmd": "vpd_lines", "parser": {"type": "DictParser", "delimiter": "=", "comment_mark": "#"}}}' ;;
    regex) printf "$source" > "$dir/bin/vpd_lines.out"
      collector_json='{"DataCommand": {"cmd": "vpd_lines", "parser": {"type": "RegexParser", "pattern": "(?P<'"$member"'>S3CR3T[^ ]*) (?P<keep>\\w+)"}}}' ;;
  esac
  config shape '{"'"$collector"'": '"$collector_json"', "other": {"DataCommand": {"cmd": "echo", "args": ["x"]}}}'
  run_both -c "$dir/shape.json" -o "$dir/out.json"
  what="redaction of $member in $collector ($shape)"
  expect_eq "$status" 0 "$what: status"
  for f in stdout out.json; do
    grep -q S3CR3T "$dir/$f" && fail "$what: the secret reached $f: $(cat "$dir/$f")"
  done
  expect_contains "$(cat "$dir/stdout")" "    \"$member\": \"<redacted>\"" "$what"
  expect_contains "$(cat "$dir/stdout")" '"keep": "visible"' "$what: other members"
done <<'EOF_SHAPES'
plain|ro_vpd|file|stable_device_secret_DO_NOT_SHARE|plain
padded|ro_vpd|file|stable_device_secret_DO_NOT_SHARE|padded
quotes and backslash|ro_vpd|file|stable_device_secret_DO_NOT_SHARE|quoted
several lines|ro_vpd|file|stable_device_secret_DO_NOT_SHARE|lines
not UTF-8|ro_vpd|file|stable_device_secret_DO_NOT_SHARE|bytes
empty|ro_vpd|file|stable_device_secret_DO_NOT_SHARE|empty
symbolic link|ro_vpd|link|stable_device_secret_DO_NOT_SHARE|plain
ubind file|rw_vpd|file|ubind_attribute|lines
gbind file|rw_vpd|file|gbind_attribute|quoted
key/value lines|rw_vpd|dict|gbind_attribute|keep = visible\ngbind_attribute = S3CR3T-1 # note\ngbind_attribute=S3CR3T-2\n
key/value lines|rw_vpd|dict|ubind_attribute|ubind_attribute=S3CR3T\r\nkeep=visible\n
named groups|rw_vpd|regex|ubind_attribute|S3CR3T-a visible S3CR3T-b visible
key/value lines|ro_vpd|dict|stable_device_secret_DO_NOT_SHARE|stable_device_secret_DO_NOT_SHARE=S3CR3T\nkeep=visible\n
EOF_SHAPES
# Both rw_vpd members at once, and the members of other collectors left as they are.
printf 'ubind_attribute=S3CR3T-u\ngbind_attribute=S3CR3T-g\nstable_device_secret_DO_NOT_SHARE=shown-1\n' > "$dir/bin/vpd_lines.out"
config both '{"rw_vpd": {"DataCommand": {"cmd": "vpd_lines", "parser": {"type": "DictParser", "delimiter": "="}}},
  "ro_vpd_copy": {"DataCommand": {"cmd": "vpd_lines", "parser": {"type": "DictParser", "delimiter": "="}}}}'
run_both -c "$dir/both.json"
expect_streams 0 '{
  "ro_vpd_copy": {
    "gbind_attribute": "S3CR3T-g",
    "stable_device_secret_DO_NOT_SHARE": "shown-1",
    "ubind_attribute": "S3CR3T-u"
  },
  "rw_vpd": {
    "gbind_attribute": "<redacted>",
    "stable_device_secret_DO_NOT_SHARE": "shown-1",
    "ubind_attribute": "<redacted>"
  }
}'$'\n' "" "redaction by collector name"

# Loading fails: nothing on standard output.
run_both -c "$dir/missing.json" -o "$dir/out.json"
expect_streams 1 "" $'Error: Failed to load config.\n\nCaused by:\n    No such file or directory (os error 2)\n' \
  "missing configuration"
[ -e "$dir/out.json" ] && fail "output file written after a load failure"
# A file that never ends is read only up to the bound.
run_both -c /dev/zero
expect_streams 1 "" $'Error: Failed to load config.\n\nCaused by:\n    File too large: /dev/zero (more than 16777216 bytes)\n' \
  "endless configuration"
config broken '{"a": {"DataCommand": {"cmd": 1}}}'
run_both -c "$dir/broken.json"
expect_eq "$status" 1 "unparsable configuration: status"
expect_file "$dir/stdout" "" "unparsable configuration: standard output"
expect_eq "$(head -n 3 "$dir/stderr")" $'Error: Failed to load config.\n\nCaused by:' "unparsable configuration"
expect_eq "$(sed -n '4s/^    [^ ].*/indented/p' "$dir/stderr")" indented "unparsable configuration: cause"

# A failing collector: the first one by name is reported, nothing is printed, no file is written and
# the stick is not touched (its settings file is missing here).
config failing '{
  "z_fails": {"DataCommand": {"cmd": "echo", "args": ["no"], "parser": {"type": "RegexParser", "pattern": "yes"}}},
  "b_fails": {"DataCommand": {"cmd": "echo", "args": ["no"], "parser": {"type": "RegexParser", "pattern": "y+"}}},
  "a_works": {"DataCommand": {"cmd": "echo", "args": ["ok"]}}
}'
run_both -c "$dir/failing.json" -o "$dir/out.json" --save-to-usb
expect_streams 1 "" $'Error: Failed to collect "b_fails".\n\nCaused by:\n    Pattern not found: y+\n' "failing collector"
[ -e "$dir/out.json" ] && fail "output file written after a collector failed"

# A program that cannot be started: the bare system error, without the collector's name.
config unstartable '{"a": {"DataCommand": {"cmd": "no-such-program-here"}}}'
run_both -c "$dir/unstartable.json"
expect_streams 1 "" $'Error: No such file or directory (os error 2)\n' "program that cannot be started"

# An output path that cannot be written: the document is printed first.
run_both -c "$dir/empty.json" -o "$dir/no/such/dir/out.json"
expect_streams 1 $'{}\n' "Writing result to $dir/no/such/dir/out.json."$'\nError: Failed to write result to output file.\n\nCaused by:\n    No such file or directory (os error 2)\n' \
  "unwritable output path"

finish
