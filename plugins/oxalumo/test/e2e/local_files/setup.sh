# A prompt in the waveform folder, and one outside it.
mkdir -p "$ROOT/var/prompts"
sox -n -r 8000 -c 1 -e mu-law -b 8 "$ROOT/var/prompts/beep.wav" synth 0.3 sine 800
sox -n -r 8000 -c 1 -e mu-law -b 8 "$ROOT/data/outside.wav" synth 0.3 sine 800
