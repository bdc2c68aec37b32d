#!/usr/bin/env bash
# A private 389 Directory Server for the tests: Debian's ns-slapd with an
# instance of our own in a folder of its own (configuration, schema,
# certificate database, database, logs, pid file and ldapi socket all in
# DIR; nothing in /etc, /var or systemd), on free loopback ports.
#
#   scripts/ds389.sh start DIR   make DIR afresh and start the server in it
#   scripts/ds389.sh stop DIR    stop the server and remove DIR
#   scripts/ds389.sh env DIR     print the server's settings as shell lines
#
# The server: one database o=qmtest (bdb, transactions not made durable:
# test data only) with 389's own schema and qmutil-389.ldif, the memberOf
# plugin (member -> memberOf; 389's memberOf lists nested groups too), the
# administrator cn=Directory Manager, a reader cn=reader,o=qmtest that may
# read and search the suffix (an ACI; userPassword excluded). TLS: a test
# CA of our own and a server certificate for 127.0.0.1 and localhost in
# the instance's NSS database; listeners ldap:// and ldaps:// on 127.0.0.1
# and ldapi:// on a socket in DIR when its path is short enough.
#
# DIR/qmutil-ldap.conf and DIR/env as scripts/slapd.sh writes them (the same
# QM_SLAPD_* names), with QM_SERVER_PROFILE=389. Passwords are random, in
# files of mode 600, and never on a command line.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
script=ds389.sh
# shellcheck source=test-server-lib.sh
. "$here/scripts/test-server-lib.sh"
schema=$here/platform/directory/schema/qmutil-389.ldif
template=/usr/share/dirsrv/data/template-dse.ldif
suffix=o=qmtest
admin_dn="cn=Directory Manager"
reader_dn=cn=reader,$suffix
python=/usr/bin/python3

read_arguments "start|stop|env" "$@"

check_tools() {
  local tool
  for tool in /usr/sbin/ns-slapd ldapsearch ldapmodify certutil pk12util openssl "$python"; do
    command -v "$tool" >/dev/null 2>&1 ||
      { echo "$script: $tool not found (Debian: apt-get install 389-ds-base ldap-utils libnss3-tools openssl)" >&2; exit 1; }
  done
  [ -r "$template" ] || { echo "$script: $template not found (389-ds-base)" >&2; exit 1; }
}

# An {SSHA} hash of the password in FILE, as 389's configuration takes it
# (read from the file: the password is on no command line).
password_hash() {
  "$python" - "$1" <<'PY'
import base64, hashlib, os, sys
secret = open(sys.argv[1], 'rb').read()
salt = os.urandom(8)
print('{SSHA}' + base64.b64encode(hashlib.sha1(secret + salt).digest() + salt).decode())
PY
}

# The instance's certificate database: the test CA (trusted) and the
# server's key and certificate as "Server-Cert", without a database password.
make_nss_database() {
  local etc=$dir/etc
  certutil -N -d "sql:$etc" --empty-password
  (umask 077
   openssl rand -hex 12 | tr -d '\n' > "$dir/p12.pw"
   openssl pkcs12 -export -name Server-Cert -inkey "$dir/tls/server.key" -in "$dir/tls/server.pem" \
     -passout "file:$dir/p12.pw" -out "$dir/server.p12")
  pk12util -i "$dir/server.p12" -d "sql:$etc" -k /dev/null -w "$dir/p12.pw" >/dev/null
  certutil -A -d "sql:$etc" -n "QMUTIL test CA" -t "CT,," -a -i "$dir/tls/ca.pem"
  rm -f "$dir/server.p12" "$dir/p12.pw"
}

# DIR/etc/dse.ldif from 389's template: every path in DIR, the ports, the
# listeners on 127.0.0.1 alone, TLS on, the memberOf plugin on, no size
# limit.
write_dse() {
  local port=$1 tls_port=$2 ldapi_socket=$3 root_hash
  root_hash=$(password_hash "$dir/admin.pw")
  "$python" - "$template" "$dir/etc/dse.ldif" <<PY
import sys
values = {
    'schema_dir': '$dir/etc/schema', 'lock_dir': '$dir/lock', 'tmp_dir': '$dir/tmp',
    'cert_dir': '$dir/etc', 'ldif_dir': '$dir/ldif', 'bak_dir': '$dir/bak',
    'run_dir': '$dir/run', 'inst_dir': '$dir', 'log_dir': '$dir/log',
    'fqdn': 'localhost', 'ds_port': '$port', 'ds_user': '$(id -un)',
    'rootdn': '$admin_dn', 'instance_name': 'qmtest', 'ds_passwd': '$root_hash',
    'ds_suffix': '$suffix', 'config_dir': '$dir/etc', 'db_dir': '$dir/db',
    'db_home_dir': '$dir/db', 'db_lib': 'bdb', 'ldapi_enabled': 'on' if '$ldapi_socket' else 'off',
    'ldapi': '$ldapi_socket' or '$dir/ldapi', 'ldapi_autobind': 'on',
}
text = open(sys.argv[1]).read()
for key, value in values.items():
    text = text.replace('%' + key + '%', value)
extra = {
    'dn: cn=config\n': ['nsslapd-listenhost: 127.0.0.1', 'nsslapd-securelistenhost: 127.0.0.1',
                        'nsslapd-security: on', 'nsslapd-secureport: $tls_port',
                        'nsslapd-sizelimit: -1', 'nsslapd-pagedsizelimit: -1'],
    'dn: cn=config,cn=ldbm database,cn=plugins,cn=config\n': [
        'nsslapd-db-durable-transaction: off', 'nsslapd-lookthroughlimit: -1'],
}
blocks = text.split('\n\n')
for i, block in enumerate(blocks):
    for head, lines in extra.items():
        if (block.lstrip('\n') + '\n').startswith(head):
            blocks[i] = block.rstrip('\n') + '\n' + '\n'.join(lines)
    if block.lstrip('\n').startswith('dn: cn=MemberOf Plugin,cn=plugins,cn=config'):
        blocks[i] = block.replace('nsslapd-pluginenabled: off', 'nsslapd-pluginenabled: on')
open(sys.argv[2], 'w').write('\n\n'.join(blocks))
PY
  chmod 600 "$dir/etc/dse.ldif"
}

