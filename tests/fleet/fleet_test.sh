#!/usr/bin/env bash
# The play on a fleet of 50 hosts, each with a stand-in registry tree of its
# own (ansible_connection=local, REGISTRY_ROOT through turbomode_environment),
# run with 50 forks; then the checks that need no Windows host: the play's
# syntax, ansible-lint, the role's action with its modules faked
# (action_test.py), the Windows modules' arguments and results against
# ansible-doc, the requirements file against them; and the role's module
# against turbomode itself (module_test.py); ansible-test sanity on the
# collection (sanity_test.sh); and from the collection's tarball, installed:
# the module named by a task, the time limits, the target Pythons' floor,
# ansible-lint at the collection's root. The plays run with no collection but
# ansible-core's and the checkout's turbomode.fleet. The play over SSH,
# from the built collection, is ssh_test.sh.
#
#   fleet_test.sh TURBOMODE       TURBOMODE: the built program
set -uo pipefail
turbomode=$(realpath "${1:?usage: fleet_test.sh TURBOMODE}")
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../lib/harness.sh"
# shellcheck source=tests/data/facts.sh
. "$here/../data/facts.sh"
cd "$here/../.." || exit 1
collection=$PWD/deploy/ansible_collections/turbomode/fleet
playbook=turbomode.fleet.turbomode
work=$(mktemp -d)
key_path=$TREE_KEY_PATH
hosts=50
cleanup() {
  # A key made immutable for the test must be made mutable to go.
  [ -d "$work" ] && chattr -R -i "$work" 2>/dev/null
  [ -d "$work" ] && chmod -R u+w "$work" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# The inventory: host01 ... host50, each with its own registry tree.
{
  echo "controllers:"
  echo "  vars: {ansible_connection: local, ansible_python_interpreter: /usr/bin/python3, turbomode_command: '$turbomode'}"
  echo "  hosts:"
  for i in $(seq -w 1 $hosts); do
    echo "    host$i: {turbomode_environment: {REGISTRY_ROOT: '$work/host$i'}}"
    mkdir -p "$work/host$i/$key_path"
  done
} >"$work/inventory.yml"

# No collection but ansible-core's, the checkout's turbomode.fleet and
# ansible.posix, for the test's own JSON callback: nothing else on the path,
# nothing from Python's.
posix=$(/usr/bin/python3 -c 'import ansible_collections.ansible.posix as p; print(p.__path__[0])')
mkdir -p "$work/no-collections/ansible_collections/ansible" "$work/no-collections/ansible_collections/turbomode"
ln -s "$posix" "$work/no-collections/ansible_collections/ansible/posix"
ln -s "$collection" "$work/no-collections/ansible_collections/turbomode/fleet"
export ANSIBLE_STDOUT_CALLBACK=json ANSIBLE_NOCOLOR=1 ANSIBLE_LOCALHOST_WARNING=0 \
  ANSIBLE_HOST_KEY_CHECKING=0 ANSIBLE_RETRY_FILES_ENABLED=0 ANSIBLE_LOCAL_TEMP=$work/ansible-tmp
plays_env=(ANSIBLE_COLLECTIONS_PATH="$work/no-collections" ANSIBLE_COLLECTIONS_SCAN_SYS_PATH=0)

# play LABEL ARGS...: runs the playbook; leaves its JSON report in $work/LABEL.json
# and its exit status in $status.
play() {
  local label=$1 start=$EPOCHREALTIME
  shift
  env "${plays_env[@]}" ansible-playbook -i "$work/inventory.yml" -f $hosts "$playbook" "$@" >"$work/$label.json" 2>"$work/$label.err"
  status=$?
  times="$times $label $(python3 -c "print(f'{$EPOCHREALTIME - $start:.1f}')")s"
  progress "played $label: exit $status"
}
times=""

# stats LABEL: per host "HOST ok changed failures", sorted.
stats() {
  /usr/bin/python3 -c '
import json, sys
report = json.load(open(sys.argv[1]))
for host, s in sorted(report["stats"].items()):
    print(host, s["ok"], s["changed"], s["failures"] + s["unreachable"])
' "$work/$1.json"
}

# count LABEL FIELD: how many hosts have FIELD (changed or failures) > 0.
count() {
  local column
  case $2 in changed) column=3 ;; failures) column=4 ;; esac
  stats "$1" | awk -v c=$column '$c > 0 { n++ } END { print n + 0 }'
}

