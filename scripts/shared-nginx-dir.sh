#!/usr/bin/env bash
# Prints the directory that holds the nginx tarballs the project does not
# fetch itself: $NGINX_SHARED_DIR when set, else shared/nginx beside the
# checkout, else beside the main checkout when this one is a git worktree.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)

if [ -n "${NGINX_SHARED_DIR:-}" ]; then
    echo "$NGINX_SHARED_DIR"
    exit 0
fi

if [ -d "$top/../shared/nginx" ]; then
    (cd "$top/../shared/nginx" && pwd)
    exit 0
fi

common=$(git -C "$top" rev-parse --path-format=absolute --git-common-dir \
             2>/dev/null || true)
if [ -n "$common" ] && [ -d "$common/../../shared/nginx" ]; then
    (cd "$common/../../shared/nginx" && pwd)
    exit 0
fi

echo "$top/../shared/nginx"
