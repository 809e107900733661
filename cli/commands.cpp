// The file commands: default names, standard streams, folders, refusals, results and exit
// codes, one file at a time.
#include "cli/commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>

#include "cli/files.h"
#include "cli/layers.h"
#include "cli/run.h"
#include "cli/signals.h"
#include "cli/terminal.h"
#include "pipeline/container.h"
#include "platform/signals.h"
#include "platform/yield.h"

#ifndef DC_VERSION
#define DC_VERSION "unknown"
#endif

namespace dc::cli {

namespace {

constexpr const char* kStdinName = "stdin";
constexpr const char* kStdoutName = "stdout";

std::string Quote(const std::string& s) {
  return "'" + s + "'";
}

std::string JsonString(const std::string& s) {
  std::string out = "\"";
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += ch;
    }
  }
  return out + "\"";
}

std::string Ratio(std::uint64_t stored, std::uint64_t original) {
  if (original == 0) return "n.v.t.";
  char text[64];
  std::snprintf(text, sizeof text, "%f%%",
                static_cast<double>(stored) / static_cast<double>(original) * 100.0);
  return text;
}

// One input to handle: a regular file, or a spool of standard input or of a pipe.
struct Input {
  std::string Name;  // for messages: the path as given, or "stdin"
  fs::path Path;     // the regular file to read
  bool FromStdin = false;
  bool Spooled = false;
  std::unique_ptr<PrivateFile> Spool;
};

class FileRun {
 public:
  explicit FileRun(const Options& options) : o_(options) {}
  int Execute();

 private:
  bool Quiet() const { return o_.Verbosity == Talk::Quiet; }
  void Note(int code) { exit_ = std::max(exit_, code); }
  int Fail(int code, const std::string& message) {
    PrintError(message);
    Note(code);
    return code;
  }
  int StatusCode(RunStatus status);
  bool ToStdout(const Input& in) const {
    return o_.ToStdout || (o_.Output && *o_.Output == "-") || (in.FromStdin && !o_.Output);
  }

  void HandleOperand(const std::string& operand);
  void HandleRegular(const std::string& name, const fs::path& path);
  void HandleSpooled(const std::string& name, int fd, bool fromStdin);
  void Handle(Input& in);
  void CompressOrDecompress(Input& in);
  void Test(Input& in);
  void Info(Input& in);
  void PrintLayers(std::FILE* to, const std::string& name, const LayerWalk& walk);
  bool WantedInFolder(const fs::path& p) const;

  const Options& o_;
  int exit_ = kExitOk;
  bool stdoutCarriesData_ = false;
  std::vector<std::string> json_;
};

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

int FileRun::Execute() {
  stdoutCarriesData_ =
      (o_.Cmd == Command::Compress || o_.Cmd == Command::Decompress) &&
      (o_.ToStdout || (o_.Output && *o_.Output == "-") ||
       (!o_.Output && (o_.Inputs.empty() ||
                       std::find(o_.Inputs.begin(), o_.Inputs.end(), "-") != o_.Inputs.end())));
  if (stdoutCarriesData_ && o_.Cmd == Command::Compress && !o_.Force && isatty(STDOUT_FILENO)) {
    return Fail(kExitUsage,
                "refusing to write compressed data to a terminal (redirect the output, name a "
                "file with -o, or use -f)");
  }
  const std::vector<std::string> operands =
      o_.Inputs.empty() ? std::vector<std::string>{"-"} : o_.Inputs;
  for (const std::string& operand : operands) {
    if (platform::CancelRequested()) break;
    HandleOperand(operand);
  }
  if (o_.Cmd == Command::Info && o_.Json) {
    std::string text = "[";
    for (std::size_t i = 0; i < json_.size(); ++i) text += (i ? ",\n " : "") + json_[i];
    text += "]\n";
    std::fputs(text.c_str(), stdout);
  }
  if (std::fflush(stdout) != 0) {
    if (!platform::CancelSignal())
      Fail(kExitIo, std::string("cannot write to standard output: ") + std::strerror(errno));
  }
  if (const int s = platform::CancelSignal()) {
    if (s != SIGPIPE || !Quiet()) PrintError(SignalText(s));
    Note(kExitSignalBase + s);
  }
  return exit_;
}

