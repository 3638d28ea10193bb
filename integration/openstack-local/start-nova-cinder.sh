#!/bin/bash
# start-nova-cinder.sh [STATE_ROOT]
#
# Real upstream Nova (API, conductor, scheduler, compute with the stage's
# disk_file_driver.DiskFileDriver, a subclass of the in-tree fake.FakeDriver),
# Placement, Glance (API, file store under STATE_ROOT/glance/images) and Cinder
# (API, scheduler, volume with the FakeLoggingVolumeDriver shipped in
# python3-cinder), all from Debian packages, on top of the Keystone started by
# start-keystone.sh (STATE_ROOT/keystone).
# Messaging: RabbitMQ from Debian. Databases: a MariaDB server of its own
# (datadir and unix socket under STATE_ROOT/mysql, no TCP); Keystone keeps sqlite.
# Everything listens on 127.0.0.1 (epmd also on ::1) only.
#
# Ports: keystone 5000, placement 8778, nova 8774, cinder 8776, glance 9292, stub 9696,
#        rabbitmq 5672 (+ erlang dist 25672, epmd 4369).
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=${1:-${OS_HARNESS_STATE:-/tmp/os-harness}}
export PATH=/usr/local/sbin:/usr/sbin:/usr/bin:/sbin:/bin
unset PYTHONPATH PYTHONHOME VIRTUAL_ENV || true
# integration stage: python/sitecustomize.py makes SQLite transactions take
# their write lock at BEGIN (see there).
export PYTHONPATH="$HERE/python"
H=127.0.0.1
log() { echo "[start-nova-cinder] $(date +%T) $*" >&2; }
T_ALL=$(date +%s%N)
T0_ISO=$(date -u +%Y-%m-%dT%H:%M:%S)   # services must have reported after this

# ---------------------------------------------------------------- install ----
PKGS=(nova-api nova-conductor nova-scheduler python3-nova placement-api
      cinder-api cinder-scheduler cinder-volume rabbitmq-server mariadb-server glance-api)
