#!/usr/bin/env bash
# A private Active Directory domain controller for the tests: Debian's Samba
# AD DC, provisioned into a folder of its own, in a network namespace of its
# own, reached on an address of its own in 127.0.0.0/8.
#
#   scripts/samba-ad.sh start DIR   make DIR afresh and start the DC in it
#   scripts/samba-ad.sh stop DIR    stop the DC and remove DIR
#   scripts/samba-ad.sh env DIR     print the server's settings as shell lines
#
# The domain QMTEST.TEST (DC=qmtest,DC=test), provisioned with
# --dns-backend=NONE into DIR/samba (smb.conf, databases, logs, pid files:
# nothing in /etc, /var or /run), with the schema of qmutil-ad.ldif;
# smb.conf runs only the LDAP service. AD's LDAP ports are fixed (389 and
# 636), and Samba listens only on addresses of its network interfaces:
# the DC runs in a network namespace made for it (unshare), on the
# namespace's loopback with the address ADDR, a free one picked at random in
# 127.77.0.0/16, and netns-relay.py relays ADDR:389 and ADDR:636 of the
# machine's loopback to it (this namespace's 127.0.0.0/8 is all local, so
# nothing is added to any interface). Needs root (the namespace, and the
# ports below 1024).
#
# Accounts: the domain's Administrator (admin_dn) and a reader, an ordinary
# domain user (read-only, as AD's default rights give it), both with random
# passwords from files of mode 600, on no command line. TLS: a test CA of
# our own and a server certificate for ADDR and localhost. AD refuses a
# simple bind without TLS (ldap server require strong auth): the settings
# file has the client start TLS on its ldap:// connections (starttls =
# yes), QM_SLAPD_URI is the ldaps:// listener, QM_SLAPD_PLAIN_URI the
# ldap:// one. Samba's ldapi socket takes neither EXTERNAL nor a simple
# bind: QM_SLAPD_LDAPI_URI is empty.
#
# Kerberos: the DC's KDC (on ADDR:88, relayed too; TCP only, the relay
# carries no UDP) and DIR/krb5.conf for it (QM_SLAPD_KRB5_CONFIG), with the
# realm's principals QM_SLAPD_READER_PRINCIPAL and QM_SLAPD_ADMIN_PRINCIPAL.
# The DC's account has the SPN ldap/ADDR, so that a GSSAPI bind to
# ldap://ADDR without host name canonicalisation (ldapsearch -N, libldap's
# LDAP_OPT_X_SASL_NOCANON) finds its service ticket:
#   KRB5_CONFIG=DIR/krb5.conf KRB5CCNAME=FILE:DIR/krb5cc kinit reader < DIR/reader.pw
#   KRB5_CONFIG=... KRB5CCNAME=... ldapsearch -Y GSSAPI -N -H ldap://ADDR ... DIR/qmutil-ldap.conf and DIR/env as scripts/slapd.sh
# writes them (the same QM_SLAPD_* names), with QM_SERVER_PROFILE=ad.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
script=samba-ad.sh
# shellcheck source=test-server-lib.sh
. "$here/scripts/test-server-lib.sh"
schema=$here/platform/directory/schema/qmutil-ad.ldif
relay=$here/scripts/netns-relay.py
realm=QMTEST.TEST
domain=QMTEST
suffix=DC=qmtest,DC=test
admin_dn=CN=Administrator,CN=Users,$suffix
reader_dn=CN=reader,CN=Users,$suffix
python=/usr/bin/python3

read_arguments "start|stop|env" "$@"
samba_dir=$dir/samba

check_tools() {
  local tool
  for tool in samba unshare ip ldapsearch openssl "$python"; do
    command -v "$tool" >/dev/null 2>&1 ||
      { echo "$script: $tool not found (Debian: apt-get install samba samba-ad-dc samba-ad-provision ldap-utils iproute2 openssl)" >&2; exit 1; }
  done
  "$python" -c 'import samba.samdb' 2>/dev/null ||
    { echo "$script: Python's samba module not found (python3-samba)" >&2; exit 1; }
  [ "$(id -u)" -eq 0 ] || { echo "$script: needs root (a network namespace, ports 389 and 636)" >&2; exit 1; }
}

