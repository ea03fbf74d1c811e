#!/usr/bin/env bash
# The layer check refuses an include that goes up a layer and accepts the allowed ones.
set -euo pipefail
check=$1
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/src/platform" "$root/src/jan_fs" "$root/src/shell" "$root/src/lib"
printf '#include "platform/a.hpp"\n' >"$root/src/jan_fs/ok.cpp"
printf '#include "platform/a.hpp"\n#include "shell/app.hpp"\n' >"$root/src/shell/ok.cpp"
printf '#include "jan_fs/x.hpp"\n#include "shell/app.hpp"\n' >"$root/src/lib/ok.cpp"
bash "$check" "$root/src"
printf '#include "shell/app.hpp"\n' >"$root/src/jan_fs/bad.cpp"
printf '#include "jan_fs/x.hpp"\n' >"$root/src/platform/bad.hpp"
printf '#include "jan_llm/x.hpp"\n' >"$root/src/jan_fs/bad2.cpp"
if out=$(bash "$check" "$root/src" 2>&1); then
  echo "the check passed a tree with includes that go the wrong way" >&2
  exit 1
fi
for want in "jan_fs/bad.cpp:1: jan_fs may not include a header of shell" \
  "platform/bad.hpp:1: platform may not include a header of jan_fs" \
  "jan_fs/bad2.cpp:1: jan_fs may not include a header of jan_llm"; do
  grep -qF "$want" <<<"$out" || { echo "missing: $want"; echo "$out"; exit 1; } >&2
done
