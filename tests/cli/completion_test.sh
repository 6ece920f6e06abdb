#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# The bash completion of qv-keygen-cli, as bash calls it: each line typed so far (split where
# bash splits it, "=" a word of its own) and the words offered for its last word.
set -uo pipefail
. "$1"
folder=$(mktemp -d)
trap 'rm -rf "$folder"' EXIT
cd "$folder" || exit 1
mkdir keys
touch -- id id.pub other -k keys/lab.pub 'with space'

failures=0
# check EXPECTED WORD...: the line's words, the last one being completed ("" for a new word).
check() {
  local expected=$1
  shift
  COMP_WORDS=(qv-keygen-cli "$@")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _qv_keygen_cli 2>/dev/null
  local got
  got=$(printf '%s\n' "${COMPREPLY[@]}" | sort | paste -sd' ')
  if [ "$got" != "$expected" ]; then
    echo "completion of '$*': got '$got', expected '$expected'" >&2
    failures=$((failures + 1))
  fi
}

check "audit check comment fingerprint generate passphrase public" ""
check "fingerprint" fi
check "passphrase public" p
check "-- --bits --blocklist --comment --encoding --files0-from --force --format --hash --help --jobs --known-primes --memory --moduli --new-passphrase-file --only --passphrase-file --quiet --skip --verbose --version" --
check "--verbose --version" --ve
check "--version" --vers
check "--bits --blocklist" --b
check "-- --encoding --files0-from --format --hash --help --quiet --verbose --version" fingerprint --
check "-- --bits --comment --encoding --force --format --hash --help --new-passphrase-file --quiet --version" generate -
check "-- --comment --encoding --help --passphrase-file --quiet --version" comment -
check "-- --files0-from --help --passphrase-file --quiet --version" check -
check "md5 sha256" fingerprint --hash ""
check "-- --blocklist --files0-from --format --hash --help --jobs --known-primes --memory --moduli --only --quiet --skip --verbose --version" audit --
check "16G 1G 4G 512M" audit --memory ""
check "same-key shared-prime short small-factor small-private-exponent sparse-modulus" audit --skip s
check "short,same-key short,shared-prime short,short short,small-factor short,small-private-exponent short,sparse-modulus" audit --only short,s
check "short,bad-exponent short,blocklisted" audit --skip = short,b
check "--jobs" audit --j
check "audit" au
check "keys/lab.pub" audit --jobs 4 keys/
check "keys/lab.pub" audit --blocklist keys/
check "keys/lab.pub" audit --known-primes = keys/
check "$(getconf _NPROCESSORS_ONLN)" audit --jobs ""
check "json" fingerprint --format = j
check "CP932 CP936" generate --enc CP93
check "id id.pub" fingerprint --hash sha256 --format json i
check "1024 2048 3072 4096 8192" generate --bits ""
check "4096" generate --bits 40
check "1024 2048 3072 4096 8192" generate --bits =
check "2048" generate --bits = 20
check "1024 2048 3072 4096 8192" generate --bi ""
check "generate" --bits 2048 gen
check "generate" --bits = 2048 gen
check "id id.pub" fingerprint id
check "keys/lab.pub" comment keys/
check "with space" public wi
check "-k" fingerprint -- -
check "fingerprint" -- fi
check "id id.pub" generate --bits 4096 i
# Values in any case, as the options take them.
check "CP1250 CP1251 CP1252 CP1253 CP1254 CP1255 CP1256 CP1257 CP1258" generate --encoding cp125
check "UTF-8" fingerprint --encoding = utf
check "sha256" fingerprint --hash SHA
check "json" generate --format JS
# A file for the options that take one; nothing for a comment.
check "id id.pub" check --passphrase-file i
check "keys/lab.pub" passphrase --new-passphrase-file = keys/
check "other" fingerprint --files0-from ot
check "" generate --comment i
check "id id.pub" generate --comment text i

[ "$failures" -eq 0 ] || exit 1
echo "completion check passed"
