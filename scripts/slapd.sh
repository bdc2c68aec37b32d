#!/usr/bin/env bash
# A private OpenLDAP server for the tests: Debian's slapd with a cn=config of
# our own in a folder of its own, on free loopback ports.
#
#   scripts/slapd.sh start DIR        make DIR afresh and start the server in it
#   scripts/slapd.sh start-plain DIR  the same, a server without syncprov: it
#                                     keeps no contextCSN
#   scripts/slapd.sh start-pair DIR   make DIR afresh and start two replicas in it
#   scripts/slapd.sh restart DIR      start the server of DIR (or DIR/provider,
#                                     DIR/consumer) again, on its ports, with its data
#   scripts/slapd.sh stop DIR         stop the server (or both) and remove DIR
#   scripts/slapd.sh env DIR          print the server's settings as shell lines
#
# The server: one mdb database o=qmtest (no fsync: test data only) with the
# schema of platform/directory/schema, the memberof overlay (twice: for the
# groups a load writes, class qmObject, and an organisation's own,
# groupOfNames) and syncprov
# (which keeps the database's contextCSN); a test CA, a server certificate
# for 127.0.0.1 and localhost signed by it, and a second CA that signed nothing the server shows (for the certificate that does
# not verify). Listeners: ldap:// and ldaps:// on 127.0.0.1, and ldapi://
# on a socket in DIR when its path is short enough.
#
# DIR/qmutil-ldap.conf is a settings file for the directory client (bind
# DNs, password files, CA, the server's host); DIR/env holds the same facts
# as NAME=value lines for the tests. Passwords are random, kept in files of
# mode 600, and never passed on a command line.
#
# The pair: a provider in DIR/provider (the syncprov overlay on o=qmtest)
# and a consumer in DIR/consumer that replicates all of o=qmtest from it
# (syncrepl, refreshAndPersist, bound as the administrator with the
# password of DIR/admin.pw, which only the consumer's configuration in its
# mode-700 folder holds). Both have the same passwords, certificates and
# reader; DIR/env names both URIs (QM_PAIR_PROVIDER_URI,
# QM_PAIR_CONSUMER_URI) and their pid files. memberOf is not replicated
# (the provider's memberof overlay writes it unreplicated): the consumer's
# own overlay makes it from the member values as they arrive, so a member
# that arrives after its group, as in a refresh after a disconnection,
# lacks it until the group changes again.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
script=slapd.sh
# shellcheck source=test-server-lib.sh
. "$here/scripts/test-server-lib.sh"
schema=$here/platform/directory/schema/qmutil.ldif
suffix=o=qmtest
admin_dn=cn=admin,$suffix
reader_dn=cn=reader,$suffix

read_arguments "start|start-plain|start-pair|restart|stop|env" "$@"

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

# stop_server [FOLDER]: the server of FOLDER (default DIR); one that a test
# left stopped (SIGSTOP) is let go on first.
stop_server() {
  local folder=${1:-$dir}
  stop_pid_file "$folder/slapd.pid"
}

# write_config FOLDER KEYS ROLE ADMIN_HASH READER_HASH [PROVIDER_URI]: the
# configuration (FOLDER/config.ldif) and first entries (FOLDER/base.ldif) of
# a server; ROLE is single, plain (single without syncprov), provider or
# consumer. KEYS holds the certificates and password files.
write_config() {
  local folder=$1 keys=$2 role=$3 admin_hash=$4 reader_hash=$5 provider=${6:-}
  local modules="olcModuleLoad: back_mdb
olcModuleLoad: memberof"
  # syncprov keeps the database's contextCSN, which tells the LDAP store
  # whether the entries it read in earlier calls still hold; a plain server
  # keeps none.
  local syncprov=yes
  case "$role" in consumer | plain) syncprov="" ;; esac
  if [ -n "$syncprov" ]; then
    modules+="