# The messages of failed tasks, per host: "HOST: MESSAGE", on one line.
failure_messages() {
  /usr/bin/python3 -c '
import json, sys
report = json.load(open(sys.argv[1]))
for play in report["plays"]:
    for task in play["tasks"]:
        for host, result in task["hosts"].items():
            if result.get("failed"):
                print(host + ": " + result.get("msg", "").replace("\n", " "))
' "$work/$1.json" | sort
}

# Every registry tree's value file, as bytes, for comparing.
trees() { for i in $(seq -w 1 $hosts); do echo "host$i $(value_hex "$work/host$i/$key_path/$TREE_VALUE_FILE" 2>/dev/null)"; done; }
fast=$VALUE_FILE_FAST
turbo=$VALUE_FILE_TURBO
# The hosts whose value is not the given one (compared as strings: as numbers,
# awk would take the two values for equal).
hosts_without() { trees | awk -v want="$1" '$2 "" != want "" { print $1 }'; }

# 1. The whole fleet to FAST, with no time limit.
play first -e turbomode_mode=fast -e turbomode_timeout=0
[ "$status" -eq 0 ] || fail "first run: exit status $status: $(tail -5 "$work/first.err")"
[ "$(count first changed)" -eq $hosts ] || fail "first run: $(count first changed) hosts changed, expected $hosts"
[ -z "$(hosts_without "$fast")" ] || fail "first run: not FAST on $(hosts_without "$fast" | tr '\n' ' ')"

# 2. Again: nothing to do, turbomode does not run; not forced by a "no",
# with a templated time limit, as operators write them.
play second -e turbomode_mode=fast -e turbomode_force=no -e 'turbomode_timeout={{ 10 * 3 }}'
[ "$status" -eq 0 ] || fail "second run: exit status $status, expected 0"
[ "$(count second changed)" -eq 0 ] || fail "second run: $(count second changed) hosts changed, expected 0"

# 3. Check mode with the other mode, with the diff: every host would
# change, no registry tree does.
trees >"$work/before-check"
play check -e turbomode_mode=turbo --check --diff
[ "$status" -eq 0 ] || fail "check run: exit status $status, expected 0"
[ "$(count check changed)" -eq $hosts ] || fail "check run: $(count check changed) hosts to change, expected $hosts"
trees | cmp -s - "$work/before-check" || fail "check run: a registry tree changed: $(trees | diff "$work/before-check" - | tr '\n' ' ')"

# 4. Forced: turbomode runs although every value is right.
play forced -e turbomode_mode=fast -e turbomode_force=true
[ "$status" -eq 0 ] || fail "forced run: exit status $status, expected 0"
[ "$(count forced changed)" -eq $hosts ] || fail "forced run: $(count forced changed) hosts changed, expected $hosts"

# 5. A mode that is neither: the play fails before any host is touched.
play invalid -e turbomode_mode=slow
[ "$status" -ne 0 ] || fail "invalid mode: the play succeeded"
[ "$(count invalid changed)" -eq 0 ] || fail "invalid mode: $(count invalid changed) hosts changed, expected 0"
trees | cmp -s - "$work/before-check" || fail "invalid mode: a registry tree changed: $(trees | diff "$work/before-check" - | tr '\n' ' ')"
# The role's verdict, on every host, naming the variable (ansible-core's
# own words after it change between versions).
[ "$(failure_messages invalid | grep -c '^host[0-9]*: Validation of arguments failed:.*turbomode_mode')" -eq $hosts ] ||
  fail "invalid mode: not every host refused naming turbomode_mode: $(failure_messages invalid | head -3)"

