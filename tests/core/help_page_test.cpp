// The permissions help page is the README installed beside the running program, whatever
// the prefix; the build-time directory only when there is none.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <unistd.h>

#include "core/menu_bar_controller.h"
#include "support/temp_dir.h"

namespace {

// Run as a copy of itself with this variable set, the program prints the page and ends.
[[maybe_unused]] const bool printedAndExited = [] {
    if (std::getenv("MURMURLY_PRINT_HELP_PAGE")) {
        std::cout << murmurly::permissionsHelpPage() << std::flush;
        std::_Exit(0);
    }
    return false;
}();

std::string helpPageOfCopyAt(const std::filesystem::path& executable) {
    const std::string command = "MURMURLY_PRINT_HELP_PAGE=1 '" + executable.string() + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    std::string out;
    char buffer[512];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    ::pclose(pipe);
    return out;
}

TEST(PermissionsHelpPage, FollowsTheInstalledProgramAndFallsBackToTheBuildTimeDirectory) {
    murmurly::testing::TempDir prefix;
    std::filesystem::create_directories(prefix.path() / "bin");
    const auto copy = prefix.path() / "bin" / "murmurly";
    std::filesystem::copy_file(std::filesystem::read_symlink("/proc/self/exe"), copy);

    EXPECT_EQ(helpPageOfCopyAt(copy), murmurly::permissionsHelpPage()) << "no README beside it: build-time path";

    const auto docdir = prefix.path() / "share" / "doc" / "murmurly";
    std::filesystem::create_directories(docdir);
    std::ofstream(docdir / "README.md") << "# Murmurly\n";
    EXPECT_EQ(helpPageOfCopyAt(copy), "file://" + (docdir / "README.md").string() + "#permissions");
}

}  // namespace
