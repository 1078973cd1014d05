#!/bin/sh
# windows-text.sh OUTPUT INPUT [GROFF]: writes INPUT as a text file that
# Notepad shows right on any Windows, old versions and a German code page
# included: UTF-8 with a byte-order mark (which Notepad has read since
# Windows 2000; Windows-1252 could not hold every character of the README)
# and CR LF line ends. With GROFF, INPUT is a man page, rendered as plain
# text with plain hyphens: the Unicode hyphen and minus sign that groff uses
# are missing from the console fonts of older Windows.
set -eu
output=$1
input=$2
mkdir -p "$(dirname "$output")"
{
  printf '\357\273\277'
  if [ $# -ge 3 ]; then
    LC_ALL=C.UTF-8 "$3" -man -Tutf8 -P-cbou "$input" | cat -s |
      sed 's/\xe2\x80\x90/-/g; s/\xe2\x88\x92/-/g'
  else
    cat "$input"
  fi
} | sed 's/$/\r/' >"$output.new"
mv "$output.new" "$output"
