// The text of --help; the manual page datacompressie-cli.1 says the same at more length.
#include "cli/commands.h"

namespace dc::cli {

// Returns the whole help screen as one fixed string literal, with nothing computed. The option
// letters, the codec names, the 1-64 range of --layers, the .dc suffix and the exit codes are
// therefore hand-written copies of what the option table, the constants and the parser hold. A
// change to a row of kOptions, to kSuffix or to a kExit constant does not reach this text by
// itself and needs the same edit here. The signal example follows from kExitSignalBase: Ctrl-C
// raises signal 2, and 128 + 2 gives the 130 shown.
std::string HelpText() {
  return R"(Usage: datacompressie-cli [COMMAND] [OPTION]... [FILE]...

Compresses files through a chain of codecs, or unpacks them layer by layer.

Commands (without one, the program compresses):
  compress    compress each FILE to FILE.dc (or -z, --compress)
  decompress  unpack each FILE.dc to FILE, layer after layer (or -d,
              --decompress)
  test        decode every layer of each FILE without writing anything and say
              what each layer's format let it verify (or -t, --test)
  info        list the layers of each FILE with their sizes and how many
              decompress unpacks (or -l, --list)
  analyse     measure every codec and chain on one FILE (see analyse --help)
With no FILE, or when FILE is -, compress and decompress read standard input and
write standard output as the bytes come. Of -z and -d the last one counts.

Options:
  -C, --chain LIST   codecs of the compression, first stage first, separated by
                     commas: rle, lzw, huf, vbc, ftt, sw, bac or the digits 1-7
                     (default: lzw, the best ratio on the Canterbury and Calgary
                     corpora of every chain of one or two stages that makes no
                     text file larger: 61.05%)
      --best         compress each FILE with the chain that the analysis of
                     analyse suggests for it (a 2 MiB sample of a larger file)
      --fast         compress with bac: of the chains that make no file of the
                     Canterbury and Calgary corpora larger, the fastest (78.10%;
                     56 MB/s compression, 88 MB/s decompression, where rle, the
                     only faster codec, makes 8 of the 29 files larger)
                     decompress, test and info take -C, --best and --fast and
                     leave them unused
  -o, --output PATH  write the result of the one FILE to PATH (- for standard
                     output)
  -c, --stdout       write every result to standard output
  -f, --force        replace existing outputs, write compressed data to a
                     terminal or read it from one
      --tagged       compress also a file that begins with a tag; decompressing
                     the result then unpacks those layers too (--layers N stops)
      --layers N     decompress: unpack at most N layers (1-64), e.g. to get back
                     a file compressed with --tagged
      --rm           remove each FILE after its result is written, and only when
                     every layer decoded whole; a damaged or cut FILE is kept
  -k, --keep         keep each FILE (the default)
  -r, --recursive    walk folders: compress every file not ending in .dc, or
                     take every file ending in .dc; a folder that cannot be read
                     is named and skipped
  -q, --quiet        print no result lines and no warnings
  -v, --verbose      also list the layers (or the chain) after each result
      --json         info: print a JSON array for scripts (bytes of a name that
                     are not UTF-8 as \ufffd)
      --max-output SIZE
                     decompress, test, info: unpack at most SIZE (such as 8G, or
                     none) instead of 2,097,152 times the file's size, at least
                     64 MiB: the ceiling that stops a crafted file
  -h, --help         show this text
  -V, --version      show the version

The result line "FILE: OldFsize=OLD , NewFsize=NEW , Ratio=R%" goes to standard
output, or to standard error when standard output carries data; the ratio reads
"n.v.t." for an empty input. A progress bar is drawn on standard error when it
is a terminal. DATACOMPRESSIE_MEMORY (e.g. 512M, 2G) sets the memory that a run
holds between its stages; an invalid value stops the program.

Exit codes:
  0      success, warnings included
  2      usage error or refusal: bad arguments, an output that already exists,
         an unknown suffix, a file that is not compressed or already is
  3      I/O failure: a file or folder could not be opened, created, read or
         written
  4      damaged container
  128+N  stopped by signal N (130 for Ctrl-C); nothing is left behind
Of several files, the worst code counts.

Examples:
  tar -I datacompressie-cli -cf dir.tar.dc dir
  tar -I 'datacompressie-cli -C lzw,bac' -xf dir.tar.dc
  cat f | datacompressie-cli | datacompressie-cli -d > f.copy
)";
}

}  // namespace dc::cli
