#!/usr/bin/env bash
# The whole job on this machine alone, with settings of its own: a Dovecot
# mailbox on loopback holding the sample mails of dist/demo/mails, the
# program polling it, and lighttpd on 127.0.0.1 serving the diary it writes.
# Everything lives in one demo folder (hive, sealing key, mail folders,
# published folder, diary, feed, logs); nothing of the account's own
# settings is touched.
#
#   scripts/setup.sh demo           installs and builds, then runs this
#   scripts/demo.sh                 runs until Ctrl-C, then stops what it started
#   DEMO_ONESHOT=1 scripts/demo.sh  stops after the first pass and one fetch of the page
#
#   QUILLPOST_BUILD      the build folder (default: build/)
#   QUILLPOST_DEMO_DIR   the demo folder (default: <build>/demo), made anew each run
#   DEMO_PORT            the web server's port (default: a free one)
#   DEMO_SCREENSHOT      a PNG file: the page as chromium shows it, after the first pass
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${QUILLPOST_BUILD:-$here/build}
demo=${QUILLPOST_DEMO_DIR:-$build/demo}
bin=$build/bin
lib=$build/lib
oneshot=${DEMO_ONESHOT:-}

say() { printf '%s\n' "demo: $*" >&2; }

for f in "$bin/Quillpost3" "$bin/quillpost3-display" "$bin/reg" "$bin/regsvr"; do
  [ -x "$f" ] || { say "$f is missing: run scripts/setup.sh demo"; exit 1; }
done
for p in dovecot lighttpd curl python3; do
  command -v "$p" >/dev/null || { say "$p is missing: run scripts/setup.sh demo"; exit 1; }
done

# A folder of our own, made anew; one that is not ours is never emptied.
if [ -e "$demo" ] && [ ! -e "$demo/.quillpost3-demo" ]; then
  say "$demo exists and is no demo folder; set QUILLPOST_DEMO_DIR to another place"
  exit 1
fi
rm -rf "$demo"
mkdir -p "$demo"/{prefix,data,mail,unpack,site/files,dovecot/mail,web/empty,log}
touch "$demo/.quillpost3-demo"
demo=$(cd "$demo" && pwd)

# Everything started here, stopped by its process id, newest first.
pids=()
stop_all() {
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill -TERM "${pids[i]}" 2>/dev/null || true
    wait "${pids[i]}" 2>/dev/null || true
  done
  pids=()
}
trap stop_all EXIT
trap 'echo >&2; say "stopping"; exit 0' INT TERM

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
wait_port() {
  local port=$1 what=$2 pid=$3
  for _ in $(seq 1 300); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && return 0
    kill -0 "$pid" 2>/dev/null || { say "$what ended at start; see $demo/log"; exit 1; }
    sleep 0.05
  done
  say "$what does not listen on port $port; see $demo/log"
  exit 1
}

# --- the mailbox: Dovecot on loopback, plain POP3 (loopback counts as secure)
pop_port=$(free_port)
pop_user=diary
pop_pass=demo-$(date +%s)-$$
if [ "$(id -u)" -eq 0 ]; then
  # Dovecot serves no mail as root: "nobody" owns the mailbox.
  mail_uid=65534 mail_gid=65534 login_user=dovenull internal_user=dovecot internal_group=dovecot
else
  # Without root every part of Dovecot runs as this account.
  mail_uid=$(id -u) mail_gid=$(id -g) login_user=$(id -un) internal_user=$(id -un)
  internal_group=$(id -gn)
fi
# chroot needs root; without it the login and anvil processes stay unjailed.
no_chroot=""
[ "$(id -u)" -eq 0 ] || no_chroot=$'service anvil {\n  chroot =\n}\nservice pop3-login {\n  chroot =\n}'

d=$demo/dovecot
maildir=$d/mail/$pop_user
mkdir -p "$d/home" "$maildir"/{cur,new,tmp}
printf '%s:{PLAIN}%s:%s:%s::%s/home::\n' "$pop_user" "$pop_pass" "$mail_uid" "$mail_gid" "$d" \
  >"$d/users"
