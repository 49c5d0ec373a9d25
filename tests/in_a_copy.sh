# Sourced by the tests that work in a copy of the source tree: `in_a_copy
# SOURCE_DIR` sets work (a folder removed on exit) and tree ($work/tree, the
# sources as a checkout holds them, with files not yet committed but not the
# ignored ones: build folders, dist/).

fail() {
  echo "FAILED: $*"
  exit 1
}

in_a_copy() {
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  tree=$work/tree
  mkdir "$tree"
  if git -C "$1" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    (cd "$1" && git ls-files -z --cached --others --exclude-standard |
      tar -cf - --null --no-recursion --ignore-failed-read -T - 2>/dev/null) | tar -xf - -C "$tree"
  else
    (cd "$1" && tar -cf - --exclude='./build*' --exclude=./dist .) | tar -xf - -C "$tree"
  fi
}
