#!/bin/sh
# windows-text.sh OUTPUT INPUT: writes INPUT, plain UTF-8 with LF line ends,
# as a text file that Notepad shows right on any Windows, old versions and a
# German code page included: UTF-8 with a byte-order mark (which Notepad has
# read since Windows 2000; Windows-1252 could not hold every character of
# the texts, such as the Ω of an example) and CR LF line ends (a line that
# ends in CR LF already keeps one CR).
set -eu
output=$1
input=$2
mkdir -p "$(dirname "$output")"
{
  printf '\357\273\277'
  cat "$input"
} | sed 's/\r$//; s/$/\r/' >"$output.new"
mv "$output.new" "$output"
