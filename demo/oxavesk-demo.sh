# The Azure recognizer's part of the demo, sourced by demo/run-demo.sh (which gives build, root,
# state, here, top and run): oxavesk_demo starts the Azure speech emulator with local recognition
# (pocketsphinx, the phrases of the demo's grammars as its phrase list) over TLS on a free loopback
# port, writes the oxavesk document and key file naming it under ROOT/conf, and runs voxprobe
# through oxavesk: the speech context yesno.xml on yes.wav at 8 kHz (profile vesk8: the plugin
# converts the audio to 16 kHz) and operator.grxml on speak_to_representative-16kHz.wav at 16 kHz
# (profile vesk16). The emulator's state is $state/azure-stt (stopped by run-demo.sh's clean-up).

oxavesk_demo() {
  local conf port
  conf=$(cd "$root/conf" && pwd)
  # The vesk8 and vesk16 client profiles (a root without the file has the built-in ones only).
  grep -qs 'name="vesk8"' "$conf/asrclient.xml" || cp "$here/conf/asrclient.xml" "$conf/asrclient.xml"
  [ -d "$state/certs" ] || "$top/emulators/certs/make_test_ca.sh" "$state/certs" >/dev/null
  cat >"$state/stt-script.json" <<'JSON'
{"speech": {"default": {"local_recognition": true,
  "phrases": ["one", "two", "three", "four", "five", "six", "seven", "eight", "nine", "yes", "no",
              "speak to a representative", "operator"]}}}
JSON
  port=$("$top/emulators/run_azure_emulator.sh" start "$state/azure-stt" --local-recognition \
    --script "$state/stt-script.json" --tls-cert "$state/certs/server.pem" --tls-key "$state/certs/server.key")
  echo
  echo "demo: Azure speech emulator (local recognition, TLS) on 127.0.0.1:$port"
  cp "$state/certs/ca.pem" "$conf/azure-stt-ca.pem"
  cat >"$conf/azure-stt-key.json" <<JSON
{"auth-endpoint": "https://127.0.0.1:$port/sts/v1.0/issueToken", "auth-key": "demo-key",
 "service-endpoint": "https://127.0.0.1:$port/speech/recognition/interactive/cognitiveservices/v1"}
JSON
  sed -e "s|@CONF@|$conf|g" "$here/conf/oxavesk.xml.in" >"$conf/oxavesk.xml"
  run "run yesno.xml yes.wav vesk8" "yes"
  run "run operator.grxml speak_to_representative-16kHz.wav vesk16" "speak to a representative"
}
