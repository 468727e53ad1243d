#!/usr/bin/env bash
# Makes the virtual environment of the reference Whisper (transformers over Debian's torch):
#   tests/reference/setup_reference.sh VENV_DIR      (scripts/test.sh: build/test/reference-venv)
# Quiet and quick when the environment already holds what requirements.txt pins.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
venv=${1:?usage: setup_reference.sh VENV_DIR}
requirements=$here/requirements.txt
stamp=$venv/.requirements
if [ -x "$venv/bin/python" ] && cmp -s "$requirements" "$stamp"; then
  exit 0
fi
# Debian's interpreter: its torch is the one the reference runs on.
rm -rf "$venv"
mkdir -p "$(dirname "$venv")"
/usr/bin/python3 -m venv --system-site-packages "$venv"
"$venv/bin/python" -m pip install --quiet --disable-pip-version-check -r "$requirements"
"$venv/bin/python" -c 'import torch, transformers' >/dev/null
cp "$requirements" "$stamp"
