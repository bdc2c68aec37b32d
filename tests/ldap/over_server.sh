#!/usr/bin/env bash
# Runs a test program over the test server whose env file (written by
# scripts/slapd.sh, ds389.sh or samba-ad.sh) is named by QM_TEST_SERVER_ENV,
# or else by the first argument: the program's directory is its own base
# below the server's suffix, with the server's settings file.
#
#   over_server.sh DEFAULT_ENV_FILE OU PROGRAM [ARGUMENTS...]
#
# QM_DIRECTORY becomes ldap:///ou=OU,SUFFIX, followed by QM_DIRECTORY_TAIL
# when that is set (more entries of the list, such as directory files);
# QM_LDAP_SETTINGS the server's settings file. The env file is read as
# NAME=value lines (a value in single quotes as the scripts quote it), not
# run.
set -euo pipefail
[ $# -ge 3 ] || { echo "usage: $0 DEFAULT_ENV_FILE OU PROGRAM [ARGUMENTS...]" >&2; exit 2; }
env_file=${QM_TEST_SERVER_ENV:-$1}
ou=$2
shift 2
[ -r "$env_file" ] || { echo "over_server.sh: no test server's env file $env_file (its start test makes it)" >&2; exit 1; }
suffix="" settings=""
while IFS= read -r line; do
  name=${line%%=*}
  value=${line#*=}
  if [[ "$value" == \'*\' ]]; then
    value=${value:1:${#value}-2}
    value=${value//\'\\\'\'/\'}
  fi
  case "$name" in
    QM_SLAPD_SUFFIX) suffix=$value ;;
    QM_SLAPD_SETTINGS) settings=$value ;;
  esac
done < "$env_file"
[ -n "$suffix" ] && [ -n "$settings" ] || { echo "over_server.sh: $env_file names no suffix or settings" >&2; exit 1; }
export QM_TEST_SERVER_ENV=$env_file
export QM_DIRECTORY="ldap:///ou=$ou,$suffix${QM_DIRECTORY_TAIL:-}"
export QM_LDAP_SETTINGS=$settings
exec "$@"
