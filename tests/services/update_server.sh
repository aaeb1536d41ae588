# Sourced: update_server_start DIR makes a CA and a server certificate for 127.0.0.1 and localhost in DIR,
# starts tests/services/update_server.py on DIR/www in the background and exports where it is:
#   WEXO_UPDATE_SERVER       https://127.0.0.1:<port> (empty when it did not start)
#   WEXO_UPDATE_SERVER_ROOT  the folder it serves
#   WEXO_UPDATE_CA           the CA file that the server's certificate chains to
#   WEXO_UPDATE_PROXY        http://127.0.0.1:<port> of its CONNECT proxy, which logs to WEXO_UPDATE_PROXY_LOG
#   WEXO_UPDATE_DECOY        https://localhost:<port> of a second server that no client should reach; each
#                            connection to it is logged to WEXO_UPDATE_DECOY_LOG
update_server_start() {
  local dir=$1 root
  root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
  export WEXO_UPDATE_SERVER=""
  mkdir -p "$dir/www"
  if ! (
    cd "$dir" &&
      openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
        -subj "/CN=Wexo test CA" -keyout ca.key -out ca.pem \
        -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign &&
      openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "/CN=localhost" \
        -keyout server.key -out server.csr &&
      printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' >server.ext &&
      openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
        -extfile server.ext -out server.pem
  ) >/dev/null 2>&1; then
    echo "update_server.sh: the test certificates could not be made" >&2
    return 0
  fi
  rm -f "$dir/ready"
  /usr/bin/python3 "$root/tests/services/update_server.py" "$dir/www" "$dir/server.pem" "$dir/server.key" \
    "$dir/ready" "$dir/proxy.log" "$dir/decoy.log" &
  for _ in $(seq 100); do
    [ -s "$dir/ready" ] && break
    sleep 0.1
  done
  if [ ! -s "$dir/ready" ]; then
    echo "update_server.sh: the update server did not start" >&2
    return 0
  fi
  local port proxy_port decoy_port
  read -r port proxy_port decoy_port <"$dir/ready"
  : >"$dir/decoy.log"
  export WEXO_UPDATE_SERVER="https://127.0.0.1:$port" WEXO_UPDATE_SERVER_ROOT="$dir/www" \
    WEXO_UPDATE_CA="$dir/ca.pem" WEXO_UPDATE_PROXY="http://127.0.0.1:$proxy_port" \
    WEXO_UPDATE_PROXY_LOG="$dir/proxy.log" WEXO_UPDATE_DECOY="https://localhost:$decoy_port" \
    WEXO_UPDATE_DECOY_LOG="$dir/decoy.log"
  # The local server is never reached through a proxy of the machine's own.
  export no_proxy="127.0.0.1,localhost${no_proxy:+,$no_proxy}" NO_PROXY="127.0.0.1,localhost${NO_PROXY:+,$NO_PROXY}"
}
