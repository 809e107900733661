// The fixture of tests that drive whole runs.
#include "tests/support/run_fixture.h"

#include "platform/free_space.h"
#include "platform/stream.h"
#include "platform/yield.h"

namespace dc::test {

// Puts process-wide state back around each test, because it outlives the fixture and would
// otherwise carry over into the next one.
void RunFixture::SetUp() {
  SourceFile.Marker = 0;
  platform::ClearCancel();
}

void RunFixture::TearDown() {
  platform::testing::ClearWriteFailure();
  platform::testing::SetSpaceProbe(nullptr);
  platform::ClearCancel();
  SourceFile.Input.reset();
}

// Lists the top level only, without descending into subfolders.
std::set<std::string> RunFixture::Left() const {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir_.Path())) {
    names.insert(e.path().filename().string());
  }
  return names;
}

}  // namespace dc::test
