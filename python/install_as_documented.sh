#!/bin/sh
# Installs the package with the commands docs/hosts.md gives, as written, in
# a folder of the build: a copy of the package as ./python (pip builds in the
# folder it installs from), and `python3` on PATH standing for the given
# interpreter (the one with Debian's packages). The apt-get line says what the
# commands need; the build machine has it already.
#   install_as_documented.sh DOC PACKAGE_SOURCE FOLDER PYTHON
set -eu
doc=$1 source=$2 folder=$3 python=$4
commands=$(sed -n '/^<!-- python-install:/,/^```$/p' "$doc" | sed '1,2d;$d' | grep -v '^sudo apt-get ' || true)
if [ -z "$commands" ]; then
    echo "install_as_documented: no install commands after '<!-- python-install:' in $doc" >&2
    exit 1
fi
mkdir -p "$folder"
folder=$(cd "$folder" && pwd) # PATH below names it from anywhere
rm -rf "$folder/python" "$folder/venv" "$folder/bin"
mkdir -p "$folder/python" "$folder/bin"
cp -R "$source/pyproject.toml" "$source/dunvarre" "$folder/python"
ln -s "$python" "$folder/bin/python3"
cd "$folder"
printf '%s\n' "$commands" | PATH="$folder/bin:$PATH" sh -eux
