// The file commands: default names, standard streams, folders, refusals, results and exit
// codes, one file at a time.
#include "cli/commands.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "analysis/analysis.h"
#include "cli/files.h"
#include "cli/layers.h"
#include "cli/run.h"
#include "cli/signals.h"
#include "cli/terminal.h"
#include "pipeline/container.h"
#include "pipeline/stream_run.h"
#include "platform/descriptor.h"
#include "platform/files.h"
#include "platform/free_space.h"
#include "platform/path_text.h"
#include "platform/signals.h"
#include "platform/spool.h"
#include "platform/yield.h"

#ifndef DC_VERSION
// Used when the build defines no version; the version command prints it.
#define DC_VERSION "unknown"
#endif

namespace dc::cli {

namespace {

// Stands in for a path in messages and in the JSON output, since standard input has none.
constexpr const char* kStdinName = "stdin";
constexpr const char* kStdoutName = "stdout";

using platform::Quote;

// The length of the UTF-8 sequence at `p` (of `n` bytes left), or 0 when the bytes there are
// not one: overlong forms, surrogates and values past U+10FFFF are not.
std::size_t Utf8Length(const unsigned char* p, std::size_t n) {
  // Needs n to be at least 1: the first byte is read before the length is looked at.
  const unsigned char c = p[0];
  std::size_t len = 0;
  std::uint32_t min = 0, value = 0;
  if (c < 0x80) return 1;
  // The high bits of the first byte give the length and its low bits the start of the value: 0xC3
  // means two bytes and leaves 3. min is the smallest value that needs this length.
  if ((c & 0xE0) == 0xC0) {
    len = 2, min = 0x80, value = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, min = 0x800, value = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, min = 0x10000, value = c & 0x07;
  } else {
    // A continuation byte without a start, or a first byte of 0xF8 or more.
    return 0;
  }
  // A sequence cut off by the end of the text; without this test the loop would read past it.
  if (n < len) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    // Each further byte adds six bits: C3 A9 gives 3 * 64 + 0x29 = 0xE9.
    value = (value << 6) | (p[i] & 0x3F);
  }
  // The test against min catches overlong forms: C0 AF decodes to 0x2F, which is below 0x80 and
  // belongs in one byte.
  if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  return len;
}

// A JSON string of `s`: quotes, backslashes and control characters escaped, UTF-8 kept, and
// each byte that is not part of valid UTF-8 (a file name can hold any byte) as \ufffd.
std::string JsonString(const std::string& s) {
  std::string out = "\"";
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = p[i];
    const std::size_t len = Utf8Length(p + i, s.size() - i);
    if (len == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7F) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out.append(s, i, len);
    }
    i += len;
  }
  return out + "\"";
}

// The stored size as a percentage of the original: 25 of 100 bytes gives 25.000000%. An original
// of 0 bytes has no ratio and gets a fixed text instead of a division by zero.
std::string Ratio(std::uint64_t stored, std::uint64_t original) {
  if (original == 0) return "n.v.t.";
  char text[64];
  std::snprintf(text, sizeof text, "%f%%",
                static_cast<double>(stored) / static_cast<double>(original) * 100.0);
  return text;
}

// One input to handle: a regular file, or standard input or a pipe.
struct Input {
  std::string Name;  // for messages: the path as given, or "stdin"
  fs::path Path;     // the regular file to read; a pipe's path, none for standard input
  bool FromStdin = false;
  bool Spooled = false;  // read once as it arrives, from Fd
  // 0 or more makes the layer walk read from this descriptor, even when Path is set as well. It is
  // borrowed: the Input does not close it.
  int Fd = -1;
};

// Carries one command over all its operands. A failing operand is reported and noted in exit_, and
// the run goes on with the next. Made for a single Execute: exit_ and json_ are not reset. The
// options are held by reference and must outlive it.
class FileRun {
 public:
  explicit FileRun(const Options& options) : o_(options) {}
  int Execute();

