#!/usr/bin/env bash
# Checks the Debian package as a Debian user gets it.
#
#   tests/package/package_test.sh DEB
#
# 1. The package itself: its name, version and dependencies, no lintian
#    error, and every file where Debian keeps it (nothing outside /usr, no
#    web server configuration enabled).
# 2. The tree it installs, unpacked with dpkg-deb -x into a folder: every
#    program answers --help and --version; the components registered for
#    every account the way postinst does it are created for an account that
#    registered nothing; the installed display program serves a diary under
#    the installed sample site of lighttpd and of Apache, and a script
#    planted in the picture folder goes out as a download under both.
# 3. As root, the package installed for real with apt and purged again, in a
#    mount namespace of its own over /usr, /etc and /var, so that the
#    machine keeps nothing of it: postinst registers the components for
#    every account; a new account starts the installed program offscreen
#    without a component box and ends it with a signal, status 0; purging
#    leaves that account's hive, diary and pictures as they were. Where no
#    such namespace can be made, QUILLPOST_PACKAGE_TEST_SYSTEM=1 (CI: a
#    machine of its own) installs into the machine itself and purges it
#    afterwards; otherwise this part is reported as skipped.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source=$(cd "$here/../.." && pwd)

fail() {
  echo "FAILED: $*" >&2
  exit 1
}
step() { echo "== $*"; }

# ---------------------------------------------------------------------------
# 3, inside its namespace (the script calls itself).
if [ "${1:-}" = --installed ]; then
  deb=$2
  scratch=$3
  # Every change below /usr, /etc and /var goes to an upper folder that is
  # dropped with the namespace.
  for d in usr etc var; do
    mkdir -p "$scratch/overlay/$d/upper" "$scratch/overlay/$d/work"
    mount -t overlay overlay \
      -o "lowerdir=/$d,upperdir=$scratch/overlay/$d/upper,workdir=$scratch/overlay/$d/work" "/$d"
  done
  exec bash "$0" --installed-here "$deb" "$scratch"
fi

if [ "${1:-}" = --installed-here ]; then
  deb=$2
  scratch=$3
  machine=/var/lib/quillpost3
  step "apt install $(basename "$deb")"
  [ -e /usr/bin/Quillpost3 ] && fail "a Quillpost3 is installed already"
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$deb" \
    >"$scratch/apt-install.log" 2>&1 || { cat "$scratch/apt-install.log"; fail "apt-get install"; }
  [ -f "$machine/hive.sqlite" ] || fail "postinst registered nothing in $machine"
  [ "$(stat -c %a "$machine" "$machine/hive.sqlite" | tr '\n' ' ')" = "755 644 " ] ||
    fail "the machine-wide registration is not readable by every account"

  # A new account: nothing registered, nothing in its home.
  user=qp-package-test
  home=$scratch/home-$user
  useradd --home-dir "$home" --create-home --shell /usr/sbin/nologin "$user"
  # Run in place of the shell that calls it (exec), so that a program
  # started in the background is the process whose id $! names.
  as_user() { exec setpriv --reuid="$user" --regid="$user" --init-groups \
    env -i HOME="$home" XDG_RUNTIME_DIR="$home/runtime" PATH=/usr/bin:/bin LANG=C.UTF-8 "$@"; }
  mkdir -p "$home/quillpost3/mail" "$home/quillpost3/unpack" "$home/public_html/diary/pictures"
  mkdir -m 700 "$home/runtime"
  printf '<?xml version="1.0" encoding="Shift_JIS"?><xmldocument></xmldocument>' \
    >"$home/public_html/diary/diary.xml"
  printf 'picture' >"$home/public_html/diary/pictures/1.photo.jpg"
  sed "s|/home/writer|$home|g" /usr/share/doc/quillpost3/settings-sample.reg >"$home/settings.reg"
  chown -R "$user:" "$home"
  (as_user reg import "$home/settings.reg") >/dev/null
  step "creation by ProgID for an account that registered nothing"
  if (as_user reg query 'HKCR\QuillpostDLL.ActiveX') >/dev/null 2>&1; then
    fail "the account's own hive holds a registration"
  fi
  out=$( as_user qpcall QuillpostDLL.ActiveX myRegRead 'HKLM\Software\Quillpost3\' POP3Interval) ||
    fail "qpcall could not create QuillpostDLL.ActiveX for a new account"
  [ "$out" = 5 ] || fail "myRegRead gave \"$out\""

  step "the installed program, offscreen, as the new account"
  log=$scratch/program.log
  (as_user env QT_QPA_PLATFORM=offscreen Quillpost3) >"$log" 2>&1 &
  pid=$!
  for _ in $(seq 1 300); do
    grep -q 'Quillpost3: start' "$log" && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  grep -q 'Quillpost3: start' "$log" || { cat "$log"; fail "the program did not start"; }
  kill -TERM "$pid"
  status=0
  wait "$pid" || status=$?
  [ "$status" = 0 ] || { cat "$log"; fail "the program ended with status $status after SIGTERM"; }
  if grep -q '\[Error\]' "$log"; then cat "$log"; fail "the program showed an error box"; fi

  step "apt purge: every account's files stay"
  before=$(cd "$home" && find . -printf '%p %m %s %T@\n' | sort && find . -type f -exec md5sum {} + | sort)
  DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq quillpost3 >"$scratch/apt-purge.log" 2>&1 ||
    { cat "$scratch/apt-purge.log"; fail "apt-get purge"; }
  after=$(cd "$home" && find . -printf '%p %m %s %T@\n' | sort && find . -type f -exec md5sum {} + | sort)
  [ "$before" = "$after" ] || fail "purging changed the account's files"
  [ -e /usr/bin/Quillpost3 ] && fail "/usr/bin/Quillpost3 is still there"
  [ -e "$machine" ] && fail "$machine is still there after purge"
  userdel "$user" 2>/dev/null || true
  echo "installed with apt, used by a new account without registering, purged"
  exit 0
fi

# ---------------------------------------------------------------------------
deb=$(realpath "${1:?usage: $0 DEB}")
scratch=$(mktemp -d /tmp/qp-package-XXXXXX)
server_pids=()
cleanup() {
  for p in "${server_pids[@]}"; do kill "$p" 2>/dev/null && wait "$p" 2>/dev/null; done
  [ -n "${QP_KEEP:-}" ] || rm -rf "$scratch"
}
trap cleanup EXIT
version=$(sed -n 's/^project(Quillpost3 VERSION \([0-9.]*\) .*/\1/p' "$source/CMakeLists.txt")
arch=$(dpkg --print-architecture)
triplet=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)

