#!/usr/bin/env bash
# Fails when a C or C++ source of the repository differs from what
# clang-format makes of it with the tree's .clang-format; lists the files.
#   tools/check-format.sh          check
#   tools/check-format.sh --fix    rewrite them in place
set -euo pipefail
cd "$(dirname "$0")/.."

clang_format=${CLANG_FORMAT:-clang-format}
mapfile -t sources < <(git ls-files '*.c' '*.h' '*.cpp')
if [ "${1:-}" = "--fix" ]; then
  "$clang_format" --style=file -i "${sources[@]}"
  exit 0
fi
"$clang_format" --style=file --dry-run --Werror "${sources[@]}"
echo "check-format: ${#sources[@]} sources as .clang-format lays them out"
