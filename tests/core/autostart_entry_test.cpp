/*
 * Checks the desktop entry that starts the program at login: writing it, removing it and reading
 * whether it is on. Entries go into temporary folders; their Exec line is compared and the file is
 * handed to desktop-file-validate, which must be installed for the first test to pass. The last
 * test points XDG_CONFIG_HOME at such a folder to check the default place.
 */
#include "core/autostart_entry.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "support/command_output.h"
#include "support/temp_dir.h"

namespace murmurly::testing {
namespace {

namespace fs = std::filesystem;

std::string readAll(const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// What desktop-file-validate says of the file (nothing when it is valid), and its status.
std::string validation(const fs::path& file) {
    // The echo adds the exit status and 2>&1 the error text, so a valid entry gives exactly one
    // line, status 0, and a missing validator cannot pass for it.
    return commandOutput("desktop-file-validate '" + file.string() + "' 2>&1; echo \"status $?\"");
}

TEST(AutostartEntry, writesAValidEntryThatStartsTheProgramWhateverItsPath) {
    struct Case {
        const char* program;
        const char* execLine;
    };
    // Two layers of escaping: inside quotes a backslash goes before $ and the double quote, and
    // the entry's string value then doubles that backslash. A percent sign is doubled because it
    // starts a field code.
    const std::vector<Case> cases = {
        {"/usr/bin/murmurly", "Exec=/usr/bin/murmurly"},
        {"/opt/My Apps/murmurly", "Exec=\"/opt/My Apps/murmurly\""},
        {"/home/a$b/bin/murmurly", "Exec=\"/home/a\\\\$b/bin/murmurly\""},
        {"/home/100%/murmurly", "Exec=/home/100%%/murmurly"},
        {"/srv/say \"hi\"/murmurly", "Exec=\"/srv/say \\\\\"hi\\\\\"/murmurly\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program);
        TempDir config;
        AutostartEntry entry(config.path() / "autostart" / "murmurly.desktop");
        EXPECT_FALSE(entry.isEnabled());
        ASSERT_TRUE(entry.enable(c.program));
        EXPECT_TRUE(entry.isEnabled());
        const std::string text = readAll(entry.file());
        EXPECT_NE(text.find(std::string("\n") + c.execLine + "\n"), std::string::npos) << text;
        EXPECT_EQ(validation(entry.file()), "status 0\n");
        EXPECT_FALSE(fs::exists(entry.file().string() + ".partial"));
        ASSERT_TRUE(entry.disable());
        EXPECT_FALSE(fs::exists(entry.file()));
        EXPECT_FALSE(entry.isEnabled());
    }
}

TEST(AutostartEntry, anEntryTheDesktopSwitchedOffIsNotEnabled) {
    struct Case {
        const char* line;
        bool enabled;
    };
    const std::vector<Case> cases = {
        {"Hidden=true", false},
        {"X-GNOME-Autostart-enabled=false", false},
        {"Hidden=false", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        TempDir config;
        AutostartEntry entry(config.path() / "murmurly.desktop");
        // The stream is a temporary, closed at the end of this statement, so the entry is written
        // out before isEnabled reads it.
        std::ofstream(entry.file()) << "[Desktop Entry]\nType=Application\nName=Murmurly\nExec=murmurly\n" << c.line << "\n";
        EXPECT_EQ(entry.isEnabled(), c.enabled);
    }
}

TEST(AutostartEntry, livesInTheUsersAutostartFolderAndRefusesARelativeProgram) {
    TempDir config;
    const char* before = std::getenv("XDG_CONFIG_HOME");
    // Copied, because setenv may invalidate the pointer getenv gave.
    const std::string saved = before ? before : "";
    ::setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
    // Takes its path from the variable now; the path checked below must hold although the variable
    // is already restored.
    AutostartEntry entry;
    if (before) ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
    else ::unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(entry.file(), config.path() / "autostart" / "murmurly.desktop");
    EXPECT_FALSE(entry.enable("murmurly"));
    EXPECT_FALSE(fs::exists(entry.file()));
    EXPECT_TRUE(AutostartEntry::programToStart().is_absolute());
}

}  // namespace
}  // namespace murmurly::testing
