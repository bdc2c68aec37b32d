# Shared parts of the private test servers' scripts (slapd.sh, ds389.sh,
# samba-ad.sh): sourced, not run. The caller sets `script` (its name, for
# messages).

# read_arguments ACTIONS ARGUMENTS...: the action and the folder of a
# script's command line (ACTION DIR; sets action, and dir made absolute).
read_arguments() {
  script_actions=$1
  shift
  [ $# -eq 2 ] || usage
  action=$1
  dir=$2
  case "$dir" in
    /*) ;;
    *) dir=$PWD/$dir ;;
  esac
}

usage() {
  echo "usage: $0 $script_actions DIR" >&2
  exit 2
}

# run_action: start, stop or env for a script that has start_server and
# stop_server of its own.
run_action() {
  case "$action" in
    start) start_server ;;
    stop)
      stop_server
      rm -rf "$dir"
      echo "$script: stopped"
      ;;
    env)
      [ -f "$dir/env" ] || { echo "$script: no server in $dir" >&2; exit 1; }
      cat "$dir/env"
      ;;
    *) usage ;;
  esac
}

# fresh_folder: the server of DIR stopped (the caller's stop_server) and DIR
# made afresh, for its owner alone.
fresh_folder() {
  stop_server
  rm -rf "$dir"
  mkdir -p "$dir"
  chmod 700 "$dir"
}

# A port on HOST (default 127.0.0.1) that nothing listens on now.
free_port() {
  # Below the kernel's range of local ports for outgoing connections: a
  # port from that range can be taken by any client's connection while a
  # stopped or killed server is away, and the server could not bind it
  # again when it is started anew.
  local host=${1:-127.0.0.1} port low=32768 high
  if [ -r /proc/sys/net/ipv4/ip_local_port_range ]; then
    read -r low high < /proc/sys/net/ipv4/ip_local_port_range
  fi
  [ "$low" -gt 12000 ] || low=32768
  for _ in $(seq 1 200); do
    port=$((10000 + RANDOM % (low - 10000)))
    if ! (exec 3<>"/dev/tcp/$host/$port") 2>/dev/null; then
      echo "$port"
      return
    fi
  done
  echo "$script: no free port found" >&2
  exit 1
}

# Percent-encodes a socket path for an ldapi:// URI.
ldapi_path() {
  local path=$1 out="" c i
  for ((i = 0; i < ${#path}; i++)); do
    c=${path:i:1}
    case "$c" in
      [A-Za-z0-9._~-]) out+=$c ;;
      *) out+=$(printf '%%%02X' "'$c") ;;
    esac
  done
  echo "$out"
}

# make_certificates KEYS [SUBJECT_ALT_NAMES]: a test CA, a server
# certificate signed by it (for 127.0.0.1 and localhost unless other names
# are given) and a second CA that signed nothing the server shows.
make_certificates() {
  local tls=$1/tls names=${2:-IP:127.0.0.1,DNS:localhost}
  mkdir -p "$tls"
  (
    cd "$tls"
    openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj "/CN=QMUTIL test CA" \
      -keyout ca.key -out ca.pem 2>/dev/null
    openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj "/CN=QMUTIL other CA" \
      -keyout other-ca.key -out other-ca.pem 2>/dev/null
    openssl req -newkey rsa:2048 -nodes -subj "/CN=localhost" \
      -keyout server.key -out server.csr 2>/dev/null
    printf '%s\n' "subjectAltName=$names" \
      "extendedKeyUsage=serverAuth" "basicConstraints=CA:FALSE" > server.ext
    openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 30 \
      -extfile server.ext -out server.pem 2>/dev/null
    rm -f server.csr server.ext ca.srl
    chmod 600 ./*.key
  )
}

# make_keys KEYS [SUBJECT_ALT_NAMES]: the passwords (random; no newline at
# the end, as ldap-utils' -y takes a file's whole content) and the
# certificates. PREFIX, when given as a third argument, starts each
# password (a server whose password rules want mixed characters).
make_keys() {
  local keys=$1 names=${2:-} prefix=${3:-}
  (umask 077
   printf '%s%s' "$prefix" "$(openssl rand -hex 18)" > "$keys/admin.pw"
   printf '%s%s' "$prefix" "$(openssl rand -hex 18)" > "$keys/reader.pw"
   printf 'not-the-password' > "$keys/wrong.pw")
  make_certificates "$keys" "$names"
}

# wait_answer URI [SECONDS]: waits until the server at URI answers an
# anonymous read of its root DSE: at most SECONDS (default 30).
wait_answer() {
  local uri=$1 seconds=${2:-30}
  for _ in $(seq 1 $((seconds * 10))); do
    if LDAPTLS_REQCERT=never ldapsearch -x -LLL -o nettimeout=2 -H "$uri" -b "" -s base \
        namingContexts >/dev/null 2>&1; then
      return 0
    fi
    sleep 0.1
  done
  echo "$script: the server does not answer at $uri" >&2
  return 1
}

# stop_pid_file PID_FILE: stops the process of the file (one that a test
# left stopped with SIGSTOP is let go on first) and removes the file.
stop_pid_file() {
  local pid_file=$1 pid
  [ -f "$pid_file" ] || return 0
  pid=$(cat "$pid_file")
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid" 2>/dev/null || true
    kill -CONT "$pid" 2>/dev/null || true
    for _ in $(seq 1 150); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    if kill -0 "$pid" 2>/dev/null; then
      kill -KILL "$pid" 2>/dev/null || true
    fi
  fi
  rm -f "$pid_file"
}

# write_client_settings FILE KEYS HOST [STARTTLS]: the directory client's
# settings for a server with the password files and CA of KEYS; uses the
# caller's admin_dn, reader_dn and suffix. With STARTTLS (yes) the
# client's ldap:// connections start TLS (a server that wants TLS for a
# simple bind).
write_client_settings() {
  local out=$1 keys=$2 host=$3 starttls=${4:-}
  {
    echo "# Directory client settings for the private test server."
    echo "host = $host"
    [ -z "$starttls" ] || echo "starttls = $starttls"
    cat <<EOT
bind_dn = $reader_dn
password_file = $keys/reader.pw
admin_dn = $admin_dn
admin_password_file = $keys/admin.pw
ca_file = $keys/tls/ca.pem
network_timeout = 5
timeout = 20
call_timeout = 120
# Test data only: the first load of a tree in a process may replace what
# earlier runs left below the test bases.
owned_base = $suffix
EOT
  } > "$out"
}

# quoted VALUE: VALUE as one shell word (for the env files, which shells
# source and the tests read).
quoted() {
  case "$1" in
    *[!A-Za-z0-9_./:,=@%+-]*) printf "'%s'" "${1//\'/\'\\\'\'}" ;;
    *) printf '%s' "$1" ;;
  esac
}

# write_env FILE PROFILE HOST URI LDAPS_URI LDAPI_URI PORT TLS_PORT KEYS
# SETTINGS: the variables every test server's env file holds (QM_SLAPD_*,
# whichever server it is, and QM_SERVER_PROFILE), from the caller's dir,
# suffix, admin_dn and reader_dn.
write_env() {
  local out=$1 profile=$2 host=$3 uri=$4 ldaps=$5 ldapi=$6 port=$7 tls_port=$8 keys=$9 settings=${10}
  {
    echo "QM_SERVER_PROFILE=$profile"
    echo "QM_SLAPD_HOST=$host"
    echo "QM_SLAPD_DIR=$(quoted "$dir")"
    echo "QM_SLAPD_SUFFIX=$(quoted "$suffix")"
    echo "QM_SLAPD_URI=$(quoted "$uri")"
    echo "QM_SLAPD_LDAPS_URI=$(quoted "$ldaps")"
    echo "QM_SLAPD_LDAPI_URI=$(quoted "$ldapi")"
    echo "QM_SLAPD_PORT=$port"
    echo "QM_SLAPD_TLS_PORT=$tls_port"
    echo "QM_SLAPD_ADMIN_DN=$(quoted "$admin_dn")"
    echo "QM_SLAPD_ADMIN_PASSWORD_FILE=$(quoted "$keys/admin.pw")"
    echo "QM_SLAPD_READER_DN=$(quoted "$reader_dn")"
    echo "QM_SLAPD_READER_PASSWORD_FILE=$(quoted "$keys/reader.pw")"
    echo "QM_SLAPD_WRONG_PASSWORD_FILE=$(quoted "$keys/wrong.pw")"
    echo "QM_SLAPD_CA_FILE=$(quoted "$keys/tls/ca.pem")"
    echo "QM_SLAPD_OTHER_CA_FILE=$(quoted "$keys/tls/other-ca.pem")"
    echo "QM_SLAPD_SETTINGS=$(quoted "$settings")"
  } > "$out"
}