 private:
  bool Quiet() const { return o_.Verbosity == Talk::Quiet; }
  // The exit code can only rise, so a later success does not hide an earlier failure. The numeric
  // order of the codes is thus also their rank.
  void Note(int code) { exit_ = std::max(exit_, code); }
  // Reports and records but does not stop anything: the caller has to return by itself. The code
  // is handed back so that Execute can return it directly.
  int Fail(int code, const std::string& message) {
    PrintError(message);
    Note(code);
    return code;
  }
  int StatusCode(RunStatus status);
  // A stream's length is not known before its end: no bar to measure it against.
  bool ShowsBar(const Input& in) const {
    return !Quiet() && platform::IsTerminal(platform::kStandardError) && in.Fd < 0;
  }
  // The layers of the input, for test and info, with the bar following the walk.
  LayerWalk WalkInput(const Input& in) const {
    // The bar lives only for the walk and is destroyed before the caller prints its results.
    ProgressBar bar(ShowsBar(in), in.Name);
    return in.Fd >= 0 ? WalkLayers(in.Fd, in.Name, bar, o_.MaxOutput)
                      : WalkLayers(in.Path, in.Name, bar, o_.MaxOutput);
  }
  // Decided for each input. Standard input goes to standard output unless -o names a file; a named
  // pipe does not, as its path can give a default output name.
  bool ToStdout(const Input& in) const {
    return o_.ToStdout || (o_.Output && *o_.Output == "-") || (in.FromStdin && !o_.Output);
  }

  void HandleOperand(const std::string& operand);
  void HandleRegular(const std::string& name, const fs::path& path);
  void HandleStream(const std::string& name, const fs::path& path, int fd, bool fromStdin);
  void Handle(Input& in);
  // Walks a folder for -r: each folder that cannot be read is reported by its own name and
  // skipped, and the walk goes on with the others.
  void CollectFolder(const fs::path& folder, std::vector<fs::path>& files);
  std::vector<char> ChainFor(const Input& in, std::string& said);
  void CompressOrDecompress(Input& in, int inputFd = -1);
  void Test(Input& in);
  void Info(Input& in);
  void PrintLayers(std::FILE* to, const std::string& name, const LayerWalk& walk);
  bool WantedInFolder(const fs::path& p) const;

  const Options& o_;
  int exit_ = kExitOk;
  // Set once by Execute, before any operand is handled. While it is true, result messages go to
  // standard error, so that they do not end up inside the data.
  bool stdoutCarriesData_ = false;
  // One finished object per input. They are held back until the end, because together they form a
  // single array.
  std::vector<std::string> json_;
};

