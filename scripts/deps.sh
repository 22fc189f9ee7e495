# shellcheck shell=bash
# The lists of packages below are read by the scripts that source this file.
# shellcheck disable=SC2034
# Installs the Debian packages named as arguments that are not installed yet.
# Sourced by the other scripts; apt-get runs only when something is missing.
need_packages() {
  local missing=()
  local package
  for package in "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
      missing+=("$package")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  echo "Installing ${missing[*]}"
  "${sudo[@]}" apt-get update -q
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
}

# Generates the named locales (for example pl_PL.UTF-8) that are missing.
need_locales() {
  need_packages locales
  local sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  local name
  for name in "$@"; do
    locale -a 2>/dev/null | grep -qix "${name/UTF-8/utf8}" ||
      "${sudo[@]}" localedef -i "${name%%.*}" -f UTF-8 "$name"
  done
}

# Locales whose code pages the Windows report-path test runs under.
TEST_LOCALES=(pl_PL.UTF-8 ja_JP.UTF-8 zh_CN.UTF-8 en_US.UTF-8)

NATIVE_PACKAGES=(cmake ninja-build g++ googletest libgtest-dev man-db groff-base strace)
WINDOWS_PACKAGES=(g++-mingw-w64-x86-64 wine64 wine wixl msitools osslsigncode openssl
  softhsm2 libengine-pkcs11-openssl opensc python3)
FUZZ_PACKAGES=(clang libclang-rt-dev)
# Checking the shell scripts of the checkout.
SCRIPT_CHECK_PACKAGES=(shellcheck git)
# Building the Debian package and judging it with Debian's own checkers.
DEBIAN_PACKAGES=(debhelper dpkg-dev lintian devscripts mandoc systemd file binutils)
# Booting it for real: a bookworm root in a container, and piuparts.
DEBIAN_SYSTEM_PACKAGES=(debootstrap systemd-container piuparts procps util-linux)
# A fleet of those, reached by Ansible over SSH.
FLEET_PACKAGES=(ansible-core ansible-lint openssh-client python3 shellcheck)
