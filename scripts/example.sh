#!/usr/bin/env bash
# Installs the dependencies, builds the evaluator and the controlling client
# in Release mode and runs the evaluator end to end on the bundled example
# netlist: the client starts the evaluator, sends it a few requests through
# the Unix-domain socket and prints each request ("> ") and reply ("< ").
#
#   scripts/example.sh [NETLIST_FILE [REQUESTS_FILE]]
#
# The requests are those of testdata/example_requests.txt: the node count,
# the canvas and grid, the wirelength and the costs as loaded, then a few
# moves and the costs after them.
#
# BUILD_DIR (default build-release) and JOBS (default: all cores) can be set
# in the environment.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
BUILD_DIR=${BUILD_DIR:-build-release}
JOBS=${JOBS:-$(nproc)}
cmake -G Ninja -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release \
  -DQUORIX_BUILD_TESTS=OFF -DQUORIX_BUILD_BENCHMARKS=OFF -DQUORIX_USE_TCMALLOC=ON
cmake --build "$BUILD_DIR" -j "$JOBS" --target placement_evaluator placement_client

NETLIST=${1:-testdata/example_netlist.pb.txt}
REQUESTS=${2:-testdata/example_requests.txt}
echo "Netlist: $NETLIST"
"$BUILD_DIR/tools/client/placement_client" \
  --evaluator="$BUILD_DIR/frontend/placement_evaluator" \
  --netlist_file="$NETLIST" --requests="$REQUESTS"
