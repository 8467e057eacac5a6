#!/usr/bin/env bash
# Installs what building and testing Qelbor needs, from Debian's packages.
# As root it installs what is missing; otherwise it names what to install.
set -euo pipefail

# QELBOR_DEPS=windows: only what the Windows build under Wine needs
# (scripts/test-windows.sh).
if [ "${QELBOR_DEPS:-}" = windows ]; then
  packages=(cmake make mingw-w64 wine64 googletest libcli11-dev nlohmann-json3-dev groff-base)
else
  packages=(cmake g++ make groff-base libgtest-dev libbenchmark-dev octave octave-dev libcli11-dev nlohmann-json3-dev libmatio-dev libhdf5-dev python3 python3-numpy python3-scipy python3-h5py
            python3-dev python3-venv python3-pip python3-setuptools python3-wheel python3-pybind11 pybind11-dev
            python3-pytest python3-matplotlib python3-pandas python3-xarray python3-dask python3-distributed python3-zarr
            python3-netcdf4 python3-fsspec python3-aiohttp python3-mypy)
  if [ "${QELBOR_WITH_PLOTS:-1}" = 1 ]; then
    packages+=(gnuplot-nox fonts-freefont-otf ghostscript)
  fi
  if [ "${QELBOR_WITH_FUZZ:-0}" = 1 ]; then
    packages+=(clang libclang-rt-14-dev)
  fi
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "Qelbor needs these Debian packages: ${missing[*]}" >&2
  echo "Install them with: sudo apt-get update && sudo apt-get install --no-install-recommends ${missing[*]}" >&2
  exit 1
fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
