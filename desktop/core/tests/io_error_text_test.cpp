// System error texts as the C library gives them on Linux.
#include "tessaline/desktop/command_error.hpp"

#include <cerrno>

#include <gtest/gtest.h>

namespace tessaline::desktop {
namespace {

TEST(CommandErrorTest, IoErrorTextCarriesTheSystemMessageAndCode) {
  EXPECT_EQ(io_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(io_error_text(std::error_code(EISDIR, std::generic_category())), "Is a directory (os error 21)");
  EXPECT_EQ(to_json(storage_error(std::error_code(EACCES, std::system_category()))),
            R"j({"code":"storage","data":{"message":"Permission denied (os error 13)"}})j");
}

}  // namespace
}  // namespace tessaline::desktop
