#!/usr/bin/env bash
# Writes digests.txt with coreutils' md5sum, sha1sum, sha224sum, sha256sum
# and b2sum, and evp_bytes_to_key.txt with the openssl command line
# (`openssl enc -P -md md5 -nosalt` prints the key and IV that
# EVP_BytesToKey derives: 48 bytes for AES-256-CBC).
set -euo pipefail
cd "$(dirname "$0")"
digest() { printf '%s' "$2" | "$1" | cut -d' ' -f1; }
{
  echo "# MD5, SHA-1, SHA-224, SHA-256 and BLAKE2b-256 of short texts."
  echo "# oracle: tests/vectors/make_digests.sh (printf '%s' TEXT | md5sum, sha1sum, sha224sum, sha256sum, b2sum -l 256)"
  for text in "" "abc" "The quick brown fox jumps over the lazy dog" \
      "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"; do
    echo
    echo "[\"$text\"]"
    echo "message = \"$text\""
    echo "md5 = $(digest md5sum "$text")"
    echo "sha1 = $(digest sha1sum "$text")"
    echo "sha224 = $(digest sha224sum "$text")"
    echo "sha256 = $(digest sha256sum "$text")"
    echo "blake2b_256 = $(printf '%s' "$text" | b2sum -l 256 | cut -d' ' -f1)"
  done
} > digests.txt
{
  echo "# EVP_BytesToKey with MD5, one iteration, no salt: 48 bytes (key and IV of AES-256-CBC)."
  echo "# oracle: tests/vectors/make_digests.sh (openssl enc -aes-256-cbc -P -md md5 -nosalt -pass pass:PASSWORD)"
  for pass in "" "a" "foobar" "password with spaces and a long tail to pass one block"; do
    out=$(openssl enc -aes-256-cbc -P -md md5 -nosalt -pass "pass:$pass" 2>/dev/null)
    key=$(sed -n 's/^key *= *//p' <<<"$out")
    iv=$(sed -n 's/^iv *= *//p' <<<"$out")
    echo
    echo "[\"$pass\"]"
    echo "password = \"$pass\""
    echo "key = $(tr 'A-F' 'a-f' <<<"$key$iv")"
  done
} > evp_bytes_to_key.txt
{
  echo "# SHA3 and SHAKE outputs of texts of 0, 3, 200 and 1000 bytes (longer than one block of every rate)."
  echo "# oracle: tests/vectors/make_digests.sh (python3 hashlib: sha3_256, sha3_512, shake_128, shake_256)"
  python3 - <<'PY'
import hashlib
msgs = [b"", b"abc", bytes(i % 256 for i in range(200)), bytes((7 * i) % 256 for i in range(1000))]
for fn, make, out_len in [("sha3-256", hashlib.sha3_256, None), ("sha3-512", hashlib.sha3_512, None),
                          ("shake128", hashlib.shake_128, 400), ("shake256", hashlib.shake_256, 300)]:
    for m in msgs:
        h = make(m)
        d = h.digest(out_len) if out_len else h.digest()
        print()
        print(f"[{fn} of {len(m)} bytes]")
        print(f'function = "{fn}"')
        print(f"message = {m.hex()}")
        print(f"digest = {d.hex()}")
PY
} > sha3.txt
