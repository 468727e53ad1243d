#!/usr/bin/env bash
# Makes the speech test clips: 16 kHz 16-bit mono WAV files in OUT_DIR and OUT_DIR/manifest.tsv,
# one line per clip: name, kind (speech, noisy, silence, noise) and the words spoken (empty
# where nothing is said). With --long, also long60.wav (60 s of speech, the clips' sentences
# and more, padded with silence) and long60.txt (its words), for the benchmark's long file.
#   tests/reference/make_clips.sh OUT_DIR [--long]
# The output is the same on every run (sox -R seeds its noise and dither), so the reference
# outputs cached by a clip's content stay valid.
set -euo pipefail
out=${1:?usage: make_clips.sh OUT_DIR [--long]}
long=${2:-}
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
rate=16000
manifest=$work/manifest.tsv
: >"$manifest"

# name voice speed "text for espeak-ng" "the words spoken" (numbers as words)
sentences=(
  "fox|en-us|160|The quick brown fox jumps over the lazy dog near the river bank.|the quick brown fox jumps over the lazy dog near the river bank"
  "umbrella|en-gb|150|Please remember to bring your umbrella, because the forecast says heavy rain this afternoon.|please remember to bring your umbrella because the forecast says heavy rain this afternoon"
  "stream|en+f3|175|Our stream starts tonight, so grab a snack and come say hello in the chat.|our stream starts tonight so grab a snack and come say hello in the chat"
  "project|en-us+m3|190|Nobody expected the small team to finish the whole project before the end of summer.|nobody expected the small team to finish the whole project before the end of summer"
  "numbers|en-gb+f2|140|There are 27 people in the room and 300 chairs.|there are twenty seven people in the room and three hundred chairs"
  "names|en-us+f4|165|Alice and Robert flew from Paris to Chicago to meet their friend Maria.|alice and robert flew from paris to chicago to meet their friend maria"
)

rms() { sox "$1" -n stat 2>&1 | awk '/^RMS +amplitude/ { print $3 }'; }
duration() { soxi -D "$1"; }

declare -A words
for entry in "${sentences[@]}"; do
  IFS='|' read -r name voice speed text spoken <<<"$entry"
  espeak-ng -v "$voice" -s "$speed" -w "$work/$name.raw.wav" "$text"
  # Peak at -6 dBFS: room for the noise mixed in below without clipping.
  sox -R "$work/$name.raw.wav" -r $rate -b 16 -c 1 "$work/$name.wav" gain -n -6
  words[$name]=$spoken
  printf '%s\tspeech\t%s\n' "$name" "$spoken" >>"$manifest"
done

# name source noise-colour snr-dB: the noise is scaled so that 10·log10(P_speech / P_noise)
# is the given SNR, both powers taken over the whole clip.
noisy=(
  "fox_white_10db|fox|white|10"
  "umbrella_pink_10db|umbrella|pink|10"
  "stream_white_0db|stream|white|0"
  "names_pink_0db|names|pink|0"
)
for entry in "${noisy[@]}"; do
  IFS='|' read -r name source colour snr <<<"$entry"
  speech=$work/$source.wav
  sox -R -n -r $rate -b 16 -c 1 "$work/$name.noise.wav" synth "$(duration "$speech")" ${colour}noise vol 0.25
  gain=$(awk -v s="$(rms "$speech")" -v n="$(rms "$work/$name.noise.wav")" -v snr="$snr" \
    'BEGIN { printf "%.6f", s / (n * 10 ^ (snr / 20)) }')
  sox -R -m -v 1 "$speech" -v "$gain" "$work/$name.noise.wav" -b 16 "$work/$name.wav"
  printf '%s\tnoisy\t%s\n' "$name" "${words[$source]}" >>"$manifest"
done

# Digital silence (no dither): a muted microphone.
sox -R -D -n -r $rate -b 16 -c 1 "$work/silence.wav" trim 0 5
printf 'silence\tsilence\t\n' >>"$manifest"
# Noise alone at about -30 dBFS RMS: a quiet room's hiss, no words.
sox -R -n -r $rate -b 16 -c 1 "$work/noise_only.wav" synth 5 pinknoise vol 0.1
printf 'noise_only\tnoise\t\n' >>"$manifest"

if [ "$long" = "--long" ]; then
  # Sentences of their own after the clips' six, so that no window hears what the text before
  # it (its prompt) already says; 0.8 s pauses; silence up to 60 s.
  more=(
    "garden|en-gb|160|My grandmother grows tomatoes, beans and sweet peppers in her small garden.|my grandmother grows tomatoes beans and sweet peppers in her small garden"
    "train|en-us|170|The last train to the city leaves the station at a quarter past eleven.|the last train to the city leaves the station at a quarter past eleven"
    "library|en+f3|150|Students often study together in the quiet corner of the old library.|students often study together in the quiet corner of the old library"
    "weather|en-us+m3|165|Tomorrow will be sunny and warm, with a light breeze coming from the west.|tomorrow will be sunny and warm with a light breeze coming from the west"
    "recipe|en-gb+f2|155|Mix the flour with two eggs and a cup of milk, then bake it for twenty minutes.|mix the flour with two eggs and a cup of milk then bake it for twenty minutes"
    "music|en-us+f4|175|The band played their new songs for a crowd of happy fans on Saturday night.|the band played their new songs for a crowd of happy fans on saturday night"
  )
  for entry in "${more[@]}"; do
    IFS='|' read -r name voice speed text spoken <<<"$entry"
    espeak-ng -v "$voice" -s "$speed" -w "$work/$name.raw.wav" "$text"
    sox -R "$work/$name.raw.wav" -r $rate -b 16 -c 1 "$work/$name.wav" gain -n -6
    words[$name]=$spoken
  done
  sox -R -n -r $rate -b 16 -c 1 "$work/pause.wav" trim 0 0.8
  parts=() text="" total=0
  for entry in "${sentences[@]}" "${more[@]}"; do
    name=${entry%%|*}
    length=$(awk -v t="$total" -v d="$(duration "$work/$name.wav")" 'BEGIN { print t + d + 0.8 }')
    if awk -v l="$length" 'BEGIN { exit !(l > 60) }'; then break; fi
    parts+=("$work/$name.wav" "$work/pause.wav")
    text="$text${text:+ }${words[$name]}"
    total=$length
  done
  sox -R "${parts[@]}" "$work/long60.wav" pad 0 "$(awk -v t="$total" 'BEGIN { print 60 - t }')"
  sox -R "$work/long60.wav" "$out/long60.wav" trim 0 60
  printf '%s\n' "$text" >"$out/long60.txt"
fi

while IFS=$'\t' read -r name _; do
  cp "$work/$name.wav" "$out/$name.wav"
done <"$manifest"
cp "$manifest" "$out/manifest.tsv"