// A cancelled run reports the recorded signal, added to the signal base, and SIGINT when none was
// recorded.
int FileRun::StatusCode(RunStatus status) {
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

bool FileRun::WantedInFolder(const fs::path& p) const {
  // In a folder, compression leaves compressed files alone and the other commands take only
  // compressed files.
  return o_.Cmd == Command::Compress ? !HasSuffix(p) : HasSuffix(p);
}

// The terminal refusals come first, before any operand is touched. The flush and the signal report
// come last, so they cover everything printed and noted before them.
int FileRun::Execute() {
  // Looks at the command as a whole, where ToStdout looks at one input. With the operands "a.txt"
  // and "-" and no -o, the message about a.txt goes to standard error too, since the result of "-"
  // takes standard output.
  stdoutCarriesData_ =
      (o_.Cmd == Command::Compress || o_.Cmd == Command::Decompress) &&
      (o_.ToStdout || (o_.Output && *o_.Output == "-") ||
       (!o_.Output && (o_.Inputs.empty() ||
                       std::find(o_.Inputs.begin(), o_.Inputs.end(), "-") != o_.Inputs.end())));
  // Only compression is refused here: decompressed data may well be text meant for the screen.
  if (stdoutCarriesData_ && o_.Cmd == Command::Compress && !o_.Force &&
      platform::IsTerminal(platform::kStandardOutput)) {
    return Fail(kExitUsage,
                "refusing to write compressed data to a terminal (redirect the output, name a "
                "file with -o, or use -f)");
  }
  const bool readsStdin =
      o_.Inputs.empty() || std::find(o_.Inputs.begin(), o_.Inputs.end(), "-") != o_.Inputs.end();
  if (readsStdin && o_.Cmd != Command::Compress && !o_.Force &&
      platform::IsTerminal(platform::kStandardInput)) {
    return Fail(kExitUsage,
                "refusing to read compressed data from a terminal (redirect the input, name a "
                "file, or use -f)");
  }
  // No operands at all means standard input, so HandleOperand has to know only "-".
  const std::vector<std::string> operands =
      o_.Inputs.empty() ? std::vector<std::string>{"-"} : o_.Inputs;
  for (const std::string& operand : operands) {
    // After a cancel the remaining operands are skipped, but the code below still runs and reports
    // what was done.
    if (platform::CancelRequested()) break;
    HandleOperand(operand);
  }
  // Printed even after failures or a cancel, so the output stays one complete array; with no
  // objects it is "[]".
  if (o_.Cmd == Command::Info && o_.Json) {
    std::string text = "[";
    for (std::size_t i = 0; i < json_.size(); ++i) text += (i ? ",\n " : "") + json_[i];
    text += "]\n";
    std::fputs(text.c_str(), stdout);
  }
  // Buffered text may fail only now. When a signal is recorded, such as SIGPIPE for a closed
  // output, the block below reports that and this message is left out.
  if (std::fflush(stdout) != 0) {
    if (!platform::CancelSignal())
      Fail(kExitIo, std::string("cannot write to standard output: ") + std::strerror(errno));
  }
  // The one place where a cancel is reported; the steps before it only note the code. A closed
  // pipe is not mentioned in quiet mode, but still sets the exit code.
  if (const int s = platform::CancelSignal()) {
    if (s != SIGPIPE || !Quiet()) PrintError(SignalText(s));
    Note(kExitSignalBase + s);
  }
  return exit_;
}

void FileRun::HandleOperand(const std::string& operand) {
  // Tested before the file system is asked, so a file that is really named "-" has to be given as
  // "./-".
  if (operand == "-") {
    HandleStream(kStdinName, {}, platform::kStandardInput, true);
    return;
  }
  platform::FileKind kind;
  // KindAt returns 0 or an error number, so the message uses e and not errno.
  if (const int e = platform::KindAt(operand, kind); e != 0) {
    std::vector<char> digits;
    // Catches a chain typed after -c, which takes no value: the operand does not exist, -c was
    // given and the text parses as a chain. The digits are not used; the hint is only added to the
    // message.
    const bool looksLikeChain = e == ENOENT && o_.ToStdout && ParseChain(operand, digits).empty();
    Fail(kExitIo, "cannot open " + Quote(operand) + ": " + std::strerror(e) +
                      (looksLikeChain ? " (a chain is given with -C LIST; -c writes to standard "
                                        "output)"
                                      : ""));
    return;
  }
  if (kind.IsDirectory()) {
    if (!o_.Recursive) {
      Fail(kExitUsage, Quote(operand) + " is a folder; skipped (use -r to walk it)");
      return;
    }
    std::vector<fs::path> files;
    // The whole list is gathered before the first file is handled, so results written into the
    // same folder during the run are not picked up as new inputs.
    CollectFolder(operand, files);
    std::sort(files.begin(), files.end());
    for (const fs::path& p : files) {
      if (platform::CancelRequested()) return;
      HandleRegular(platform::PathText(p), p);
    }
    return;
  }
  if (kind.IsPipeOrSocket()) {
    // Owns the descriptor until the end of this block; HandleStream only borrows it.
    const platform::Descriptor pipe = platform::OpenForReading(operand);
    if (!pipe.IsOpen()) {
      Fail(kExitIo, "cannot open " + Quote(operand) + ": " + std::strerror(errno));
      return;
    }
    HandleStream(operand, operand, pipe.Fd(), false);
    return;
  }
  if (!kind.IsRegular()) {
    Fail(kExitUsage, Quote(operand) + " is not a regular file; skipped");
    return;
  }
  HandleRegular(operand, operand);
}

// Leaves Fd at -1 and Spooled false, which is how the later steps recognize a regular file.
void FileRun::HandleRegular(const std::string& name, const fs::path& path) {
  Input in;
  in.Name = name;
  in.Path = path;
  Handle(in);
}

// Adds to files without emptying it, so the recursion collects into one list. The caller sorts
// that list as a whole. Directory errors are taken through ec and not as exceptions, so one
// unreadable folder does not end the walk.
void FileRun::CollectFolder(const fs::path& folder, std::vector<fs::path>& files) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  std::vector<fs::path> folders;
  for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    // Looks at the entry itself and not at what a link points to. Links are therefore left out,
    // and a link back to a parent folder cannot make the walk endless.
    const fs::file_type type = it->symlink_status(ec).type();
    if (ec) break;
    if (type == fs::file_type::directory) {
      folders.push_back(it->path());
    } else if (type == fs::file_type::regular && WantedInFolder(it->path())) {
      files.push_back(it->path());
    }
  }
  if (ec) {
    Fail(kExitIo, "cannot read the folder " + Quote(folder) + ": " + ec.message() + "; skipped");
  }
  // Sorted so that messages about unreadable folders come in the same order on each run.
  std::sort(folders.begin(), folders.end());
  for (const fs::path& f : folders) {
    if (platform::CancelRequested()) return;
    CollectFolder(f, files);
  }
}