# The database of o=qmtest, its suffix entry, the reader and its rights,
# added by the administrator once the server answers.
add_suffix() {
  local uri=$1
  (umask 077
  cat > "$dir/suffix.ldif" <<LDIF
dn: cn=userRoot,cn=ldbm database,cn=plugins,cn=config
objectClass: top
objectClass: extensibleObject
objectClass: nsBackendInstance
cn: userRoot
nsslapd-suffix: $suffix

dn: cn="$suffix",cn=mapping tree,cn=config
objectClass: top
objectClass: extensibleObject
objectClass: nsMappingTree
cn: $suffix
nsslapd-state: backend
nsslapd-backend: userRoot

dn: $suffix
changetype: add
objectClass: top
objectClass: organization
o: qmtest
aci: (targetattr != "userPassword")(version 3.0; acl "readers of the tests";
 allow (read, search, compare) userdn = "ldap:///all";)
aci: (targetattr = "userPassword")(version 3.0; acl "own password";
 allow (compare) userdn = "ldap:///self";)

dn: $reader_dn
changetype: add
objectClass: top
objectClass: person
cn: reader
sn: reader
LDIF
  printf 'userPassword: %s\n' "$(cat "$dir/reader.pw")" >> "$dir/suffix.ldif")
  ldapmodify -x -a -H "$uri" -D "$admin_dn" -y "$dir/admin.pw" -f "$dir/suffix.ldif" \
    > "$dir/suffix.log" 2>&1 || { cat "$dir/suffix.log" >&2; rm -f "$dir/suffix.ldif"; return 1; }
  rm -f "$dir/suffix.ldif"
}

start_server() {
  check_tools
  fresh_folder
  make_keys "$dir"
  mkdir -p "$dir/etc/schema" "$dir/db" "$dir/log" "$dir/run" "$dir/lock" "$dir/tmp" "$dir/bak" "$dir/ldif"
  cp /etc/dirsrv/config/slapd-collations.conf /etc/dirsrv/config/certmap.conf "$dir/etc/"
  cp /etc/dirsrv/schema/99user.ldif "$dir/etc/schema/" 2>/dev/null || true
  cp "$schema" "$dir/etc/schema/98qmutil.ldif"
  make_nss_database
  local socket=$dir/ldapi ldapi_socket="" ldapi="" port tls_port started=""
  if [ ${#socket} -lt 100 ]; then
    ldapi_socket=$socket
    ldapi="ldapi://$(ldapi_path "$socket")"
  fi
  # Another program may take a port between the probe and the server's
  # bind: try again with other ports.
  for attempt in 1 2 3 4 5; do
    port=$(free_port)
    tls_port=$(free_port)
    [ "$port" != "$tls_port" ] || continue
    write_dse "$port" "$tls_port" "$ldapi_socket"
    if /usr/sbin/ns-slapd -D "$dir/etc" -i "$dir/run/slapd.pid" </dev/null >"$dir/log/start.log" 2>&1 &&
        wait_answer "ldap://127.0.0.1:$port" 60; then
      started=yes
      break
    fi
    stop_server
    echo "$script: ns-slapd did not start (attempt $attempt)" >&2
  done
  if [ -z "$started" ]; then
    cat "$dir/log/start.log" >&2
    tail -n 30 "$dir/log/errors" >&2 2>/dev/null || true
    exit 1
  fi
  add_suffix "ldap://127.0.0.1:$port" || { stop_server; exit 1; }
  write_client_settings "$dir/qmutil-ldap.conf" "$dir" "127.0.0.1:$port"
  write_env "$dir/env" 389 127.0.0.1 "ldap://127.0.0.1:$port" "ldaps://127.0.0.1:$tls_port" \
    "$ldapi" "$port" "$tls_port" "$dir" "$dir/qmutil-ldap.conf"
  echo "$script: 389 Directory Server answers on 127.0.0.1:$port (ldaps $tls_port), settings in $dir/qmutil-ldap.conf"
}

stop_server() {
  stop_pid_file "$dir/run/slapd.pid"
}

run_action
