# Shared by scripts/stages/40-fuzz and scripts/fuzz-long: builds the libFuzzer targets with clang in
# their own build folder and runs them against the committed seed corpora.

# The sanitizers write the paths of the sources into the binaries, and a longer path moves every global
# of the program. So the targets are compiled from a copy of the checkout at a path named by its
# content: one commit builds alike wherever it is checked out. Prints the copy's path.
fuzz_sources() {
  local files sum copy
  files=$(git ls-files -co --exclude-standard | LC_ALL=C sort)
  sum=$(printf '%s\n' "$files" | tr '\n' '\0' | xargs -0 sha256sum | sha256sum | cut -c1-32)
  copy=${TMPDIR:-/tmp}/trovik-fuzz-src/$sum
  if [ ! -d "$copy" ]; then
    mkdir -p "${copy%/*}"
    find "${copy%/*}" -mindepth 1 -maxdepth 1 -mmin +1440 -exec rm -rf {} + # copies of days ago
    local part
    part=$(mktemp -d "${copy%/*}/part.XXXXXX")
    printf '%s\n' "$files" | tr '\n' '\0' | tar -c --null -T - | tar -x -C "$part"
    mv -T "$part" "$copy" 2>/dev/null || rm -rf "$part" # another run made it meanwhile
  fi
  echo "$copy"
}

fuzz_build() { # dir
  local dir=$1 sources
  sources=$(fuzz_sources)
  # The copy of another commit configured this folder: start its configuration afresh.
  if [ -f "$dir/CMakeCache.txt" ] && ! grep -qx "CMAKE_HOME_DIRECTORY:INTERNAL=$sources" "$dir/CMakeCache.txt"; then
    rm -rf "$dir/CMakeCache.txt" "$dir/CMakeFiles"
  fi
  CC=clang CXX=clang++ cmake -S "$sources" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTROVIK_FUZZ=ON \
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

# Runs every target with the given libFuzzer flags, $JOBS of them at once, from the committed seed
# corpus (fuzz/corpus/<target>) and the work corpus (dir/corpus-work/<target>), where new inputs go;
# findings go to dir/findings/<target>. Prints per target the units run, the inputs it added and the
# coverage reached. A run bounded by -runs repeats exactly: the seeds are named in sorted order, the
# corpus is never reloaded behind the fuzzer's back, and the process's memory is laid out alike every
# time (no address randomisation; the same relative paths and a fixed environment, which decide where
# the stack begins), since the mutator feeds compared values back into inputs and pointers are
# compared too. Fails when any target fails.
fuzz_run() { # dir [libFuzzer flags...]
  local dir=$1
  shift
  local flags="$*"
  mkdir -p "$dir/corpus-work" "$dir/findings"
  fuzz_targets | xargs -P "${JOBS:-2}" -I{} bash -c '
    t={}; dir='"$dir"'
    mkdir -p "$dir/corpus-work/$t" "$dir/findings/$t"
    log=$dir/findings/$t.log
    printf "%s" "$(ls fuzz/corpus/$t | LC_ALL=C sort | sed "s|^|fuzz/corpus/$t/|" | paste -sd,)" >"$dir/findings/$t.seeds"
    if env -i PATH=/usr/bin:/bin ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
         UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
         setarch "$(uname -m)" -R "$dir/fuzz/$t" -timeout=10 -rss_limit_mb=2048 -reload=0 -print_final_stats=1 \
         -artifact_prefix="$dir/findings/$t/" -seed_inputs=@"$dir/findings/$t.seeds" '"$flags"' \
         "$dir/corpus-work/$t" >"$log" 2>&1; then
      stat() { grep -m1 -o "stat::$1: *[0-9]*" "$log" | grep -o "[0-9]*$"; }
      reached=$(grep -m1 -o "DONE *cov: [0-9]* ft: [0-9]*" "$log" | sed "s/DONE *//")
      echo "fuzz $t: $(stat number_of_executed_units) runs, $(stat new_units_added) new inputs, $reached, clean"
    else
      echo "fuzz $t: FAILED (log $log)"; tail -40 "$log"; exit 255
    fi'
}
