# shellcheck shell=bash
# Reads scripts/versions, the table of the nginx versions the modules are
# built and tested against.  Sourced by build.sh, test.sh, sanitize.sh and
# fuzz.sh, after they have set $top.

nginx_versions_file=$top/scripts/versions

# every known version, oldest first
known_versions() {
    awk '!/^[ \t]*(#|$)/ { print $1 }' "$nginx_versions_file"
}

# Sets tarball, tarball_source and tarball_sha256 for version $1; fails,
# setting nothing, when it is not in the table.
version_row() {
    local row
    row=$(awk -v v="$1" '!/^[ \t]*(#|$)/ && $1 == v { print $2, $3, $4 }' \
              "$nginx_versions_file")
    [ -n "$row" ] || return 1
    read -r tarball tarball_source tarball_sha256 <<< "$row"
}

# the major.minor series of the known versions, as "1.22, 1.24 and 1.26"
known_series() {
    known_versions | cut -d. -f1,2 | awk '!seen[$0]++' | paste -sd' ' \
        | sed 's/ /, /g; s/\(.*\), /\1 and /'
}

# the known versions in a sentence, as known_series
known_versions_text() {
    known_versions | paste -sd' ' | sed 's/ /, /g; s/\(.*\), /\1 and /'
}

# whether version $1 belongs to a known major.minor series
known_series_of() {
    known_versions | cut -d. -f1,2 | grep -qxF -- "$(echo "$1" | cut -d. -f1,2)"
}

# Whether version $1's source can be had here: a tarball of the shared
# directory must be there; one of the archive is fetched by build.sh.  When
# it cannot, says why on stderr.
version_available() {
    local tarball tarball_source tarball_sha256 shared
    version_row "$1" || { echo "nginx $1 is not a known version" >&2; return 1; }
    [ "$tarball_source" = shared ] || return 0
    shared=$("$top/scripts/shared-nginx-dir.sh")
    if [ ! -e "$shared/$tarball" ]; then
        echo "$shared/$tarball not found" >&2
        return 1
    fi
}
