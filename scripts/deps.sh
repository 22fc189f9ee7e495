# shellcheck shell=bash
# The lists of packages below are read by the scripts that source this file.
# shellcheck disable=SC2034
# How long apt-get waits for another apt or dpkg to let go of the package
# manager's locks (on a new machine unattended upgrades often hold them for
# its first minutes), in seconds.
APT_LOCK_TIMEOUT=${APT_LOCK_TIMEOUT:-900}

# Runs apt-get with ARGS, waiting while another apt or dpkg holds a lock.
# apt's own timeout covers dpkg's lock, not the package lists' lock that
# update takes nor the downloads' one, so a run that found one of those held
# is started again until the time is up. Messages are apt's English ones,
# which tell a held lock from any other failure.
apt_get_waiting() {
  local sudo=() errors status said=""
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  local deadline=$((SECONDS + APT_LOCK_TIMEOUT))
  errors=$(mktemp)
  while :; do
    status=0
    "${sudo[@]}" env LC_ALL=C DEBIAN_FRONTEND=noninteractive \
      apt-get -o DPkg::Lock::Timeout="$APT_LOCK_TIMEOUT" "$@" 2>"$errors" || status=$?
    if [ "$status" -eq 0 ] || ! grep -q '^E: Could not get lock' "$errors" || [ "$SECONDS" -ge "$deadline" ]; then
      cat "$errors" >&2
      rm -f "$errors"
      return "$status"
    fi
    if [ -z "$said" ]; then
      echo "Waiting up to $APT_LOCK_TIMEOUT s for another package manager:" \
        "$(grep -m 1 '^E: Could not get lock' "$errors" | sed 's/^E: //')" >&2
      said=yes
    fi
    sleep 2
  done
}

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
  echo "Installing ${missing[*]}"
  apt_get_waiting update -q || return
  apt_get_waiting install -y -q --no-install-recommends "${missing[@]}"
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

# strace makes faults happen; util-linux (unshare, runuser) and mount let the
# root suites act for another user and in mount namespaces of their own.
NATIVE_PACKAGES=(cmake ninja-build g++ googletest libgtest-dev man-db groff-base strace util-linux
  mount)
WINDOWS_PACKAGES=(g++-mingw-w64-x86-64 wine64 wine wixl msitools osslsigncode openssl
  softhsm2 libengine-pkcs11-openssl opensc python3)
FUZZ_PACKAGES=(clang libclang-rt-dev)
# Checking the shell scripts of the checkout.
SCRIPT_CHECK_PACKAGES=(shellcheck git)
# Building the Debian package and judging it with Debian's own checkers.
DEBIAN_PACKAGES=(debhelper dpkg-dev lintian devscripts mandoc systemd file binutils)
# Booting it for real: a bookworm root in a container, and piuparts.
DEBIAN_SYSTEM_PACKAGES=(debootstrap systemd-container piuparts procps util-linux autopkgtest)
# A fleet of those, reached by Ansible over SSH.
FLEET_PACKAGES=(ansible-core ansible-lint openssh-client python3 shellcheck pylint pycodestyle yamllint python3-voluptuous python3-pytest python3-pytest-xdist python3-pytest-forked)