# 6. Broken hosts fail alone, their step named; the others go to TURBO.
# As a user the role still runs turbomode as root (turbomode_become, through
# sudo), whom a 0555 key does not stop: there the play runs without become,
# as the key's owner, whom it stops.
rm -rf "$work/host07/$key_path"
become=()
if [ "$(id -u)" -eq 0 ]; then
  chattr +i "$work/host13/$key_path" || fail "chattr +i: the file system cannot make the key read-only"
else
  chmod 0555 "$work/host13/$key_path"
  become=(-e turbomode_become=false)
fi
play broken -e turbomode_mode=turbo "${become[@]}"
[ "$status" -ne 0 ] || fail "broken hosts: the play reported success"
[ "$(count broken failures)" -eq 2 ] || fail "broken hosts: $(count broken failures) hosts failed, expected 2"
[ "$(count broken changed)" -eq $((hosts - 2)) ] ||
  fail "broken hosts: $(count broken changed) hosts changed, expected $((hosts - 2))"
failure_messages broken >"$work/messages"
said=$(role_said "$OPEN_KEY_FAILED")
want="host07: $ROLE_FAILED_1: $ROLE_KEY_MISSING$said"
grep -qxF "$want" "$work/messages" || fail "broken hosts: host07's message: '$(grep "^host07:" "$work/messages")', wanted '$want'"
if [ "$(id -u)" -eq 0 ]; then why="immutable"; else why="not writable"; fi
want="host13: $ROLE_FAILED_1: the key's directory is $why: $work/host13/$key_path$said"
grep -qxF "$want" "$work/messages" ||
  fail "broken hosts: host13's message: '$(grep "^host13:" "$work/messages")', wanted '$want'"
[ "$(wc -l <"$work/messages")" -eq 2 ] || fail "broken hosts: other failures than host07's and host13's: $(cat "$work/messages")"
[ "$(hosts_without "$turbo" | tr '\n' ' ')" = "host07 host13 " ] ||
  fail "broken hosts: not TURBO on $(hosts_without "$turbo" | tr '\n' ' ')"
[ "$(value_hex "$work/host13/$key_path/$TREE_VALUE_FILE")" = "$fast" ] ||
  fail "broken hosts: the read-only key's value changed to $(value_hex "$work/host13/$key_path/$TREE_VALUE_FILE"), expected $fast"

# 7. What can be checked without a Windows host: the syntax, ansible-lint
# (its settings beside the play; the play once more against the schema,
# with a number for max_fail_percentage), the role's argument specs as
# ansible-doc reads them, the role's action with a fake in place of the
# modules it runs (tests/fleet/action_test.py: its Windows path, and the
# ansible.windows modules' arguments and results against their
# documentation), and the install play's Windows tasks against theirs.
progress "the syntax check, ansible-lint, ansible-doc, the action's test"
env "${plays_env[@]}" ansible-playbook --syntax-check -i "$work/inventory.yml" "$playbook" >"$work/syntax" 2>&1 ||
  fail "syntax check: $(cat "$work/syntax")"
# On a copy: ansible-lint leaves its cache (.ansible/) in the directory it lints.
mkdir -p "$work/lint/ansible_collections/turbomode"
cp -a "$collection" "$work/lint/ansible_collections/turbomode/fleet"
(cd "$work/lint/ansible_collections/turbomode/fleet" &&
  env ANSIBLE_COLLECTIONS_PATH="$work/lint:$work/no-collections" ANSIBLE_COLLECTIONS_SCAN_SYS_PATH=0 \
    ansible-lint --nocolor playbooks/turbomode.yml roles/turbomode) >"$work/lint.out" 2>&1 ||
  fail "ansible-lint: $(cat "$work/lint.out")"
# The install play names ansible.windows' modules: the machine's collections too.
(cd "$work/lint/ansible_collections/turbomode/fleet" && ANSIBLE_COLLECTIONS_PATH="$work/lint" ansible-lint --nocolor playbooks/install.yml) \
  >"$work/lint-install" 2>&1 || fail "ansible-lint of the install play: $(cat "$work/lint-install")"
