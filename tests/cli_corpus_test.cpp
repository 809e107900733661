// Round trips of the Canterbury and Calgary corpora through datacompressie-cli: default names
// with several files at once, and standard input to standard output.
#include <gtest/gtest.h>

#include "tests/support/cli_process.h"
#include "tests/support/testing.h"

namespace dc::test {
namespace {

namespace fs = std::filesystem;

// Sends the files of a corpus archive through the command-line program and back, and compares the
// bytes. The archive's name is the test parameter. One test works by default names inside a folder
// with all files in one call, the other pipes each file through a shell. Both skip themselves when
// CorpusFiles gives nothing.
class CliCorpus : public ::testing::TestWithParam<const char*> {};

TEST_P(CliCorpus, SeveralFilesByDefaultNamesAndBack) {
  const std::vector<fs::path> files = CorpusFiles(GetParam());
  if (files.empty()) GTEST_SKIP() << "corpus not found";
  TempDir dir;
  std::vector<std::string> names;
  for (const fs::path& f : files) {
    fs::copy_file(f, dir / f.filename());
    names.push_back(f.filename());
  }
  // With --rm the copies are gone after packing, so the files compared at the end can only have
  // come from the decompressor.
  std::vector<std::string> args{"compress", "-q", "--rm"};
  args.insert(args.end(), names.begin(), names.end());
  const CliResult packed = RunCli(args, dir.Path());
  ASSERT_EQ(packed.Exit, 0) << packed.Err;
  std::vector<std::string> back{"decompress", "-q", "--rm"};
  for (const std::string& n : names) {
    EXPECT_FALSE(fs::exists(dir / n)) << n;
    back.push_back(n + ".dc");
  }
  const CliResult unpacked = RunCli(back, dir.Path());
  ASSERT_EQ(unpacked.Exit, 0) << unpacked.Err;
  for (const fs::path& f : files) {
    EXPECT_EQ(ReadFile(dir / f.filename()), ReadFile(f)) << f;
    EXPECT_FALSE(fs::exists(dir / (f.filename().string() + ".dc")));
  }
}

TEST_P(CliCorpus, StandardInputToStandardOutputThroughAChain) {
  const std::vector<fs::path> files = CorpusFiles(GetParam());
  if (files.empty()) GTEST_SKIP() << "corpus not found";
  TempDir dir;
  for (const fs::path& f : files) {
    SCOPED_TRACE(f.filename().string());
    // echo runs only when cmp finds no difference, so a wrong byte leaves "same" out of the
    // output.
    const CliResult r =
        RunShell("$CLI compress -C rle,lzw,bac < '" + f.string() + "' | $CLI decompress | cmp - '" +
                     f.string() + "' && echo same",
                 dir.Path());
    EXPECT_EQ(r.Out, "same\n") << r.Err;
  }
}

// Parameter names may not hold dots, so the cut at seven characters gives "cantrbr" and "calgary".
INSTANTIATE_TEST_SUITE_P(Corpora, CliCorpus, ::testing::Values("cantrbry.tar.gz", "calgary.tar.gz"),
                         [](const auto& param) { return std::string(param.param).substr(0, 7); });

}  // namespace
}  // namespace dc::test