// Standard input and pipes: compressed and unpacked as their bytes arrive. `path` names the
// pipe for a default output name (none for standard input).
void FileRun::HandleStream(const std::string& name, const fs::path& path, int fd, bool fromStdin) {
  Input in;
  in.Name = name;
  in.Path = path;
  in.FromStdin = fromStdin;
  in.Spooled = true;
  in.Fd = fd;
  // Test and info find the descriptor in in.Fd. The other two commands get it as an argument,
  // because CompressOrDecompress chooses its route by inputFd.
  if (o_.Cmd == Command::Test || o_.Cmd == Command::Info) {
    Handle(in);
  } else {
    CompressOrDecompress(in, fd);
  }
}

// Compression and decompression arrive here only for regular files, so inputFd keeps its default
// of -1. Help and version are answered in FileCommand and do not come this far.
void FileRun::Handle(Input& in) {
  switch (o_.Cmd) {
    case Command::Compress:
    case Command::Decompress:
      CompressOrDecompress(in);
      break;
    case Command::Test:
      Test(in);
      break;
    case Command::Info:
      Info(in);
      break;
    default:
      break;
  }
}

// Returns the codec digits to use. said is filled only when --best was asked for, and is printed
// in verbose mode.
std::vector<char> FileRun::ChainFor(const Input& in, std::string& said) {
  if (o_.Choice != ChainChoice::Best) return o_.Chain;
  // Analysing a stream would use up the bytes that still have to be compressed.
  if (in.Path.empty() || in.Spooled) {
    said = "the chain " + ChainText(o_.Chain) +
           " (the default: --best analyses named files, and a stream is read only once)";
    return o_.Chain;
  }
  analysis::AnalysisOptions options;
  const analysis::AnalysisReport report = analysis::AnalyseFile(in.Path, options);
  // A failed analysis is not an error of the command: compression goes on with the default chain.
  // The test also guards the index below against a negative Best.
  if (report.Status != analysis::AnalysisStatus::Done || report.Best < 0) {
    said = "the chain " + ChainText(o_.Chain) + " (the default: the analysis found none)";
    return o_.Chain;
  }
  const std::vector<char> digits = report.Results[static_cast<std::size_t>(report.Best)].Digits;
  said = "the chain " + ChainText(digits) + ", suggested by the analysis of " +
         (report.Sampled ? "a " + platform::SizeText(report.AnalysedSize) + " sample"
                         : std::string("the whole file"));
  return digits;
}