mkdir "$work/schema"
sed 's/^\(  max_fail_percentage:\).*/\1 100/' "$collection/playbooks/turbomode.yml" >"$work/schema/turbomode.yml"
(cd "$work/schema" && env "${plays_env[@]}" ansible-lint --nocolor --profile production --offline turbomode.yml) >"$work/schema.out" 2>&1 ||
  fail "ansible-lint, schema: $(cat "$work/schema.out")"
env "${plays_env[@]}" ansible-doc -t role -j turbomode.fleet.turbomode >"$work/role.json" 2>&1 || fail "ansible-doc of the role: $(cat "$work/role.json")"
/usr/bin/python3 - "$work/role.json" "$collection/roles/turbomode/README.md" <<'EOF' || fail "the role's variables as ansible-doc reads them, and its README"
import json, sys
options = json.load(open(sys.argv[1]))["turbomode.fleet.turbomode"]["entry_points"]["main"]["options"]
want = {"turbomode_mode": ("str", None), "turbomode_command": ("str", ""), "turbomode_environment": ("dict", {}),
        "turbomode_force": ("bool", False), "turbomode_become": ("bool", True), "turbomode_timeout": ("int", 60)}
got = {name: (o["type"], o.get("default")) for name, o in options.items()}
assert got == want, "got %r, wanted %r" % (got, want)
assert options["turbomode_mode"]["choices"] == ["turbo", "fast"] and options["turbomode_mode"]["required"], options["turbomode_mode"]
# The role's README lists the same variables with the same defaults.
rows = [line.split("|")[1:4] for line in open(sys.argv[2]) if line.startswith("| `turbomode_")]
readme = {name.strip(" `"): default.strip(" `") for name, _, default in rows}
documented = {name: "(required)" if o.get("required") else json.dumps(o.get("default")).lower() for name, o in options.items()}
assert readme == documented, "the README has %r, ansible-doc %r" % (readme, documented)
EOF
check "the role's action, with the modules it runs faked" /usr/bin/python3 "$here/action_test.py" "$collection"
/usr/bin/python3 - "$collection/playbooks/install.yml" "$collection/requirements.yml" <<'EOF' || fail "the install play's Windows tasks against ansible-doc, and the requirements file"
import json, re, subprocess, sys, yaml
files = [sys.argv[1]]
def tasks_of(data):
    for item in data:
        for key in ("tasks", "block"):
            if key in item:
                yield from tasks_of(item[key])
        if not any(k in item for k in ("tasks", "block", "hosts")):
            yield item
tasks = [t for f in files for t in tasks_of(yaml.safe_load(open(f)))]
text = "".join(open(f).read() for f in files)
windows = [t for t in tasks if any(k.startswith("ansible.windows.") for k in t)]
assert len(windows) == 4, "the Windows tasks moved: %d" % len(windows)
want = yaml.safe_load(open(sys.argv[2]))["collections"]
assert [c["name"] for c in want] == ["ansible.windows"], want
minimum = tuple(int(n) for n in re.search(r">=\s*([0-9.]+)", want[0]["version"]).group(1).split("."))
bad = []
for task in windows:
    module = next(k for k in task if k.startswith("ansible.windows."))
    doc = list(json.loads(subprocess.run(["ansible-doc", "-j", module], capture_output=True, check=True).stdout).values())[0]
    args = task[module] if isinstance(task[module], dict) else {}
    options = doc["doc"]["options"]
    bad += [f"{module}: no option {a}" for a in args if a not in options]
    # Each result read from this task's register is one the module returns.
    if "register" in task:
        used = set(re.findall(re.escape(task["register"]) + r"\.(\w+)", text))
        bad += [f"{module}: no result {r}" for r in sorted(used) if r not in (doc.get("return") or {})]
    # The declared minimum has the module and every option used.
    for what, entry in [(module, doc["doc"])] + [(f"{module} {a}", options.get(a, {})) for a in args]:
        added = entry.get("version_added")
        if entry.get("version_added_collection") == "ansible.windows" and added:
            if tuple(int(n) for n in added.split(".")) > minimum:
                bad.append(f"{what} came with ansible.windows {added}, after the declared minimum")
