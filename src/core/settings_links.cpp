#include "core/settings_links.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#ifndef MURMURLY_DOC_DIR
#define MURMURLY_DOC_DIR "/usr/local/share/doc/murmurly"
#endif

namespace murmurly {

namespace {

// Separates a settings program from its arguments inside an "exec:" target.
constexpr char kArgumentSeparator = '\x1f';

std::string command(std::initializer_list<std::string_view> words) {
    std::string target = "exec:";
    bool first = true;
    for (auto word : words) {
        if (!first) target += kArgumentSeparator;
        target += word;
        first = false;
    }
    return target;
}

bool sameName(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

enum class Desktop { unknown, gnome, kde, xfce };

// The first desktop of the colon-separated list that we know a settings program of.
Desktop knownDesktop(std::string_view desktops) {
    while (!desktops.empty()) {
        const size_t colon = desktops.find(':');
        const std::string_view name = desktops.substr(0, colon);
        if (sameName(name, "GNOME")) return Desktop::gnome;
        if (sameName(name, "KDE")) return Desktop::kde;
        if (sameName(name, "XFCE")) return Desktop::xfce;
        if (colon == std::string_view::npos) break;
        desktops.remove_prefix(colon + 1);
    }
    return Desktop::unknown;
}

// The desktop's own panel for a pane, or empty where it has none. The microphone is a
// matter of the sound server and its input device; accessibility is the desktop's
// assistive-technology switch; keyboard device access has no panel anywhere.
std::string desktopPanel(Desktop desktop, SettingsPane pane) {
    switch (desktop) {
    case Desktop::gnome:
        if (pane == SettingsPane::microphone) return command({"gnome-control-center", "sound"});
        if (pane == SettingsPane::accessibility) return command({"gnome-control-center", "universal-access"});
        break;
    case Desktop::kde:
        if (pane == SettingsPane::microphone) return command({"systemsettings", "kcm_pulseaudio"});
        if (pane == SettingsPane::accessibility) return command({"systemsettings", "kcm_access"});
        break;
    case Desktop::xfce:
        if (pane == SettingsPane::microphone) return command({"pavucontrol", "--tab=4"});
        if (pane == SettingsPane::accessibility) return command({"xfce4-accessibility-settings"});
        break;
    case Desktop::unknown:
        break;
    }
    return {};
}

}  // namespace

// The README installed next to the running program (<prefix>/bin/murmurly ->
// <prefix>/share/doc/murmurly/README.md), so that the /usr package and a /usr/local install
// both find their own; the directory chosen at build time when there is none.
std::string permissionsHelpPage() {
    namespace fs = std::filesystem;
    std::error_code error;
    const fs::path executable = fs::read_symlink("/proc/self/exe", error);
    fs::path readme = fs::path(MURMURLY_DOC_DIR) / "README.md";
    if (!error) {
        const fs::path installed = executable.parent_path().parent_path() / "share" / "doc" / "murmurly" / "README.md";
        if (fs::is_regular_file(installed, error)) readme = installed.lexically_normal();
    }
    return "file://" + readme.string() + "#permissions";
}

std::vector<std::string> settingsLinks(SettingsPane pane, std::string_view desktops, std::string_view helpPage) {
    std::vector<std::string> links;
    if (auto panel = desktopPanel(knownDesktop(desktops), pane); !panel.empty()) links.push_back(std::move(panel));
    if (!helpPage.empty()) links.emplace_back(helpPage);
    return links;
}

std::vector<std::string> settingsLinks(SettingsPane pane) {
    const char* desktops = std::getenv("XDG_CURRENT_DESKTOP");
    return settingsLinks(pane, desktops ? desktops : "", permissionsHelpPage());
}

}  // namespace murmurly