// Works in a fixed order: check the input, settle the output name and whether it may be replaced,
// choose the chain, run, report, and last of all remove the input if asked. Each early return
// happens before the input is touched.
void FileRun::CompressOrDecompress(Input& in, int inputFd) {
  const bool compress = o_.Cmd == Command::Compress;
  const bool toStdout = ToStdout(in);
  // A stream on either side (standard input, a pipe, standard output) flows through the run
  // as its bytes come; two files go through the run that puts its result in place.
  const bool streams = inputFd >= 0 || toStdout;
  // These two texts are shared by the check on regular files below and the one inside a stream
  // run, so both refuse in the same words.
  const std::string taggedText =
      " tag: decompressing the result would unpack that layer too and not give the file back; "
      "not compressed (--tagged compresses it anyway, and decompress --layers N then gives it "
      "back)";
  const std::string plainText = " is not a compressed file (it begins with no known tag)";

  // A regular file can be looked at and opened again, so it is refused before an output name is
  // worked out. A stream's first bytes can be read only once; its check happens in CheckInput
  // during the run.
  if (inputFd < 0) {
    // What the input begins with.
    ContainerKind kind = ContainerKind::Plain;
    {
      SourceFileRecord probe;
      CodecContext context;
      CodecContextScope scope(context);
      // Failure counts as an open error only when no input was opened. With an open input the run
      // goes on with the kind that was found.
      if (!DetectContainer(probe, in.Path) && !probe.Input) {
        Fail(kExitIo, "cannot open " + Quote(in.Name) + ": " + std::strerror(errno));
        return;
      }
      kind = probe.Kind;
    }
    if (compress && kind != ContainerKind::Plain && !o_.Tagged) {
      Fail(kExitUsage, Quote(in.Name) + " already begins with the " + KindName(kind) + taggedText);
      return;
    }
    if (!compress && kind == ContainerKind::Plain) {
      Fail(kExitUsage, Quote(in.Name) + plainText);
      return;
    }
  }

  fs::path target;
  std::string targetName = kStdoutName;
  if (!toStdout) {
    if (o_.Output) {
      target = *o_.Output;
    } else if (compress) {
      target = CompressedName(in.Path);
    } else {
      target = DecompressedName(in.Path);
      // Without a known suffix to take off there is no default name to write to.
      if (target.empty()) {
        Fail(kExitUsage, Quote(in.Name) + ": unknown suffix, use -o");
        return;
      }
    }
    targetName = platform::PathText(target);
    platform::FileKind there;
    // Links are not followed, so a link counts as an existing target even if it points nowhere.
    // When the lookup fails, the checks inside are passed over.
    if (platform::KindAtWithoutFollowing(target, there) == 0) {
      // Comes before the look at -f, so that even -f cannot write over the file being read.
      // Standard input has no path to compare.
      if (!in.Path.empty() && platform::SameFile(target, in.Path)) {
        Fail(kExitUsage, "the output " + Quote(targetName) + " is the input itself");
        return;
      }
      if (!o_.Force) {
        Fail(kExitUsage, Quote(targetName) + " already exists; not overwritten");
        return;
      }
      if (!there.IsRegular() && !there.IsLink()) {
        // A folder, a device or a pipe is never replaced by a file.
        Fail(kExitUsage, Quote(targetName) + " is not a regular file; not overwritten");
        return;
      }
    }
  }

  std::string chainSaid;
  // Chosen only after the output checks, so --best does not spend time on an analysis for a run
  // that would be refused.
  const std::vector<char> chain = compress ? ChainFor(in, chainSaid) : std::vector<char>{};
  ProgressBar bar(ShowsBar(in), in.Name);
  RunReport report;
  if (streams) {
    StreamRunRequest request = StreamRequestFrom(inputFd, in.Path, in.Name);
    // Either the descriptor or Target says where the result goes: -1 stands for the file, and for
    // standard output Target is empty.
    request.OutputFd = toStdout ? platform::kStandardOutput : -1;
    request.Target = target;
    request.ReplaceTarget = o_.Force;
    request.OutputName = targetName;
    request.Compress = compress;
    for (const char digit : chain) request.Chain.push_back(FindCodecByDigit(digit));
    request.Layers = o_.Layers;
    request.MaxOutput = o_.MaxOutput;
    // An empty text lets the run go on; any other text refuses the input and becomes the message.
    // The function refers to local variables, so it must not be called after this method has
    // returned.
    request.CheckInput = [&](ContainerKind kind) -> std::string {
      if (compress && kind != ContainerKind::Plain && !o_.Tagged) {
        return Quote(in.Name) + " already begins with the " + KindName(kind) + taggedText;
      }
      if (!compress && kind == ContainerKind::Plain) return Quote(in.Name) + plainText;
      return "";
    };
    const StreamRunOutcome outcome = RunStreamsWithBar(std::move(request), bar);
    // Both routes end in the same report, so that everything below is written once.
    report.Status = outcome.Status;
    report.Message = outcome.Message;
    report.OldSize = outcome.OldSize;
    report.NewSize = outcome.NewSize;
  } else {
    RunRequest request;
    request.Compress = compress;
    request.Input = in.Path;
    request.InputName = in.Name;
    request.Chain = chain;
    request.Layers = o_.Layers;
    request.MaxOutput = o_.MaxOutput;
    request.Target = target;
    request.TargetName = targetName;
    request.ReplaceAllowed = o_.Force;
    report = RunPipeline(request, bar);
  }
  // A closed output pipe, or a signal, ends the run as the signal says.
  if (report.Status != RunStatus::Done && platform::CancelSignal()) {
    report.Status = RunStatus::Cancelled;
  }
  if (report.Status == RunStatus::Cancelled) {
    Note(StatusCode(report.Status));  // said once at the end
    return;
  }
  if (report.Status != RunStatus::Done) {
    Fail(StatusCode(report.Status), report.Message);
    // Only an input that --rm would have removed gets this warning; a stream or a result on
    // standard output has nothing to keep.
    if (o_.RemoveInput && !in.Spooled && !toStdout && !Quiet()) {
      PrintWarning(Quote(in.Name) + " is kept (--rm): " +
                   (report.Status == RunStatus::Damaged
                        ? "a layer did not end where its format says it ends, or broke its "
                          "format, so it may be the only good copy"
                        : "the run did not succeed"));
    }
    return;
  }

  std::FILE* talk = stdoutCarriesData_ ? stderr : stdout;
  if (!Quiet()) {
    std::fprintf(talk, "%s: %s\n", in.Name.c_str(), report.Message.c_str());
    if (o_.Verbosity == Talk::Verbose) {
      if (compress && o_.Choice == ChainChoice::Best) {
        std::fprintf(talk, "%s: %s\n", in.Name.c_str(), chainSaid.c_str());
      }
      // The layers of the compressed side, when it is a file: the result of a compression,
      // the input of a decompression.
      const fs::path compressed = compress ? target : in.Path;
      // Layers can be listed only if the compressed side is a file that can be read again: the
      // target of a compression, or the input of a decompression. This reads that input once more,
      // so it has to come before --rm removes it.
      if (!streams || (compress ? !toStdout : inputFd < 0)) {
        ProgressBar none(false, "");
        const LayerWalk walk = WalkLayers(compressed, compress ? targetName : in.Name, none);
        PrintLayers(talk, compress ? targetName : in.Name, walk);
      } else if (compress) {
        // With the compressed data gone to standard output there is nothing to read back; the
        // chain that was used is all that can be told.
        std::fprintf(talk, "%s: chain %s\n", in.Name.c_str(), ChainText(chain).c_str());
      }
    }
    std::fflush(talk);
    // Only a warning: the larger result is kept and the exit code stays as it was.
    if (compress && report.NewSize > report.OldSize) {
      PrintWarning(Quote(in.Name) + ": the result (" + std::to_string(report.NewSize) +
                   " bytes) is larger than the input (" + std::to_string(report.OldSize) +
                   " bytes)");
    }
  }
  // Reached only when the run ended as Done. It is the last step, and if it fails the result stays
  // and the exit code tells of it.
  if (o_.RemoveInput && !in.Spooled && !toStdout) {
    if (const int e = platform::RemoveFileName(in.Path); e != 0) {
      Fail(kExitIo, "cannot remove " + Quote(in.Name) + ": " + std::strerror(e));
    }
  }
}

