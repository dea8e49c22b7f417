#!/usr/bin/env bash
# The demonstration: builds quorsdf-tool and quorsim, starts two simulated
# device hosts on loopback sharing one key store, and drives them with the
# tool: keys, a device SM2 signature checked by openssl, and a host killed and
# restarted while a benchmark runs, with the per-host figures afterwards.
# Every figure printed is measured during this run. Everything started here
# is stopped on exit.
#
#   scripts/demo.sh          the hosts speak plain TCP (protocol 1)
#   scripts/demo.sh --tls    the hosts speak TLS (protocol 2): a throwaway test
#                            PKI is made, the hosts require the client's
#                            certificate and the client verifies theirs
#   scripts/demo.sh --tlcp   the hosts speak GM/T 0024 (protocol 4) with SM2
#                            certificates: the same, with a signing and an
#                            encryption certificate on each side
cd "$(dirname "$0")/.."
repo=$(pwd)

tls=0
for arg in "$@"; do
  case $arg in
    --tls) tls=1 ;;
    --tlcp) tls=4 ;;
    *) echo "usage: $0 [--tls | --tlcp]" >&2; exit 2 ;;
  esac
done

bash scripts/install-deps.sh
echo "== building (preset default: quorsdf-tool and quorsim)"
cmake --preset default >/dev/null
cmake --build --preset default --target quorsdf-tool quorsim

tool=$repo/build/default/tools/quorsdf-tool
sim=$repo/build/default/simulator/quorsim
work=$(mktemp -d /tmp/quorsdf-demo.XXXXXX)
declare -A pid=() port=() control=()

cleanup() {
  local p
  for p in "${pid[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pid[@]}"; do wait "$p" 2>/dev/null || true; done
  [ -n "${bench_pid:-}" ] && { kill "$bench_pid" 2>/dev/null || true; wait "$bench_pid" 2>/dev/null || true; }
  [ -n "${watch_pid:-}" ] && { kill "$watch_pid" 2>/dev/null || true; wait "$watch_pid" 2>/dev/null || true; }
  rm -rf "$work"
}
trap cleanup EXIT

step() { printf '\n== %s\n' "$*"; }
run() { printf '$ %s\n' "$*"; "$@"; }

# start_host N [PORT]: quorsim serve on 127.0.0.1 (port 0 picks a free one);
# the ports are read from its first two lines of output.
start_host() {
  local n=$1 listen=${2:-0} out=$work/host$1.out
  "$sim" serve --store "$work/store" --listen "127.0.0.1:$listen" "${sim_tls[@]}" >"$out" 2>"$work/host$n.err" &
  pid[$n]=$!
  for _ in $(seq 100); do
    [ "$(grep -c . "$out" 2>/dev/null)" -ge 2 ] && break
    sleep 0.05
  done
  port[$n]=$(sed -n 's/^listening 127.0.0.1:\([0-9]*\)$/\1/p' "$out")
  control[$n]=$(sed -n 's/^control 127.0.0.1:\([0-9]*\)$/\1/p' "$out")
  if [ -z "${port[$n]}" ] || [ -z "${control[$n]}" ]; then
    echo "host $n did not start:"; cat "$work/host$n.err"; exit 1
  fi
  echo "host $n: quorsim pid ${pid[$n]}, requests on 127.0.0.1:${port[$n]}, control on 127.0.0.1:${control[$n]}"
}

# answers N: the number of answers host N has sent since it started ("-" when it does not answer).
answers() {
  local line count=-
  if { exec 3<>"/dev/tcp/127.0.0.1/${control[$1]}"; } 2>/dev/null; then
    echo stats >&3
    while read -r -t 2 line <&3; do
      case $line in answers\ *) count=${line#answers } ;; ok | error*) break ;; esac
    done
    exec 3<&- 3>&-
  fi
  echo "$count"
}

sim_tls=()
host_tls=""
# A pool keeps at most minConn connections between requests; more are opened
# for a request and closed after it. Over plain TCP that costs a connect, over
# TLS or GM/T 0024 a whole handshake, so secured hosts keep one for each of
# the benchmark's 4 threads below.
min_conn=2
[ "$tls" != 0 ] && min_conn=4
if [ "$tls" = 1 ]; then
  step "TLS (protocol 2): a throwaway test PKI"
  run bash scripts/make-test-pki.sh "$work/pki"
  . "$work/pki/passwords.env"
  sim_tls=(--tls-cert "$work/pki/server.pem" --tls-key "$work/pki/server.key" --tls-ca "$work/pki/ca.pem")
  host_tls="protocol = 2
rsaPfxPath = $work/pki/client.p12
rsaPfxPwd = $CLIENT_P12_PASSWORD
caCertPath = $work/pki/ca.pem"
  echo "the hosts present server.pem (signed by ca.pem) and require a client certificate signed by ca.pem;"
  echo "the client presents client.p12 and verifies the hosts against ca.pem"
