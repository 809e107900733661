// datacompressie-cli: compresses, unpacks and describes files through the window's pipeline.
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "cli/options.h"
#include "cli/terminal.h"
#include "codecs/lzw.h"
#include "pipeline/container.h"
#include "pipeline/worker.h"
#include "platform/files.h"
#include "platform/signals.h"
#include "platform/stream.h"
#include "platform/yield.h"

#ifndef DC_VERSION
#define DC_VERSION "unknown"
#endif

namespace dc::cli {
namespace {

namespace fs = std::filesystem;

// Exit codes.
constexpr int kExitOk = 0;
constexpr int kExitUsage = 2;    // bad arguments, unavailable codec, output is the input, ...
constexpr int kExitIo = 3;       // open, create, rename, read or write failed
constexpr int kExitDamaged = 4;  // a container that no encoder could have written
constexpr int kExitSignalBase = 128;

std::string Quote(const fs::path& p) {
  return "'" + p.string() + "'";
}

std::string HelpText() {
  std::string codecs;
  for (const ChainCodec& c : kChainCodecs) {
    codecs += "                       ";
    codecs += c.Digit;
    codecs += "  ";
    codecs += c.Name;
    codecs += FindCodecByDigit(c.Digit) ? "\n" : "  (not available in this program)\n";
  }
  return "datacompressie-cli " DC_VERSION
         ": compresses a file through a chain of codecs, or unpacks a compressed\n"
         "file layer by layer.\n"
         "\n"
         "Usage:\n"
         "  datacompressie-cli compress --chain LIST -o OUTPUT INPUT\n"
         "  datacompressie-cli decompress -o OUTPUT INPUT\n"
         "  datacompressie-cli info INPUT\n"
         "  datacompressie-cli --help | --version\n"
         "\n"
         "Commands:\n"
         "  compress     Compress INPUT through the codecs of LIST, first to last; each stage\n"
         "               compresses the whole output of the stage before it. INPUT is\n"
         "               compressed even when it happens to begin with a known tag.\n"
         "  decompress   Unpack INPUT one container after another until the result carries\n"
         "               no known tag. INPUT must begin with a known tag.\n"
         "  info         Show the tag that INPUT begins with, or that it is plain, and its\n"
         "               sizes.\n"
         "\n"
         "Options:\n"
         "  -c, --chain LIST   codec names or digits separated by commas, in stage order:\n" +
         codecs +
         "  -o, --output PATH  the file to write; written only at the end of a run, by one\n"
         "                     rename of a hidden temporary .NAME.dc-XXXXXX beside it\n"
         "  -h, --help         show this text\n"
         "  -V, --version      show the version\n"
         "\n"
         "On success the result line \"OldFsize=OLD , NewFsize=NEW , Ratio=R%\" goes to\n"
         "standard output. A failure prints one line on standard error. While a run lasts, a\n"
         "progress bar is drawn on standard error when that is a terminal.\n"
         "\n"
         "Exit codes:\n"
         "  0    success\n"
         "  2    usage error: bad arguments, an unknown codec or one not available in this\n"
         "       program, an OUTPUT that is INPUT or not a regular file, a plain file given to\n"
         "       decompress; INPUT stays untouched and no OUTPUT is left behind\n"
         "  3    I/O failure: a file could not be opened, created, renamed, read or written;\n"
         "       an earlier OUTPUT stays as it was and no temporary is left behind\n"
         "  4    damaged container: a layer holds data that no encoder writes; the bytes\n"
         "       decoded before the damage are left in OUTPUT\n"
         "  130  interrupted by Ctrl-C (143 for a termination request); nothing is left behind\n";
}

// Opens INPUT as the window's File > Open does (SourceFile, HeaderBuffer, ProgressTotal).
// Returns false, after printing why, when the file cannot be opened.
bool OpenInput(const fs::path& input) {
  if (DetectContainer(SourceFile, input)) return true;
  if (SourceFile.Input) return true;
  platform::ByteStream probe;
  probe.OpenRead(input);
  PrintError("cannot open " + Quote(input) + ": " + platform::ErrorText(probe.Error()));
  return false;
}

int Info(const fs::path& input) {
  if (!OpenInput(input)) return kExitIo;
  const std::int64_t size = SourceFile.Input->Size();
  const ContainerKind kind = SourceFile.Kind;
  SourceFile.Input.reset();
  std::printf("file:      %s\n", input.c_str());
  if (kind == ContainerKind::Plain) {
    std::printf("container: none, a plain file%s\n",
                size < kHeaderSize ? " (shorter than a container header)" : "");
    std::printf("file size: %lld bytes\n", static_cast<long long>(size));
  } else {
    const ContainerTag* tag = FindTag(kind);
    std::printf("container: %s (tag %02X %02X %02X %02X)\n", tag->Name, tag->Tag[0], tag->Tag[1],
                tag->Tag[2], tag->Tag[3]);
    std::printf("file size: %lld bytes\n", static_cast<long long>(size));
    std::printf("body size: %lld bytes\n", static_cast<long long>(size - kHeaderSize));
    std::printf("decoder:   %s\n",
                FindCodecByKind(kind) ? "built in" : "not available in this program");
  }
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    PrintError(std::string("cannot write to standard output: ") + std::strerror(errno));
    return kExitIo;
  }
  return kExitOk;
}

int ExitCodeOf(RunStatus status) {
  switch (status) {
    case RunStatus::Done:
      return kExitOk;
    case RunStatus::Refused:
      return kExitUsage;
    case RunStatus::IoFailed:
      return kExitIo;
    case RunStatus::Damaged:
      return kExitDamaged;
    case RunStatus::Cancelled:
      return kExitSignalBase + (platform::CancelSignal() ? platform::CancelSignal() : SIGINT);
  }
  return kExitIo;
}

int Run(const Options& options) {
  const bool compress = options.Cmd == Command::Compress;
  if (!OpenInput(options.Input)) return kExitIo;
  if (compress) {
    // The user asked to compress: a file that begins with a known tag is compressed like any
    // other, from its first byte.
    if (SourceFile.Kind != ContainerKind::Plain) {
      SourceFile.Kind = ContainerKind::Plain;
      SourceFile.Input->Seek(0);
      ProgressTotal.store(SourceFile.Input->Size());
    }
  } else if (SourceFile.Kind == ContainerKind::Plain) {
    SourceFile.Input.reset();
    PrintError(Quote(options.Input) +
               " is not a compressed file (it begins with no known tag); nothing to decompress");
    return kExitUsage;
  }
  OldFsize = static_cast<std::uint64_t>(ProgressTotal.load());
  TargetPath = options.Output;

  Terminal terminal(compress ? "compress" : "decompress", options.Chain, isatty(STDERR_FILENO));
  const WindowOperations ops = terminal.Ops();
  platform::ClearCancel();
  // SIGINT, SIGTERM, SIGHUP and SIGPIPE cancel the run, which removes its temporaries; later
  // signals cannot interrupt that clean-up.
  platform::InstallCancelSignals();
  const RunOutcome outcome = PipelineWorker(ops);
  terminal.ClearBar();

  if (outcome.Status == RunStatus::Cancelled) {
    PrintError(std::string(platform::CancelSignal() == SIGTERM ? "terminated" : "interrupted") +
               "; " + Quote(options.Output) + " was not written");
  }
  if (outcome.Status == RunStatus::Done && !terminal.ResultWritten()) {
    PrintError(std::string("cannot write the result to standard output: ") + std::strerror(errno));
    return kExitIo;
  }
  return ExitCodeOf(outcome.Status);
}

int Main(int argc, char** argv) {
  LzwAllocateTables();
  const ParseResult parsed = ParseArguments(std::vector<std::string>(argv + 1, argv + argc));
  if (!parsed.Error.empty()) {
    PrintError(parsed.Error);
    return kExitUsage;
  }
  const Options& options = parsed.Parsed;
  switch (options.Cmd) {
    case Command::Help:
      std::fputs(HelpText().c_str(), stdout);
      return std::fflush(stdout) == 0 ? kExitOk : kExitIo;
    case Command::Version:
      std::printf("datacompressie-cli %s\n", DC_VERSION);
      return std::fflush(stdout) == 0 ? kExitOk : kExitIo;
    case Command::Info:
      return Info(options.Input);
    case Command::Compress:
    case Command::Decompress:
      return Run(options);
  }
  return kExitUsage;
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
  return 3;
}