# An address in 127.77.0.0/16 on whose LDAP ports nothing listens.
free_address() {
  local address
  for _ in $(seq 1 100); do
    address=127.77.$((RANDOM % 256)).$((1 + RANDOM % 254))
    if ! (exec 3<>"/dev/tcp/$address/389") 2>/dev/null &&
        ! (exec 3<>"/dev/tcp/$address/636") 2>/dev/null; then
      echo "$address"
      return
    fi
  done
  echo "$script: no free loopback address found" >&2
  exit 1
}

# smb.conf for ADDRESS: every folder in DIR/samba, the LDAP service alone.
write_smb_conf() {
  local address=$1 schema_update=${2:-no}
  cat > "$samba_dir/etc/smb.conf" <<CONF
[global]
	netbios name = QMDC
	realm = $realm
	workgroup = $domain
	server role = active directory domain controller
	server services = ldap, kdc
	interfaces = $address
	bind interfaces only = yes
	binddns dir = $samba_dir/bind-dns
	cache directory = $samba_dir/cache
	lock directory = $samba_dir/lock
	state directory = $samba_dir/state
	private dir = $samba_dir/private
	pid directory = $samba_dir/run
	ncalrpc dir = $samba_dir/run/ncalrpc
	winbindd socket directory = $samba_dir/run/winbindd
	log file = $samba_dir/log/samba.log
	logging = file
	log level = 1
	tls enabled = yes
	tls keyfile = $dir/tls/server.key
	tls certfile = $dir/tls/server.pem
	tls cafile = $dir/tls/ca.pem
	dsdb:schema update allowed = $schema_update
CONF
}

# Provisions the domain (the administrator's password from its file, given
# to samba-tool's code in this process, not on a command line), then, with
# the database closed to others: the schema of qmutil-ad.ldif and the reader.
provision() {
  local address=$1
  mkdir -p "$samba_dir/etc" "$samba_dir/run" "$samba_dir/log" "$samba_dir/lock"
  "$python" - "$samba_dir" "$realm" "$domain" "$address" "$dir/admin.pw" > "$samba_dir/log/provision.log" 2>&1 <<'PY' ||
import sys
from samba.netcmd.main import cmd_sambatool
target, realm, domain, address, admin_file = sys.argv[1:6]
password = open(admin_file).read()
code = cmd_sambatool()._run(
    "samba-tool", "domain", "provision", "--targetdir=" + target, "--realm=" + realm,
    "--domain=" + domain, "--server-role=dc", "--dns-backend=NONE", "--host-name=qmdc",
    "--host-ip=" + address, "--option=interfaces=" + address, "--option=bind interfaces only=yes",
    "--option=server services=ldap", "--adminpass=" + password)
sys.exit(code or 0)
PY
    { cat "$samba_dir/log/provision.log" >&2; exit 1; }
  write_smb_conf "$address" yes
  "$python" - "$samba_dir" "$schema" "$suffix" "$dir/reader.pw" > "$samba_dir/log/setup.log" 2>&1 <<'PY' ||
import sys
from samba.auth import system_session
from samba.param import LoadParm
from samba.samdb import SamDB
target, schema_file, suffix, reader_file = sys.argv[1:5]
lp = LoadParm()
lp.load(target + "/etc/smb.conf")
samdb = SamDB(url=target + "/private/sam.ldb", session_info=system_session(), lp=lp)
text = open(schema_file).read()
# The file's placeholder for the forest root domain.
text = "\n".join(line[:-len("DC=X")] + suffix if line.startswith("dn:") and line.endswith(",DC=X") else line
                 for line in text.split("\n"))
for chunk in text.split("\n\n"):
    lines = [line for line in chunk.split("\n") if line and not line.startswith("#")]
    if lines:
        samdb.modify_ldif("\n".join(lines) + "\n")
samdb.newuser("reader", open(reader_file).read(), userou="CN=Users")
PY
    { cat "$samba_dir/log/setup.log" >&2; exit 1; }
  write_smb_conf "$address" no
}

