#!/bin/bash
# The container's HEALTHCHECK: asks the admin listener's /healthz when TROVEXACON_ADMIN_ADDR
# is set (a wildcard address is asked on loopback), and passes when it is not, since without the
# admin listener the service has no health route. Only bash, no HTTP client in the image.
set -u
addr=${TROVEXACON_ADMIN_ADDR:-}
if [[ -z $addr ]]; then
  echo "no admin listener (TROVEXACON_ADMIN_ADDR is not set): nothing to check"
  exit 0
fi
host=${addr%:*} port=${addr##*:}
host=${host#[} host=${host%]}
case $host in
  localhost | 0.0.0.0) host=127.0.0.1 ;;
  ::) host=::1 ;;
esac
exec 3<>"/dev/tcp/$host/$port" || exit 1
printf 'GET /healthz HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n' >&3
read -r -t 5 status_line <&3 || exit 1
echo "$status_line"
[[ $status_line == "HTTP/1.1 200 "* ]]
