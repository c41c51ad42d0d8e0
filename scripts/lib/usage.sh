# usage.sh - sourced first by the scripts beside it, so that --help and a
# wrong argument are answered before a script installs or starts anything:
#
#   . "$(dirname "$0")/lib/usage.sh"
#   no_arguments "$@"          # a script that takes none
#
# Plain sh, for the scripts that run under /bin/sh too.

# Prints the comment block at the top of the calling script, without "# ".
usage() { sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"; }

# unknown ARG: names ARG, prints the usage to stderr and exits 2.
unknown() { echo "$(basename "$0"): unknown argument: $1" >&2; usage >&2; exit 2; }

# no_arguments "$@": the usage for -h or --help (exit 0), unknown for any
# other first argument.
no_arguments() {
  case "${1:-}" in
    -h|--help) usage; exit 0 ;;
    "") ;;
    *) unknown "$1" ;;
  esac
}
