// datacompressie-cli as the compression program of the real tar (-I with and without a chain,
// --use-compress-program) and in plain shell pipes, over the Canterbury and Calgary corpora.
#include <gtest/gtest.h>

#include "tests/support/cli_process.h"
#include "tests/support/testing.h"

namespace dc::test {
namespace {

namespace fs = std::filesystem;

// A folder "src" with the files of both corpora, and an empty temporary folder "tmp".
class CliTar : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* corpus : {"cantrbry.tar.gz", "calgary.tar.gz"}) {
      for (const fs::path& f : CorpusFiles(corpus)) {
        fs::create_directories(dir_ / "src" / corpus);
        fs::copy_file(f, dir_ / "src" / corpus / f.filename());
        ++files_;
      }
    }
    if (files_ == 0) GTEST_SKIP() << "corpus not found";
    fs::create_directory(dir_ / "tmp");
  }
  TempDir dir_;
  int files_ = 0;
};

TEST_F(CliTar, CreatesListsAndExtractsThroughEveryForm) {
  for (const std::string form : {
           "-I \"$CLI\"",
           "-I \"$CLI -C rle,lzw\"",
           "-I \"$CLI -z\"",
           "-I \"$CLI -C lzw,vbc,bac\"",
           "-I \"$CLI --fast\"",
           "--use-compress-program=\"$CLI\"",
           "--use-compress-program=\"$CLI -C huf\"",
       }) {
    SCOPED_TRACE(form);
    const CliResult r = RunShell(
        "export TMPDIR=\"$PWD/tmp\"; set -e; rm -rf out a.tar.dc; "
        "tar " +
            form +
            " -cf a.tar.dc src; "
            "tar " +
            form +
            " -tf a.tar.dc | grep -c -v '/$'; "
            "mkdir out; tar " +
            form +
            " -xf a.tar.dc -C out; "
            "diff -r src out/src && echo same; ls -A tmp | wc -l",
        dir_.Path());
    EXPECT_EQ(r.Exit, 0) << r.Err;
    // The files listed, the extracted tree equal to the original, nothing in $TMPDIR.
    EXPECT_EQ(r.Out, std::to_string(files_) + "\nsame\n0\n") << r.Err;
    // The archive is a container of this program.
    const Bytes archive = ReadFile(dir_ / "a.tar.dc");
    ASSERT_GE(archive.size(), 5u);
    EXPECT_EQ(archive[3], 0x1A);
  }
}

TEST_F(CliTar, BareCommandsRoundTripEveryFileThroughAPipe) {
  const CliResult r = RunShell(
      "export TMPDIR=\"$PWD/tmp\"; n=0; for f in src/*/*; do "
      "cat \"$f\" | \"$CLI\" | \"$CLI\" -d | cmp - \"$f\" && n=$((n+1)); done; echo $n; "
      "ls -A tmp | wc -l",
      dir_.Path());
  EXPECT_EQ(r.Out, std::to_string(files_) + "\n0\n") << r.Err;
}

}  // namespace
}  // namespace dc::test