chmod 755 "$demo" "$d"
cat >"$d/dovecot.conf" <<EOF
base_dir = $d/run
state_dir = $d/state
log_path = $demo/log/dovecot.log
protocols = pop3
listen = 127.0.0.1
default_login_user = $login_user
default_internal_user = $internal_user
default_internal_group = $internal_group
first_valid_uid = 0
ssl = no
auth_mechanisms = plain login
mail_location = maildir:$d/mail/%u
passdb {
  driver = passwd-file
  args = scheme=PLAIN $d/users
}
userdb {
  driver = passwd-file
  args = $d/users
}
service pop3-login {
  inet_listener pop3 {
    address = 127.0.0.1
    port = $pop_port
  }
  inet_listener pop3s {
    port = 0
  }
}
service imap-login {
  inet_listener imap {
    port = 0
  }
  inet_listener imaps {
    port = 0
  }
}
$no_chroot
EOF
n=0
for m in "$here"/dist/demo/mails/*.eml; do
  n=$((n + 1))
  name="$(date +%s).demo$n.$(basename "$m" .eml)"
  cp "$m" "$maildir/tmp/$name"
  mv "$maildir/tmp/$name" "$maildir/new/$name"
done
if [ "$(id -u)" -eq 0 ]; then chown -R "$mail_uid:$mail_gid" "$d/home" "$d/mail"; fi
setsid dovecot -F -c "$d/dovecot.conf" >"$demo/log/dovecot.out" 2>&1 &
pids+=($!)
wait_port "$pop_port" Dovecot "$!"
say "Dovecot on 127.0.0.1:$pop_port with $n sample mails for $pop_user"

# --- the settings, in the demo's own prefix
web_port=${DEMO_PORT:-$(free_port)}
web=http://127.0.0.1:$web_port
export QUILLPOST_PREFIX=$demo/prefix XDG_DATA_HOME=$demo/data
for l in QuillpostDLL basp21 letterwise sealbox; do
  "$bin/regsvr" "$lib/lib$l.so" >/dev/null
done
setting() { "$bin/reg" add 'HKLM\Software\Quillpost3' /v "$1" /d "$2" /f >/dev/null; }
setting POP3ServerHost 127.0.0.1
setting POP3ServerPort "$pop_port"
setting POP3ServerUserName "$pop_user"
setting POP3ServerPassword "$pop_pass"
setting POP3ServerPasswordFlg 0
setting POP3Interval 1
setting BASP21TempDir "$demo/mail"
setting BASP21AttachFileTempDir "$demo/unpack"
setting AttachFileDir "$demo/site/files"
setting AttachFileURL "$web/Quillpost3/files/"
setting SaveXMLFile "$demo/site/diary.xml"
setting RSSSavePath "$demo/site/rss.xml"
setting WebURL "$web/Quillpost3/display.asp"
setting thisisTitle "Quillpost3 デモ日記"
setting ImageExtentions "jpg,jpeg,png,gif"
setting POP3AllowMailAddress "writer@example.jp"
setting NoSaveMailHeader "to:cc:received:message-id:return-path:mime-version:content-type:content-transfer-encoding"
setting AttachFileID 1
setting RSSListMax 0

# --- the web server
cat >"$demo/web/lighttpd.conf" <<EOF
var.qp_bind = "127.0.0.1"
var.qp_port = $web_port
var.qp_page_path = "/Quillpost3/display.asp"
var.qp_page_program = "$bin/quillpost3-display"
var.qp_prefix = "$demo/prefix"
var.qp_files_path = "/Quillpost3/files/"
var.qp_files_dir = "$demo/site/files/"
var.qp_feed_path = "/Quillpost3/rss.xml"
var.qp_feed_file = "$demo/site/rss.xml"
var.qp_empty_dir = "$demo/web/empty"
var.qp_log_dir = "$demo/log"
var.qp_socket = "$demo/web/display.sock"
include "$here/dist/lighttpd/quillpost3.conf"
EOF
setsid lighttpd -D -f "$demo/web/lighttpd.conf" >"$demo/log/lighttpd.out" 2>&1 &
pids+=($!)
wait_port "$web_port" lighttpd "$!"

# --- the program, with its window where there is a screen
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  export QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen}
fi
setsid "$bin/Quillpost3" 2>"$demo/log/quillpost3.log" &
pids+=($!)
program=$!
say "Quillpost3 started (its messages: $demo/log/quillpost3.log)"

# The first pass comes with the first timer tick, a minute after start-up.
start=$(date +%s)
left() { find "$maildir/new" "$maildir/cur" -type f | wc -l; }
while :; do
  kill -0 "$program" 2>/dev/null || { say "Quillpost3 ended; see $demo/log/quillpost3.log"; exit 1; }
  waited=$(($(date +%s) - start))
  if [ "$(left)" -eq 0 ] && [ -f "$demo/site/diary.xml" ] && [ -f "$demo/site/rss.xml" ]; then
    break
  fi
  [ "$waited" -gt 240 ] && { say "no pass within four minutes; see $demo/log"; exit 1; }
  if [ -t 2 ]; then
    printf '\rdemo: waiting for the first pass (at about 60 s): %3d s, %d mails in the mailbox ' \
      "$waited" "$(left)" >&2
  elif [ $((waited % 10)) -eq 0 ]; then
    say "waiting for the first pass (at about 60 s): $waited s"
  fi
  sleep 1
done
[ -t 2 ] && echo >&2
sleep 1  # the pass writes its last journal line after the feed
say "first pass done after $(($(date +%s) - start)) s:"
sed 's/^/  /' "$demo/log/quillpost3.log" >&2
failed=$(find "$demo/mail/failed" -name '*.eml' 2>/dev/null | wc -l)

cat >&2 <<EOF

  The diary:     $web/Quillpost3/display.asp
  The feed:      $web/Quillpost3/rss.xml
  Failed mails:  $demo/mail/failed ($failed, each with its .reason.txt)
  Settings:      QUILLPOST_PREFIX=$demo/prefix $bin/reg query 'HKLM\\Software\\Quillpost3'

EOF

if [ -n "${DEMO_SCREENSHOT:-}" ]; then
  sandbox=()
  [ "$(id -u)" -eq 0 ] && sandbox=(--no-sandbox)
  chromium --headless --disable-gpu --no-first-run --disable-background-networking \
    --disable-component-update --disable-sync --user-data-dir="$demo/chromium" "${sandbox[@]}" \
    --hide-scrollbars --window-size=800,1000 --screenshot="$DEMO_SCREENSHOT" \
    "$web/Quillpost3/display.asp" 2>/dev/null
  say "screenshot: $DEMO_SCREENSHOT"
fi

if [ -n "$oneshot" ]; then
  curl -sf -o "$demo/page.html" "$web/Quillpost3/display.asp"
  curl -sf -o "$demo/feed.xml" "$web/Quillpost3/rss.xml"
  say "page saved as $demo/page.html; stopping"
  exit 0
fi
say "press Ctrl-C to stop everything the demo started"
while kill -0 "$program" 2>/dev/null; do sleep 1; done
say "Quillpost3 ended"
