#!/usr/bin/env bash
# Writes blake3.txt with b3sum (Debian's b3sum): the plain hash, the keyed
# hash and key derivation of inputs whose byte i is i mod 251, 131 bytes of
# output each (the first 32 are the usual digest).
set -euo pipefail
cd "$(dirname "$0")"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
key="whats the Elvish word for friend"
context="BLAKE3 2019-12-27 16:29:52 test vectors context"
printf '%s' "$key" > "$tmp/key"
{
  echo "# BLAKE3 known answers for inputs of i mod 251; key \"$key\", context \"$context\"."
  echo "# oracle: tests/vectors/make_blake3.sh (b3sum --length 131 [--keyed | --derive-key CONTEXT] --no-names FILE)"
  for n in 0 1 63 64 65 1023 1024 1025 2048 2049 3072 3073 4096 4097 8193 16384 31744 102400; do
    python3 -c "import sys; sys.stdout.buffer.write(bytes(i % 251 for i in range($n)))" > "$tmp/in"
    echo
    echo "[$n bytes]"
    echo "input_len = \"$n\""
    echo "hash = $(b3sum --length 131 --no-names "$tmp/in")"
    echo "keyed_hash = $(b3sum --keyed --length 131 --no-names "$tmp/in" < "$tmp/key")"
    echo "derive_key = $(b3sum --derive-key "$context" --length 131 --no-names "$tmp/in")"
  done
} > blake3.txt
