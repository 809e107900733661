// Command line of datacompressie-cli: the file commands, their options and the chain list.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace dc::cli {

enum class Command { Help, Version, Compress, Decompress, Test, Info };

// Every codec a chain may name, in digit order: the digit that begins its chain entry and its
// name on the command line. Whether this program holds the codec is the codec table's business.
struct ChainCodec {
  char Digit;
  const char* Name;
};
inline constexpr ChainCodec kChainCodecs[7] = {
    {'1', "rle"}, {'2', "lzw"}, {'3', "huf"}, {'4', "vbc"}, {'5', "ftt"}, {'6', "sw"}, {'7', "bac"},
};

// The chain used when none is given: the best ratio over the Canterbury and Calgary corpora
// of every chain of one or two stages that makes no text file of them larger.
inline constexpr const char* kDefaultChain = "lzw";

enum class Talk { Quiet, Normal, Verbose };

// How the chain of a compression is chosen.
enum class ChainChoice {
  Given,  // --chain, or the default
  Best,   // --best: the chain that the analysis suggests for each file
  Fast,   // --fast: kFastChain
};

// The chain of --fast: of every codec, the fastest to compress and decompress that makes the
// Canterbury and Calgary corpora smaller (each file, and all together).
inline constexpr const char* kFastChain = "bac";

struct Options {
  Command Cmd = Command::Help;
  std::vector<char> Chain;  // codec digits in stage order
  ChainChoice Choice = ChainChoice::Given;
  std::optional<std::string> Output;  // -o; "-" is standard output
  bool ToStdout = false;              // -c
  bool Force = false;                 // -f
  bool RemoveInput = false;           // --rm
  bool Tagged = false;                // --tagged: compress a file that begins with a tag
  int Layers = 0;                     // --layers N: decompress at most N layers; 0 for all
  bool Recursive = false;             // -r
  bool Json = false;                  // --json
  // --max-output: the most a decompression, test or info may unpack of one file; 0: the
  // ceiling for the file's size; UINT64_MAX ("none"): no ceiling.
  std::uint64_t MaxOutput = 0;
  Talk Verbosity = Talk::Normal;
  std::vector<std::string> Inputs;  // "-" is standard input; none means standard input
};

struct ParseResult {
  Options Parsed;
  std::string Error;  // empty when the command line is usable
};

// Parses the arguments after the command word (`command` is the command it named, or
// nothing: then -d, -t or -l pick one, and compression is the rest). Of -z and -d the last
// one counts; -t and -l win over both. Options that only choose how to compress (--chain,
// --best, --fast) are taken and left unused by the other commands, so that one command line
// serves both ways (tar -I 'datacompressie-cli -C LIST').
ParseResult ParseArguments(std::optional<Command> command, const std::vector<std::string>& args);

// Turns "rle,2,huf" into codec digits, or returns why it cannot ("" when it can). A codec
// that this program does not hold is refused here, before any file is touched.
std::string ParseChain(const std::string& list, std::vector<char>& digits);

// "LZW,HUF" for the digits of a chain.
std::string ChainText(const std::vector<char>& digits);

}  // namespace dc::cli