# 1 -------------------------------------------------------------------------
step "the package: $(basename "$deb")"
[ "$(basename "$deb")" = "quillpost3_${version}_${arch}.deb" ] || fail "named $(basename "$deb")"
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = quillpost3 ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version)"
# The libraries the programs link against, as dpkg-shlibdeps named them.
for lib in libc6 libqt6widgets6 libsodium23 libsqlite3-0 libxml2 libgmime-3.0-0 libcurl4 libfcgi0ldbl; do
  field Depends | grep -q "\b$lib\b" || fail "Depends lacks $lib: $(field Depends)"
done
# Those the picture modules link, whatever Debian's name for their series.
for lib in libvips libexiv2 libheif; do
  field Depends | grep -q "\b$lib" || fail "Depends lacks $lib: $(field Depends)"
done
if command -v lintian >/dev/null; then
  lintian --fail-on error "$deb" || fail "lintian reports an error"
else
  echo "lintian is not installed (scripts/packages-package.txt): not run"
fi

contents=$(dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|')
lib=/usr/lib/$triplet/quillpost3
for f in /usr/bin/Quillpost3 /usr/bin/reg /usr/bin/regsvr /usr/bin/qpcall /usr/bin/quillpost3-display \
  $lib/libQuillpostDLL.so $lib/libbasp21.so $lib/libletterwise.so $lib/libsealbox.so \
  $lib/libqp_automation.so $lib/libqp_hive.so $lib/libqp_registry.so $lib/libqp_filesystem.so \
  $lib/libqp_xml.so $lib/libqp_pictures_strip.so $lib/libqp_pictures_sizes.so \
  /usr/lib/systemd/user/quillpost3.service \
  /usr/share/applications/quillpost3.desktop /usr/share/icons/hicolor/32x32/apps/quillpost3.xpm \
  /usr/share/quillpost3/lighttpd/quillpost3.conf /usr/share/quillpost3/apache2/quillpost3.conf \
  /usr/share/doc/quillpost3/examples/lighttpd/site-sample.conf \
  /usr/share/doc/quillpost3/examples/apache2/site-sample.conf \
  /usr/share/doc/quillpost3/README.md.gz /usr/share/doc/quillpost3/copyright \
  /usr/share/doc/quillpost3/changelog.gz /usr/share/doc/quillpost3/settings-sample.reg; do
  grep -qx "$f" <<<"$contents" || fail "the package has no $f"
done
# Every program has its manual page.
for p in $(grep '^/usr/bin/.' <<<"$contents"); do
  grep -qx "/usr/share/man/man1/$(basename "$p").1.gz" <<<"$contents" || fail "no manual page for $p"
done
outside=$(grep -v '^/usr/' <<<"$contents" | grep -vx '/' || true)
[ -z "$outside" ] || fail "files outside /usr: $outside"

# 2 -------------------------------------------------------------------------
root=$scratch/root
dpkg-deb -x "$deb" "$root"
step "every installed program answers --help and --version"
for p in $(grep '^/usr/bin/.' <<<"$contents"); do
  name=$(basename "$p")
  [ "$name" = Quillpost3 ] && continue # a Qt program: the man page lists Qt's options
  out=$("$root$p" --version) || fail "$name --version failed"
  [ "$out" = "$name (Quillpost3) $version" ] || fail "$name --version says \"$out\""
  "$root$p" --help | head -1 | grep -q '^Usage:' || fail "$name --help prints no usage"
done
step "the programs start without the picture libraries, which their modules load"
for p in Quillpost3 quillpost3-pictures quillpost3-display; do
  linked=$(ldd "$root/usr/bin/$p") || fail "ldd $p: $linked"
  if grep -E 'libvips|libexiv2|libheif' <<<"$linked"; then fail "$p links a picture library"; fi
done
shots=$scratch/shots
mkdir -p "$shots"
cp "$source/docs/page.png" "$shots/1.page.png"
"$root/usr/bin/quillpost3-pictures" "$shots" >/dev/null 2>"$scratch/pictures.err" ||
  fail "the installed quillpost3-pictures failed: $(cat "$scratch/pictures.err")"
grep -q '^copy 1600 ' "$shots/sized/1.page.png.sizes" ||
  fail "the installed modules made no web sizes: $(cat "$scratch/pictures.err")"
unit=$root/usr/lib/systemd/user/quillpost3.service
grep -qx 'ExecStart="/usr/bin/Quillpost3"' "$unit" || fail "the unit does not start /usr/bin/Quillpost3"

step "components registered for every account, as postinst does it"
export QUILLPOST_MACHINE_PREFIX=$scratch/machine
# Sealbox's key, in a data folder of the test's own.
export XDG_DATA_HOME=$scratch/data
dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./postinst >"$scratch/postinst.shipped"
grep -q "regsvr /m /s \"$lib/lib\$lib.so\"" "$scratch/postinst.shipped" ||
  fail "the shipped postinst does not register $lib for every account"
sed "s|$lib|$root$lib|g" "$scratch/postinst.shipped" >"$scratch/postinst"
PATH="$root/usr/bin:$PATH" sh "$scratch/postinst" configure || fail "postinst configure"
account=$scratch/account
mkdir -p "$account"
export QUILLPOST_PREFIX=$account
out=$("$root/usr/bin/qpcall" Sealbox.Encrypt Encrypt secret Quill0post 2>&1) ||
  fail "the installed qpcall cannot create Sealbox.Encrypt for an account that registered nothing: $out"
case $out in SB1:*) ;; *) fail "Encrypt gave \"$out\"" ;; esac
"$root/usr/bin/reg" query 'HKCR\Sealbox.Encrypt' >/dev/null 2>&1 && fail "the account's hive holds a registration"

