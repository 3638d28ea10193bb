# Shared by the lsblk and udevadm stand-ins (sourced, not run).
# The state file "devices" has one line per disk:
#   name <TAB> serial [<TAB> type [<TAB> size [<TAB> bus [<TAB> fs_uuid]]]]

# Appends one line to calls.log: the tool and its arguments, tab-separated.
log_call() {
  local IFS=$'\t'
  printf '%s\n' "$*" >>"$state/calls.log"
}

# Splits a "devices" line into dev_name, dev_serial, dev_type, dev_size,
# dev_bus and dev_fs_uuid.
# Parameter expansion, not read -a: empty fields must keep their place.
split_device_line() {
  local rest=$1
  dev_name=${rest%%$'\t'*}; rest=${rest#"$dev_name"}; rest=${rest#$'\t'}
  dev_serial=${rest%%$'\t'*}; rest=${rest#"$dev_serial"}; rest=${rest#$'\t'}
  dev_type=${rest%%$'\t'*}; rest=${rest#"$dev_type"}; rest=${rest#$'\t'}
  dev_size=${rest%%$'\t'*}; rest=${rest#"$dev_size"}; rest=${rest#$'\t'}
  dev_bus=${rest%%$'\t'*}; rest=${rest#"$dev_bus"}; rest=${rest#$'\t'}
  dev_fs_uuid=${rest%%$'\t'*}
}

# REPLY = $1 as a JSON string (names hold no control characters).
json_string() {
  local s=$1
  s=${s//\\/\\\\}
  s=${s//\"/\\\"}
  REPLY="\"$s\""
}