if bad:
    print("\n".join(bad))
sys.exit(1 if bad else 0)
EOF
progress "ansible-galaxy on the requirements file"
# ansible-galaxy reads the requirements file as it is meant: offline, with
# a stand-in ansible.windows of a given version as the only one installed
# (whatever this machine has), the declared minimum and the version just
# below the bound satisfy it (nothing to install), the bound and one below
# the minimum do not (and offline there is nowhere to get another).
requirements=$collection/requirements.yml
range=$(sed -n 's/^ *version: *"\(.*\)"/\1/p' "$requirements")
minimum=$(sed -n 's/.*>=\([0-9.]*\).*/\1/p' <<<"$range") bound=$(sed -n 's/.*<\([0-9.]*\).*/\1/p' <<<"$range")
[ -n "$minimum" ] && [ -n "$bound" ] || fail "requirements.yml: no minimum and bound in '$range'"
below_bound=$((${bound%%.*} - 1)).99.99 below_minimum=0.0.1
[ "$minimum" = 0.0.1 ] && below_minimum=0.0.0
for case in "$minimum 0" "$below_bound 0" "$bound 1" "$below_minimum 1"; do
  read -r version refused <<<"$case"
  galaxy=$work/galaxy-$version
  mkdir -p "$galaxy/ansible_collections/ansible/windows"
  printf '{"collection_info": {"namespace": "ansible", "name": "windows", "version": "%s", "dependencies": {}}, "format": 1}\n' \
    "$version" >"$galaxy/ansible_collections/ansible/windows/MANIFEST.json"
  ANSIBLE_COLLECTIONS_PATH=$galaxy ANSIBLE_COLLECTIONS_SCAN_SYS_PATH=0 \
    ansible-galaxy collection install --offline -r "$requirements" -p "$galaxy" >"$work/galaxy.out" 2>&1
  got=$?
  if [ "$refused" = 0 ] && [ $got -ne 0 ]; then
    fail "ansible-galaxy: ansible.windows $version does not satisfy '$range': $(cat "$work/galaxy.out")"
  elif [ "$refused" = 1 ] && [ $got -eq 0 ]; then
    fail "ansible-galaxy: ansible.windows $version satisfies '$range'"
  fi
done

progress "ansible-test sanity on the collection"
check "ansible-test sanity on the collection" bash "$here/sanity_test.sh"

# 8. From the collection's tarball, installed as users install it: a task
# that names the module gets its own options, whatever the host's role
# variables say, and unknown ones are refused; the env is kept out of the
# output, the registry root (the result's store) not; the time limit is
# refused out of range, from the task and from the role; the floor of
# target Python under this ansible-core works and each older one is told
# the floor; and ansible-lint's production profile passes on the installed
# collection, every finding failing the test.
progress "the installed collection: the module by its options, time limits, Python floors, ansible-lint"
installed=$work/installed
bash scripts/build-collection "$collection" "$work/dist" >"$work/build.out" 2>&1 || fail "build-collection: $(cat "$work/build.out")"
ansible-galaxy collection install --offline -p "$installed" "$work"/dist/turbomode-fleet-*.tar.gz >"$work/install.out" 2>&1 ||
  fail "installing the tarball: $(cat "$work/install.out")"
mkdir -p "$installed/ansible_collections/ansible" && ln -s "$posix" "$installed/ansible_collections/ansible/posix"
tarball_env=(ANSIBLE_COLLECTIONS_PATH="$installed" ANSIBLE_COLLECTIONS_SCAN_SYS_PATH=0)
mkdir -p "$work/direct-A/$key_path" "$work/direct-B/$key_path"
cat >"$work/direct-inventory.yml" <<EOF
direct:
  vars: {ansible_connection: local, ansible_python_interpreter: /usr/bin/python3}
  hosts:
    named: {turbomode_mode: fast, turbomode_environment: {REGISTRY_ROOT: '$work/direct-B'}}
