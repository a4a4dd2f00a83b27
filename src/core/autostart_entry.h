#pragma once
// Starting Murmurly with the desktop: an XDG autostart entry,
// $XDG_CONFIG_HOME/autostart/murmurly.desktop (else ~/.config/autostart/...), which every
// desktop that follows the XDG autostart rules starts at login.
#include <filesystem>
#include <string>

namespace murmurly {

class AutostartEntry {
public:
    // The entry in the user's autostart folder.
    AutostartEntry();
    explicit AutostartEntry(std::filesystem::path file);

    // An entry is there and not switched off (Hidden=true, or GNOME's
    // X-GNOME-Autostart-enabled=false, which the desktop's own settings write).
    bool isEnabled() const;
    // Writes the entry, starting program (an absolute path); false when it cannot be written.
    bool enable(const std::filesystem::path& program);
    // Removes the entry; false when one is still there afterwards.
    bool disable();

    const std::filesystem::path& file() const { return file_; }

    // The entry's text for program.
    static std::string contents(const std::filesystem::path& program);
    // The program the entry should start: the installed one where it exists, else this
    // running binary.
    static std::filesystem::path programToStart();

private:
    std::filesystem::path file_;
};

}  // namespace murmurly
