// The text of --help; the manual page datacompressie-cli.1 says the same at more length.
#include "cli/commands.h"

namespace dc::cli {

std::string HelpText() {
  return R"(Usage: datacompressie-cli COMMAND [OPTION]... [FILE]...

Compresses files through a chain of codecs, or unpacks them layer by layer.

Commands:
  compress    compress each FILE to FILE.dc (or -z, --compress)
  decompress  unpack each FILE.dc to FILE, layer after layer (or -d, --decompress)
  test        decode every layer of each FILE without writing anything (or -t,
              --test)
  info        list the layers of each FILE with their sizes (or -l, --list)
With no FILE, or when FILE is -, compress and decompress read standard input and
write standard output.

Options:
  -C, --chain LIST   codecs of the compression, first stage first, separated by
                     commas: rle, lzw, huf, vbc, ftt, sw, bac or the digits 1-7
                     (default: lzw, the best ratio on the Canterbury and Calgary
                     corpora of every chain of one or two stages that makes no
                     text file larger: 61.05%)
  -o, --output PATH  write the result of the one FILE to PATH (- for standard
                     output)
  -c, --stdout       write every result to standard output
  -f, --force        replace existing outputs, compress a file that begins with a
                     tag, write compressed data to a terminal
      --rm           remove each FILE after its result is written
  -k, --keep         keep each FILE (the default)
  -r, --recursive    walk folders: compress every file not ending in .dc, or
                     take every file ending in .dc
  -q, --quiet        print no result lines and no warnings
  -v, --verbose      also list the layers after each result
      --json         info: print a JSON array for scripts
      --max-output SIZE
                     decompress, test, info: unpack at most SIZE (such as 8G, or
                     none) instead of 2,097,152 times the file's size, at least
                     64 MiB: the ceiling that stops a crafted file
  -h, --help         show this text
  -V, --version      show the version

The result line "FILE: OldFsize=OLD , NewFsize=NEW , Ratio=R%" goes to standard
output, or to standard error when standard output carries data; the ratio reads
"n.v.t." for an empty input. A progress bar is drawn on standard error when it
is a terminal.

Exit codes:
  0      success, warnings included
  2      usage error or refusal: bad arguments, an output that already exists,
         an unknown suffix, a file that is not compressed or already is
  3      I/O failure: a file could not be opened, created, read or written
  4      damaged container
  128+N  stopped by signal N (130 for Ctrl-C); nothing is left behind
Of several files, the worst code counts.
)";
}

}  // namespace dc::cli
