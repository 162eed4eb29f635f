#!/usr/bin/env bash
# Screenshots of every section of the page with live data, light and dark, for a person to look at:
#   page-shots.sh APP STANDIN OUT_DIR     ->  OUT_DIR/page-<section>-<theme>.png
# APP is the staged app, STANDIN the stand-in core. The app runs on its own virtual display with
# no helper; the stand-in serves the controller on the page's port with the app's own secret, and
# the driver tells the page it is connected the way the app does (VONE_API_HOST, initBridge).
# The port is fixed by the page's CSP, so the script refuses to run while something holds it.
set -euo pipefail

if [ "${1:-}" != "--inside" ]; then
  app=$(realpath "$1")
  standin=$(realpath "$2")
  out=$(realpath -m "$3")
  mkdir -p "$out"
  if ss -ltn | grep -q '127.0.0.1:19690 '; then
    echo "port 19690 is in use; not taking screenshots" >&2
    exit 1
  fi
  for theme in light dark; do
    gtk_theme=Adwaita
    [ "$theme" = dark ] && gtk_theme=Adwaita:dark
    GTK_THEME=$gtk_theme xvfb-run -a -s "-screen 0 660x700x24" \
      dbus-run-session -- "$0" --inside "$app" "$standin" "$out" "$theme"
  done
  exit 0
fi

app=$2
standin=$3
out=$4
theme=$5
scratch=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
inspector=$(free_port)
driver=$(free_port)

export HOME=$scratch/home XDG_DATA_HOME=$scratch/data XDG_CONFIG_HOME=$scratch/config XDG_CACHE_HOME=$scratch/cache
mkdir -p "$HOME"
VONELO_WEBDRIVER=1 VONELO_TEST_EVENTS=$scratch/events WEBKIT_INSPECTOR_SERVER=127.0.0.1:$inspector \
  "$app" --socket "$scratch/no-helper.sock" >"$scratch/app.log" 2>&1 &
pids+=($!)
for _ in $(seq 600); do
  grep -q '^page loaded ' "$scratch/events" 2>/dev/null && break
  sleep 0.1
done
grep -q '^page loaded ' "$scratch/events" || { cat "$scratch/app.log" >&2; exit 1; }

# The app hands the page a core run's secret with every 'true'; the screenshots play the app's part.
token=$(python3 -c 'import secrets; print(secrets.token_hex(32))')

python3 - "$scratch/core.yaml" "$token" <<'PY'
import json, sys
path, token = sys.argv[1], sys.argv[2]
regions = ['香港', '日本', '新加坡', '美国', '台湾']
proxies = [{'name': f'{r}-{i:02d}', 'type': 'ss', 'server': '127.0.0.1', 'port': 8388, 'cipher': 'aes-128-gcm', 'password': 'x'}
           for r in regions for i in range(1, 9)]
names = [p['name'] for p in proxies]
config = {
    'external-controller': '127.0.0.1:19690', 'secret': token, 'mode': 'rule', 'log-level': 'info',
    'proxies': proxies,
    'proxy-groups': [
        {'name': '节点选择', 'type': 'select', 'proxies': ['自动选择', '故障转移'] + names[:10] + ['DIRECT']},
        {'name': '自动选择', 'type': 'url-test', 'proxies': names, 'url': 'https://www.gstatic.com/generate_204', 'interval': 300},
        {'name': '故障转移', 'type': 'fallback', 'proxies': names[:6]},
        {'name': '负载均衡', 'type': 'load-balance', 'proxies': names[8:14]},
        {'name': '流媒体', 'type': 'select', 'proxies': ['节点选择'] + names[16:24]},
    ],
    'rules': ['DOMAIN-SUFFIX,google.com,节点选择', 'DOMAIN-KEYWORD,youtube,流媒体', 'IP-CIDR,192.168.0.0/16,DIRECT,no-resolve',
              'GEOIP,CN,DIRECT', 'MATCH,节点选择'],
    'vonelo-standin': {
        'delays': {'香港-01': 86, '香港-02': 142, '日本-01': 380, '美国-01': 920},
        'timeouts': ['香港-04', '日本-02'],
        'traffic': {'up': 30000, 'down': 420000},
        'connections': [
            {'host': 'www.google.com', 'chains': ['香港-01', '节点选择'], 'rule': 'DomainSuffix', 'rule-payload': 'google.com', 'up': 2000, 'down': 90000, 'process': 'firefox'},
            {'host': 'www.youtube.com', 'chains': ['日本-01', '流媒体'], 'rule': 'DomainKeyword', 'rule-payload': 'youtube', 'up': 5000, 'down': 300000, 'process': 'firefox'},
            {'host': '', 'destination-ip': '192.168.1.10', 'destination-port': '445', 'network': 'tcp', 'chains': ['DIRECT'], 'rule': 'IPCIDR', 'rule-payload': '192.168.0.0/16'},
            {'host': 'api.github.com', 'chains': ['香港-02', '节点选择'], 'rule': 'Match', 'up': 300, 'down': 1200, 'after-ms': 1500},
        ],
        'logs': [
            {'level': 'info', 'message': '[TCP] 198.18.0.1:51234 --> www.google.com:443 match DomainSuffix(google.com) using 节点选择[香港-01]'},
            {'level': 'warning', 'message': '[TCP] dial 香港-04 (match Match/) 198.18.0.1:51240 --> example.org:443 error: i/o timeout'},
            {'level': 'info', 'message': '[UDP] 198.18.0.1:5353 --> 1.1.1.1:53 match IPCIDR(1.1.1.0/24) using DIRECT'},
            {'level': 'error', 'message': '[Provider] 订阅 pull error: 404 Not Found'},
        ],
        'log-interval-ms': 300,
    },
}
open(path, 'w').write(json.dumps(config, ensure_ascii=False))
PY
mkdir -p "$scratch/core-home"
"$standin" -d "$scratch/core-home" -f "$scratch/core.yaml" >"$scratch/core.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do curl -s -o /dev/null http://127.0.0.1:19690/ && break; sleep 0.1; done

