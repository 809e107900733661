#!/bin/sh
# Writes the growing SW container of the layer tests: 1 GiB of zeros through eight SW stages.
#   tools/make_growing_sw.sh [PROGRAM] > tests/fixtures/growing-sw.bin
# PROGRAM is the command-line program (default: build/datacompressie-cli). The result is this
# program's own output, so every layer keeps every rule a writer keeps. Each layer decodes to
# a larger SW container: 624, 974, 4,461, 33,072, 262,384, 2,097,318, 16,777,307 and
# 134,217,757 bytes; the last of them decodes to the zeros.
set -eu
program=${1:-build/datacompressie-cli}
head -c 1073741824 /dev/zero | "$program" compress --chain sw,sw,sw,sw,sw,sw,sw,sw
