#!/usr/bin/env bash
# Writes the seed corpus (fuzz/corpus/{collection,command}/seed-*): realistic
# record lines and exchange dialogues in the fuzzers' input formats (see the
# comments at the top of fuzz_collection.cpp and fuzz_command.cpp). The seeds
# are committed; run this only to remake them.
set -euo pipefail
cd "$(dirname "$0")"
mkdir -p corpus/collection corpus/command
cd corpus

# A 60-column call record: when duration pulses type dialled extension.
record() { printf '%-8.8s %-5.5s %-4.4s %c%17s%-16.16s %5.5s' "$1" "$2" "$3" "$4" "" "$5" "$6"; }

out=$(record 03151435 00230 '  12' M 123 201)
inc=$(record 02281159 '0003 ' '   0' I 4411 12)
bad=$(record 13011200 00100 '   1' M 999 201)
blank=$(record 03150901 10501 '   3' ' ' 0038514811 7)

c=collection
{ printf '\x00\x00'; printf '%s\r\n' "$out" "$inc" "$bad" "$blank"; } > $c/seed-records
{ printf '\x00\x00* HELLO\r\nSHORT LINE\r\n%sEXTRA\r\nPARTIAL' "$out"; } > $c/seed-short-partial
# Two faults: a read time-out at read 30, a failure from read 100 on.
{ printf '\x02\x00\x1d\x00\x00\x63\x00\x09'; printf '%s\r\n' "$out" "$out"; } > $c/seed-channel-faults
# A stop at read 90, inside the second record.
{ printf '\x01\x00\x59\x00\x05'; printf '%s\r\n' "$out" "$inc"; } > $c/seed-stop
# Midnight of a year's end passing inside a line.
{ printf '\x18\x00'; printf '%s\r\n' "$(record 12312359 00100 '   1' M 111 22)"; } > $c/seed-midnight
# The second trace write (a line end) failing once; a short write from the third on.
{ printf '\x60\x01'; printf '%s\r\n' "$out" "$inc" "$out"; } > $c/seed-trace-write
{ printf '\x80\x12'; printf '%s\r\n' "$out" "$inc" "$out"; } > $c/seed-trace-short-write
{ printf '\x20\x40'; printf '%s\r\n' "$out"; } > $c/seed-trace-open-no-separator
{ printf '\x00\x00\r\n\n\t\x01\x1b\x8a\x9e\xff\xe8 \xc8\x80\r\nx y\r\n  \r\n'; } > $c/seed-noise

m=command
t=$'\xfe\x07'    # a read time-out (no NUL: the shell cannot hold one)
# settings: maxRetries 3, responseTimeout 1 s, end when the queue is empty;
# one request "66" for 201 category 1; both sign-on texts; 1 s read time-out.
{ printf '\x0e\x2d\x00\x03201\x011\x00'; printf '%s' "$t" 'S' '<' '<' '<' $'EXECUTED\r\n' "$t"; } > $m/seed-permit
{ printf '\x0e\x21\x01\x034711\x012\x00'; printf '%s' "$t" 'S' '<' $'NOT ACCEPTED\r\n' "$t"; } > $m/seed-bar-refused
# Echo: every byte sent comes back before the answers.
{ printf '\x0f\x21\x00\x03201\x011\x00'; printf '%s' "$t" 'SS' 'SSSS;' $'\r' '<' 'EXCAC:DIR=201,CAT=1;' $'\r' $'EXECUTED\r\n' "$t"; } > $m/seed-echo
# A silent exchange: time-outs, requeues, given up.
{ printf '\x0a\x15\x00\x03305\x011\x00'; } > $m/seed-silent
# Prompts without a verdict, then a verdict on the second sending.
{ printf '\x0c\x21\x01\x03306\x014\x00'; printf '%s' "$t" 'S' '<' "$t" "$t" "$t" "$t" 'S' '<' $'EXECUTED\r' "$t"; } > $m/seed-no-verdict
# Texts that would change the command, unknown codes.
{ printf '\x0e\x23\x00\x0f201;EXCAC:DIR=1\x011\x00\x09\x02\x36\x38\x03202\x011\x00\x01\x03203\x071,CAT=9\x00'; printf '%s' "$t" 'S' '<' $'EXECUTED\r' "$t"; } > $m/seed-hostile
# A stop in the middle of the sign-on.
{ printf '\x0e\x2d\x00\x03201\x011\x00'; printf '%s' "$t" 'S' '<' $'\xfe\x05'; } > $m/seed-stop
# The clock set back two hours while a request waits.
{ printf '\x8c\x21\x00\x03201\x011\x00'; printf '%s' "$t" 'S' '<' "$t"; } > $m/seed-clock-back
