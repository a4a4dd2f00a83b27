#pragma once
// User preferences: string values by key, and named suites (other stores) that may
// fail to open.
#include <memory>
#include <optional>
#include <string>

#include <filesystem>

#include "core/preferences_storing.h"

namespace murmurly {

// Preferences in flat INI files under $XDG_CONFIG_HOME/murmurly/ (default
// ~/.config/murmurly/): the standard store is murmurly.conf, a suite named N is N.conf
// beside it. Lines are `key=value`; a backslash escapes a newline (\n), a carriage
// return (\r), a tab (\t), a space at either end of a value (\s), an '=' in a key (\=)
// and itself (\\). Blank lines, comments (# or ;), [section] headers and lines without
// '=' are no entries (sections are not told apart); whitespace around keys and values is
// not part of them. Every read looks at the file afresh; every write replaces the file
// whole (a temporary file renamed over it, mode 0600), so a crash leaves the old or the
// new file, never half of one. A file that is a symbolic link (a dotfile manager's) is
// written through: its target is replaced the same way, in the target's folder, and the
// link stays; a dangling link's target is created when its folder exists. A write changes only the lines of its key (the first takes
// the new value, later ones go; a new key goes before the first section header, or at the
// end) and copies every other line byte for byte, in order. What is read is bounded: the
// file is streamed, a line over 64 KiB is not loaded (a write copies it through), and a
// file over 16 MiB, or anything but a regular file, counts as unreadable.
class IniPreferencesStore : public PreferencesStoring {
public:
    explicit IniPreferencesStore(std::filesystem::path file);

    // The standard store: murmurly.conf in directory().
    static std::shared_ptr<IniPreferencesStore> standard();
    // $XDG_CONFIG_HOME/murmurly, or ~/.config/murmurly when that is unset or not absolute.
    static std::filesystem::path directory();

    std::optional<std::string> object(const std::string& key) override;
    void set(const std::string& key, const std::string& value) override;
    // <name>.conf beside this store's file. A name that is empty, ".", "..", or holds
    // '/' or a NUL cannot be opened (it would leave the directory); nor can a file that
    // exists but cannot be read. A suite without a file opens as an empty store (it is
    // created by its first write), as named preference domains do.
    std::shared_ptr<PreferencesStoring> openSuite(const std::string& name) override;

    const std::filesystem::path& file() const { return file_; }

private:
    std::filesystem::path file_;
};

}  // namespace murmurly
