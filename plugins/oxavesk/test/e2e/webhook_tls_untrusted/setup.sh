# A test CA and the webhook emulator's certificate.
"$TOP/emulators/certs/make_test_ca.sh" "$ROOT/data/tls"
