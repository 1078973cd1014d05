#!/bin/sh
# windows-text.sh OUTPUT INPUT [GROFF]: writes INPUT as a text file that
# Notepad shows right on any Windows, old versions and a German code page
# included: UTF-8 with a byte-order mark (which Notepad has read since
# Windows 2000; Windows-1252 could not hold every character of the README)
# and CR LF line ends. With GROFF, INPUT is a man page, rendered as plain
# text with plain hyphens (the Unicode hyphen and minus sign that groff uses
# are missing from the console fonts of older Windows), left-aligned with
# single blanks, and with no word broken at a line end, neither by
# hyphenation (-rHY=0, which the German page honours after loading its
# patterns) nor at a hyphen of its own (.cflags 0 -): so Notepad's search
# finds every word.
set -eu
output=$1
input=$2
mkdir -p "$(dirname "$output")"
{
  printf '\357\273\277'
  if [ $# -ge 3 ]; then
    printf '.ad l\n.ss 12 0\n.cflags 0 -\n' |
      LC_ALL=C.UTF-8 "$3" -man -Tutf8 -rHY=0 -P-cbou - "$input" | cat -s |
      sed 's/\xe2\x80\x90/-/g; s/\xe2\x88\x92/-/g'
  else
    cat "$input"
  fi
} | sed 's/$/\r/' >"$output.new"
mv "$output.new" "$output"