olcModuleLoad: syncprov"
  fi
  (umask 077
  cat > "$folder/config.ldif" <<EOF
dn: cn=config
objectClass: olcGlobal
cn: config
olcPidFile: $folder/slapd.pid
olcArgsFile: $folder/slapd.args
olcLogLevel: none
olcTLSCACertificateFile: $keys/tls/ca.pem
olcTLSCertificateFile: $keys/tls/server.pem
olcTLSCertificateKeyFile: $keys/tls/server.key

dn: cn=module{0},cn=config
objectClass: olcModuleList
cn: module{0}
olcModulePath: /usr/lib/ldap
$modules

dn: cn=schema,cn=config
objectClass: olcSchemaConfig
cn: schema

EOF
  # core, and cosine and inetorgperson for an organisation's own entries
  # (inetOrgPerson users in the tests' organisation tree).
  for standard in core cosine inetorgperson; do
    cat "/etc/ldap/schema/$standard.ldif" >> "$folder/config.ldif"
    echo >> "$folder/config.ldif"
  done
  grep -v '^#' "$schema" >> "$folder/config.ldif"
  cat >> "$folder/config.ldif" <<EOF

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
olcDbDirectory: $folder/data
olcDbNoSync: TRUE
olcDbMaxSize: 1073741824
olcRootDN: $admin_dn
olcRootPW: $admin_hash
olcSizeLimit: unlimited
olcAccess: {0}to attrs=userPassword by anonymous auth by * none
olcAccess: {1}to * by * read
olcDbIndex: objectClass eq
EOF
  if [ "$role" = consumer ]; then
    # The consumer takes every entry from the provider but memberOf, which
    # its own memberof overlay makes from the groups' member values, as the
    # provider's does. The replication bind's password comes from the
    # administrator's password file, into this configuration only.
    cat >> "$folder/config.ldif" <<EOF
olcDbIndex: entryCSN,entryUUID eq
olcSyncrepl: {0}rid=001 provider=$provider bindmethod=simple binddn="$admin_dn"
  credentials="$(cat "$keys/admin.pw")" searchbase="$suffix" type=refreshAndPersist
  retry="1 +" timeout=3 network-timeout=2 attrs="*,+" exattrs="memberOf"
EOF
  else
    echo "olcDbIndex: entryCSN,entryUUID eq" >> "$folder/config.ldif"
  fi
  cat >> "$folder/config.ldif" <<EOF

dn: olcOverlay={0}memberof,olcDatabase={1}mdb,cn=config
objectClass: olcOverlayConfig
objectClass: olcMemberOf
olcOverlay: {0}memberof
olcMemberOfRefInt: TRUE
olcMemberOfGroupOC: qmObject
olcMemberOfMemberAD: member
olcMemberOfMemberOfAD: memberOf
olcMemberOfDangling: ignore

dn: olcOverlay={1}memberof,olcDatabase={1}mdb,cn=config
objectClass: olcOverlayConfig
objectClass: olcMemberOf
olcOverlay: {1}memberof
olcMemberOfRefInt: TRUE
olcMemberOfGroupOC: groupOfNames
olcMemberOfMemberAD: member
olcMemberOfMemberOfAD: memberOf
olcMemberOfDangling: ignore
EOF
  if [ -n "$syncprov" ]; then
    cat >> "$folder/config.ldif" <<EOF

dn: olcOverlay={2}syncprov,olcDatabase={1}mdb,cn=config
objectClass: olcOverlayConfig
objectClass: olcSyncProvConfig
olcOverlay: {2}syncprov
olcSpCheckpoint: 100 1
EOF
  fi
  cat > "$folder/base.ldif" <<EOF
dn: $suffix
objectClass: organization
o: qmtest

dn: $reader_dn
objectClass: person
cn: reader
sn: reader
userPassword: $reader_hash
EOF
  )
}

# launch FOLDER: starts the configured server of FOLDER on free loopback
# ports; FOLDER/urls, FOLDER/port and FOLDER/tls_port tell where.
launch() {
  local folder=$1 slapd socket ldapi="" port tls_port urls
  slapd=$(find_slapd)
  socket=$folder/ldapi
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
    if "$slapd" -F "$folder/slapd.d" -h "$urls" </dev/null >"$folder/slapd.log" 2>&1; then
      break
    fi
    urls=""
    echo "slapd.sh: slapd did not start (attempt $attempt)" >&2
  done
  [ -n "$urls" ] || { cat "$folder/slapd.log" >&2; exit 1; }
  echo "$urls" > "$folder/urls"
  echo "$port" > "$folder/port"
  echo "$tls_port" > "$folder/tls_port"
  echo "$ldapi" > "$folder/ldapi_uri"
  wait_answer "ldap://127.0.0.1:$port" || { stop_server "$folder"; exit 1; }
}

# setup FOLDER KEYS ROLE [PROVIDER_URI]: a server's folder with its
# configuration and (but for a consumer) its first entries.
setup() {
  local folder=$1 keys=$2 role=$3 provider=${4:-} slapd slappasswd
  slapd=$(find_slapd)
  slappasswd=$(dirname "$slapd")/slappasswd
  mkdir -p "$folder/data" "$folder/slapd.d"
  chmod 700 "$folder"
  # slappasswd -T takes the secret from a file, so it is on no command line.
  write_config "$folder" "$keys" "$role" "$("$slappasswd" -T "$keys/admin.pw")" \
    "$("$slappasswd" -T "$keys/reader.pw")" "$provider"
  "$(dirname "$slapd")/slapadd" -F "$folder/slapd.d" -n 0 -l "$folder/config.ldif" > "$folder/slapadd.log" 2>&1 ||
    { cat "$folder/slapadd.log" >&2; exit 1; }
  if [ "$role" != consumer ]; then
    "$(dirname "$slapd")/slapadd" -F "$folder/slapd.d" -b "$suffix" -l "$folder/base.ldif" >> "$folder/slapadd.log" 2>&1 ||
      { cat "$folder/slapadd.log" >&2; exit 1; }
  fi
}

check_tools() {
  find_slapd >/dev/null
  command -v ldapsearch >/dev/null || { echo "slapd.sh: ldapsearch not found (ldap-utils)" >&2; exit 1; }
  command -v openssl >/dev/null || { echo "slapd.sh: openssl not found" >&2; exit 1; }
}