WebKitWebDriver --port="$driver" --target=127.0.0.1:"$inspector" >"$scratch/driver.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do curl -sf "http://127.0.0.1:$driver/status" >/dev/null && break; sleep 0.1; done
session=$(curl -sf -m 30 -X POST "http://127.0.0.1:$driver/session" -d '{"capabilities":{}}' |
  python3 -c 'import json,sys; print(json.load(sys.stdin)["value"]["sessionId"])')

run() {
  python3 -c 'import json,sys; print(json.dumps({"script": sys.argv[1], "args": []}))' "$1" |
    curl -s -m 60 -X POST "http://127.0.0.1:$driver/session/$session/execute/sync" -d @- >"$scratch/answer"
  if grep -q '"error"' "$scratch/answer"; then
    echo "script failed: $1" >&2
    head -c 600 "$scratch/answer" >&2
    exit 1
  fi
}
# Waits (inside the page, with a hang guard) until the selector matches, then two frames.
settle() {
  python3 -c 'import json,sys; print(json.dumps({"script": "const [sel, done] = [arguments[0], arguments[arguments.length-1]]; const t0 = Date.now(); (function poll(){ if (document.querySelector(sel) || Date.now() - t0 > 20000) requestAnimationFrame(() => requestAnimationFrame(() => done(1))); else setTimeout(poll, 100); })();", "args": [sys.argv[1]]}))' "$1" |
    curl -sf -m 60 -X POST "http://127.0.0.1:$driver/session/$session/execute/async" -d @- >/dev/null
}
shot() { import -window root "$out/page-$1-$theme.png"; echo "saved $out/page-$1-$theme.png"; }

# WebKit loads module scripts of a file:// page only when the view allows file access from file
# URLs; without it the page stays inert. The driver's own scripts are not held to that, so the
# screenshots can still be taken, but the run says loudly that the app would show a dead page.
loaded=$(python3 -c 'import json; print(json.dumps({"script": "return typeof window.initBridge", "args": []}))' |
  curl -s -m 60 -X POST "http://127.0.0.1:$driver/session/$session/execute/sync" -d @-)
if ! grep -q function <<<"$loaded"; then
  echo "WARNING: the page's modules did not load in the app (file access from file URLs is off);" \
    "loading them through the driver for the screenshots" >&2
  python3 -c 'import json; print(json.dumps({"script": "const done = arguments[arguments.length-1]; import(\"./main.js\").then(() => done(1), () => done(0));", "args": []}))' |
    curl -s -m 60 -X POST "http://127.0.0.1:$driver/session/$session/execute/async" -d @- >/dev/null
fi
settle 'body[data-ready]'
shot disconnected
run "window.VONE_API_HOST = '127.0.0.1:19690'; initBridge('true', null, '$token')"
# Home: wait for a few seconds of traffic.
settle '#core-memory:not(:empty)'
sleep 4
shot home
run "document.getElementById('tab-proxies').click()"
settle '.member'
run "document.querySelector('.group-test').click()"
settle '.group-test:not([disabled]) ~ *, .badge[data-tone=good]'
shot proxies
run "document.getElementById('tab-profile').click(); document.getElementById('profile-text').value = 'proxies:\n  - name: a\n    type: ss\n   server: x\n'; document.getElementById('profile-save').click()"
settle '#profile-problem:not([hidden])'
shot profile
run "document.getElementById('tab-connections').click()"
settle '#connections-body tr'
sleep 2
shot connections
run "document.getElementById('tab-logs').click()"
settle '.log-line'
sleep 2
shot logs
run "document.getElementById('tab-rules').click()"
settle '.rule'
shot rules
run "initBridge('false'); initBridge('error', '无法启动内核：配置里没有任何节点')"
run "document.getElementById('tab-home').click()"
settle '#error:not([hidden])'
shot error
curl -s -m 10 -X DELETE "http://127.0.0.1:$driver/session/$session" >/dev/null || true
