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

check "audit comment fingerprint generate passphrase public" ""
check "fingerprint" fi
check "passphrase public" p
check "-- --bits --encoding --format --hash --help --jobs --version" --
check "--version" --ve
check "--bits" --b
check "-- --format --hash --help --version" fingerprint --
check "-- --bits --encoding --hash --help --version" generate -
check "-- --encoding --help --version" comment -
check "md5 sha256" fingerprint --hash ""
check "-- --format --hash --help --jobs --version" audit --
check "--jobs" audit --j
check "audit" au
check "keys/lab.pub" audit --jobs 4 keys/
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

[ "$failures" -eq 0 ] || exit 1
echo "completion check passed"