elif [ "$tls" = 4 ]; then
  step "GM/T 0024 (protocol 4): a throwaway SM2 test PKI"
  run bash scripts/make-test-pki.sh "$work/pki"
  . "$work/pki/passwords.env"
  sim_tls=(--tlcp-sign-cert "$work/pki/sm2-server-sign.pem" --tlcp-sign-key "$work/pki/sm2-server-sign.key"
    --tlcp-enc-cert "$work/pki/sm2-server-enc.pem" --tlcp-enc-key "$work/pki/sm2-server-enc.key"
    --tlcp-ca "$work/pki/sm2-ca.pem")
  host_tls="protocol = 4
sm2SigPfxPath = $work/pki/sm2-client-sign.p12
sm2SigPfxPwd = $SM2_SIGN_P12_PASSWORD
sm2EncPfxPath = $work/pki/sm2-client-enc.p12
sm2EncPfxPwd = $SM2_ENC_P12_PASSWORD
caCertPath = $work/pki/sm2-ca.pem"
  echo "the hosts present sm2-server-sign.pem and sm2-server-enc.pem (signed by sm2-ca.pem) and require"
  echo "client certificates signed by sm2-ca.pem; the client presents sm2-client-sign.p12 and"
  echo "sm2-client-enc.p12 and verifies both host certificates against sm2-ca.pem (suite ECC-SM4-SM3)"
fi

step "a key store with two keys, shared by both hosts (like the members of a device cluster)"
run "$sim" init --store "$work/store"
run "$sim" key add --store "$work/store" --slot 1 --type sm4 --label demo-sm4
run "$sim" key add --store "$work/store" --slot 2 --type aes256 --label demo-aes
echo "slot 3 gets a private-key password, set on the device as an administrator would:"
run "$sim" key add --store "$work/store" --slot 3 --password demo-pw3
run "$sim" key list --store "$work/store"

step "two simulated device hosts on loopback$([ "$tls" = 1 ] && echo ", serving TLS")$([ "$tls" = 4 ] && echo ", serving GM/T 0024")"
start_host 1
start_host 2
cat >"$work/quorConfig.ini" <<EOF
[Logger]
path = $work/quor.log
level = 3

[Global]
mechanism = 1
allHostAliveStart = 1

[Host 1]
model = quorsim
ip = 127.0.0.1
port = ${port[1]}
timeout = 2
minConn = $min_conn
maxConn = 16
$host_tls

[Host 2]
model = quorsim
ip = 127.0.0.1
port = ${port[2]}
timeout = 2
minConn = $min_conn
maxConn = 16
$host_tls
EOF
export QUOR_PRYMX_CFG_PATH=$work
echo "configuration written to $work/quorConfig.ini (found through QUOR_PRYMX_CFG_PATH)"

step "device information"
run "$tool" info

step "the device's keys"
run "$tool" keys

step "each host: state and the round trip of one command"
run "$tool" check

step "32 random bytes from the device"
run "$tool" random 32

step "SM3 digest by the device, compared with OpenSSL's"
printf 'The quick brown fox jumps over the lazy dog\n%.0s' $(seq 1000) >"$work/message.txt"
echo "message: $(wc -c <"$work/message.txt") bytes"
device_digest=$("$tool" hash --alg sm3 "$work/message.txt" | cut -d' ' -f1)
openssl_digest=$(openssl dgst -sm3 -r "$work/message.txt" | cut -d' ' -f1)
echo "device:  $device_digest"
echo "openssl: $openssl_digest"
[ "$device_digest" = "$openssl_digest" ] && echo "the digests are equal" || { echo "THE DIGESTS DIFFER"; exit 1; }

step "SM4-CBC round trip with a plain key imported for the call (SDF_ImportKey)"
"$tool" random 16 >"$work/sm4.key"
iv=$("$tool" random 16)
echo "key (random, from the device): $(cat "$work/sm4.key")"
echo "iv:                            $iv"
echo "Attack at dawn." >"$work/plain.txt"
run "$tool" encrypt --alg sm4-cbc --key-hex-file "$work/sm4.key" --iv "$iv" --in "$work/plain.txt" --out "$work/cipher.bin"
echo "cipher text: $(od -An -tx1 -v "$work/cipher.bin" | tr -d ' \n')"
if openssl enc -sm4-cbc -K "$(cat "$work/sm4.key")" -iv "$iv" -in "$work/plain.txt" -out "$work/cipher.openssl" 2>/dev/null; then
  cmp -s "$work/cipher.bin" "$work/cipher.openssl" && echo "equal to openssl enc -sm4-cbc" || { echo "DIFFERS from openssl enc -sm4-cbc"; exit 1; }
fi
run "$tool" decrypt --alg sm4-cbc --key-hex-file "$work/sm4.key" --iv "$iv" --in "$work/cipher.bin" --out "$work/back.txt"
echo "decrypted: $(cat "$work/back.txt")"
cmp -s "$work/plain.txt" "$work/back.txt" && echo "the round trip restores the text" || { echo "ROUND TRIP FAILED"; exit 1; }