void FileRun::HandleOperand(const std::string& operand) {
  if (operand == "-") {
    HandleSpooled(kStdinName, STDIN_FILENO, true);
    return;
  }
  struct stat st {};
  if (::stat(operand.c_str(), &st) != 0) {
    const int e = errno;
    std::vector<char> digits;
    const bool looksLikeChain = e == ENOENT && o_.ToStdout && ParseChain(operand, digits).empty();
    Fail(kExitIo, "cannot open " + Quote(operand) + ": " + std::strerror(e) +
                      (looksLikeChain ? " (a chain is given with -C LIST; -c writes to standard "
                                        "output)"
                                      : ""));
    return;
  }
  if (S_ISDIR(st.st_mode)) {
    if (!o_.Recursive) {
      Fail(kExitUsage, Quote(operand) + " is a folder; skipped (use -r to walk it)");
      return;
    }
    std::vector<fs::path> files;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(operand, ec), end; !ec && it != end;
         it.increment(ec)) {
      if (it->symlink_status().type() == fs::file_type::regular && WantedInFolder(it->path())) {
        files.push_back(it->path());
      }
    }
    if (ec) Fail(kExitIo, "cannot read the folder " + Quote(operand) + ": " + ec.message());
    std::sort(files.begin(), files.end());
    for (const fs::path& p : files) {
      if (platform::CancelRequested()) return;
      HandleRegular(p.string(), p);
    }
    return;
  }
  if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) {
    const int fd = ::open(operand.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      Fail(kExitIo, "cannot open " + Quote(operand) + ": " + std::strerror(errno));
      return;
    }
    HandleSpooled(operand, fd, false);
    ::close(fd);
    return;
  }
  if (!S_ISREG(st.st_mode)) {
    Fail(kExitUsage, Quote(operand) + " is not a regular file; skipped");
    return;
  }
  HandleRegular(operand, operand);
}

void FileRun::HandleRegular(const std::string& name, const fs::path& path) {
  Input in;
  in.Name = name;
  in.Path = path;
  Handle(in);
}

// Standard input and pipes are read once into a private file first: codecs read their input
// more than once and detection needs its first bytes back.
void FileRun::HandleSpooled(const std::string& name, int fd, bool fromStdin) {
  Input in;
  in.Name = name;
  in.FromStdin = fromStdin;
  in.Spooled = true;
  in.Spool = std::make_unique<PrivateFile>();
  if (!in.Spool->Create(TemporaryFolder(), "datacompressie-input")) {
    Fail(kExitIo, "cannot create a file in " + Quote(TemporaryFolder().string()) + ": " +
                      std::strerror(errno));
    return;
  }
  if (const int e = CopyDescriptorToFile(fd, in.Spool->Path())) {
    if (e != ECANCELED) Fail(kExitIo, "cannot read " + Quote(name) + ": " + std::strerror(e));
    return;
  }
  in.Path = in.Spool->Path();
  Handle(in);
}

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

void FileRun::CompressOrDecompress(Input& in) {
  const bool compress = o_.Cmd == Command::Compress;
  const bool toStdout = ToStdout(in);

  // What the input begins with.
  ContainerKind kind = ContainerKind::Plain;
  {
    SourceFileRecord probe;
    CodecContext context;
    CodecContextScope scope(context);
    if (!DetectContainer(probe, in.Path) && !probe.Input) {
      Fail(kExitIo, "cannot open " + Quote(in.Name) + ": " + std::strerror(errno));
      return;
    }
    kind = probe.Kind;
  }
  if (compress && kind != ContainerKind::Plain && !o_.Force) {
    Fail(kExitUsage, Quote(in.Name) + " already begins with the " + KindName(kind) +
                         " tag: decompressing the result would unpack that layer too and not "
                         "give the file back; not compressed (use -f to compress it anyway)");
    return;
  }
  if (!compress && kind == ContainerKind::Plain) {
    Fail(kExitUsage, Quote(in.Name) + " is not a compressed file (it begins with no known tag)");
    return;
  }

  RunRequest request;
  request.Compress = compress;
  request.Input = in.Path;
  request.InputName = in.Name;
  request.Chain = o_.Chain;
  request.MaxOutput = o_.MaxOutput;
  PrivateFile stdoutFile;
  if (toStdout) {
    if (!stdoutFile.Create(TemporaryFolder(), "datacompressie-output")) {
      Fail(kExitIo, "cannot create a file in " + Quote(TemporaryFolder().string()) + ": " +
                        std::strerror(errno));
      return;
    }
    request.Target = stdoutFile.Path();
    request.TargetName = kStdoutName;
    request.ReplaceAllowed = true;
  } else {
    if (o_.Output) {
      request.Target = *o_.Output;
    } else if (compress) {
      request.Target = CompressedName(in.Path);
    } else {
      request.Target = DecompressedName(in.Path);
      if (request.Target.empty()) {
        Fail(kExitUsage, Quote(in.Name) + ": unknown suffix, use -o");
        return;
      }
    }
    request.TargetName = request.Target.string();
    request.ReplaceAllowed = o_.Force;
    struct stat st {};
    if (::lstat(request.Target.c_str(), &st) == 0) {
      if (SameFile(request.Target, in.Path)) {
        Fail(kExitUsage, "the output " + Quote(request.TargetName) + " is the input itself");
        return;
      }
      if (!o_.Force) {
        Fail(kExitUsage, Quote(request.TargetName) + " already exists; not overwritten");
        return;
      }
      if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
        // A folder, a device or a pipe is never replaced by a file.
        Fail(kExitUsage, Quote(request.TargetName) + " is not a regular file; not overwritten");
        return;
      }
    }
  }

  ProgressBar bar(!Quiet() && isatty(STDERR_FILENO), in.Name);
  RunReport report = RunPipeline(request, bar);
  if (report.Status == RunStatus::Done && toStdout) {
    if (const int e = CopyFileToDescriptor(stdoutFile.Path(), STDOUT_FILENO)) {
      if (e == ECANCELED || (e == EPIPE && platform::CancelSignal())) {
        report.Status = RunStatus::Cancelled;
      } else {
        report.Status = RunStatus::IoFailed;
        report.Message = std::string("cannot write to standard output: ") + std::strerror(e);
      }
    }
  }
  if (report.Status == RunStatus::Cancelled) {
    Note(StatusCode(report.Status));  // said once at the end
    return;
  }
  if (report.Status != RunStatus::Done) {
    Fail(StatusCode(report.Status), report.Message);
    return;
  }

  std::FILE* talk = stdoutCarriesData_ ? stderr : stdout;
  if (!Quiet()) {
    std::fprintf(talk, "%s: %s\n", in.Name.c_str(), report.Message.c_str());
    if (o_.Verbosity == Talk::Verbose) {
      // The layers of the compressed side: the result of a compression, the input of a
      // decompression.
      ProgressBar none(false, "");
      const fs::path compressed = compress ? request.Target : in.Path;
      const LayerWalk walk = WalkLayers(compressed, compress ? request.TargetName : in.Name, none);
      PrintLayers(talk, compress ? request.TargetName : in.Name, walk);
    }
    std::fflush(talk);
    if (compress && report.NewSize > report.OldSize) {
      PrintWarning(Quote(in.Name) + ": the result (" + std::to_string(report.NewSize) +
                   " bytes) is larger than the input (" + std::to_string(report.OldSize) +
                   " bytes)");
    }
  }
  if (o_.RemoveInput && !in.Spooled && !toStdout) {
    if (::unlink(in.Path.c_str()) != 0) {
      Fail(kExitIo, "cannot remove " + Quote(in.Name) + ": " + std::strerror(errno));
    }
  }
}

