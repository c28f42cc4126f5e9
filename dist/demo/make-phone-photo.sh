#!/usr/bin/env bash
# Makes the demo's phone photo mail, dist/demo/mails/03b-hanafubuki.eml, anew:
# a 12 MP JPEG as a phone takes it (4000 x 3000, stored sideways with
# orientation 6), with what a phone writes beside it: the time taken, where
# it was taken, the camera's serial number and a small preview. The pixels
# come from ImageMagick's plasma with a fixed seed, blurred and given a
# little grain so that they compress as a photo does (about 1.5 MB); the
# metadata goes in with exiv2's own tool.
#
#   dist/demo/make-phone-photo.sh     needs ImageMagick, exiv2 and base64
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=$here/mails/03b-hanafubuki.eml
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
photo=$work/IMG_20260407_071532.jpg

convert -seed 7 -size 4000x3000 plasma:green-pink -blur 0x2 -seed 7 -attenuate 0.25 \
  +noise Gaussian -quality 85 -sampling-factor 2x2 -strip "$photo"
convert "$photo" -resize 160x120 -quality 80 -strip "${photo%.jpg}-thumb.jpg"
exiv2 \
  -M'set Exif.Image.Orientation Short 6' \
  -M'set Exif.Image.DateTime Ascii 2026:04:07 07:15:32' \
  -M'set Exif.Photo.DateTimeOriginal Ascii 2026:04:07 07:15:32' \
  -M'set Exif.Photo.BodySerialNumber Ascii QP3DEMO0407' \
  -M'set Exif.GPSInfo.GPSVersionID Byte 2 3 0 0' \
  -M'set Exif.GPSInfo.GPSLatitudeRef Ascii N' \
  -M'set Exif.GPSInfo.GPSLatitude Rational 35/1 41/1 2288/100' \
  -M'set Exif.GPSInfo.GPSLongitudeRef Ascii E' \
  -M'set Exif.GPSInfo.GPSLongitude Rational 139/1 42/1 3075/100' \
  mo "$photo"
exiv2 -i t "$photo"

boundary="===============2604070715320000000=="
text=$(printf '%s\n' '風が吹いて、花びらが雪のように舞っていました。' '' '携帯で撮った写真です。' | base64 -w 76)
{
  printf '%s\r\n' \
    'From: =?utf-8?b?5pu444GN5omL?= <writer@example.jp>' \
    'To: diary@example.jp' \
    'Subject: =?utf-8?b?6Iqx5ZC56Zuq?=' \
    'Date: Tue, 07 Apr 2026 07:20:00 +0900' \
    'Message-ID: <hanafubuki@demo.example.jp>' \
    'MIME-Version: 1.0' \
    "Content-Type: multipart/mixed; boundary=\"$boundary\"" \
    '' \
    'The photo below is made by dist/demo/make-phone-photo.sh (see dist/demo/README.md).' \
    '' \
    "--$boundary" \
    'Content-Type: text/plain; charset="UTF-8"' \
    'Content-Transfer-Encoding: base64' \
    ''
  printf '%s\n' "$text" | sed 's/$/\r/'
  printf '%s\r\n' \
    "--$boundary" \
    'Content-Type: image/jpeg; name="IMG_20260407_071532.jpg"' \
    'Content-Transfer-Encoding: base64' \
    'Content-Disposition: attachment; filename="IMG_20260407_071532.jpg"' \
    ''
  base64 -w 76 "$photo" | sed 's/$/\r/'
  printf '%s\r\n' "--$boundary--"
} >"$out"
echo "$out: $(wc -c <"$out") bytes, the photo $(wc -c <"$photo") bytes"