step "the installed display program under the installed sample sites"
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
home=$scratch/home
chmod 755 "$scratch"
mkdir -p "$home/quillpost3/www-empty" "$home/quillpost3/mail" "$home/quillpost3/unpack" \
  "$home/public_html/diary/pictures"
site_settings() { # PORT: the sample settings with this home and port, in the account's hive
  sed "s|/home/writer|$home|g; s|localhost:8080|127.0.0.1:$1|g" \
    "$root/usr/share/doc/quillpost3/settings-sample.reg" >"$scratch/settings.reg"
  "$root/usr/bin/reg" import "$scratch/settings.reg" >/dev/null
  "$root/usr/bin/reg" add 'HKLM\Software\Quillpost3' /v thisisTitle /d 'Package diary' /f >/dev/null
}
printf '%s' '<?xml version="1.0" encoding="Shift_JIS"?><xmldocument><MailMessage><M_From>writer@example.jp</M_From><M_Subject>Installed page</M_Subject><M_Date>2026/04/05 12:00:00</M_Date><M_body>Served by the package</M_body><M_file originPath="photo.jpg">1.photo.jpg</M_file><RcvTime>2026/04/05 12:00:01</RcvTime><MailID>2</MailID></MailMessage></xmldocument>' \
  >"$home/public_html/diary/diary.xml"
