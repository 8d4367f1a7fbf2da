#!/bin/sh
# tools/install-deps.sh while another install holds the package manager's
# locks: it waits for them and then succeeds, where it used to fail at once.
# apt runs against a scratch copy of its state (its own package lists, cache
# and dpkg status, no sources), so the machine's own locks are never taken;
# a stand-in dpkg-query reports every package of the leg missing, which the
# scratch status holds installed already, so the install changes nothing.
# A holder takes the lists' lock for 3 seconds (apt-get update) and dpkg's
# frontend lock for 6 (apt-get install). Skipped (77) unless run as root
# with apt-get and python3.
#
#   install_deps_lock_test.sh SOURCE_DIR LEG
source_dir=$1
leg=$2
[ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null && command -v python3 >/dev/null ||
    { echo "skipped: needs root, apt-get and python3"; exit 77; }
work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/lists/partial" "$work/cache/archives/partial" "$work/dpkg/updates" \
         "$work/none" "$work/log" "$work/bin"
cp /var/lib/dpkg/status "$work/dpkg/status" || exit 1
cat > "$work/apt.conf" <<CONF
Dir::State::Lists "$work/lists";
Dir::State::status "$work/dpkg/status";
Dir::Cache "$work/cache";
Dir::Log "$work/log";
Dir::Etc::SourceList "/dev/null";
Dir::Etc::SourceParts "$work/none";
Dir::Etc::Parts "$work/none";
APT::Sandbox::User "root";
CONF
printf '#!/bin/sh\nexit 1\n' > "$work/bin/dpkg-query"
chmod +x "$work/bin/dpkg-query"

python3 - "$work" <<'HOLD' &
import fcntl, os, sys, time
work = sys.argv[1]
held = []
for path in ("lists/lock", "dpkg/lock-frontend"):
    descriptor = os.open(os.path.join(work, path), os.O_RDWR | os.O_CREAT, 0o640)
    fcntl.lockf(descriptor, fcntl.LOCK_EX)
    held.append(descriptor)
open(os.path.join(work, "held"), "w").close()
time.sleep(3)
os.close(held[0])
time.sleep(3)
open(os.path.join(work, "releasing"), "w").close()
os.close(held[1])
HOLD
holder=$!
while [ ! -e "$work/held" ]; do sleep 0.1; done

started=$(date +%s)
APT_CONFIG="$work/apt.conf" PATH="$work/bin:$PATH" DUNVARRE_PACKAGE_LOCK_WAIT=60 \
    "$source_dir/tools/install-deps.sh" "$leg" > "$work/output" 2>&1
status=$?
took=$(($(date +%s) - started))
waited=no
[ -e "$work/releasing" ] && waited=yes
wait "$holder"
cat "$work/output"
if [ "$status" -ne 0 ]; then
    echo "FAILED: install-deps.sh ended with status $status after ${took}s while the locks were held"
    exit 1
fi
# Ended while dpkg's lock was still held: it did not wait for it. (A time
# would not tell: on a busy machine install-deps.sh may start late.)
if [ "$waited" = no ]; then
    echo "FAILED: install-deps.sh ended after ${took}s, while dpkg's lock was still held: it did not wait for it"
    exit 1
fi
echo "install-deps-lock: waited ${took}s for the locks, then succeeded: passed"
