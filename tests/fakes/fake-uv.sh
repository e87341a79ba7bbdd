#!/bin/sh
# A fake uv for installer tests (served as the resource "uv.gz"). It accepts only
#   uv tool install --force <package>==<version>
# with UV_TOOL_DIR, UV_TOOL_BIN_DIR, UV_PYTHON_INSTALL_DIR and UV_CACHE_DIR set and
# UV_PYTHON_PREFERENCE "only-managed"; anything else exits 2. Every call appends one JSON line
# to FAKE_UV_LOG (default "$HOME/fake-uv.log") with its arguments, PATH and the UV_ variables.
# Package "fails" exits 1 with an error on stderr; any other package gets
# "<UV_TOOL_BIN_DIR>/<package>" (prints "<package> <version>"), "<UV_TOOL_DIR>/<package>/",
# "<UV_PYTHON_INSTALL_DIR>/" and a file in "<UV_CACHE_DIR>/".

json_text() {
  printf '"%s"' "$(printf '%s' "$1" | sed -e 's/\\/\\\\/g' -e 's/"/\\"/g' -e 's/	/\\t/g')"
}

log="${FAKE_UV_LOG:-$HOME/fake-uv.log}"
{
  printf '{"args":['
  sep=''
  for a in "$@"; do
    printf '%s%s' "$sep" "$(json_text "$a")"
    sep=','
  done
  printf '],"PATH":%s' "$(json_text "${PATH-}")"
  for v in UV_TOOL_DIR UV_TOOL_BIN_DIR UV_PYTHON_INSTALL_DIR UV_CACHE_DIR UV_PYTHON_PREFERENCE; do
    eval "value=\${$v-}"
    printf ',"%s":%s' "$v" "$(json_text "$value")"
  done
  printf '}\n'
} >> "$log"

refuse() {
  echo "fake-uv: $1" >&2
  exit 2
}

[ "$#" -eq 4 ] || refuse "expected 'tool install --force <package>==<version>', got $# arguments"
[ "$1" = tool ] && [ "$2" = install ] && [ "$3" = --force ] || refuse "expected 'tool install --force', got '$1 $2 $3'"
case "$4" in
  *==*) ;;
  *) refuse "expected <package>==<version>, got '$4'" ;;
esac
package="${4%%==*}"
version="${4#*==}"
[ -n "$package" ] && [ -n "$version" ] || refuse "empty package or version in '$4'"
for v in UV_TOOL_DIR UV_TOOL_BIN_DIR UV_PYTHON_INSTALL_DIR UV_CACHE_DIR; do
  eval "value=\${$v-}"
  [ -n "$value" ] || refuse "$v is not set"
done
[ "${UV_PYTHON_PREFERENCE-}" = only-managed ] || refuse "UV_PYTHON_PREFERENCE is '${UV_PYTHON_PREFERENCE-}', not only-managed"

if [ "$package" = fails ]; then
  echo "error: Because fails==$version is unavailable and you require fails==$version, we can conclude that your requirements are unsatisfiable." >&2
  exit 1
fi

mkdir -p "$UV_TOOL_DIR/$package" "$UV_TOOL_BIN_DIR" "$UV_PYTHON_INSTALL_DIR/cpython-3.12" "$UV_CACHE_DIR" || exit 1
printf 'version = "%s"\n' "$version" > "$UV_TOOL_DIR/$package/uv-receipt.toml"
printf 'cached wheel of %s\n' "$package" > "$UV_CACHE_DIR/$package-$version.whl"
printf '#!/bin/sh\necho '"'"'%s %s'"'"'\n' "$package" "$version" > "$UV_TOOL_BIN_DIR/$package"
chmod 0755 "$UV_TOOL_BIN_DIR/$package"
echo "Installed 1 executable: $package"
