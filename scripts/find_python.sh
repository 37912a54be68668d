# Sourced by scripts/setup: find_python prints the path of a Python 3.13
# interpreter. pyenv's versions come first, wherever pyenv keeps them
# ($PYENV_ROOT, what pyenv itself answers, ~/.pyenv); the version a shell has
# selected plays no part, so pyenv is asked for 3.13 by name.
find_python() {
  local c p
  local candidates=() roots=()
  [ -n "${PYENV_ROOT:-}" ] && roots+=("$PYENV_ROOT")
  if command -v pyenv >/dev/null 2>&1; then
    p="$(pyenv prefix 3.13 2>/dev/null || true)"
    [ -n "$p" ] && candidates+=("$p/bin/python3.13")
    p="$(pyenv root 2>/dev/null || true)"
    [ -n "$p" ] && roots+=("$p")
  fi
  [ -n "${HOME:-}" ] && roots+=("$HOME/.pyenv")
  for p in "${roots[@]}"; do
    candidates+=("$p"/versions/3.13*/bin/python3.13)
  done
  candidates+=(/usr/local/bin/python3.13 /usr/bin/python3.13 "$(command -v python3.13 2>/dev/null || true)")
  for c in "${candidates[@]}"; do
    [ -n "$c" ] && [ -x "$c" ] && "$c" -c 'import sys; assert sys.version_info[:2] == (3, 13)' 2>/dev/null \
      && { echo "$c"; return 0; }
  done
  return 1
}
