// The fixture of tests that drive whole runs through the process's codec context.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "tests/support/testing.h"

namespace dc::test {

// Every test starts from RLE marker 0 and no cancel, in a folder of its own; at its end the
// injected write failures, the pretend free space and the cancel are cleared and the process's
// input is let go, whatever the test did.
class RunFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  std::filesystem::path P(const std::string& name) const { return dir_ / name; }
  // The names of everything in the test's folder.
  std::set<std::string> Left() const;
  TempDir dir_;
};

}  // namespace dc::test