// What a sound layer's format lets the decoder verify; the README's table says it at length.
const char* SoundLayerText(const char* codec) {
  // The name is a C string, so its text is compared; == would compare addresses.
  if (std::strcmp(codec, "RLE") == 0) {
    return "structure sound (RLE has no end mark: a cut between codes or a changed literal would "
           "pass unseen)";
  }
  if (std::strcmp(codec, "FTT") == 0) {
    return "structure sound (FTT has no end mark: a cut or a changed byte of its body would pass "
           "unseen)";
  }
  return "structure sound";
}

void FileRun::PrintLayers(std::FILE* to, const std::string& name, const LayerWalk& walk) {
  const std::size_t n = walk.Layers.size();
  for (std::size_t i = 0; i < n; ++i) {
    const Layer& l = walk.Layers[i];
    std::string where = "layer " + std::to_string(i + 1);
    // The total is added only after a complete walk: "layer 1/3" then, and "layer 1" when the walk
    // stopped early and the real number is unknown.
    if (walk.Status == RunStatus::Done) where += "/" + std::to_string(n);
    std::fprintf(to, "%s: %s %s: %" PRIu64 " -> %" PRIu64 " bytes, %s%s\n", name.c_str(),
                 where.c_str(), l.Codec, l.Stored, l.Decoded,
                 l.Damaged ? "damaged: " : SoundLayerText(l.Codec),
                 l.Damaged ? l.Detail.c_str() : "");
  }
}