# Starts the DC in a network namespace of its own with ADDRESS on the
# namespace's loopback, and the relay from the machine's ADDRESS into it.
launch() {
  local address=$1 pid
  setsid unshare --net -- /bin/sh -c \
    "ip link set lo up && ip addr add $address/32 dev lo && exec samba -F --no-process-group -l '$samba_dir/log' -s '$samba_dir/etc/smb.conf'" \
    </dev/null >"$samba_dir/log/samba.out" 2>&1 &
  pid=$!
  echo "$pid" > "$dir/samba.pid"
  # The namespace's loopback answers once samba listens there; the relay
  # listens at once.
  "$python" "$relay" "$pid" "$dir/relay.pid" "$address:389=$address:389" "$address:636=$address:636" \
    "$address:88=$address:88" \
    </dev/null >"$dir/relay.log" 2>&1 &
  for _ in $(seq 1 50); do
    [ -f "$dir/relay.pid" ] && break
    kill -0 $! 2>/dev/null || break
    sleep 0.1
  done
  [ -f "$dir/relay.pid" ] || { cat "$dir/relay.log" >&2; return 1; }
  wait_answer "ldap://$address" 120
}

# The Kerberos client settings for the DC at ADDRESS, and its SPN
# ldap/ADDRESS (added as the administrator, whose password comes from its
# file).
set_up_kerberos() {
  local address=$1
  cat > "$dir/krb5.conf" <<KRB
[libdefaults]
	default_realm = $realm
	dns_lookup_realm = false
	dns_lookup_kdc = false
	rdns = false
	dns_canonicalize_hostname = false
	udp_preference_limit = 1
[realms]
	$realm = {
		kdc = $address:88
	}
KRB
  printf 'dn: CN=QMDC,OU=Domain Controllers,%s\nchangetype: modify\nadd: servicePrincipalName\nservicePrincipalName: ldap/%s\n' \
      "$suffix" "$address" |
    LDAPTLS_CACERT=$dir/tls/ca.pem ldapmodify -x -H "ldaps://$address" -D "$admin_dn" -y "$dir/admin.pw" \
      > "$samba_dir/log/spn.log" 2>&1 || { cat "$samba_dir/log/spn.log" >&2; return 1; }
}

stop_server() {
  stop_pid_file "$dir/relay.pid"
  stop_pid_file "$dir/samba.pid"
}

start_server() {
  check_tools
  fresh_folder
  local address started=""
  address=$(free_address)
  # AD's default password rules want three kinds of characters.
  make_keys "$dir" "IP:$address,DNS:localhost" "Qm-"
  provision "$address"
  for attempt in 1 2 3; do
    if launch "$address"; then
      started=yes
      break
    fi
    stop_server
    echo "$script: the DC did not start on $address (attempt $attempt)" >&2
    address=$(free_address)
    make_certificates "$dir" "IP:$address,DNS:localhost"
    write_smb_conf "$address" no
  done
  if [ -z "$started" ]; then
    tail -n 30 "$samba_dir/log/samba.out" "$samba_dir/log/samba.log" "$samba_dir/log/log.samba" >&2 2>/dev/null || true
    exit 1
  fi
  set_up_kerberos "$address" || { stop_server; exit 1; }
  write_client_settings "$dir/qmutil-ldap.conf" "$dir" "$address" yes
  write_env "$dir/env" ad "$address" "ldaps://$address" "ldaps://$address" "" 389 636 "$dir" \
    "$dir/qmutil-ldap.conf"
  {
    echo "QM_SLAPD_PLAIN_URI=ldap://$address"
    echo "QM_SLAPD_KRB5_CONFIG=$dir/krb5.conf"
    echo "QM_SLAPD_READER_PRINCIPAL=reader@$realm"
    echo "QM_SLAPD_ADMIN_PRINCIPAL=Administrator@$realm"
  } >> "$dir/env"
  echo "$script: Samba AD DC answers on $address (ldap 389, ldaps 636), settings in $dir/qmutil-ldap.conf"
}

run_action
