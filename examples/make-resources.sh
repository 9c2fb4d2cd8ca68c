#!/usr/bin/env bash
# Lays out a resource directory for vellmar-agent around a stand-in host:
#   make-resources.sh DIR [SERVER_JS]
# DIR/node/node                                  -> the machine's node ($VELLMAR_WEXEL_NODE wins at run time)
# DIR/node-host/app-dist/products/ostine/server.js -> SERVER_JS (default: the stand-in host)
# DIR/node-host/web-dist/                        (empty; the stand-in serves its own page)
# DIR/python-runtime/linux-x64/python3           -> the machine's python3 (the launcher only checks it exists)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
dir=$1
server=${2:-$here/stand-in-host/server.js}
server=$(cd "$(dirname "$server")" && pwd)/$(basename "$server")
mkdir -p "$dir/node" "$dir/node-host/app-dist/products/ostine" "$dir/node-host/web-dist" "$dir/python-runtime/linux-x64"
ln -sfn "$(command -v node)" "$dir/node/node"
ln -sfn "$server" "$dir/node-host/app-dist/products/ostine/server.js"
printf '{"id":"ostine"}\n' > "$dir/node-host/app-dist/products/ostine/product.json"
if python=$(command -v python3); then
  ln -sfn "$python" "$dir/python-runtime/linux-x64/python3"
else
  : > "$dir/python-runtime/linux-x64/python3"
fi
