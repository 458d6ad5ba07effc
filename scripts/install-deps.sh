#!/usr/bin/env bash
# Installs every Debian package the build and the tests use. Idempotent and
# quiet when everything is already there; needs root (or sudo) otherwise.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config
  nlohmann-json3-dev libfmt-dev libre2-dev libssl-dev libjq-dev libonig-dev
  libcurl4-openssl-dev libidn2-dev libsecret-1-dev libgumbo-dev libcmark-gfm-dev libcmark-gfm-extensions-dev
  libhowardhinnant-date-dev tzdata libxlsxwriter-dev libicu-dev libsqlite3-dev
  libzip-dev libexpat1-dev zlib1g-dev libboost-dev libpugixml-dev libgmp-dev
  libstb-dev libwebp-dev libtiff-dev libpoppler-cpp-dev libjpeg62-turbo-dev libyaml-dev libqpdf-dev
  libgtest-dev libgmock-dev googletest
  gnome-keyring libsecret-tools dbus-user-session
  python3 python3-pytest python3-pytest-xdist bash
  python3-docx python3-openpyxl python3-xlsxwriter python3-reportlab python3-yaml qpdf chromium openssl poppler-utils
  libreoffice-calc-nogui libreoffice-writer-nogui
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