void FileRun::PrintLayers(std::FILE* to, const std::string& name, const LayerWalk& walk) {
  const std::size_t n = walk.Layers.size();
  for (std::size_t i = 0; i < n; ++i) {
    const Layer& l = walk.Layers[i];
    std::string where = "layer " + std::to_string(i + 1);
    if (walk.Status == RunStatus::Done) where += "/" + std::to_string(n);
    std::fprintf(to, "%s: %s %s: %" PRIu64 " -> %" PRIu64 " bytes, %s%s\n", name.c_str(),
                 where.c_str(), l.Codec, l.Stored, l.Decoded, l.Damaged ? "damaged: " : "ok",
                 l.Damaged ? l.Detail.c_str() : "");
  }
}

void FileRun::Test(Input& in) {
  ProgressBar bar(!Quiet() && isatty(STDERR_FILENO), in.Name);
  const LayerWalk walk = WalkLayers(in.Path, in.Name, bar, o_.MaxOutput);
  if (walk.Status == RunStatus::Cancelled) {
    Note(StatusCode(walk.Status));
    return;
  }
  if (walk.Status == RunStatus::Done && walk.Layers.empty()) {
    Fail(kExitUsage, Quote(in.Name) + " is not a compressed file (it begins with no known tag)");
    return;
  }
  if (!Quiet()) PrintLayers(stdout, in.Name, walk);
  if (walk.Status != RunStatus::Done) {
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
  ProgressBar bar(!Quiet() && isatty(STDERR_FILENO), in.Name);
  const LayerWalk walk = WalkLayers(in.Path, in.Name, bar, o_.MaxOutput);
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
    if (complete) {
      j += ", \"original\": " + std::to_string(walk.Original());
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
    json_.push_back(j);
    if (!complete) Note(StatusCode(walk.Status));
    if (!complete && !Quiet()) PrintError(walk.Message);
    return;
  }
  if (walk.Status == RunStatus::IoFailed && walk.Layers.empty() && walk.FileSize == 0) {
    Fail(StatusCode(walk.Status), walk.Message);
    return;
  }
  std::printf("%s\n", in.Name.c_str());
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
  } else {
    std::fflush(stdout);
    Fail(StatusCode(walk.Status), walk.Message);
  }
}

}  // namespace

int FileCommand(std::optional<Command> command, const std::vector<std::string>& args) {
  const ParseResult parsed = ParseArguments(command, args);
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
    default:
      break;
  }
  platform::ClearCancel();
  FileRun run(options);
  return run.Execute();
}

}  // namespace dc::cli
