#!/usr/bin/env bash
# Installs what the build and the tests need on Debian 12; quiet when everything is present.
set -euo pipefail
pkgs=(cmake g++ ninja-build ccache pkg-config
      libboost1.81-dev nlohmann-json3-dev libyaml-cpp-dev libyaml-dev libcurl4-openssl-dev
      libspdlog-dev libcli11-dev libssl-dev portaudio19-dev libasound2-dev libjack-jackd2-dev
      # On-device recognition: BLAS (its OpenMP build), int8 GEMM, the STFT.
      libopenblas-dev libopenblas0-openmp libdnnl-dev libfftw3-dev zlib1g-dev
      libgtest-dev clang libclang-rt-14-dev libomp-14-dev lld sox espeak-ng openssl python3 python3-packaging python3-yaml chromium curl
      ffmpeg
      # The reference speech model of the tests (transformers installs into a venv over it).
      python3-torch python3-venv python3-numpy
      # The end-to-end test of captions in a real OBS stream: OBS headless under Xvfb.
      obs-studio xvfb xauth)
# Node.js may come from another source that bundles npm: ask for the commands, not the packages.
command -v node >/dev/null || pkgs+=(nodejs)
command -v npm >/dev/null || pkgs+=(npm)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
# The reference BLAS is 17 times slower and the pthread build oversubscribes beside OpenMP.
for alt in libblas.so.3 libopenblas.so.0; do
  target=/usr/lib/x86_64-linux-gnu/openblas-openmp/$alt
  name=$alt-x86_64-linux-gnu
  if [ "$(readlink /etc/alternatives/$name 2>/dev/null)" != "$target" ]; then
    update-alternatives --quiet --set $name $target
  fi
done
