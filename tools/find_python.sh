# Sourced by the environment scripts: find_python X.Y prints the path of a Python X.Y
# interpreter (NOLAR_PYTHON / NOLAR_PYTHON311 first, then the PATH, pyenv and the usual places).
find_python() {
    local version=$1 override=$2 candidate
    for candidate in "$override" "python$version" "$(pyenv root 2>/dev/null)/versions/$version"*/bin/"python$version" \
        "$HOME"/.pyenv/versions/"$version"*/bin/"python$version" /usr/bin/"python$version" /usr/local/bin/"python$version"; do
        [ -n "$candidate" ] || continue
        if command -v "$candidate" >/dev/null 2>&1 &&
            "$candidate" -c "import sys; assert '%d.%d' % sys.version_info[:2] == '$version'" 2>/dev/null; then
            command -v "$candidate"
            return 0
        fi
    done
    echo "No Python $version found: install it (pyenv install $version) or set ${3:-NOLAR_PYTHON}." >&2
    return 1
}
