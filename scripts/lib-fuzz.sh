# Shared by scripts/stages/40-fuzz and scripts/fuzz-long: builds the libFuzzer targets with clang in
# their own build folder and runs them against copies of the committed seed corpora.
fuzz_build() { # dir
  local dir=$1
  CC=clang CXX=clang++ cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTROVIK_FUZZ=ON \
    -DTROVIK_SANITIZE=address,undefined -DTROVIK_TESTS=OFF -DTROVIK_TOOLS=OFF -DTROVIK_BENCH=OFF >/dev/null
  cmake --build "$dir" -j"${JOBS:-2}" --target trovik_fuzzers
}

# The targets: all of them, or those named in FUZZ_ONLY.
fuzz_targets() {
  if [ -n "${FUZZ_ONLY:-}" ]; then
    printf '%s\n' $FUZZ_ONLY
  else
    (cd fuzz && ls fuzz_*.cpp | sed 's/\.cpp$//')
  fi
}

# Runs every target for the given seconds, $JOBS of them at once; new inputs go to the work corpus
# (dir/corpus-work/<target>), findings to dir/findings/<target>. Fails when any target fails.
fuzz_run() { # dir seconds [extra libFuzzer flags...]
  local dir=$1 seconds=$2
  shift 2
  local extra="$*"
  mkdir -p "$dir/corpus-work" "$dir/findings"
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  fuzz_targets | xargs -P "${JOBS:-2}" -I{} bash -c '
    t={}; dir='"$dir"'; seconds='"$seconds"'
    mkdir -p "$dir/corpus-work/$t" "$dir/findings/$t"
    cp -n fuzz/corpus/$t/* "$dir/corpus-work/$t/" 2>/dev/null || true
    if "$dir/fuzz/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
         -artifact_prefix="$dir/findings/$t/" '"$extra"' "$dir/corpus-work/$t" >"$dir/findings/$t.log" 2>&1; then
      echo "fuzz $t: $(grep -m1 -o "stat::number_of_executed_units: *[0-9]*" "$dir/findings/$t.log" | grep -o "[0-9]*$") runs, clean"
    else
      echo "fuzz $t: FAILED (log $dir/findings/$t.log)"; tail -40 "$dir/findings/$t.log"; exit 255
    fi'
}