printf 'picture' >"$home/public_html/diary/pictures/1.photo.jpg"
printf '<?php system("id"); ?>' >"$home/public_html/diary/pictures/3.x.php"
printf '#!/bin/sh\necho\necho RAN\n' >"$home/public_html/diary/pictures/4.x.cgi"
chmod 755 "$home/public_html/diary/pictures/3.x.php" "$home/public_html/diary/pictures/4.x.cgi"
export QUILLPOST_PREFIX=$home/.local/share/quillpost3
mkdir -p "$(dirname "$QUILLPOST_PREFIX")"
installed_paths() { # the package's own paths inside the unpacked tree
  sed "s|/home/writer|$home|g; s|\"/usr/bin/|\"$root/usr/bin/|; s|/usr/share/quillpost3/|$root/usr/share/quillpost3/|"
}

serve_and_check() { # NAME PORT LOG: LOG is where the page's own lines should go
  local name=$1 port=$2 errorlog=$3 base="http://127.0.0.1:$2/~writer/diary"
  for _ in $(seq 1 150); do
    curl -s -o /dev/null "$base/" && break
    sleep 0.1
  done
  local page
  page=$(curl -s -D - "$base/display.asp")
  grep -q '^HTTP/1.1 200' <<<"$page" || { cat "$errorlog"; fail "$name: the page answered ${page%%$'\r'*}"; }
  grep -q 'Installed page' <<<"$page" || fail "$name: the page lacks the entry"
  grep -q '<title>Package diary</title>' <<<"$page" || fail "$name: the page lacks the title"
  grep -q "src=\"http://127.0.0.1:$port/~writer/diary/pictures/1.photo.jpg\"" <<<"$page" ||
    fail "$name: the page lacks the picture"
  local head
  head=$(curl -s -D - -o /dev/null "$base/pictures/1.photo.jpg")
  grep -qi '^Content-Type: image/jpeg' <<<"$head" || fail "$name: the picture is served as $head"
  for planted in 3.x.php 4.x.cgi; do
    local answer
    answer=$(curl -s -D - "$base/pictures/$planted")
    grep -qi '^Content-Type: application/octet-stream' <<<"$answer" || fail "$name: $planted: $answer"
    grep -qi '^Content-Disposition: attachment' <<<"$answer" || fail "$name: $planted is no download"
    [ "$(curl -s "$base/pictures/$planted")" = "$(cat "$home/public_html/diary/pictures/$planted")" ] ||
      fail "$name: $planted was not served as its bytes"
  done
  # Why a page failed reaches the log the README names.
  mv "$QUILLPOST_PREFIX/hive.sqlite" "$QUILLPOST_PREFIX/hive.away"
  page=$(curl -s -D - -o /dev/null "$base/display.asp")
  mv "$QUILLPOST_PREFIX/hive.away" "$QUILLPOST_PREFIX/hive.sqlite"
  grep -q '^HTTP/1.1 500' <<<"$page" || fail "$name: a page without its hive answered $page"
  grep -q "Quillpost3 display: cannot read the settings: cannot open the hive $QUILLPOST_PREFIX/hive.sqlite" \
    "$errorlog" 2>/dev/null || fail "$name: the page's reason is not in $errorlog"
  echo "$name serves the page, the picture and planted scripts as downloads, and logs why a page fails"
}

# NAME PORT LOG COMMAND...: the server started by COMMAND, checked, stopped.
check_server() {
  local name=$1 port=$2 log=$3
  shift 3
  "$@" &
  server_pids+=($!)
  serve_and_check "$name" "$port" "$log"
  kill "${server_pids[-1]}"
  wait "${server_pids[-1]}" 2>/dev/null || true
}