// Needs at least one layer to succeed: a plain file is a usage error here, while Info only
// describes it.
void FileRun::Test(Input& in) {
  const LayerWalk walk = WalkInput(in);
  if (walk.Status == RunStatus::Cancelled) {
    Note(StatusCode(walk.Status));
    return;
  }
  if (walk.Status == RunStatus::Done && walk.Layers.empty()) {
    Fail(kExitUsage, Quote(in.Name) + " is not a compressed file (it begins with no known tag)");
    return;
  }
  // Printed before the status is judged, so the layers that were read still show when a later one
  // is damaged.
  if (!Quiet()) PrintLayers(stdout, in.Name, walk);
  if (walk.Status != RunStatus::Done) {
    // Standard output is buffered, so it is flushed to keep the error message behind the layers
    // when both go to the same place.
    std::fflush(stdout);
    Fail(StatusCode(walk.Status), walk.Message);
    return;
  }
  if (!Quiet()) {
    std::printf("%s: ok, %zu layer%s, original size %" PRIu64 " bytes\n", in.Name.c_str(),
                walk.Layers.size(), walk.Layers.size() == 1 ? "" : "s", walk.Original());
  }
}

void FileRun::Info(Input& in) {
  const LayerWalk walk = WalkInput(in);
  if (walk.Status == RunStatus::Cancelled) {
    Note(StatusCode(walk.Status));
    return;
  }
  const bool complete = walk.Status == RunStatus::Done;
  if (o_.Json) {
    std::string j =
        "{\"file\": " + JsonString(in.Name) + ", \"size\": " + std::to_string(walk.FileSize) +
        ", \"compressed\": " + (walk.Layers.empty() ? "false" : "true") + ", \"layers\": [";
    for (std::size_t i = 0; i < walk.Layers.size(); ++i) {
      const Layer& l = walk.Layers[i];
      j += std::string(i ? ", " : "") + "{\"layer\": " + std::to_string(i + 1) +
           ", \"codec\": " + JsonString(l.Codec) + ", \"stored\": " + std::to_string(l.Stored) +
           ", \"decoded\": " + std::to_string(l.Decoded) +
           ", \"damaged\": " + (l.Damaged ? "true" : "false") + "}";
    }
    j += "]";
    // "unpacks", "original" and "ratio" are there only for a complete walk, as they depend on
    // having seen the last layer. Otherwise "status" is "damaged" or "error" and "error" holds the
    // message.
    if (complete) {
      j += ", \"unpacks\": " + std::to_string(walk.Layers.size()) +
           ", \"original\": " + std::to_string(walk.Original());
      // Dividing by 0 would print "inf" or "nan", which are not JSON numbers. 50 stored bytes of
      // 200 give 25.000000.
      if (walk.Original() > 0) {
        char ratio[64];
        std::snprintf(
            ratio, sizeof ratio, "%f",
            static_cast<double>(walk.FileSize) / static_cast<double>(walk.Original()) * 100.0);
        j += std::string(", \"ratio\": ") + ratio;
      } else {
        j += ", \"ratio\": null";
      }
      j += ", \"status\": \"ok\"}";
    } else {
      j += std::string(", \"status\": ") +
           (walk.Status == RunStatus::Damaged ? "\"damaged\"" : "\"error\"") +
           ", \"error\": " + JsonString(walk.Message) + "}";
    }
    // Added for failed inputs as well, so the array has an entry for them too. Quiet mode hides
    // the message on standard error but not the exit code.
    json_.push_back(j);
    if (!complete) Note(StatusCode(walk.Status));
    if (!complete && !Quiet()) PrintError(walk.Message);
    return;
  }
  // Nothing at all could be read, so only the error is printed, without a heading or an empty
  // table.
  if (walk.Status == RunStatus::IoFailed && walk.Layers.empty() && walk.FileSize == 0) {
    Fail(StatusCode(walk.Status), walk.Message);
    return;
  }
  std::printf("%s\n", in.Name.c_str());
  // Not compressed is a normal answer here and leaves the exit code alone.
  if (walk.Layers.empty() && complete) {
    std::printf("  not compressed (it begins with no known tag), %" PRIu64 " bytes\n",
                walk.FileSize);
    return;
  }
  std::printf("  %-6s %-6s %14s %14s\n", "layer", "codec", "stored", "decoded");
  for (std::size_t i = 0; i < walk.Layers.size(); ++i) {
    const Layer& l = walk.Layers[i];
    std::printf("  %-6zu %-6s %14" PRIu64 " %14" PRIu64 "%s%s\n", i + 1, l.Codec, l.Stored,
                l.Decoded, l.Damaged ? "  damaged: " : "", l.Damaged ? l.Detail.c_str() : "");
  }
  if (complete) {
    std::printf("  original size %" PRIu64 " bytes, compressed size %" PRIu64 " bytes, ratio %s\n",
                walk.Original(), walk.FileSize, Ratio(walk.FileSize, walk.Original()).c_str());
    std::printf("  decompress unpacks %zu layer%s (--layers N stops sooner)\n", walk.Layers.size(),
                walk.Layers.size() == 1 ? "" : "s");
  } else {
    std::fflush(stdout);
    Fail(StatusCode(walk.Status), walk.Message);
  }
}

}  // namespace

