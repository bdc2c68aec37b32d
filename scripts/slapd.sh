#!/usr/bin/env bash
# A private OpenLDAP server for the tests: Debian's slapd with a cn=config of
# our own in a folder of its own, on free loopback ports.
#
#   scripts/slapd.sh start DIR   make DIR afresh and start the server in it
#   scripts/slapd.sh stop DIR    stop the server and remove DIR
#   scripts/slapd.sh env DIR     print the server's settings as shell lines
#
# The server: one mdb database o=qmtest (no fsync: test data only) with the
# schema of platform/directory/schema and the memberof overlay; a test CA,
# a server certificate for 127.0.0.1 and localhost signed by it, and a second
# CA that signed nothing the server shows (for the certificate that does
# not verify). Listeners: ldap:// and ldaps:// on 127.0.0.1, and ldapi://
# on a socket in DIR when its path is short enough.
#
# DIR/qmutil-ldap.conf is a settings file for the directory client (bind
# DNs, password files, CA, the server's host); DIR/env holds the same facts
# as NAME=value lines for the tests. Passwords are random, kept in files of
# mode 600, and never passed on a command line.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
schema=$here/platform/directory/schema/qmutil.ldif
suffix=o=qmtest
admin_dn=cn=admin,$suffix
reader_dn=cn=reader,$suffix

usage() {
  echo "usage: $0 start|stop|env DIR" >&2
  exit 2
}

