// Command-line parsing for datacompressie-cli.
#include "cli/options.h"

#include <cctype>
#include <optional>

#include "pipeline/codec.h"
#include "platform/spool.h"

namespace dc::cli {

namespace {

std::string Trim(const std::string& s) {
  const auto first = s.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  const auto last = s.find_last_not_of(" \t");
  return s.substr(first, last - first + 1);
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

const ChainCodec* FindChainCodec(const std::string& token) {
  const std::string name = Lower(token);
  for (const ChainCodec& c : kChainCodecs) {
    if ((name.size() == 1 && name[0] == c.Digit) || name == c.Name) return &c;
  }
  return nullptr;
}

std::string NameList() {
  std::string s;
  for (const ChainCodec& c : kChainCodecs) {
    if (!s.empty()) s += ',';
    s += c.Name;
  }
  return s;
}

std::optional<Command> CommandNamed(const std::string& word) {
  if (word == "compress") return Command::Compress;
  if (word == "decompress") return Command::Decompress;
  if (word == "info") return Command::Info;
  return std::nullopt;
}

const char* CommandName(Command c) {
  switch (c) {
    case Command::Compress:
      return "compress";
    case Command::Decompress:
      return "decompress";
    case Command::Info:
      return "info";
    default:
      return "";
  }
}

}  // namespace

std::string ParseChain(const std::string& list, std::vector<std::string>& entries) {
  entries.clear();
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = list.find(',', start);
    const std::string token =
        Trim(list.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (token.empty()) {
      return "empty entry in --chain '" + list + "' (use names " + NameList() +
             " or digits 1-7, separated by commas)";
    }
    const ChainCodec* codec = FindChainCodec(token);
    if (codec == nullptr) {
      return "unknown codec '" + token + "' in --chain (use names " + NameList() +
             " or digits 1-7)";
    }
    if (FindCodecByDigit(codec->Digit) == nullptr) {
      return "codec '" + std::string(codec->Name) + "' (" + codec->Digit +
             ") is not available in this program";
    }
    entries.push_back(std::string(1, codec->Digit) + "_" + Upper(codec->Name));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return "";
}

ParseResult ParseArguments(const std::vector<std::string>& args) {
  ParseResult result;
  Options& o = result.Parsed;
  auto fail = [&result](std::string why) {
    result.Error = std::move(why);
    return result;
  };

  for (const std::string& a : args) {
    if (a == "--") break;
    if (a == "-h" || a == "--help") {
      o.Cmd = Command::Help;
      return result;
    }
  }
  for (const std::string& a : args) {
    if (a == "--") break;
    if (a == "-V" || a == "--version") {
      o.Cmd = Command::Version;
      return result;
    }
  }

  if (args.empty()) return fail("no command given (compress, decompress or info; see --help)");
  const std::optional<Command> command = CommandNamed(args[0]);
  if (!command) return fail("unknown command '" + args[0] + "' (compress, decompress or info)");
  o.Cmd = *command;
  const std::string cmd = CommandName(o.Cmd);

  std::optional<std::string> chain;
  std::optional<std::string> output;
  std::optional<std::string> memory;
  std::vector<std::string> operands;
  bool optionsEnded = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (optionsEnded || a.size() < 2 || a[0] != '-') {
      operands.push_back(a);
      continue;
    }
    if (a == "--") {
      optionsEnded = true;
      continue;
    }
    // An option with a value: "-o PATH", "--output PATH" or "--output=PATH".
    std::optional<std::string>* slot = nullptr;
    std::string name = a;
    std::optional<std::string> value;
    if (const auto eq = a.find('='); a.rfind("--", 0) == 0 && eq != std::string::npos) {
      name = a.substr(0, eq);
      value = a.substr(eq + 1);
    }
    if (name == "-c" || name == "--chain") {
      slot = &chain;
      name = "--chain";
    } else if (name == "-o" || name == "--output") {
      slot = &output;
      name = "--output";
    } else if (name == "--memory") {
      slot = &memory;
    } else {
      return fail("unknown option '" + a + "' (see --help)");
    }
    if (!value) {
      if (i + 1 >= args.size()) return fail("option " + name + " needs a value");
      value = args[++i];
    }
    if (*slot) return fail("option " + name + " given twice");
    *slot = *value;
  }

  if (o.Cmd != Command::Compress && chain) {
    return fail(cmd + " takes no --chain (a compressed file says how to unpack it)");
  }
  if (o.Cmd == Command::Info && output) return fail("info takes no --output");
  if (o.Cmd == Command::Compress && !chain) {
    return fail("compress needs --chain LIST, e.g. --chain rle,lzw,huf");
  }
  if (o.Cmd != Command::Info && !output) return fail(cmd + " needs -o OUTPUT");
  if (operands.empty()) return fail(cmd + " needs an INPUT file");
  if (operands.size() > 1) return fail(cmd + " takes one INPUT file, not '" + operands[1] + "'");
  if (output && output->empty()) return fail("the --output path is empty");
  if (operands[0].empty()) return fail("the INPUT path is empty");

  o.Input = operands[0];
  if (output) o.Output = *output;
  if (chain) {
    if (std::string why = ParseChain(*chain, o.Chain); !why.empty()) return fail(why);
  }
  if (memory) {
    o.Memory = platform::ParseByteSize(*memory);
    if (!o.Memory) return fail("--memory takes a size such as 512M or 2G, not '" + *memory + "'");
  }
  return result;
}

}  // namespace dc::cli
