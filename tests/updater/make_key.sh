#!/bin/sh
# Makes the updater suites' minisign key pair in $1, and test_key.h with the public key as the "pubkey"
# setting (base64 of the key file) for the test helper to build in.
set -e
cd "$1"
rm -f test.pub test.key test_key.h
minisign -G -f -W -p test.pub -s test.key >/dev/null
printf '#define UPDATER_TEST_PUBKEY "%s"\n' "$(base64 -w0 test.pub)" >test_key.h
