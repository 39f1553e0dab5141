# Sourced by the benchmark scripts: `bench_binary TARGET` prints the path of
# the benchmark program TARGET in the release tree build/bench (tests off,
# benchmarks on), building it first when it is missing.
bench_binary() {
  local root
  root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  if [ ! -x "$root/build/bench/$1" ]; then
    cmake -S "$root" -B "$root/build/bench" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTMBR_BUILD_TESTS=OFF \
      -DTMBR_BUILD_BENCH=ON > /dev/null
    cmake --build "$root/build/bench" -j "${JOBS:-2}" --target "$1" > /dev/null
  fi
  echo "$root/build/bench/$1"
}