# start_server [ROLE]: single (the default) or plain.
start_server() {
  local role=${1:-single}
  check_tools
  fresh_folder
  make_keys "$dir"
  setup "$dir" "$dir" "$role"
  launch "$dir"
  local port tls_port ldapi
  port=$(cat "$dir/port")
  tls_port=$(cat "$dir/tls_port")
  ldapi=$(cat "$dir/ldapi_uri")
  write_client_settings "$dir/qmutil-ldap.conf" "$dir" "127.0.0.1:$port"
  write_env "$dir/env" openldap 127.0.0.1 "ldap://127.0.0.1:$port" "ldaps://127.0.0.1:$tls_port" \
    "$ldapi" "$port" "$tls_port" "$dir" "$dir/qmutil-ldap.conf"
  echo "slapd.sh: slapd answers on 127.0.0.1:$port (ldaps $tls_port), settings in $dir/qmutil-ldap.conf"
}

stop_pair_or_server() {
  stop_server "$dir/consumer"
  stop_server "$dir/provider"
  stop_server "$dir"
}

start_pair() {
  check_tools
  stop_pair_or_server
  rm -rf "$dir"
  mkdir -p "$dir"
  chmod 700 "$dir"
  make_keys "$dir"
  setup "$dir/provider" "$dir" provider
  launch "$dir/provider"
  local provider_port consumer_port
  provider_port=$(cat "$dir/provider/port")
  setup "$dir/consumer" "$dir" consumer "ldap://127.0.0.1:$provider_port"
  launch "$dir/consumer"
  consumer_port=$(cat "$dir/consumer/port")
  # The consumer has its first entries (the reader among them) once its
  # first refresh is done: at most 30 s.
  local replicated=""
  for _ in $(seq 1 300); do
    if ldapsearch -x -LLL -o nettimeout=2 -H "ldap://127.0.0.1:$consumer_port" -D "$reader_dn" \
        -y "$dir/reader.pw" -b "$suffix" -s base dn >/dev/null 2>&1; then
      replicated=yes
      break
    fi
    sleep 0.1
  done
  if [ -z "$replicated" ]; then
    echo "slapd.sh: the consumer did not replicate from the provider" >&2
    stop_pair_or_server
    exit 1
  fi
  write_client_settings "$dir/qmutil-ldap.conf" "$dir" "127.0.0.1:$provider_port"
  cat > "$dir/env" <<EOF
QM_PAIR_DIR=$dir
QM_PAIR_SUFFIX=$suffix
QM_PAIR_PROVIDER_DIR=$dir/provider
QM_PAIR_PROVIDER_URI=ldap://127.0.0.1:$provider_port
QM_PAIR_PROVIDER_PID_FILE=$dir/provider/slapd.pid
QM_PAIR_CONSUMER_DIR=$dir/consumer
QM_PAIR_CONSUMER_URI=ldap://127.0.0.1:$consumer_port
QM_PAIR_CONSUMER_PID_FILE=$dir/consumer/slapd.pid
QM_PAIR_ADMIN_DN=$admin_dn
QM_PAIR_ADMIN_PASSWORD_FILE=$dir/admin.pw
QM_PAIR_READER_DN=$reader_dn
QM_PAIR_READER_PASSWORD_FILE=$dir/reader.pw
QM_PAIR_CA_FILE=$dir/tls/ca.pem
QM_PAIR_SETTINGS=$dir/qmutil-ldap.conf
EOF
  echo "slapd.sh: provider on 127.0.0.1:$provider_port, consumer on 127.0.0.1:$consumer_port, settings in $dir/qmutil-ldap.conf"
}

# The server of DIR again, on the ports it had, after it was stopped or
# killed.
restart_server() {
  if [ ! -f "$dir/urls" ] || [ ! -d "$dir/slapd.d" ]; then
    echo "slapd.sh: no server made in $dir" >&2
    exit 1
  fi
  stop_server
  local slapd urls started=""
  slapd=$(find_slapd)
  urls=$(cat "$dir/urls")
  # The ports of a server that was killed may take a moment to be free.
  for _ in 1 2 3 4 5 6 7 8 9 10; do
    if "$slapd" -F "$dir/slapd.d" -h "$urls" </dev/null >"$dir/slapd.log" 2>&1; then
      started=yes
      break
    fi
    sleep 0.5
  done
  [ -n "$started" ] || { echo "slapd.sh: slapd does not start again in $dir (urls $urls)" >&2; cat "$dir/slapd.log" >&2; exit 1; }
  wait_answer "ldap://127.0.0.1:$(cat "$dir/port")" || { stop_server; exit 1; }
  echo "slapd.sh: slapd answers again on 127.0.0.1:$(cat "$dir/port")"
}

case "$action" in
  start) start_server ;;
  start-plain) start_server plain ;;
  start-pair) start_pair ;;
  restart) restart_server ;;
  stop)
    stop_pair_or_server
    rm -rf "$dir"
    echo "slapd.sh: stopped"
    ;;
  env)
    [ -f "$dir/env" ] || { echo "slapd.sh: no server in $dir" >&2; exit 1; }
    cat "$dir/env"
    ;;
  *) usage ;;
esac
