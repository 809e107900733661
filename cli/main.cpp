// datacompressie-cli: compresses, unpacks, tests and describes files through the pipeline.
#include <algorithm>
#include <cstdio>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "cli/analyse_command.h"
#include "cli/commands.h"
#include "cli/terminal.h"
#include "codecs/lzw.h"
#include "platform/signals.h"

namespace dc::cli {
namespace {

int Compress(const std::vector<std::string>& args) {
  return FileCommand(Command::Compress, args);
}
int Decompress(const std::vector<std::string>& args) {
  return FileCommand(Command::Decompress, args);
}
int Test(const std::vector<std::string>& args) {
  return FileCommand(Command::Test, args);
}
int Info(const std::vector<std::string>& args) {
  return FileCommand(Command::Info, args);
}

int Analyse(const std::vector<std::string>& args) {
  const bool help = std::find(args.begin(), args.end(), "--help") != args.end() ||
                    std::find(args.begin(), args.end(), "-h") != args.end();
  if (const std::string why = MemoryVariableProblem(); !why.empty() && !help) {
    PrintError(why);
    return kExitUsage;
  }
  std::vector<std::string> copy(args);
  std::vector<char*> argv;
  for (std::string& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  return RunAnalyseCommand(static_cast<int>(copy.size()), argv.data());
}

// The subcommand words; a new subcommand adds its line here and its part of --help.
struct Subcommand {
  const char* Word;
  int (*Entry)(const std::vector<std::string>& args);
};
constexpr Subcommand kSubcommands[] = {
    {"compress", Compress}, {"decompress", Decompress}, {"test", Test},
    {"info", Info},         {"analyse", Analyse},
};

int Main(int argc, char** argv) {
  LzwAllocateTables();
  platform::InstallCancelSignals();
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty()) {
    for (const Subcommand& s : kSubcommands) {
      if (args[0] == s.Word) return s.Entry(std::vector<std::string>(args.begin() + 1, args.end()));
    }
  }
  // No command word: the options pick one (-d, -t, -l), or ask for --help or --version; else
  // the files named, or standard input, are compressed.
  return FileCommand(std::nullopt, args);
}

}  // namespace
}  // namespace dc::cli

int main(int argc, char** argv) {
  try {
    return dc::cli::Main(argc, argv);
  } catch (const std::bad_alloc&) {
    dc::cli::PrintError("out of memory");
  } catch (const std::exception& e) {
    dc::cli::PrintError(e.what());
  }
  return dc::cli::kExitIo;
}
