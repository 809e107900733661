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

struct Options {
  Command Cmd = Command::Help;
  std::vector<char> Chain;            // codec digits in stage order
  std::optional<std::string> Output;  // -o; "-" is standard output
  bool ToStdout = false;              // -c
  bool Force = false;                 // -f
  bool RemoveInput = false;           // --rm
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
// nothing when the arguments begin with options such as -t or -l that pick it).
ParseResult ParseArguments(std::optional<Command> command, const std::vector<std::string>& args);

// Turns "rle,2,huf" into codec digits, or returns why it cannot ("" when it can). A codec
// that this program does not hold is refused here, before any file is touched.
std::string ParseChain(const std::string& list, std::vector<char>& digits);

// "LZW,HUF" for the digits of a chain.
std::string ChainText(const std::vector<char>& digits);

}  // namespace dc::cli
