#!/usr/bin/env bash
# One entry for every set-up step on a fresh Debian machine.
#   scripts/setup.sh demo   install, build, and run the whole job on sample mails (scripts/demo.sh)
#   scripts/setup.sh run    install, build, register the components, start the program
#   scripts/setup.sh test   install, build, run the whole test suite
#   scripts/setup.sh build  install and build only
#   scripts/setup.sh package
#                           install, build and check the Debian package
#                           build-package/quillpost3_<version>_<arch>.deb
#   scripts/setup.sh fuzz [seconds-per-target] [target...]
#                           install, build the fuzz targets with clang and run them
# run and build install what building and running need (packages.txt); test
# adds the servers, readers and peers of the tests (packages-test.txt), fuzz
# the compiler of the fuzz build (packages-fuzz.txt), demo the mail server
# and tools of the demo (packages-demo.txt), package dpkg-shlibdeps and
# lintian (packages-package.txt).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${QUILLPOST_BUILD:-$here/build}
mode=${1:-run}

# install_packages LIST...: the packages of the named lists in scripts/.
install_packages() {
  local lists=()
  for l in "$@"; do lists+=("$here/scripts/$l"); done
  mapfile -t pkgs < <(cat "${lists[@]}" | grep -v '^\s*#' | grep -v '^\s*$')
  missing=()
  for p in "${pkgs[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get update -qq
  # The tests start their own Dovecot on loopback; the system's copy must not
  # start on the standard ports while the packages go in.
  local policy=/usr/sbin/policy-rc.d own_policy=""
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' | $sudo tee "$policy" >/dev/null
    $sudo chmod 755 "$policy"
    own_policy=1
  fi
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" \
    || { [ -n "$own_policy" ] && $sudo rm -f "$policy"; return 1; }
  [ -n "$own_policy" ] && $sudo rm -f "$policy"
  return 0
}

# build_tree ON|OFF: with or without the tests and benchmarks.
build_tree() {
  cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DBUILD_TESTING="$1" >/dev/null
  cmake --build "$build" -j "$(nproc)"
}

# Records the outside components and the library in the hive of the current
# prefix, so that creation by ProgID finds them.
register_components() {
  for lib in QuillpostDLL basp21 letterwise sealbox; do
    f="$build/lib/lib$lib.so"
    [ -f "$f" ] && "$build/bin/regsvr" "$f"
  done
  return 0
}

case "$mode" in
  build)
    install_packages packages.txt
    build_tree OFF
    ;;
  run)
    install_packages packages.txt
    build_tree OFF
    register_components
    if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
      export QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen}
    fi
    exec "$build/bin/Quillpost3"
    ;;
  demo)
    install_packages packages.txt packages-demo.txt
    build_tree OFF
    exec "$here/scripts/demo.sh"
    ;;
  test)
    install_packages packages.txt packages-test.txt
    build_tree ON
    cd "$build"
    ctest --output-on-failure -j "$(nproc)" --timeout 900
    ;;
  package)
    install_packages packages.txt packages-package.txt
    # A build of its own for the system prefix, with Debian's build flags
    # (hardening included) in place of a build type's.
    pbuild=${QUILLPOST_PACKAGE_BUILD:-$here/build-package}
    export DEB_BUILD_MAINT_OPTIONS=hardening=+all
    cppflags=$(dpkg-buildflags --get CPPFLAGS)
    ldflags=$(dpkg-buildflags --get LDFLAGS)
    cmake -S "$here" -B "$pbuild" -G Ninja -DCMAKE_BUILD_TYPE=None -DCMAKE_INSTALL_PREFIX=/usr \
      -DBUILD_TESTING=OFF \
      -DCMAKE_C_FLAGS="$(dpkg-buildflags --get CFLAGS) $cppflags" \
      -DCMAKE_CXX_FLAGS="$(dpkg-buildflags --get CXXFLAGS) $cppflags" \
      -DCMAKE_EXE_LINKER_FLAGS="$ldflags" -DCMAKE_SHARED_LINKER_FLAGS="$ldflags" \
      -DCMAKE_MODULE_LINKER_FLAGS="$ldflags" >/dev/null
    cmake --build "$pbuild" -j "$(nproc)"
    rm -f "$pbuild"/quillpost3_*.deb
    (cd "$pbuild" && cpack -G DEB >/dev/null)
    deb=$(ls "$pbuild"/quillpost3_*.deb)
    # Errors fail the package; warnings are shown.
    lintian --fail-on error "$deb"
    echo "$deb"
    ;;
  fuzz)
    install_packages packages.txt packages-fuzz.txt
    shift
    exec "$here/scripts/fuzz.sh" "$@"
    ;;
  *)
    echo "usage: $0 demo|run|test|build|package|fuzz" >&2
    exit 2
    ;;
esac
