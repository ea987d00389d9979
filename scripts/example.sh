#!/usr/bin/env bash
# Installs the dependencies, builds the evaluator and the controlling client
# in Release mode and runs the evaluator end to end on the bundled example
# netlist: the client starts the evaluator, sends it a few requests through
# the Unix-domain socket and prints each request ("> ") and reply ("< ").
#
#   scripts/example.sh [NETLIST_FILE]
#
# BUILD_DIR (default build-release) and JOBS (default: all cores) can be set
# in the environment.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
BUILD_DIR=${BUILD_DIR:-build-release}
JOBS=${JOBS:-$(nproc)}
cmake -G Ninja -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release \
  -DQUORIX_BUILD_TESTS=OFF -DQUORIX_BUILD_BENCHMARKS=OFF
cmake --build "$BUILD_DIR" -j "$JOBS" --target placement_evaluator placement_client

NETLIST=${1:-testdata/example_netlist.pb.txt}
echo "Netlist: $NETLIST"
"$BUILD_DIR/tools/client/placement_client" \
  --evaluator="$BUILD_DIR/frontend/placement_evaluator" \
  --netlist_file="$NETLIST" <<'REQUESTS'
# The netlist as loaded.
{"name": "NumNodes"}
{"name": "GetCanvasWidthHeight"}
{"name": "GetGridNumColumnsRows"}
{"name": "GetWirelength"}
{"name": "GetCost"}
{"name": "GetDensityCost"}
{"name": "GetCongestionCost"}
{"name": "GetOverlapCost"}
# A few moves, each followed by the costs after it.
{"name": "UpdateNodeCoords", "args": ["M0", 6, 5]}
{"name": "GetWirelength"}
{"name": "GetCost"}
{"name": "UpdateMacroOrientation", "args": ["M1", "R90"]}
{"name": "PlaceNode", "args": ["S0", 0]}
{"name": "GetWirelength"}
{"name": "GetCost"}
{"name": "GetDensityCost"}
{"name": "GetCongestionCost"}
{"name": "GetOverlapCost"}
# A refused move and an unknown command.
{"name": "UpdateNodeCoords", "args": ["M0", -100, 0]}
{"name": "NoSuchCommand"}
REQUESTS