command -v lighttpd >/dev/null || fail "lighttpd is not installed (scripts/packages.txt)"
[ -x /usr/sbin/apache2 ] || fail "Apache is not installed (scripts/packages-test.txt)"

port=$(free_port)
site_settings "$port"
installed_paths <"$root/usr/share/doc/quillpost3/examples/lighttpd/site-sample.conf" |
  sed "s|^var.qp_port = .*|var.qp_port = $port|" >"$scratch/lighttpd.conf"
lighttpd -tt -f "$scratch/lighttpd.conf" >/dev/null || fail "lighttpd refuses the installed sample"
# The page's responder says why a page failed on its FastCGI error stream,
# which lighttpd writes to its error log.
check_server lighttpd "$port" "$home/quillpost3/lighttpd-error.log" lighttpd -D -f "$scratch/lighttpd.conf"

port=$(free_port)
site_settings "$port"
logs=$scratch/apache2
mkdir -p "$logs"
# The sample site as Debian's apache2.conf includes it, in a server of its own.
installed_paths <"$root/usr/share/doc/quillpost3/examples/apache2/site-sample.conf" |
  sed "s|127.0.0.1:8080|127.0.0.1:$port|g" >"$scratch/apache-site.conf"
{
  echo "ServerRoot \"$logs\""
  echo "DefaultRuntimeDir \"$logs\""
  echo "PidFile \"$logs/apache2.pid\""
  echo "ScriptSock \"$logs/cgid.sock\""
  echo "ServerName 127.0.0.1"
  for m in mpm_event authz_core mime alias cgid env headers dir autoindex fcgid; do
    echo "LoadModule ${m}_module /usr/lib/apache2/modules/mod_$m.so"
  done
  echo "FcgidIPCDir \"$logs/fcgid\""
  echo "FcgidProcessTableFile \"$logs/fcgid-shm\""
  echo "TypesConfig /etc/mime.types"
  echo "ErrorLog \"$logs/error.log\""
  echo "Define APACHE_LOG_DIR \"$logs\""
  echo "DocumentRoot \"$home/quillpost3/www-empty\""
  echo "<Directory />"
  echo "  AllowOverride None"
  echo "  Require all denied"
  echo "</Directory>"
  # Started by root, Apache serves as an account of its own that reads the
  # files through their group, as the README sets it up.
  [ "$(id -u)" = 0 ] && echo "User #65534" && echo "Group #$(id -g)"
  echo "Include \"$scratch/apache-site.conf\""
} >"$scratch/apache2.conf"
[ "$(id -u)" = 0 ] && chmod -R g+rX "$home" && chmod 750 "$scratch" "$scratch/root"
apache2 -t -f "$scratch/apache2.conf" 2>&1 | grep -q 'Syntax OK' || {
  apache2 -t -f "$scratch/apache2.conf"
  fail "Apache refuses the installed sample"
}
# mod_fcgid writes what the page's responder says on its error stream to
# the error log of the site that asked.
check_server Apache "$port" "$logs/quillpost3-error.log" apache2 -DFOREGROUND -f "$scratch/apache2.conf"
chmod 755 "$scratch"

# 3 -------------------------------------------------------------------------
if [ "$(id -u)" != 0 ]; then
  echo "SKIPPED the installation with apt: it needs root"
  exit 0
fi
unset QUILLPOST_MACHINE_PREFIX QUILLPOST_PREFIX XDG_DATA_HOME
if unshare --mount --propagation private true 2>/dev/null &&
  unshare --mount --propagation private sh -c \
    "mkdir -p '$scratch/probe/u' '$scratch/probe/w' && mount -t overlay overlay -o lowerdir=/usr,upperdir='$scratch/probe/u',workdir='$scratch/probe/w' /usr" \
    2>/dev/null; then
  unshare --mount --propagation private bash "$0" --installed "$deb" "$scratch"
elif [ "${QUILLPOST_PACKAGE_TEST_SYSTEM:-}" = 1 ]; then
  echo "no mount namespace here: installing into this machine, purged afterwards"
  trap 'DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq quillpost3 >/dev/null 2>&1 || true;
        userdel qp-package-test 2>/dev/null || true; cleanup' EXIT
  bash "$0" --installed-here "$deb" "$scratch"
else
  echo "SKIPPED the installation with apt: no mount namespace can be made here" \
    "(QUILLPOST_PACKAGE_TEST_SYSTEM=1 installs into this machine)"
fi
