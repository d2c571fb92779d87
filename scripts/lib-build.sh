# Shared by the stages: configure, build and run CTest in one build folder.
set -euo pipefail
build_and_test() { # dir, ctest name filter ("" for all), cmake options...
  local dir=$1 filter=$2
  shift 2
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$dir" -j"$JOBS"
  ctest --test-dir "$dir" --output-on-failure -j"$JOBS" ${filter:+-R "$filter"}
}
