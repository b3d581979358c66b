#!/usr/bin/env bash
# Installs every Debian package that the build and the tests need. Idempotent; run as root.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build pkg-config git
  clang libclang-rt-14-dev
  # test and benchmark frameworks
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  # chat core libraries
  libboost-dev libboost-system-dev libboost-filesystem-dev
  libsodium-dev libcurl4-openssl-dev libssl-dev libsqlite3-dev
  libminiupnpc-dev libnatpmp-dev
  libsecret-1-dev libsystemd-dev
  # SIP user agent
  libre-dev libexpat1-dev libutfcpp-dev
  # test tools: namespaces, firewall, buses, keyring, TURN, TLS fixtures
  iproute2 nftables dbus python3 python3-dbusmock gnome-keyring
  coturn openssl
  # desktop application: Qt 6 (the offscreen platform for tests), audio, phone numbers,
  # QR codes; its tests' virtual display, buses and sound server
  qt6-base-dev qt6-base-dev-tools qt6-qpa-plugins libgl-dev
  qt6-svg-dev qt6-multimedia-dev qt6-networkauth-dev
  libopus-dev libspeexdsp-dev portaudio19-dev libphonenumber-dev libqrencode-dev
  # decodes the account QR codes in the preferences tests
  zbar-tools
  xvfb xauth dbus-x11 pulseaudio libasound2-plugins
  fonts-open-sans
  # the interface's country flags
  famfamfam-flag-png
  # desktop integration checks: the desktop entry and the AppStream metainfo
  desktop-file-utils
  appstream
  # the program's acceptance on Xvfb: focus and keyboard from outside, the root window's id
  xdotool x11-utils curl
  # and the same under a window manager, which moves the keyboard between windows itself
  openbox
  # the first run's acceptance presses the window manager's close button through xcb
  libxcb1-dev
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
# coturn's package enables a system service on some set-ups; the tests start their own.
if command -v systemctl >/dev/null 2>&1; then systemctl disable --now coturn >/dev/null 2>&1 || true; fi
exit 0