[ $# -eq 2 ] || usage
action=$1
dir=$2
case "$dir" in
  /*) ;;
  *) dir=$PWD/$dir ;;
esac

find_slapd() {
  for candidate in slapd /usr/sbin/slapd; do
    if command -v "$candidate" >/dev/null 2>&1; then
      command -v "$candidate"
      return
    fi
  done
  echo "slapd.sh: slapd not found (Debian: apt-get install slapd ldap-utils)" >&2
  exit 1
}

# A port on 127.0.0.1 that nothing listens on now.
free_port() {
  local port
  for _ in $(seq 1 200); do
    port=$((20000 + RANDOM % 40000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "$port"
      return
    fi
  done
  echo "slapd.sh: no free port found" >&2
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

stop_server() {
  local pid_file=$dir/slapd.pid pid
  [ -f "$pid_file" ] || return 0
  pid=$(cat "$pid_file")
  if kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 1 100); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    if kill -0 "$pid" 2>/dev/null; then
      kill -KILL "$pid" 2>/dev/null || true
    fi
  fi
  rm -f "$pid_file"
}

make_certificates() {
  local tls=$dir/tls
  mkdir -p "$tls"
  (
    cd "$tls"
    openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj "/CN=QMUTIL test CA" \
      -keyout ca.key -out ca.pem 2>/dev/null
    openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj "/CN=QMUTIL other CA" \
      -keyout other-ca.key -out other-ca.pem 2>/dev/null
    openssl req -newkey rsa:2048 -nodes -subj "/CN=localhost" \
      -keyout server.key -out server.csr 2>/dev/null
    printf '%s\n' "subjectAltName=IP:127.0.0.1,DNS:localhost" \
      "extendedKeyUsage=serverAuth" "basicConstraints=CA:FALSE" > server.ext
    openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 30 \
      -extfile server.ext -out server.pem 2>/dev/null
    rm -f server.csr server.ext ca.srl
    chmod 600 ./*.key
  )
}

write_config() {
  local admin_hash=$1 reader_hash=$2
  cat > "$dir/config.ldif" <<EOF
dn: cn=config
objectClass: olcGlobal
cn: config
olcPidFile: $dir/slapd.pid
olcArgsFile: $dir/slapd.args
olcLogLevel: none
olcTLSCACertificateFile: $dir/tls/ca.pem
olcTLSCertificateFile: $dir/tls/server.pem
olcTLSCertificateKeyFile: $dir/tls/server.key

dn: cn=module{0},cn=config
objectClass: olcModuleList
cn: module{0}
olcModulePath: /usr/lib/ldap
olcModuleLoad: back_mdb
olcModuleLoad: memberof

dn: cn=schema,cn=config
objectClass: olcSchemaConfig
cn: schema

EOF
  cat /etc/ldap/schema/core.ldif >> "$dir/config.ldif"
  echo >> "$dir/config.ldif"
  grep -v '^#' "$schema" >> "$dir/config.ldif"
  cat >> "$dir/config.ldif" <<EOF

dn: olcDatabase={-1}frontend,cn=config
objectClass: olcDatabaseConfig
objectClass: olcFrontendConfig
olcDatabase: {-1}frontend
olcSizeLimit: unlimited

dn: olcDatabase={0}config,cn=config
objectClass: olcDatabaseConfig
olcDatabase: {0}config
olcAccess: {0}to * by * none

dn: olcDatabase={1}mdb,cn=config
objectClass: olcDatabaseConfig
objectClass: olcMdbConfig
olcDatabase: {1}mdb
olcSuffix: $suffix
olcDbDirectory: $dir/data
olcDbNoSync: TRUE
olcDbMaxSize: 1073741824
olcRootDN: $admin_dn
olcRootPW: $admin_hash
olcSizeLimit: unlimited
olcAccess: {0}to attrs=userPassword by anonymous auth by * none
olcAccess: {1}to * by * read
olcDbIndex: objectClass eq

dn: olcOverlay={0}memberof,olcDatabase={1}mdb,cn=config
objectClass: olcOverlayConfig
objectClass: olcMemberOf
olcOverlay: {0}memberof
olcMemberOfRefInt: TRUE
olcMemberOfGroupOC: qmObject
olcMemberOfMemberAD: member
olcMemberOfMemberOfAD: memberOf
olcMemberOfDangling: ignore
EOF
  cat > "$dir/base.ldif" <<EOF
dn: $suffix
objectClass: organization
o: qmtest

dn: $reader_dn
objectClass: person
cn: reader
sn: reader
userPassword: $reader_hash
EOF
}

start_server() {
  local slapd slappasswd
  slapd=$(find_slapd)
  slappasswd=$(dirname "$slapd")/slappasswd
  command -v ldapsearch >/dev/null || { echo "slapd.sh: ldapsearch not found (ldap-utils)" >&2; exit 1; }
  command -v openssl >/dev/null || { echo "slapd.sh: openssl not found" >&2; exit 1; }

  stop_server
  rm -rf "$dir"
  mkdir -p "$dir/data" "$dir/slapd.d"
  chmod 700 "$dir"
  (umask 077
   # No newline at the end: ldap-utils' -y takes a file's whole content.
   openssl rand -hex 18 | tr -d '\n' > "$dir/admin.pw"
   openssl rand -hex 18 | tr -d '\n' > "$dir/reader.pw"
   printf 'not-the-password' > "$dir/wrong.pw")
  make_certificates
  # slappasswd -T takes the secret from a file, so it is on no command line.
  write_config "$("$slappasswd" -T "$dir/admin.pw")" "$("$slappasswd" -T "$dir/reader.pw")"

  "$(dirname "$slapd")/slapadd" -F "$dir/slapd.d" -n 0 -l "$dir/config.ldif" > "$dir/slapadd.log" 2>&1 ||
    { cat "$dir/slapadd.log" >&2; exit 1; }
  "$(dirname "$slapd")/slapadd" -F "$dir/slapd.d" -b "$suffix" -l "$dir/base.ldif" >> "$dir/slapadd.log" 2>&1 ||
    { cat "$dir/slapadd.log" >&2; exit 1; }

  local socket=$dir/ldapi ldapi="" port tls_port urls
  if [ ${#socket} -lt 100 ]; then
    ldapi="ldapi://$(ldapi_path "$socket")"
  fi
  # Another program may take a port between the probe and slapd's bind:
  # try again with other ports.
  for attempt in 1 2 3 4 5; do
    port=$(free_port)
    tls_port=$(free_port)
    [ "$port" != "$tls_port" ] || continue
    urls="ldap://127.0.0.1:$port/ ldaps://127.0.0.1:$tls_port/${ldapi:+ $ldapi/}"
    if "$slapd" -F "$dir/slapd.d" -h "$urls" </dev/null >"$dir/slapd.log" 2>&1; then
      break
    fi
    urls=""
    echo "slapd.sh: slapd did not start (attempt $attempt)" >&2
  done
  [ -n "$urls" ] || { cat "$dir/slapd.log" >&2; exit 1; }

  # Waits until it answers: at most 30 s.
  local answered=""
  for _ in $(seq 1 300); do
    if ldapsearch -x -LLL -o nettimeout=2 -H "ldap://127.0.0.1:$port" -b "" -s base \
        namingContexts >/dev/null 2>&1; then
      answered=yes
      break
    fi
    sleep 0.1
  done
  if [ -z "$answered" ]; then
    echo "slapd.sh: slapd does not answer on port $port" >&2
    stop_server
    exit 1
  fi

  cat > "$dir/qmutil-ldap.conf" <<EOF
# Directory client settings for the private test server.
host = 127.0.0.1:$port
bind_dn = $reader_dn
password_file = $dir/reader.pw
admin_dn = $admin_dn
admin_password_file = $dir/admin.pw
ca_file = $dir/tls/ca.pem
network_timeout = 5
timeout = 20
# Test data only: the first load of a tree in a process may replace what
# earlier runs left below the test bases.
owned_base = $suffix
EOF
  cat > "$dir/env" <<EOF
QM_SLAPD_DIR=$dir
QM_SLAPD_SUFFIX=$suffix
QM_SLAPD_URI=ldap://127.0.0.1:$port
QM_SLAPD_LDAPS_URI=ldaps://127.0.0.1:$tls_port
QM_SLAPD_LDAPI_URI=$ldapi
QM_SLAPD_PORT=$port
QM_SLAPD_TLS_PORT=$tls_port
QM_SLAPD_ADMIN_DN=$admin_dn
QM_SLAPD_ADMIN_PASSWORD_FILE=$dir/admin.pw
QM_SLAPD_READER_DN=$reader_dn
QM_SLAPD_READER_PASSWORD_FILE=$dir/reader.pw
QM_SLAPD_WRONG_PASSWORD_FILE=$dir/wrong.pw
QM_SLAPD_CA_FILE=$dir/tls/ca.pem
QM_SLAPD_OTHER_CA_FILE=$dir/tls/other-ca.pem
QM_SLAPD_SETTINGS=$dir/qmutil-ldap.conf
EOF
  echo "slapd.sh: slapd answers on 127.0.0.1:$port (ldaps $tls_port), settings in $dir/qmutil-ldap.conf"
}

case "$action" in
  start) start_server ;;
  stop)
    stop_server
    rm -rf "$dir"
    echo "slapd.sh: stopped"
    ;;
  env)
    [ -f "$dir/env" ] || { echo "slapd.sh: no server in $dir" >&2; exit 1; }
    cat "$dir/env"
    ;;
  *) usage ;;
esac
