#!/usr/bin/env bash
# The whole job on this machine alone, with settings of its own: a Dovecot
# mailbox on loopback holding the sample mails of dist/demo/mails, the
# program polling it, lighttpd on 127.0.0.1 serving the diary it writes, a
# reader's reply posted through the page's form, and the notice mail the
# program sends the writer about it, received by an SMTP server on loopback.
# Everything lives in one demo folder (hive, sealing key, mail folders,
# published folder, diary, feed, comment file, received mail, logs);
# nothing of the account's own settings is touched.
#
#   scripts/setup.sh demo           installs and builds, then runs this
#   scripts/demo.sh                 runs until Ctrl-C, then stops what it started
#   DEMO_ONESHOT=1 scripts/demo.sh  stops after the first pass, the reply, its notice and one
#                                   fetch of the page
#
#   QUILLPOST_BUILD      the build folder (default: build/)
#   QUILLPOST_DEMO_DIR   the demo folder (default: <build>/demo), made anew each run
#   DEMO_PORT            the web server's port (default: a free one)
#   DEMO_SCREENSHOT      a PNG file: the page as chromium shows it, after the first pass and
#                        the reply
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
# The SMTP server is Debian's aiosmtpd, which only the system's Python may
# have when another one comes first on the PATH.
smtp_python=""
for py in python3 /usr/bin/python3; do
  if "$py" -c 'import aiosmtpd' 2>/dev/null; then
    smtp_python=$py
    break
  fi
done
[ -n "$smtp_python" ] || { say "python3-aiosmtpd is missing: run scripts/setup.sh demo"; exit 1; }

# A folder of our own, made anew; one that is not ours is never emptied.
if [ -e "$demo" ] && [ ! -e "$demo/.quillpost3-demo" ]; then
  say "$demo exists and is no demo folder; set QUILLPOST_DEMO_DIR to another place"
  exit 1
fi
rm -rf "$demo"
mkdir -p "$demo"/{prefix,data,mail,unpack,site/files,comments,dovecot/mail,smtp,web/empty,log}
# The comment file's folder as the README sets it up for the web server's
# group (here the server runs as this account).
chmod 2770 "$demo/comments"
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

# --- the writer's mail server: aiosmtpd on loopback, plain SMTP (loopback
# needs no STARTTLS), keeping each mail in a maildir
smtp_port=$(free_port)
setsid "$smtp_python" -m aiosmtpd -n -l "127.0.0.1:$smtp_port" -c aiosmtpd.handlers.Mailbox \
  "$demo/smtp/mail" >"$demo/log/smtp.out" 2>&1 &
pids+=($!)
wait_port "$smtp_port" "the SMTP server" "$!"
say "SMTP server on 127.0.0.1:$smtp_port for the notice mail (kept in $demo/smtp/mail)"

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
# readers' replies with every spam check on, and the writer's notice of them
setting AllowRes 1
setting SaveCommnetXMLFile "$demo/comments/comments.xml"
setting SaveHTTPReqestHeader "REMOTE_ADDR,HTTP_USER_AGENT"
for check in SpamChkUseSession SpamChkReferer SpamChkSameMsg SpamChkHiddenFake SpamChkHTMLTags; do
  setting "$check" 1
done
setting SpamChkUseAgent 2
setting AlertMailAddress "writer@example.jp"
setting AlertMailAddressSMTPServer "127.0.0.1:$smtp_port"
setting AlertMailInterval 1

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

# --- a reader's reply, as a browser posts it: the page first, for the
# session cookie and the form's token, then the form with the page as the
# Referer and the same User-Agent
page_url=$web/Quillpost3/display.asp
jar=$demo/web/cookies
agent="Mozilla/5.0 (Quillpost3 demo)"
page=$(curl -sf -A "$agent" -c "$jar" "$page_url")
# The first form's field (sed reads to the end, so no pipe is cut short).
field() {
  printf '%s' "$page" | { grep -o "name=\"$1\" value=\"[^\"]*\"" || true; } |
    sed -n '1{s/.*value="//; s/"$//; p}'
}
reply_to=$(field MailID)
token=$(field token)
[ -n "$reply_to" ] && [ -n "$token" ] || { say "the page has no reply form; see $demo/log"; exit 1; }
posted=$(curl -s -o /dev/null -w '%{http_code} %{redirect_url}' -A "$agent" -b "$jar" \
  -e "$page_url" --data-urlencode "MailID=$reply_to" --data-urlencode "token=$token" \
  --data-urlencode "name=デモの読者" --data-urlencode $'text=満開の桜、見に行きたいです。\nまた写真を載せてください。' \
  "$page_url")
[ "${posted%% *}" = 303 ] || { say "the reply was not taken ($posted); see $demo/log"; exit 1; }
say "a reply to the entry with MailID $reply_to posted through the page: $posted"
say "the notice mail about it comes with the program's next timer tick (about a minute)"

# The notice as the SMTP server received it, its texts decoded.
notice_file() { find "$demo/smtp/mail/new" "$demo/smtp/mail/cur" -type f -print -quit 2>/dev/null || true; }
show_notice() {
  say "the notice mail the program sent:"
  "$smtp_python" - "$1" >&2 <<'PYTHON'
import email
import email.policy
import sys

with open(sys.argv[1], "rb") as f:
    mail = email.message_from_binary_file(f, policy=email.policy.default)
for name in ("From", "To", "Subject", "Date"):
    print("  %s: %s" % (name, mail[name]))
print()
for line in mail.get_content().splitlines():
    print("  " + line)
PYTHON
  grep 'notice' "$demo/log/quillpost3.log" | sed 's/^/  /' >&2 || true
}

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
  start=$(date +%s)
  while [ -z "$(notice_file)" ]; do
    kill -0 "$program" 2>/dev/null || { say "Quillpost3 ended; see $demo/log/quillpost3.log"; exit 1; }
    [ $(($(date +%s) - start)) -gt 150 ] && { say "no notice mail within 150 s; see $demo/log"; exit 1; }
    sleep 1
  done
  sleep 1  # the program writes its journal line after the server's answer
  show_notice "$(notice_file)"
  curl -sf -o "$demo/page.html" "$web/Quillpost3/display.asp"
  curl -sf -o "$demo/feed.xml" "$web/Quillpost3/rss.xml"
  say "page saved as $demo/page.html; stopping"
  exit 0
fi
say "press Ctrl-C to stop everything the demo started"
shown=""
while kill -0 "$program" 2>/dev/null; do
  if [ -z "$shown" ] && [ -n "$(notice_file)" ]; then
    sleep 1
    show_notice "$(notice_file)"
    shown=1
  fi
  sleep 1
done
say "Quillpost3 ended"
