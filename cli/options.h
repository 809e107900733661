// Command line of datacompressie-cli: the commands, their options and the chain list.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace dc::cli {

enum class Command { Help, Version, Compress, Decompress, Info };

// Every codec a chain may name, in digit order: the digit that begins its chain entry and its
// name on the command line. Whether this program holds the codec is the codec table's business.
struct ChainCodec {
  char Digit;
  const char* Name;
};
inline constexpr ChainCodec kChainCodecs[7] = {
    {'1', "rle"}, {'2', "lzw"}, {'3', "huf"}, {'4', "vbc"}, {'5', "ftt"}, {'6', "sw"}, {'7', "bac"},
};

struct Options {
  Command Cmd = Command::Help;
  std::vector<std::string> Chain;  // chain entries, "1_RLE" ...: first character is the digit
  std::filesystem::path Output;
  std::filesystem::path Input;
  std::optional<std::uint64_t> Memory;  // --memory: bytes for intermediate results
};

struct ParseResult {
  Options Parsed;
  std::string Error;  // empty when the command line is usable
};

// Parses the arguments after the program name. --help and --version win over everything else.
ParseResult ParseArguments(const std::vector<std::string>& args);

// Turns "rle,2,huf" into chain entries, or returns why it cannot ("" when it can). A codec
// that this program does not hold is refused here, before any file is touched.
std::string ParseChain(const std::string& list, std::vector<std::string>& entries);

}  // namespace dc::cli
