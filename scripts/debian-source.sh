# Sourced by the scripts that build a dependency from Debian's own source
# package: a private sources list with private apt state and cache folders
# (nothing under /etc/apt changes), shared by every clone through the cache.
#
#   debian_source PACKAGE FOLDER [VERSION]
#
# Unpacks the source of PACKAGE into FOLDER/tree (FOLDER is made anew) and
# sets debian_source_version. VERSION, when given, is tried first; then the
# newest version in the index and down the list, since a pocket can list a
# version whose files are not (yet) there.
debian_source() {
  local package=$1 src=$2 wanted=${3:-}
  local apt_dir="$cache/apt"
  mkdir -p "$apt_dir/state/lists/partial" "$apt_dir/cache/archives/partial" "$apt_dir/parts"
  cat >"$apt_dir/sources.sources" <<'LIST'
Types: deb deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb deb-src
URIs: http://deb.debian.org/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
LIST
  local apt_opts=(
    -o "Dir::Etc::SourceList=$apt_dir/sources.sources"
    -o "Dir::Etc::SourceParts=$apt_dir/parts"
    -o "Dir::State=$apt_dir/state"
    -o "Dir::State::status=/var/lib/dpkg/status"
    -o "Dir::Cache=$apt_dir/cache"
    -o "Debug::NoLocking=1"
    -o "APT::Sandbox::User=root"
  )
  # apt's own locks are off: one script at a time uses the private state.
  (
    flock 8
    apt-get "${apt_opts[@]}" -qq update
  ) 8>"$apt_dir/.lock"
  local versions v
  versions=$( { [ -n "$wanted" ] && echo "$wanted"; apt-cache "${apt_opts[@]}" showsrc "$package" |
    sed -n 's/^Version: //p' | sort -u -r -V; } )
  rm -rf "$src"
  mkdir -p "$src"
  debian_source_version=""
  for v in $versions; do
    if (cd "$src" && apt-get "${apt_opts[@]}" -qq source --download-only "$package=$v" >/dev/null 2>&1); then
      debian_source_version=$v
      break
    fi
  done
  [ -n "$debian_source_version" ] || { echo "no $package source could be fetched" >&2; return 1; }
  (cd "$src" && dpkg-source -x --no-check ./"${package}"_*.dsc tree >/dev/null)
}