missing=()
for p in "${PKGS[@]}"; do dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p"); done
if [ ${#missing[@]} -gt 0 ]; then
  log "installing: ${missing[*]}"
  created_policy=0
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' > /usr/sbin/policy-rc.d; chmod 755 /usr/sbin/policy-rc.d; created_policy=1
  fi
  [ -n "$(find /var/lib/apt/lists -maxdepth 1 -name '*Packages*' -print -quit 2>/dev/null)" ] || apt-get update -q
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q \
    -o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold "${missing[@]}" >&2
  [ $created_policy -eq 1 ] && rm -f /usr/sbin/policy-rc.d
fi

# --------------------------------------------------------------- keystone ----
"$HERE/start-keystone.sh" "$ROOT/keystone" > /dev/null
# shellcheck disable=SC1091
. "$ROOT/keystone/env.sh"
ROOT=$(cd "$ROOT" && pwd)
PIDS=$ROOT/pids
mkdir -p "$PIDS"
KS=http://$H:5000
SVC_PASS=${OS_SERVICE_PASSWORD:-service-secret}

# service project/users/roles + catalog entries (idempotent)
if [ ! -f "$ROOT/.catalog-done" ]; then
  log "registering service users and endpoints in keystone"
  OS_ADMIN_PASSWORD=$OS_ADMIN_PASSWORD SVC_PASS=$SVC_PASS KS=$KS/v3 /usr/bin/python3 - <<'EOF'
import os
from keystoneauth1.identity import v3
from keystoneauth1 import session
from keystoneclient.v3 import client
auth = v3.Password(auth_url=os.environ['KS'], username='admin',
                   password=os.environ['OS_ADMIN_PASSWORD'], project_name='admin',
                   user_domain_name='Default', project_domain_name='Default')
ks = client.Client(session=session.Session(auth=auth))
def one(lst):
    return lst[0] if lst else None
dom = ks.domains.get('default')
svc = one(ks.projects.list(name='service', domain=dom)) or ks.projects.create('service', dom)
roles = {}
for r in ('admin', 'member', 'reader', 'service'):
    roles[r] = one(ks.roles.list(name=r)) or ks.roles.create(r)
for u in ('nova', 'placement', 'cinder', 'glance'):
    usr = one(ks.users.list(name=u, domain=dom)) or ks.users.create(
        u, domain=dom, password=os.environ['SVC_PASS'], default_project=svc)
    for r in ('admin', 'service'):
        ks.roles.grant(roles[r], user=usr, project=svc)
H = 'http://127.0.0.1'
services = [('nova', 'compute', H + ':8774/v2.1'),
            ('placement', 'placement', H + ':8778'),
            ('cinderv3', 'volumev3', H + ':8776/v3/%(project_id)s'),
            ('cinder', 'block-storage', H + ':8776/v3/%(project_id)s'),
            ('glance', 'image', H + ':9292'),
            # NOT a real service: neutron-glance-stub.py (nova needs the catalog entry)
            ('neutron', 'network', H + ':9696')]
for name, typ, url in services:
    s = one(ks.services.list(type=typ)) or ks.services.create(name, type=typ)
    have = {e.interface for e in ks.endpoints.list(service=s)}
    for itf in ('public', 'internal', 'admin'):
        if itf not in have:
            ks.endpoints.create(s, url, interface=itf, region='RegionOne')
print('catalog ok')
EOF
  touch "$ROOT/.catalog-done"
fi

authtoken() {  # $1 = user
cat <<EOF
www_authenticate_uri = $KS/
auth_url = $KS/
auth_type = password
project_domain_name = Default
user_domain_name = Default
project_name = service
username = $1
password = $SVC_PASS
region_name = RegionOne
EOF
}

# --------------------------------------------------------------- rabbitmq ----
R=$ROOT/rabbit
mkdir -p "$R/mnesia" "$R/log"
echo '[].' > "$R/enabled_plugins"
cat > "$R/rabbitmq.conf" <<'EOF'
listeners.tcp.1 = 127.0.0.1:5672
loopback_users.guest = true
log.console = false
log.file.level = info
EOF
echo '[{kernel, [{inet_dist_use_interface, {127,0,0,1}}]}].' > "$R/advanced.config"

alive() { [ -f "$PIDS/$1.pid" ] && kill -0 "$(cat "$PIDS/$1.pid")" 2>/dev/null; }
port_up() { ss -Hltn "sport = :$1" | grep -q .; }
wait_port() {  # name port seconds
  for _ in $(seq 1 $(( $3 * 2 ))); do
    port_up "$2" && return 0
    alive "$1" || { log "$1 died"; return 1; }
    sleep 0.5
  done
  log "$1: port $2 not up after $3 s"; return 1
}
# start NAME LOGFILE CMD...   (own session/process group; pid saved)
start() {
  local name=$1 logf=$2; shift 2
  if alive "$name"; then log "$name already running (pid $(cat "$PIDS/$name.pid"))"; return 0; fi
  setsid "$@" > "$logf" 2>&1 < /dev/null &
  echo $! > "$PIDS/$name.pid"
  log "started $name (pid $!)"
}

if ! alive epmd; then
  start epmd "$R/log/epmd.log" /usr/bin/epmd -address 127.0.0.1 -port 4369
  sleep 0.5
fi
start rabbit "$R/log/stdout.log" env HOME="$R" RABBITMQ_NODENAME=rabbit@localhost \
  RABBITMQ_NODE_IP_ADDRESS=127.0.0.1 RABBITMQ_NODE_PORT=5672 RABBITMQ_DIST_PORT=25672 \
  ERL_EPMD_ADDRESS=127.0.0.1 ERL_EPMD_PORT=4369 RABBITMQ_MNESIA_BASE="$R/mnesia" \
  RABBITMQ_LOG_BASE="$R/log" RABBITMQ_ENABLED_PLUGINS_FILE="$R/enabled_plugins" \
  RABBITMQ_CONFIG_FILE="$R/rabbitmq.conf" RABBITMQ_ADVANCED_CONFIG_FILE="$R/advanced.config" \
  RABBITMQ_PLUGINS_EXPAND_DIR="$R/plugins-expand" \
  /usr/lib/rabbitmq/bin/rabbitmq-server
wait_port rabbit 5672 90
TRANSPORT=rabbit://guest:guest@127.0.0.1:5672/

# ---------------------------------------------------------------- mariadb ----
# Placement, Nova and Cinder on a MariaDB server of their own: on sqlite, Cinder
# answered 500 "database is locked" under load (two snapshots back to back);
# busy time-outs and write locks at BEGIN only made it rarer. No TCP: the
# services reach it by its unix socket, root logs in by socket credentials,
# each service has a user whose password is generated here (0600 files).
M=$ROOT/mysql
SOCK=$M/run/mysqld.sock
mkdir -p "$M/run" "$M/data"
chown mysql:mysql "$M/data" "$M/run"
# The server runs as mysql unless the state directory lies where that user
# cannot reach it (under a private home directory, say).
db_os_user=mysql
runuser -u mysql -- test -w "$M/run" || db_os_user=root
cat > "$M/my.cnf" <<EOF
[mysqld]
datadir = $M/data
socket = $SOCK
pid-file = $M/run/mysqld.pid
log-error = $M/run/mysqld.err
skip-networking
skip-name-resolve
character-set-server = utf8mb4
collation-server = utf8mb4_general_ci
max_connections = 1000
# throw-away data: durability traded for speed
innodb_buffer_pool_size = 256M
innodb_flush_log_at_trx_commit = 0
innodb_doublewrite = 0
EOF
if [ ! -d "$M/data/mysql" ]; then
  log "mariadb datadir init"
  mariadb-install-db --defaults-file="$M/my.cnf" --user="$db_os_user" \
    --auth-root-authentication-method=socket --skip-test-db > "$M/install.log" 2>&1
fi
start mysql "$M/run/mysqld.out" /usr/sbin/mariadbd --defaults-file="$M/my.cnf" --user="$db_os_user"
db_up=0
for _ in $(seq 1 120); do
  if mariadb-admin --no-defaults --socket="$SOCK" -u root ping > /dev/null 2>&1; then db_up=1; break; fi
  alive mysql || break
  sleep 0.5
done
[ $db_up = 1 ] || { log "mariadb not up; see $M/run/mysqld.err"; exit 1; }
dbpass() {  # user -> its password, generated once
  local f=$M/password-$1
  [ -f "$f" ] || (umask 077; openssl rand -hex 24 > "$f")
  cat "$f"
}
db_user() {  # user db... : the databases, the user, its grants
  local u=$1 pw sql; shift
  pw=$(dbpass "$u")
  sql="CREATE USER IF NOT EXISTS '$u'@'localhost' IDENTIFIED BY '$pw';"
  for d in "$@"; do
    sql+="CREATE DATABASE IF NOT EXISTS \`$d\`; GRANT ALL ON \`$d\`.* TO '$u'@'localhost';"
  done
  mariadb --no-defaults --socket="$SOCK" -u root -e "$sql"
}
db_url() { echo "mysql+pymysql://$1:$(dbpass "$1")@localhost/$2?unix_socket=$SOCK&charset=utf8"; }
db_user placement placement
db_user nova nova_api nova_cell0 nova
db_user cinder cinder
db_user glance glance

uwsgi_start() {  # name port wsgi-file logfile extra-args...
  local name=$1 port=$2 wsgi=$3 logf=$4; shift 4
  start "$name" "$logf" uwsgi --plugins python3 --http-socket "$H:$port" \
    --wsgi-file "$wsgi" --master --die-on-term --lazy-apps --enable-threads \
    --processes "${UWSGI_PROCESSES:-1}" --threads "${UWSGI_THREADS:-4}" --buffer-size 65535 \
    --add-header "Connection: close" "$@"
}

# -------------------------------------------------------------- placement ----
P=$ROOT/placement
mkdir -p "$P/etc" "$P/log"
cat > "$P/etc/placement.conf" <<EOF
[DEFAULT]
log_dir = $P/log
log_file = placement.log
[api]
auth_strategy = keystone
[keystone_authtoken]
$(authtoken placement)
[placement_database]
connection = $(db_url placement placement)
EOF
if [ ! -f "$P/.db" ]; then
  placement-manage --config-file "$P/etc/placement.conf" db sync
  touch "$P/.db"
fi
uwsgi_start placement 8778 /usr/bin/placement-api "$P/log/uwsgi.log" \
  --env "OS_PLACEMENT_CONFIG_DIR=$P/etc"

# ----------------------------------------------------------------- glance ----
# Glance's own (eventlet) server in one process (workers = 0): Nova uploads
# snapshots with chunked transfer encoding, which the uwsgi here does not
# decode (its http plugin is not installed).
G=$ROOT/glance
mkdir -p "$G/etc" "$G/log" "$G/images" "$G/staging" "$G/lock"
cp /usr/share/glance-common/glance-api-paste.ini "$G/etc/glance-api-paste.ini"
cat > "$G/etc/glance-api.conf" <<EOF
[DEFAULT]
log_dir = $G/log
log_file = glance-api.log
bind_host = 127.0.0.1
bind_port = 9292
workers = 0
node_staging_uri = file://$G/staging
[database]
connection = $(db_url glance glance)
[keystone_authtoken]
$(authtoken glance)
[paste_deploy]
flavor = keystone
config_file = $G/etc/glance-api-paste.ini
[glance_store]
stores = file
default_store = file
filesystem_store_datadir = $G/images
[oslo_concurrency]
lock_path = $G/lock
EOF
if [ ! -f "$G/.db" ]; then
  log "glance db init"
  glance-manage --config-file "$G/etc/glance-api.conf" db_sync > "$G/log/db-sync.log" 2>&1
  touch "$G/.db"
fi
start glance-api "$G/log/glance-api.out" /usr/bin/glance-api --config-file "$G/etc/glance-api.conf"

# ------------------------------------------------------ neutron stand-in ----
# nova-api lists ports/security groups of every server it shows; a tiny stub
# (not a real service) answers those on 127.0.0.1:9696.
start net-image-stub "$ROOT/stub.log" /usr/bin/python3 "$HERE/neutron-glance-stub.py" 9696

# ------------------------------------------------------------------- nova ----
N=$ROOT/nova
mkdir -p "$N/etc" "$N/log" "$N/state" "$N/instances" "$N/lock"
cp /etc/nova/api-paste.ini "$N/etc/api-paste.ini"
cat > "$N/etc/nova.conf" <<EOF
[DEFAULT]
log_dir = $N/log
state_path = $N/state
instances_path = $N/instances
transport_url = $TRANSPORT
# fake.FakeDriver with a root disk file per image-booted server (disk_file_driver.py)
compute_driver = disk_file_driver.DiskFileDriver
host = harness
my_ip = 127.0.0.1
my_block_storage_ip = 127.0.0.1
enabled_apis = osapi_compute
osapi_compute_listen = 127.0.0.1
metadata_listen = 127.0.0.1
instance_usage_audit = false
heal_instance_info_cache_interval = -1
[api]
auth_strategy = keystone
[wsgi]
api_paste_config = $N/etc/api-paste.ini
[api_database]
connection = $(db_url nova nova_api)
[database]
connection = $(db_url nova nova)
[keystone_authtoken]
$(authtoken nova)
service_token_roles_required = true
[service_user]
send_service_user_token = true
$(authtoken nova)
[placement]
$(authtoken nova)
[cinder]
os_region_name = RegionOne
catalog_info = volumev3:cinderv3:publicURL
$(authtoken nova)
[neutron]
$(authtoken nova)
[glance]
$(authtoken nova)
[oslo_concurrency]
lock_path = $N/lock
[oslo_messaging_notifications]
driver = noop
[oslo_messaging_rabbit]
# uwsgi-hosted APIs (eventlet-patched) do not send AMQP heartbeats while idle;
# rabbit would drop them after 60 s and the next RPC call times out.
heartbeat_timeout_threshold = 0
[conductor]
workers = 1
[scheduler]
workers = 1
discover_hosts_in_cells_interval = 5
[vnc]
enabled = false
[spice]
enabled = false
[os_vif_ovs]
EOF
NC="--config-file $N/etc/nova.conf"
# nova-compute must not see DB settings (it talks to the DB via conductor only)
awk '/^\[/{skip=($0=="[database]"||$0=="[api_database]")} !skip' "$N/etc/nova.conf" > "$N/etc/nova-compute.conf"
if [ ! -f "$N/.db" ]; then
  log "nova db init"
  # shellcheck disable=SC2086
  nova-manage $NC api_db sync
  # shellcheck disable=SC2086
  nova-manage $NC cell_v2 map_cell0 --database_connection "$(db_url nova nova_cell0)"
  # shellcheck disable=SC2086
  nova-manage $NC cell_v2 create_cell --name cell1 --transport-url "$TRANSPORT" \
    --database_connection "$(db_url nova nova)" --verbose || true
  # shellcheck disable=SC2086
  nova-manage $NC db sync
  touch "$N/.db"
fi
# shellcheck disable=SC2086
start nova-conductor "$N/log/conductor.out" /usr/bin/nova-conductor $NC --log-file "$N/log/nova-conductor.log"
# shellcheck disable=SC2086
start nova-scheduler "$N/log/scheduler.out" /usr/bin/nova-scheduler $NC --log-file "$N/log/nova-scheduler.log"
# nova-compute binary package would pull libvirt/qemu; run the entry point from python3-nova.
# Nova loads its driver from nova.virt only: this directory joins that
# package's path (after nova.cmd has patched eventlet in).
# shellcheck disable=SC2086
start nova-compute "$N/log/compute.out" env KESTREL_DRIVER_DIR="$HERE" /usr/bin/python3 -c 'import os, sys; from nova.cmd.compute import main; import nova.virt; nova.virt.__path__.append(os.environ["KESTREL_DRIVER_DIR"]); sys.argv[0]="nova-compute"; sys.exit(main())' \
  --config-file "$N/etc/nova-compute.conf" --log-file "$N/log/nova-compute.log"
# One thread per process for the APIs that wait for RPC replies: eventlet has
# a hub per OS thread, and the reply listener runs only in the hub of the
# thread that started it, so a request served by another uwsgi thread waited
# for its reply until MessagingTimeout (seen on volume attachments).
UWSGI_THREADS=1 uwsgi_start nova-api 8774 /usr/bin/nova-api-wsgi "$N/log/uwsgi.log" --env "OS_NOVA_CONFIG_DIR=$N/etc"

# ----------------------------------------------------------------- cinder ----
C=$ROOT/cinder
mkdir -p "$C/etc" "$C/log" "$C/state" "$C/lock"
cat > "$C/etc/cinder.conf" <<EOF
[DEFAULT]
log_dir = $C/log
state_path = $C/state
transport_url = $TRANSPORT
auth_strategy = keystone
host = harness
my_ip = 127.0.0.1
osapi_volume_listen = 127.0.0.1
osapi_volume_workers = 1
api_paste_config = /etc/cinder/api-paste.ini
enabled_backends = fake,failsnap
default_volume_type = __DEFAULT__
[database]
connection = $(db_url cinder cinder)
[keystone_authtoken]
$(authtoken cinder)
service_token_roles = service
service_token_roles_required = true
[nova]
$(authtoken cinder)
[oslo_concurrency]
lock_path = $C/lock
[oslo_messaging_notifications]
driver = noop
[oslo_messaging_rabbit]
heartbeat_timeout_threshold = 0
[coordination]
backend_url = file://$C/state
[fake]
volume_driver = cinder.tests.fake_driver.FakeLoggingVolumeDriver
volume_backend_name = fake
target_helper = fake
# integration stage: a second back-end whose snapshots fail (failing_snapshot_driver.py)
[failsnap]
volume_driver = failing_snapshot_driver.FailingSnapshotDriver
volume_backend_name = failsnap
target_helper = fake
EOF
CC="--config-file $C/etc/cinder.conf"
if [ ! -f "$C/.db" ]; then
  log "cinder db init"
  # shellcheck disable=SC2086
  cinder-manage $CC db sync
  touch "$C/.db"
fi
# shellcheck disable=SC2086
start cinder-scheduler "$C/log/scheduler.out" /usr/bin/cinder-scheduler $CC --log-file "$C/log/cinder-scheduler.log"
# shellcheck disable=SC2086
start cinder-volume "$C/log/volume.out" env PYTHONPATH="$HERE/python:$HERE" /usr/bin/cinder-volume $CC --log-file "$C/log/cinder-volume.log"
UWSGI_THREADS=1 uwsgi_start cinder-api 8776 /usr/bin/cinder-wsgi "$C/log/uwsgi.log" --pyargv "$CC"

# ------------------------------------------------------------------- wait ----
ok=1
wait_port net-image-stub 9696 30 || ok=0
wait_port placement 8778 90 || ok=0
wait_port nova-api 8774 90 || ok=0
wait_port cinder-api 8776 90 || ok=0
wait_port glance-api 9292 90 || ok=0
code() { curl -s -o /dev/null -w '%{http_code}' --max-time 10 "$1"; }
for u in "http://$H:8778/" "http://$H:8774/" "http://$H:8776/" "http://$H:9292/"; do
  for _ in $(seq 1 120); do
    c=$(code "$u" || true); case $c in 200|300) break;; esac; sleep 0.5
  done
  log "GET $u -> $c"
done
[ $ok = 1 ] || { log "some service failed; see logs under $ROOT"; exit 1; }

# one-time: wait for the compute node to register and be mapped into cell1
if [ ! -f "$N/.host-mapped" ]; then
  for _ in $(seq 1 60); do
    # shellcheck disable=SC2086
    nova-manage $NC cell_v2 discover_hosts > /dev/null 2>&1 || true
    # shellcheck disable=SC2086
    if nova-manage $NC cell_v2 list_hosts 2>/dev/null | grep -q harness; then touch "$N/.host-mapped"; break; fi
    sleep 2
  done
  [ -f "$N/.host-mapped" ] && log "compute host mapped" || log "WARNING: compute host not mapped yet"
fi
# readiness: nova-compute and cinder-volume must be reported "up" (after a
# restart the scheduler otherwise still sees the old, stale service record).
atok=$(curl -sS -i -X POST "$KS/v3/auth/tokens" -H 'Content-Type: application/json' -d "$(printf \
  '{"auth":{"identity":{"methods":["password"],"password":{"user":{"name":"admin","domain":{"name":"Default"},"password":"%s"}}},"scope":{"project":{"id":"%s"}}}}' \
  "$OS_ADMIN_PASSWORD" "$OS_ADMIN_PROJECT_ID")" | tr -d '\r' | awk -F': ' 'tolower($1)=="x-subject-token"{print $2}')
all_up() {  # url -> prints yes when every listed service is enabled and up
  curl -s --max-time 10 -H "X-Auth-Token: $atok" "$1" | T0="$T0_ISO" /usr/bin/python3 -c '
import sys, json, os
try:
    s = json.load(sys.stdin)["services"]
    fresh = lambda x: (x.get("updated_at") or "")[:19] >= os.environ["T0"]
    print("yes" if s and all(x["state"] == "up" and x["status"] == "enabled" and fresh(x) for x in s) else "no")
except Exception:
    print("no")'
}
ready=no
for _ in $(seq 1 90); do
  if [ "$(all_up "http://$H:8774/v2.1/os-services?binary=nova-compute")" = yes ] &&
     [ "$(all_up "http://$H:8774/v2.1/os-services?binary=nova-scheduler")" = yes ] &&
     [ "$(all_up "http://$H:8776/v3/$OS_ADMIN_PROJECT_ID/os-services?binary=cinder-volume")" = yes ] &&
     [ "$(all_up "http://$H:8776/v3/$OS_ADMIN_PROJECT_ID/os-services?binary=cinder-scheduler")" = yes ]; then
    ready=yes; break
  fi
  sleep 2
done
log "nova-compute/nova-scheduler/cinder-volume/cinder-scheduler up: $ready"
[ $ready = yes ] || exit 1
echo "start_all_ms=$(( ($(date +%s%N) - T_ALL) / 1000000 ))" >> "$ROOT/timings"

cat > "$ROOT/env-nova-cinder.sh" <<EOF
export NOVA_URL=http://$H:8774/v2.1
export CINDER_URL=http://$H:8776/v3
export PLACEMENT_URL=http://$H:8778
export GLANCE_URL=http://$H:9292
# the root disk of an image-booted server: \$NOVA_INSTANCES_PATH/<server id>/disk
export NOVA_INSTANCES_PATH=$N/instances
export OS_SERVICE_PASSWORD='$SVC_PASS'
EOF
cat "$ROOT/keystone/env.sh" "$ROOT/env-nova-cinder.sh"