EOF
cat >"$work/direct.yml" <<EOF
- hosts: direct
  gather_facts: false
  tasks:
    - turbomode.fleet.turbomode_set: {mode: turbo, program: '$turbomode', env: {REGISTRY_ROOT: '$work/direct-A', API_TOKEN: not-for-the-log-4711}}
    - turbomode.fleet.turbomode_set: {mdoe: turbo, bogus: 1}
      ignore_errors: true
    - turbomode.fleet.turbomode_set: {mode: fast, program: '$turbomode', env: {REGISTRY_ROOT: '$work/direct-A'}, timeout: -1}
      ignore_errors: true
    - turbomode.fleet.turbomode_set: {mode: fast, program: '$turbomode', env: {REGISTRY_ROOT: '$work/direct-A'}, timeout: 99999999999999999999}
      ignore_errors: true
EOF
env "${tarball_env[@]}" ansible-playbook -i "$work/direct-inventory.yml" "$work/direct.yml" >"$work/direct.json" 2>"$work/direct.err" ||
  fail "the play naming the module: exit $?: $(tail -5 "$work/direct.err")"
[ "$(value_hex "$work/direct-A/$key_path/$TREE_VALUE_FILE" 2>/dev/null)" = "$turbo" ] ||
  fail "the task's mode turbo and registry tree A: A holds '$(value_hex "$work/direct-A/$key_path/$TREE_VALUE_FILE" 2>/dev/null)', wanted TURBO"
[ ! -e "$work/direct-B/$key_path/$TREE_VALUE_FILE" ] || fail "the task's registry tree A: the inventory's registry tree B was written"
! grep -q not-for-the-log-4711 "$work/direct.json" || fail "the env's API_TOKEN is in the play's JSON output"
/usr/bin/python3 - "$work/direct.json" "$work/direct-A" <<'EOF' || fail "the tasks naming the module, from the tarball"
import json, re, sys
tasks = json.load(open(sys.argv[1]))["plays"][0]["tasks"]
first, unknown, negative, huge = [task["hosts"]["named"] for task in tasks]
bad = []
if not first.get("changed") or first.get("before") != "absent" or first.get("after") != "TURBO" or first.get("store") != sys.argv[2]:
    bad.append("mode turbo, registry tree A: %s" % {k: first.get(k) for k in ("changed", "before", "after", "store", "msg")})
if (first.get("invocation") or {}).get("module_args", {}).get("mode") != "turbo":
    bad.append("no invocation.module_args with the mode: %r" % first.get("invocation"))
if not unknown.get("failed") or not all(re.search(r"\b%s\b" % n, unknown.get("msg", "")) for n in ("mdoe", "bogus")):
    bad.append("mdoe and bogus: %r" % unknown.get("msg"))
for name, result in (("-1", negative), ("99999999999999999999", huge)):
    msg = result.get("msg", "")
    if not result.get("failed") or not re.search(r"\btimeout\b", msg) or "Unexpected failure" in msg or "Traceback" in msg:
        bad.append("timeout %s: %r" % (name, msg))
print("\n".join(bad))
sys.exit(1 if bad else 0)
EOF
# The role's time limit, from the tarball: refused on every host, naming the
# variable, no traceback.
for timeout in -1 99999999999999999999; do
  env "${tarball_env[@]}" ansible-playbook -i "$work/inventory.yml" -f $hosts turbomode.fleet.turbomode -e turbomode_mode=fast \
    -e turbomode_timeout=$timeout >"$work/timeout$timeout.json" 2>"$work/timeout.err" && fail "turbomode_timeout=$timeout: the play succeeded"
  [ "$(failure_messages "timeout$timeout" | grep -c '^host[0-9]*: Validation of arguments failed:.*turbomode_timeout must be')" -eq $hosts ] ||
    fail "turbomode_timeout=$timeout: not every host refused naming turbomode_timeout: $(failure_messages "timeout$timeout" | head -2) $(tail -3 "$work/timeout.err")"
