#!/usr/bin/env bash
# Keeps the floors of the house: every folder of src/ is one library, and the top CMakeLists.txt
# lists them ground floor first. A file may include its own folder, a folder on a lower floor that
# its library links (directly or through another library it links), and nothing else: an include
# that runs back up a floor, or reaches a folder the library does not link, fails the check.
#
#   scripts/check-layers.sh          # prints every offending include, exits 1 if there is one
#   scripts/check-layers.sh --edges  # prints the folder-to-folder includes found ("a -> b")
set -euo pipefail
cd "$(dirname "$0")/.."

# The floors, in the order the top CMakeLists.txt adds the folders.
mapfile -t floors < <(sed -n '/^foreach(dir /,/)$/p' CMakeLists.txt | tr ' ()' '\n\n\n' |
  grep -E '^(proto|src/)' || true)
if ((${#floors[@]} == 0)); then
  echo "check-layers: no folder list found in CMakeLists.txt" >&2
  exit 2
fi

declare -A floorOf libOf folderOfLib deps
for i in "${!floors[@]}"; do floorOf[${floors[$i]}]=$i; done

# Each folder's library name and the libraries it links (our own only).
for dir in "${floors[@]}"; do
  [[ -f $dir/CMakeLists.txt ]] || continue
  call=$(tr '\n' ' ' <"$dir/CMakeLists.txt" | grep -oE '(ravo_library|add_library)\( *[A-Za-z0-9_]+[^)]*\)' |
    head -1 || true)
  [[ -n $call ]] || continue
  name=$(sed -E 's/^[a-z_]+\( *([A-Za-z0-9_]+).*/\1/' <<<"$call")
  libOf[$dir]=$name
  folderOfLib[$name]=$dir
  deps[$name]=$(sed -nE 's/.*DEPS (.*)\)/\1/p' <<<"$call" | sed -E 's/ (SOURCES|LABEL) .*//')
done
# Libraries made in a folder without ravo_library (the generated protocol code).
for dir in "${floors[@]}"; do
  if [[ -z ${libOf[$dir]:-} && -f $dir/CMakeLists.txt ]]; then
    name=$(grep -oE 'add_library\( *[A-Za-z0-9_]+' "$dir/CMakeLists.txt" | head -1 | sed -E 's/.*\( *//')
    [[ -n $name ]] && libOf[$dir]=$name && folderOfLib[$name]=$dir
  fi
done

# The folders a library reaches, itself included.
reach() {
  local -A seen=()
  local -a todo=("$1")
  while ((${#todo[@]})); do
    local lib=${todo[-1]}
    unset 'todo[-1]'
    [[ -n ${seen[$lib]:-} ]] && continue
    seen[$lib]=1
    for d in ${deps[$lib]:-}; do
      [[ -n ${folderOfLib[$d]:-} ]] && todo+=("$d")
    done
  done
  for lib in "${!seen[@]}"; do echo "${folderOfLib[$lib]}"; done
}

# The folder of an included path: the longest folder of the list it lies in; generated protocol
# headers (*.pb.h) belong to proto.
folderOfInclude() {
  local path=$1 best=""
  if [[ $path == *.pb.h ]]; then
    echo proto
    return
  fi
  for dir in "${floors[@]}"; do
    local rel=${dir#src/}
    if [[ $path == "$rel"/* && -e src/$path && ${#dir} -gt ${#best} ]]; then best=$dir; fi
  done
  echo "$best"
}

edges=0
[[ ${1:-} == --edges ]] && edges=1
bad=0
declare -A reachOf shown
for dir in "${floors[@]}"; do
  [[ $dir == src/* ]] || continue
  lib=${libOf[$dir]:-}
  [[ -n $lib ]] || continue
  reachOf[$dir]=" $(reach "$lib" | tr '\n' ' ') "
  for file in "$dir"/*.h "$dir"/*.cpp; do
    [[ -e $file ]] || continue
    while IFS= read -r line; do
      inc=$(sed -E 's/^#include "([^"]+)".*/\1/' <<<"$line")
      to=$(folderOfInclude "$inc")
      [[ -n $to && $to != "$dir" ]] || continue
      if ((edges)); then
        key="$dir -> $to"
        [[ -z ${shown[$key]:-} ]] && shown[$key]=1 && echo "$key"
        continue
      fi
      if ((floorOf[$to] > floorOf[$dir])); then
        echo "$file: includes \"$inc\" of $to, a higher floor than $dir"
        bad=1
      elif [[ ${reachOf[$dir]} != *" $to "* ]]; then
        echo "$file: includes \"$inc\" of $to, which library $lib does not link"
        bad=1
      fi
    done < <(grep -E '^#include "' "$file" || true)
  done
done
if ((!edges && bad)); then
  echo "check-layers: includes that break the floors (see above)" >&2
  exit 1
fi
exit 0
