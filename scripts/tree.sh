# Sourced by scripts/run and scripts/test: the one build tree both commands share, configured
# the same way, so switching between them rebuilds nothing.
#   BUILD_DIR (default build) picks the tree, JOBS the build's parallelism and TEST_JOBS the
#   tests' (both default to half the processors, at least 2).
build=${BUILD_DIR:-build}
half=$(( $(nproc) / 2 > 2 ? $(nproc) / 2 : 2 ))
# A cloud machine's processors are mostly hyperthreads, two to a core: one compiler per processor
# finished a build in about the time one per two processors took, for 15-35% more processor time.
jobs=${JOBS:-$half}
# Most tests start programs of their own (the client, the agent, node, fakes), so a test keeps
# more than one processor busy: running as many tests as there are processors oversubscribes the
# machine, and the same suite then costs about 60% more processor time for a minute less.
test_jobs=${TEST_JOBS:-$half}
# Let ccache reuse objects across checkouts in other folders (CI clones the repo afresh).
export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=1
# On a miss ccache would run the preprocessor over each source first (about half a second per
# batch of sources, all of it lost on a fresh machine); the compiler's own list of headers
# (-MD) tells it as much.
export CCACHE_DEPEND=${CCACHE_DEPEND:-1}

# The tree: warnings are errors here (they are not for users' builds), benchmarks are left
# out, debug information is line tables only (file and line in backtraces, at a fraction of
# the compile and link time of full -g), each library's sources compile in batches (unity), and
# at -Og (compiling costs more here than running), the generated schema code too, and GCC
# collects its garbage only past 1 GiB of heap. The tests are built: the stand-in platform of
# scripts/run is made of their fakes.
# A tree is configured again only when it lacks these settings, so a warm run goes straight to
# the build. A tree made for a sanitizer keeps its sanitizer.
configure_tree() {
  cached() { grep -qx "$1" "$build/CMakeCache.txt" 2>/dev/null; }
  if [ ! -f "$build/build.ninja" ] || ! cached 'CORVALT_WERROR:BOOL=ON' ||
    ! cached 'CORVALT_BUILD_BENCH:BOOL=OFF' || ! cached 'CORVALT_BUILD_TESTS:BOOL=ON' ||
    ! cached 'CORVALT_DEBUG_INFO:STRING=lines' || ! cached 'CORVALT_UNITY:BOOL=ON' ||
    ! cached 'CORVALT_OPTIMIZE:STRING=g' || ! cached 'CORVALT_GENERATED_OPTIMIZE:STRING=g' ||
    ! cached 'CORVALT_GCC_GC_HEAP:STRING=1024'; then
    local type=RelWithDebInfo
    [ -f "$build/CMakeCache.txt" ] &&
      type=$(sed -n 's/^CMAKE_BUILD_TYPE:STRING=//p' "$build/CMakeCache.txt")
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="${type:-RelWithDebInfo}" \
      -DCORVALT_WERROR=ON -DCORVALT_BUILD_BENCH=OFF -DCORVALT_BUILD_TESTS=ON \
      -DCORVALT_DEBUG_INFO=lines -DCORVALT_UNITY=ON -DCORVALT_OPTIMIZE=g \
      -DCORVALT_GENERATED_OPTIMIZE=g -DCORVALT_GCC_GC_HEAP=1024
  fi
}

# Builds `targets` (all when none), telling a first build's length beforehand: ninja's progress
# alone does not say that a fresh tree takes a while.
build_tree() {
  if [ ! -f "$build/bin/corvalt-client" ]; then
    echo "scripts/$(basename "$0"): first build of $build: about 25 minutes with 2 jobs on a fresh machine" \
      "(fewer with more jobs or a warm ccache); later starts rebuild only what changed, in seconds" >&2
  fi
  cmake --build "$build" -j "$jobs" "$@"
}