step "a key kept in device slot 1: encrypted by one process, decrypted by another"
echo "Meet at the usual place." | "$tool" encrypt --alg sm4-cbc --slot 1 --iv "$iv" --out "$work/slot.bin"
echo "cipher text: $(od -An -tx1 -v "$work/slot.bin" | tr -d ' \n')"
run "$tool" decrypt --alg sm4-cbc --slot 1 --iv "$iv" --in "$work/slot.bin"
echo "an empty slot is reported by name:"
"$tool" encrypt --alg sm4-cbc --slot 9 --iv "$iv" --in "$work/plain.txt" --out /dev/null || echo "(exit status $?)"

step "an SM2 key pair generated in slot 3, and a device signature checked by openssl"
run "$tool" keygen --type sm2 --slot 3 --label demo-sm2
run "$tool" keys --slots 3
run "$tool" export --slot 3 --out "$work/sm2.pem"
openssl pkey -pubin -in "$work/sm2.pem" -noout -text | sed -n '1,2p'
run "$tool" sign --slot 3 --password demo-pw3 --in "$work/message.txt" --out "$work/message.sig"
echo "signature (DER, $(wc -c <"$work/message.sig") bytes): $(od -An -tx1 -v "$work/message.sig" | tr -d ' \n' | cut -c1-48)..."
run openssl dgst -sm3 -verify "$work/sm2.pem" -signature "$work/message.sig" -sigopt distid:1234567812345678 "$work/message.txt"
echo "and the other way: openssl signs with its own SM2 key, the device verifies"
openssl genpkey -algorithm SM2 -out "$work/ossl-sm2.key" 2>/dev/null
openssl pkey -in "$work/ossl-sm2.key" -pubout -out "$work/ossl-sm2.pem"
run openssl dgst -sm3 -sign "$work/ossl-sm2.key" -sigopt distid:1234567812345678 -out "$work/ossl.sig" "$work/message.txt"
run "$tool" verify --pubkey "$work/ossl-sm2.pem" --sig "$work/ossl.sig" --in "$work/message.txt"
echo "slot 3 is taken now; keygen says what it holds and leaves it alone without --force:"
"$tool" keygen --type sm4 --slot 3 || echo "(exit status $?)"

step "failover: host 2 is killed while a benchmark runs, then restarted on the same port"
seconds=12
bench_out=$work/bench.out
"$tool" bench random 32 --threads 4 --seconds $seconds --stats >"$bench_out" 2>"$work/bench.progress" &
bench_pid=$!
# A second process watching the hosts, without requests of its own.
"$tool" stats --watch 1 --count $((seconds + 1)) >"$work/stats.out" 2>&1 &
watch_pid=$!
declare -A last=([1]=$(answers 1) [2]=$(answers 2))
printf '%4s  %-24s %-24s %s\n' "time" "host 1 answers/s" "host 2 answers/s" "event"
for t in $(seq 1 $((seconds - 1))); do
  sleep 1
  event=""
  if [ "$t" -eq 4 ]; then kill -9 "${pid[2]}"; wait "${pid[2]}" 2>/dev/null || true; event="host 2 killed (SIGKILL)"; fi
  if [ "$t" -eq 8 ]; then start_host 2 "${port[2]}" >/dev/null; last[2]=$(answers 2); event="host 2 restarted on port ${port[2]}"; fi
  row=()
  for n in 1 2; do
    now=$(answers "$n")
    if [ "$now" = - ]; then row+=("down"); else
      [ "${last[$n]}" = - ] && last[$n]=0
      row+=("$((now - last[$n]))"); last[$n]=$now
    fi
  done
  printf '%3ss  %-24s %-24s %s\n' "$t" "${row[0]}" "${row[1]}" "$event"
done
bench_status=0
wait "$bench_pid" || bench_status=$?
bench_pid=
echo "bench progress (stderr of the tool):"
sed 's/^/  /' "$work/bench.progress"
echo "bench result and its device's figures per host (exit status $bench_status):"
sed 's/^/  /' "$bench_out"
echo "(answers/s include the hosts' liveness probes, about one a second per host)"
wait "$watch_pid" || true
watch_pid=
echo "the watching process (quorsdf-tool stats --watch 1), its last table: no requests of its own,"
echo "but its monitor saw host 2 go (a failed probe) and come back (back = 1):"
awk 'BEGIN{RS=""} {last=$0} END{print last}' "$work/stats.out" | sed 's/^/  /'

step "both hosts again"
run "$tool" check

step "what the library logged at level 3: the host going offline and coming back"
echo "(one line each from the bench and from the watching process: both had the device open)"
grep -E 'went offline|back online' "$work/quor.log" | sed 's/^/  /' || echo "  (nothing)"

echo
echo "demo finished; stopping the hosts"
