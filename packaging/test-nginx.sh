#!/usr/bin/env bash
# Checks that the nginx front example is a configuration nginx accepts: its certificate paths
# are pointed at a throwaway self-signed certificate and `nginx -t` parses the whole of it in a
# scratch prefix (nothing is started, no port is opened).
# Usage: test-nginx.sh <nginx-trovexacon.conf>. Exit 77 (skipped) when nginx is not installed.
set -euo pipefail
conf=$1
if ! command -v nginx >/dev/null && [[ ! -x /usr/sbin/nginx ]]; then
  echo "nginx is not installed (scripts/install-deps.sh --bench installs nginx-light); skipped"
  exit 77
fi
nginx=$(command -v nginx || echo /usr/sbin/nginx)
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 \
  -subj /CN=records.example.org -keyout "$dir/site.key" -out "$dir/site.pem" 2>/dev/null
sed -e "s#/etc/ssl/certs/records.example.org.pem#$dir/site.pem#" \
    -e "s#/etc/ssl/private/records.example.org.key#$dir/site.key#" "$conf" >"$dir/front.conf"
cat >"$dir/nginx.conf" <<CONF
pid $dir/nginx.pid;
error_log $dir/error.log;
events {}
http {
  access_log off;
  client_body_temp_path $dir/body;
  proxy_temp_path $dir/proxy;
  fastcgi_temp_path $dir/fastcgi;
  uwsgi_temp_path $dir/uwsgi;
  scgi_temp_path $dir/scgi;
  include $dir/front.conf;
}
CONF
if ! out=$("$nginx" -t -p "$dir" -e "$dir/error.log" -c "$dir/nginx.conf" 2>&1); then
  echo "FAIL: nginx refuses the example:"
  echo "$out"
  exit 1
fi
if grep -q '\[warn\]' <<<"$out"; then
  echo "FAIL: nginx warns about the example:"
  echo "$out"
  exit 1
fi
echo "$out"