// Returns an empty text when the variable is unset, empty or a readable size, and the full message
// otherwise.
std::string MemoryVariableProblem() {
  const char* set = std::getenv(platform::kMemoryVariable);
  if (set == nullptr || *set == '\0' || platform::ParseByteSize(set)) return "";
  return std::string("invalid ") + platform::kMemoryVariable + " '" + set +
         "' (give a size such as 512M, 2G or 1.5G: a number with an optional unit K, M, G or "
         "T, multiples of 1024; or leave it unset)";
}

int FileCommand(std::optional<Command> command, const std::vector<std::string>& args) {
  const ParseResult parsed = ParseArguments(command, args);
  if (!parsed.Error.empty()) {
    PrintError(parsed.Error);
    return kExitUsage;
  }
  // Refers into parsed, which lives until this function returns, so the reference that FileRun
  // keeps stays valid.
  const Options& options = parsed.Parsed;
  switch (options.Cmd) {
    case Command::Help:
      std::fputs(HelpText().c_str(), stdout);
      return std::fflush(stdout) == 0 ? kExitOk : kExitIo;
    case Command::Version:
      std::printf("datacompressie-cli %s\n", DC_VERSION);
      return std::fflush(stdout) == 0 ? kExitOk : kExitIo;
    default:
      break;
  }
  // Tested after help and version, so both still work with a bad setting, and before any file is
  // touched.
  if (const std::string why = MemoryVariableProblem(); !why.empty()) {
    PrintError(why);
    return kExitUsage;
  }
  // Forgets a cancel recorded earlier in the same process; otherwise Execute would stop before its
  // first operand.
  platform::ClearCancel();
  FileRun run(options);
  return run.Execute();
}

}  // namespace dc::cli
