#!/usr/bin/env bash
# The Debian package from the build tree to its purge, in a scratch dpkg root:
#  - cpack makes the package; its control data (name, Depends, conffiles) and its file list are
#    checked;
#  - dpkg installs it into the scratch root, whose package database holds this machine's entries
#    of the packages it depends on, so that dpkg itself checks Depends (names and versions);
#    maintainer scripts run outside a chroot with DPKG_ROOT;
#  - the installed tree: plugins find their libraries through RUNPATH $ORIGIN alone and take the
#    host layer's symbols from the loading process; no file names the build or source tree;
#  - the installed oxahost opens the engine of each installed plugin with its sample document;
#    after the edits the operator's guide gives, the installed oxazorv recognizes spoken audio
#    through the Google speech emulator over TLS in oxahost and in voxprobe, writing its status
#    file, and
#    through the Azure speech emulator over TLS the installed oxalumo speaks a prompt in oxahost
#    and the installed oxavesk recognizes spoken audio in voxprobe;
#  - a purge removes everything the package installed and what the plugins wrote, and keeps the
#    operator's own files in data/.
# Usage: package_test.sh BUILD_DIR
# dpkg needs root: without it the test is skipped (exit 77).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
build=$(cd "${1:?usage: package_test.sh BUILD_DIR}" && pwd)
if [ "$(id -u)" != 0 ]; then
  echo "package test: dpkg needs root; skipped"
  exit 77
fi

package=oxa-speech-plugins
prefix=/opt/oxa
work=$(mktemp -d)
root=$work/root
inst=$root$prefix
admin=$root/var/lib/dpkg
state=$work/emulator
emulator=$top/emulators/run_google_emulator.sh
azure_state=$work/azure
azure_emulator=$top/emulators/run_azure_emulator.sh
checks=0