done

# The target Pythons of the image's pyenv tree: the floor under this
# ansible-core (the module's docs) works; each older one is told the floor.
core=$(/usr/bin/python3 -c 'from ansible.release import __version__ as v; print(".".join(v.split(".")[:2]))')
case $core in 2.14) floor=3.6 ;; 2.19) floor=3.8 ;; *) floor= ;; esac
pyenv=${PYENV_ROOT:-$HOME/.pyenv}/versions
if [ -z "$floor" ]; then
  fail "the module's docs state no Python floor for ansible-core $core"
elif [ ! -d "$pyenv" ]; then
  echo "NOTE: no pyenv tree at $pyenv: the Python floor ($floor under ansible-core $core) not tested"
else
  {
    echo "pythons:"
    echo "  vars: {ansible_connection: local, turbomode_command: '$turbomode', turbomode_mode: turbo}"
    echo "  hosts:"
    for python in "$pyenv"/*/bin/python; do
      version=$("$python" -c 'import sys; print("%d.%d" % sys.version_info[:2])') || continue
      [ "$(printf '%s\n' "$version" "$floor" | sort -V | tail -1)" = "$floor" ] || continue
      mkdir -p "$work/py$version/$key_path"
      echo "    py$version: {ansible_python_interpreter: '$python', turbomode_environment: {REGISTRY_ROOT: '$work/py$version'}}"
    done
  } >"$work/pythons.yml"
  grep -q "py$floor:" "$work/pythons.yml" || fail "no Python $floor in $pyenv, the floor under ansible-core $core"
  env "${tarball_env[@]}" ansible-playbook -i "$work/pythons.yml" -e turbomode_hosts=pythons turbomode.fleet.turbomode \
    >"$work/pythons.json" 2>"$work/pythons.err"
  /usr/bin/python3 - "$work/pythons.json" "$floor" <<'EOF' || fail "the target Pythons under ansible-core $core: $(tail -3 "$work/pythons.err")"
import json, sys
floor = sys.argv[2]
results = json.load(open(sys.argv[1]))["plays"][0]["tasks"][-1]["hosts"]
bad = []
for host, result in sorted(results.items()):
    version, msg = host[2:], result.get("msg", "")
    if version == floor:
        ok = result.get("changed") and not result.get("failed")
    else:
        ok = result.get("failed") and ("Python %s" % floor) in msg and "deserialization" not in msg
    print("  Python %s: %s" % (version, msg.replace("\n", " ")[:200]))
    if not ok:
        bad.append("Python %s: %s" % (version, msg))
if len(results) < 2:
    bad.append("no Python below the floor %s to try: %s" % (floor, sorted(results)))
print("\n".join("FAIL: " + b for b in bad))
sys.exit(1 if bad else 0)
EOF
fi

# ansible-lint at the installed collection's root, with its own settings, on
# a copy (its cache is left where it lints); the machine's collections
# after it, as an operator's, for the install play's ansible.windows.
cp -a "$installed" "$work/lint-installed"
(cd "$work/lint-installed/ansible_collections/turbomode/fleet" &&
  env ANSIBLE_COLLECTIONS_PATH="$work/lint-installed" ansible-lint --nocolor) \
  >"$work/lint-installed.out" 2>&1 || fail "ansible-lint of the installed collection: $(grep -v '^$' "$work/lint-installed.out" | tail -30)"

# 9. The module against the stand-in: the same registry trees, the same verdicts.
[ "$(id -u)" -eq 0 ] || skip_or_fail 0 "the module's test needs root (chattr, mounts)"
progress "the module's test"
check "the role's module against turbomode" unshare -m --propagation private /usr/bin/python3 "$here/module_test.py" "$turbomode" \
  "$collection"

echo "fleet of $hosts hosts:$times"
finish "fleet of $hosts hosts"
