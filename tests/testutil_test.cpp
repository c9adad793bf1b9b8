#include "testutil.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

namespace korva {
namespace {

// A folder that cannot be made fails the test; the helper removes the
// folders it made and nothing else.
TEST(TempDir, RemovesOnlyTheFolderItMade) {
  TempDir parent;
  write_file(parent.path("kept"), "x");
  EXPECT_THROW(TempDir(parent.path("missing")), std::runtime_error);
  std::filesystem::path made;
  {
    TempDir inner(parent.dir.string());
    made = inner.dir;
    write_file(inner.path("f"), "y");
    EXPECT_EQ(made.parent_path(), parent.dir);
  }
  EXPECT_FALSE(std::filesystem::exists(made));
  EXPECT_EQ(read_file(parent.path("kept")), "x");
}

}  // namespace
}  // namespace korva