cleanup() {
  OXA_BUILD_DIR=$build "$emulator" stop "$state" >/dev/null 2>&1 || true
  "$azure_emulator" stop "$azure_state" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAILED: $*"
  local f
  for f in "$work"/*.log; do
    [ -f "$f" ] && { echo "--- $(basename "$f") (last 60 lines)"; tail -n 60 "$f"; }
  done
  [ -f "$state/stderr.log" ] && { echo "--- Google emulator log"; tail -n 30 "$state/stderr.log"; }
  [ -f "$azure_state/stderr.log" ] && { echo "--- Azure emulator log"; tail -n 30 "$azure_state/stderr.log"; }
  exit 1
}
pass() { checks=$((checks + 1)); }
# same WHAT EXPECTED ACTUAL: two sorted lists must be equal.
same() {
  [ "$2" = "$3" ] || fail "$1 differ: $(diff <(echo "$2") <(echo "$3") | grep '^[<>]' | tr '\n' ' ')"
}

# The package.
cpack --config "$build/CPackConfig.cmake" -B "$work/pkg" >"$work/cpack.log" 2>&1 || fail "cpack"
debs=("$work"/pkg/*.deb)
[ ${#debs[@]} = 1 ] && [ -f "${debs[0]}" ] || fail "cpack made no single .deb: ${debs[*]}"
deb=${debs[0]}
[ "$(dpkg-deb -f "$deb" Package)" = "$package" ] || fail "package name $(dpkg-deb -f "$deb" Package)"
pass

# Depends: what the installed ELF files link, as Debian 12 names it; nothing of our own.
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libapr1 libaprutil1 libc6 libevent-2.1-7 libevent-core-2.1-7 libevent-openssl-2.1-7 'libgrpc\+\+1\.[0-9]+' \
  'libprotobuf[0-9]+' libsoxr0 libssl3 'libstdc\+\+6' libwebrtc-audio-processing1; do
  grep -qE "(^|, )$lib( |,|$)" <<<"$depends" || fail "Depends lacks $lib: $depends"
done
grep -qiE 'oxa|mrcphost' <<<"$depends" && fail "Depends names a library of the package: $depends"
pass

dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles >"$work/conffiles" || fail "no conffiles"
same "conffiles" "$(printf '%s\n' asrclient oxaazurevoices oxalumo oxavesk oxazorv | sed "s|.*|$prefix/conf/&.xml|")" \
  "$(sort "$work/conffiles")"
pass

# The files: exactly these, all under the prefix.
expected_files=$(sort <<EOF
bin/oxahost
bin/voxprobe
conf/asrclient.xml
conf/oxaazurevoices.xml
conf/oxalumo.xml
conf/oxavesk.xml
conf/oxazorv.xml
doc/README.md
doc/operators.md
examples/grammar.xml
examples/one.wav
examples/operator.grxml
examples/params.txt
examples/speak_to_representative-16kHz.wav
examples/speak_to_representative.wav
examples/yes.wav
examples/yesno.xml
lib/libmrcphost.so
plugin/liboxa_event_log_hub.so
plugin/liboxa_google_speech_protos.so
plugin/liboxa_webhook_proto.so
plugin/oxalumo.so
plugin/oxavesk.so
plugin/oxazorv.so
EOF
)
dpkg-deb -c "$deb" >"$work/contents"
same "packaged files" "$expected_files" \
  "$(awk '$1 !~ /^d/ {print $6}' "$work/contents" | sed "s|^\./${prefix#/}/||" | sort)"
grep -vqE "^\./(opt/|${prefix#/}/.*)$" <<<"$(awk '{print $6}' "$work/contents")" && fail "files outside $prefix"
for dir in data var var/status log; do
  grep -qE "^d.* \./${prefix#/}/$dir/$" "$work/contents" || fail "no folder $dir/ in the package"
done
pass

# The scratch root's database: this machine's entries of the packages the package depends on.
mkdir -p "$admin/info" "$admin/updates" "$admin/triggers"
mapfile -t deps < <(tr ',' '\n' <<<"$depends" | sed -e 's/|.*//' -e 's/(.*//' -e 's/ //g' | sed '/^$/d')
dpkg-query -s "${deps[@]}" >"$admin/status" 2>"$work/deps.log" || fail "a dependency is not installed here"
for dep in "${deps[@]}"; do
  : >"$admin/info/$(dpkg-query -W -f='${binary:Package}' "$dep").list"
done
dpkg --root="$root" --force-script-chrootless -i "$deb" >"$work/install.log" 2>&1 || fail "dpkg -i"
[ "$(dpkg-query --admindir="$admin" -W -f='${db:Status-Abbrev}' "$package")" = "ii " ] || fail "not installed"
registered=$(dpkg-query --admindir="$admin" -W -f='${Conffiles}\n' "$package")
[ "$(grep -c " $prefix/conf/" <<<"$registered")" = 5 ] || fail "conffiles not registered: $registered"
pass

# The installed ELF files: RUNPATH only where needed and only relative to themselves.
for f in "$inst"/plugin/*.so "$inst"/lib/*.so "$inst"/bin/*; do
  dyn=$(readelf -d "$f")
  runpath=$(sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p' <<<"$dyn")
  grep -q '(RPATH)' <<<"$dyn" && fail "$f has an RPATH"
  case ${f#"$inst"/} in
    plugin/ox*.so) want='$ORIGIN' ;;
    bin/*) want='$ORIGIN/../lib' ;;
    *) want= ;;
  esac
  [ "$runpath" = "$want" ] || fail "${f#"$inst"/}: RUNPATH [$runpath], expected [$want]"
  ldd "$f" >"$work/ldd.log" 2>&1 || fail "ldd ${f#"$inst"/}"
  grep -q 'not found' "$work/ldd.log" && fail "${f#"$inst"/}: a library is not found"
done
for plugin in oxazorv oxavesk oxalumo; do
  grep -q 'libmrcphost' <<<"$(readelf -d "$inst/plugin/$plugin.so")" && fail "$plugin names the host library"
  grep -qw apt_log <<<"$(nm -D --undefined-only "$inst/plugin/$plugin.so")" ||
    fail "$plugin does not take apt_log from its host"
done
pass
if grep -rlF -e "$build" -e "$top" "$inst" >"$work/paths.log"; then
  fail "installed files name the build or source tree: $(tr '\n' ' ' <"$work/paths.log")"
fi
pass

# Each installed plugin's engine opens in the installed oxahost with its sample document, oxazorv
# once its credentials file is there (a service-account file, made with a test CA that the
# emulators below use): an operator's file, which a purge must keep.
"$top/emulators/certs/make_test_ca.sh" "$work/certs" >"$work/certs.log" 2>&1 || fail "no test CA"
cp "$work/certs/service-account.json" "$inst/data/google-credentials.json"
cp "$work/certs/ca.pem" "$inst/data/ca.pem"
oxahost() { "$inst/bin/oxahost" -l INFO -r "$inst" "$@"; }
for plugin in oxazorv oxavesk oxalumo; do
  oxahost "$inst/plugin/$plugin.so" "$here/engine.oxa" >"$work/engine-$plugin.log" 2>&1 ||
    fail "$plugin engine open"
done
pass

# The operator's edits for the Google emulator over TLS: its address, its authority, the usage
# status file.
port=$(OXA_BUILD_DIR=$build "$emulator" start "$state" --local-recognition \
  --tls-cert "$work/certs/server.pem" --tls-key "$work/certs/server.key") || fail "emulator did not start"
sed -i -e "s|<oxazorv gapp-credentials-file=\"google-credentials.json\">|<oxazorv gapp-credentials-file=\"google-credentials.json\" ssl-roots-file=\"ca.pem\">|" \
  -e "/^  <streaming-recognition\$/,/\/>/ s|service-uri=\"\"|service-uri=\"127.0.0.1:$port\"|" \
  -e '/<usage-change-handler>/,/<\/usage-change-handler>/ {
        s|<update-usage enable="false"/>|<update-usage enable="true" status-file="oxazorv-usage.txt"/>|
      }' "$inst/conf/oxazorv.xml"
grep -q "service-uri=\"127.0.0.1:$port\"" "$inst/conf/oxazorv.xml" || fail "conf/oxazorv.xml not edited"
grep -q 'ssl-roots-file="ca.pem"' "$inst/conf/oxazorv.xml" || fail "conf/oxazorv.xml not edited"
oxahost -D EXAMPLES="$inst/examples" "$inst/plugin/oxazorv.so" "$here/recognize.oxa" >"$work/oxahost.log" 2>&1 ||
  fail "oxahost recognition through the installed oxazorv"
usage=$(cat "$inst/var/status/oxazorv-usage.txt" 2>/dev/null) || fail "no usage status file in var/status"
grep -qx 'in-use channels: 0' <<<"$usage" && grep -qx 'max used channels: 1' <<<"$usage" || fail "usage file: $usage"
pass

# voxprobe from its installed place: its root is the prefix, the plugin comes from plugin/.
printf 'run %s %s\nexit\n' "$inst/examples/yesno.xml" "$inst/examples/yes.wav" |
  "$inst/bin/voxprobe" -o 3 -l 5 >"$work/voxprobe.log" 2>&1 || fail "voxprobe"
grep -q '<input mode="speech"[^>]*>yes</input>' "$work/voxprobe.log" || fail "voxprobe did not recognize yes"
grep -qF "ASR Client Engine Root [$inst]" "$inst/log/asrclient.log" || fail "no voxprobe log naming its root in log/"
pass
OXA_BUILD_DIR=$build "$emulator" stop "$state" >/dev/null 2>&1 || true

# The Azure plugins through the Azure speech emulator over TLS: a key file for each service and the
# test CA in data/, named by the documents' root attributes.
azure_port=$("$azure_emulator" start "$azure_state" --script "$here/azure-script.json" \
  --tls-cert "$work/certs/server.pem" --tls-key "$work/certs/server.key") || fail "Azure emulator did not start"
for plugin in oxavesk oxalumo; do
  case $plugin in
    oxavesk) path=/speech/recognition/interactive/cognitiveservices/v1 ;;
    oxalumo) path=/cognitiveservices/v1 ;;
  esac
  printf '{"auth-endpoint": "https://127.0.0.1:%s/sts/v1.0/issueToken", "auth-key": "test-key",\n "service-endpoint": "https://127.0.0.1:%s%s"}\n' \
    "$azure_port" "$azure_port" "$path" >"$inst/data/$plugin-key.json"
  sed -i "s|<$plugin subscription-key-file=\"\" ssl-roots-file=\"\"|<$plugin subscription-key-file=\"$plugin-key.json\" ssl-roots-file=\"ca.pem\"|" \
    "$inst/conf/$plugin.xml"
  grep -q "subscription-key-file=\"$plugin-key.json\"" "$inst/conf/$plugin.xml" || fail "conf/$plugin.xml not edited"
done
oxahost -D PROMPT_WAV="$work/prompt.wav" "$inst/plugin/oxalumo.so" "$here/speak.oxa" >"$work/oxalumo.log" 2>&1 ||
  fail "oxahost synthesis through the installed oxalumo"
[ "$(stat -c %s "$work/prompt.wav")" -gt 8000 ] || fail "no prompt recorded"
printf 'run %s %s vesk8\nexit\n' "$inst/examples/yesno.xml" "$inst/examples/yes.wav" |
  "$inst/bin/voxprobe" -l 5 >"$work/voxprobe-vesk.log" 2>&1 || fail "voxprobe with oxavesk"
grep -q '<input mode="speech"[^>]*>yes</input>' "$work/voxprobe-vesk.log" || fail "oxavesk did not recognize yes"
"$azure_emulator" stop "$azure_state" >/dev/null 2>&1 || true
pass

# The purge: what is left is the operator's own files in data/, and dpkg knows nothing of the package.
dpkg --root="$root" --force-script-chrootless --purge "$package" >"$work/purge.log" 2>&1 || fail "dpkg --purge"
left=$(printf 'opt\nopt/oxa\nopt/oxa/data\n'; printf 'opt/oxa/data/%s\n' google-credentials.json ca.pem oxavesk-key.json \
  oxalumo-key.json)
same "files left after the purge" "$(sort <<<"$left")" \
  "$(cd "$root" && find . -path ./var/lib/dpkg -prune -o -print | sed -e 's|^\./||' -e '/^\.$/d' -e '/^var$/d' \
    -e '/^var\/lib$/d' | sort)"
[ -z "$(dpkg-query --admindir="$admin" -W -f='${db:Status-Abbrev}' "$package" 2>/dev/null | tr -d ' ')" ] ||
  [ "$(dpkg-query --admindir="$admin" -W -f='${db:Status-Abbrev}' "$package" | tr -d ' ')" = un ] ||
  fail "dpkg still knows the package after the purge"
pass

echo "package test: $checks passed, 0 failed"
