# Shared by run.sh and test.sh: installs what is missing, configures and builds a tree.

TESSEL_PACKAGES=(cmake g++ ninja-build libfmt-dev libgtest-dev libgmock-dev libbenchmark-dev
                 nlohmann-json3-dev)

tessel_ensure_packages() {
  local missing=()
  for p in "${TESSEL_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if ((${#missing[@]})); then
    echo "Installing: ${missing[*]}"
    local sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
  fi
}

# tessel_build <build dir> [extra cmake arguments...]
tessel_build() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja "$@"
  cmake --build "$dir" -j "${TESSEL_JOBS:-$(nproc)}"
}
