# Sourced by the benchmark scripts: `bench_binary TARGET` prints the path of
# the benchmark program TARGET in the release tree build/bench (tests off,
# benchmarks on), built first: configured when the tree is new, and brought
# up to date with the sources every time (a program left from older sources
# would measure them, not these).
bench_binary() {
  local root
  root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  if [ ! -f "$root/build/bench/build.ninja" ]; then
    cmake -S "$root" -B "$root/build/bench" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTMBR_BUILD_TESTS=OFF \
      -DTMBR_BUILD_BENCH=ON > /dev/null
  fi
  cmake --build "$root/build/bench" -j "${JOBS:-2}" --target "$1" > /dev/null
  echo "$root/build/bench/$1"
}
