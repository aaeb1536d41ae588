# Sourced by the scripts of scripts/test-services.d that start a fake service on the session bus.

# bus_name_owned NAME: whether NAME has an owner on the session bus.
bus_name_owned() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner "string:$1" 2>/dev/null | grep -q 'boolean true'
}

# start_fake_service SCRIPT FOLDER NAME: makes FOLDER, starts tests/services/SCRIPT with it in the background
# and waits up to 10 s for the service to own NAME on the session bus; false when it did not.
start_fake_service() {
  mkdir -p "$2"
  /usr/bin/python3 "$root/tests/services/$1" "$2" &
  for _ in $(seq 100); do
    bus_name_owned "$3" && return 0
    sleep 0.1
  done
  bus_name_owned "$3"
}
