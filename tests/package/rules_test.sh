#!/usr/bin/env bash
# Checks the shipped Prometheus alert rules: promtool's check, the unit tests of
# prometheus_rules_test.yml (each alert fires on the series of its failure and stays quiet on
# the ones next to it), a unit test for every alert, and a README section for every runbook.
#   rules_test.sh SOURCE_DIR
set -uo pipefail

src=$1
rules=$src/packaging/prometheus/ravo-driver-rules.yml
tests=$src/tests/package/prometheus_rules_test.yml

if ! command -v promtool >/dev/null; then
  echo "FAILED: promtool is missing (scripts/setup-deps.sh installs the Debian package prometheus)"
  exit 1
fi

failures=0
fail() {
  failures=$((failures + 1))
  echo "FAILED: $*"
}

promtool check rules "$rules" || fail "promtool check rules"
promtool test rules "$tests" || fail "promtool test rules"

mapfile -t alerts < <(sed -n 's/^ *- alert: *\([A-Za-z0-9_]*\).*/\1/p' "$rules")
((${#alerts[@]})) || fail "no alert in $rules"
for a in "${alerts[@]}"; do
  grep -qE "alertname: *$a *$" "$tests" || fail "alert $a has no unit test in $tests"
done

# A runbook points at a README heading by its anchor: the heading in lower case, spaces as
# dashes, other punctuation dropped.
anchors=$(sed -n 's/^#\{1,6\} \(.*\)/\1/p' "$src/README.md" |
  tr '[:upper:]' '[:lower:]' | sed 's/ /-/g; s/[^a-z0-9_-]//g')
runbooks=$(sed -n 's/^ *runbook: *"\{0,1\}\([^"]*\)"\{0,1\} *$/\1/p' "$rules")
[[ $(wc -l <<<"$runbooks") -eq ${#alerts[@]} ]] ||
  fail "$(wc -l <<<"$runbooks") runbook annotations for ${#alerts[@]} alerts"
for r in $runbooks; do
  [[ $r == README.md#* ]] || {
    fail "runbook $r does not point at a README section"
    continue
  }
  grep -qxF "${r#README.md#}" <<<"$anchors" || fail "runbook $r: no such README section"
done

((failures == 0)) && echo "rules: ${#alerts[@]} alerts, all tested, every runbook found"
((failures == 0))
