#!/usr/bin/env bash
# Installs every Debian package that the build, the tests and the demo need.
# Idempotent and quick when everything is there: apt runs only for what is missing.
set -euo pipefail

packages=(
  # toolchain and build
  g++ cmake ninja-build pkg-config git ccache lld
  clang libclang-rt-14-dev llvm
  # libraries
  libssl-dev openssl libcurl4-openssl-dev libplist-dev nlohmann-json3-dev
  libsqlite3-dev zlib1g-dev libthrift-dev libboost-dev thrift-compiler libpng-dev libjpeg-dev libgif-dev
  libgumbo-dev duktape-dev libicu-dev libexpat1-dev
  media-types
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev python3 python3-pil python3-cryptography python3-thrift
  # the JSON benchmark's baselines (bench/finch_json_bench.cpp); only the benchmark build uses them
  rapidjson-dev libsimdjson-dev
)

missing=()
for p in "${packages[@]}"; do
  if [ "$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null)" != "install ok installed" ]; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
