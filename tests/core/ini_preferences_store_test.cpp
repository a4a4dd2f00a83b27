#include "core/ini_preferences_store.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/temp_dir.h"

namespace murmurly::testing {
namespace {

std::string contentsOf(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

struct Folder {
    TempDir dir;
    std::filesystem::path file() const { return dir.path() / "murmurly.conf"; }
    std::shared_ptr<IniPreferencesStore> store() const { return std::make_shared<IniPreferencesStore>(file()); }
};

TEST(IniPreferencesStore, keepsAwkwardKeysAndValuesExactlyAcrossInstances) {
    const std::vector<std::pair<std::string, std::string>> entries = {
        {"Murmurly.OpenAIAPIKey", "sk-abc123"},
        {"Murmurly.DidShowConfigurationOnFirstLaunch", "true"},
        {"multi.line", "first\nsecond\r\nthird"},
        {"spaces", "  padded value\t "},
        {"equals", "a=b=c"},
        {"key=with=equals", "v"},
        {"#looks like a comment", "kept"},
        {"[looks like a section]", "kept too"},
        {" key with blanks ", "x"},
        {"backslashes", "C:\\path\\n not a newline \\"},
        {"empty", ""},
        {"unicode", "Grüße — ключ ✓"},
    };
    Folder f;
    auto writer = f.store();
    for (const auto& [key, value] : entries) writer->set(key, value);

    auto reader = f.store();  // a fresh instance reads the file, not a cache
    for (const auto& [key, value] : entries) {
        SCOPED_TRACE(key);
        EXPECT_EQ(reader->object(key), std::optional<std::string>(value));
    }
    // One line per entry: no value spilled onto a line of its own.
    const auto text = contentsOf(f.file());
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), static_cast<long>(entries.size()));
}

TEST(IniPreferencesStore, absentKeysReadAsNoneAndEmptyOnesAsEmpty) {
    Folder f;
    auto store = f.store();
    EXPECT_EQ(store->object("Murmurly.OpenAIAPIKey"), std::nullopt);  // no file at all
    EXPECT_EQ(store->string("Murmurly.OpenAIAPIKey"), "");
    store->set("Murmurly.OpenAIAPIKey", "");
    EXPECT_EQ(store->object("Murmurly.OpenAIAPIKey"), std::optional<std::string>(""));
    EXPECT_EQ(store->object("Murmurly"), std::nullopt);  // a prefix is not the key
}

TEST(IniPreferencesStore, readsAHandWrittenFile) {
    Folder f;
    std::ofstream(f.file()) << "# written by hand\r\n[General]\r\n  Murmurly.OpenAIAPIKey = sk-hand  \r\n"
                               "; another comment\nno separator here\nQuillwave.DidShowConfigurationOnFirstLaunch=yes\n"
                               "dup=1\ndup=2";
    auto store = f.store();
    EXPECT_EQ(store->string("Murmurly.OpenAIAPIKey"), "sk-hand");
    EXPECT_TRUE(store->boolean("Quillwave.DidShowConfigurationOnFirstLaunch"));
    EXPECT_EQ(store->string("dup"), "2");
    EXPECT_EQ(store->object("no separator here"), std::nullopt);
    // A write keeps the other entries.
    store->set("added", "1");
    EXPECT_EQ(f.store()->string("Murmurly.OpenAIAPIKey"), "sk-hand");
    EXPECT_EQ(f.store()->string("added"), "1");
}

// A settings file edited by hand: comments of both kinds, blank lines, a line without
// '=', sections, Windows line ends, a key given twice in two sections, a line too long
// to load, and no line break at the end.
std::string handWrittenFixture() {
    return "# Murmurly settings, edited by hand\n"
           "; the other comment style\n"
           "\n"
           "Murmurly.DidShowConfigurationOnFirstLaunch=false\n"
           "a line without a separator\n"
           "  indented = as written  \n"
           "notes=" + std::string(100 * 1024, 'n') + "\n"
           "[Appearance]\r\n"
           "theme=dark\r\n"
           "trigger_key=KEY_F13\n"
           "[Other]\n"
           "trigger_key=KEY_F14\n"
           "last line without a line break";
}

TEST(IniPreferencesStore, aWriteKeepsEveryLineItDoesNotOwnByteForByte) {
    struct Case {
        const char* name;
        std::string key, value;
        std::string expected;  // the whole file afterwards
    };
    const std::string fixture = handWrittenFixture();
    auto replaced = [&](const std::string& from, const std::string& to) {
        std::string s = fixture;
        s.replace(s.find(from), from.size(), to);
        return s;
    };
    const std::vector<Case> cases = {
        {"a value changes in place", "Murmurly.DidShowConfigurationOnFirstLaunch", "true",
         replaced("Launch=false\n", "Launch=true\n")},
        {"a key given twice keeps its first place and loses the second", "trigger_key", "KEY_RIGHTCTRL",
         replaced("trigger_key=KEY_F13\n[Other]\ntrigger_key=KEY_F14\n", "trigger_key=KEY_RIGHTCTRL\n[Other]\n")},
        {"a new key goes before the first section", "added", "1", replaced("[Appearance]", "added=1\n[Appearance]")},
        {"a line too long to load is ours to replace", "notes", "short",
         replaced("notes=" + std::string(100 * 1024, 'n') + "\n", "notes=short\n")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Folder f;
        std::ofstream(f.file(), std::ios::binary) << fixture;
        f.store()->set(c.key, c.value);
        EXPECT_EQ(contentsOf(f.file()), c.expected);
        EXPECT_EQ(f.store()->object(c.key), std::optional<std::string>(c.value));
    }

    // What a read sees in it: sections are not told apart, the last of a key wins, and
    // the line too long is not loaded.
    Folder f;
    std::ofstream(f.file(), std::ios::binary) << fixture;
    auto store = f.store();
    EXPECT_EQ(store->string("trigger_key"), "KEY_F14");
    EXPECT_EQ(store->string("theme"), "dark");
    EXPECT_EQ(store->string("indented"), "as written");
    EXPECT_EQ(store->object("notes"), std::nullopt);
    EXPECT_EQ(store->object("a line without a separator"), std::nullopt);

    // Without sections a new key is appended, after a line break the file lacked.
    std::ofstream(f.file(), std::ios::binary) << "# only a comment";
    store->set("k", "v");
    EXPECT_EQ(contentsOf(f.file()), "# only a comment\nk=v\n");
}

TEST(IniPreferencesStore, aHugeValueIsPassedOverWithoutLoadingIt) {
    // A 10 MB value is neither loaded nor lost: reads skip it, a write copies it through.
    Folder f;
    const std::string huge(10 * 1024 * 1024, 'v');
    std::ofstream(f.file(), std::ios::binary) << "before=1\nhuge=" << huge << "\nafter=2\n";
    auto store = f.store();
    EXPECT_EQ(store->object("huge"), std::nullopt);
    EXPECT_EQ(store->string("before"), "1");
    EXPECT_EQ(store->string("after"), "2");
    store->set("after", "3");
    EXPECT_EQ(contentsOf(f.file()), "before=1\nhuge=" + huge + "\nafter=3\n");
}

TEST(IniPreferencesStore, whatCannotBeReadIsNeitherLoadedNorReplaced) {
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path&)> make;
    };
    const std::vector<Case> cases = {
        {"a folder", [](const std::filesystem::path& p) { std::filesystem::create_directory(p); }},
        {"a pipe (opening it must not wait for a writer)",
         [](const std::filesystem::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
        {"a file over 16 MiB",
         [](const std::filesystem::path& p) {
             std::ofstream(p) << "k=v\n";
             std::filesystem::resize_file(p, 16 * 1024 * 1024 + 1);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Folder f;
        const auto path = f.dir.path() / "broken.conf";
        c.make(path);
        const auto before = std::filesystem::status(path).type();
        const auto size = std::filesystem::is_regular_file(path) ? std::filesystem::file_size(path) : 0;
        EXPECT_EQ(f.store()->openSuite("broken"), nullptr);
        IniPreferencesStore store(path);
        EXPECT_EQ(store.object("k"), std::nullopt);
        store.set("k", "new");
        EXPECT_EQ(std::filesystem::status(path).type(), before);
        if (std::filesystem::is_regular_file(path)) {
            EXPECT_EQ(std::filesystem::file_size(path), size);
        }
    }
}

TEST(IniPreferencesStore, writesAPrivateFileInAPrivateFolderAndLeavesNoTemporaries) {
    TempDir dir;
    const auto folder = dir.path() / "config" / "murmurly";
    IniPreferencesStore store(folder / "murmurly.conf");
    store.set("a", "1");
    store.set("a", "2");
    store.set("b", "3");
    struct stat file {}, directory {};
    ASSERT_EQ(::stat((folder / "murmurly.conf").c_str(), &file), 0);
    ASSERT_EQ(::stat(folder.c_str(), &directory), 0);
    EXPECT_EQ(file.st_mode & 0777, 0600u);
    EXPECT_EQ(directory.st_mode & 0777, 0700u);
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"murmurly.conf"});
}

// A dotfile manager keeps murmurly.conf as a link into its repository: a write goes to
// the file the link leads to (through a chain, relative or absolute) and the link stays.
TEST(IniPreferencesStore, writesThroughASymbolicLinkAndKeepsIt) {
    struct Case {
        const char* name;
        // Makes the link(s) at conf pointing (eventually) at target.
        std::function<void(const std::filesystem::path& conf, const std::filesystem::path& target)> link;
    };
    const std::vector<Case> cases = {
        {"absolute", [](auto& conf, auto& target) { std::filesystem::create_symlink(target, conf); }},
        {"relative", [](auto& conf, auto&) { std::filesystem::create_symlink("../dotfiles/murmurly.conf", conf); }},
        {"chain of two",
         [](auto& conf, auto& target) {
             std::filesystem::create_symlink(target, conf.parent_path() / "middle.conf");
             std::filesystem::create_symlink("middle.conf", conf);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto folder = dir.path() / "murmurly", dotfiles = dir.path() / "dotfiles";
        std::filesystem::create_directories(folder);
        std::filesystem::create_directories(dotfiles);
        const auto conf = folder / "murmurly.conf", target = dotfiles / "murmurly.conf";
        std::ofstream(target) << "# mine\nlanguage=de\n";
        c.link(conf, target);

        IniPreferencesStore store(conf);
        EXPECT_EQ(store.object("language"), "de");
        store.set("language", "fr");
        store.set("model", "whisper-1");
        EXPECT_TRUE(std::filesystem::is_symlink(conf));
        EXPECT_EQ(contentsOf(target), "# mine\nlanguage=fr\nmodel=whisper-1\n");
        EXPECT_EQ(IniPreferencesStore(conf).object("model"), "whisper-1");
        // The temporary file was made (and renamed) beside the target: nothing is left over.
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(dotfiles)) names.push_back(entry.path().filename());
        EXPECT_EQ(names, std::vector<std::string>{"murmurly.conf"});
    }
}

// A dangling link names a file not made yet: the first write creates it there, keeping the
// link. A link into a missing folder, or a loop of links, is written nowhere and stays.
TEST(IniPreferencesStore, aDanglingLinkIsCreatedThroughAndABrokenOneIsLeftAlone) {
    TempDir dir;
    const auto conf = dir.path() / "murmurly.conf";
    std::filesystem::create_symlink("repo-copy.conf", conf);
    IniPreferencesStore store(conf);
    EXPECT_EQ(store.object("language"), std::nullopt);
    store.set("language", "de");
    EXPECT_TRUE(std::filesystem::is_symlink(conf));
    EXPECT_EQ(contentsOf(dir.path() / "repo-copy.conf"), "language=de\n");

    for (const char* name : {"into a missing folder", "loop"}) {
        SCOPED_TRACE(name);
        TempDir other;
        const auto link = other.path() / "murmurly.conf";
        if (std::string(name) == "loop") {
            std::filesystem::create_symlink("other.conf", link);
            std::filesystem::create_symlink("murmurly.conf", other.path() / "other.conf");
        } else {
            std::filesystem::create_symlink(other.path() / "no-such-folder" / "murmurly.conf", link);
        }
        IniPreferencesStore(link).set("language", "de");
        EXPECT_TRUE(std::filesystem::is_symlink(link));
        EXPECT_FALSE(std::filesystem::exists(other.path() / "no-such-folder"));
    }
}

TEST(IniPreferencesStore, aReaderNeverSeesAHalfWrittenFile) {
    // One store rewrites a large entry over and over while another reads it: every read
    // sees one whole version or the other, never a cut-off or empty file.
    Folder f;
    const std::string a(48 * 1024, 'a'), b(48 * 1024, 'b');
    f.store()->set("big", a);
    std::atomic<bool> done{false};
    std::thread writer([&] {
        auto store = f.store();
        for (int i = 0; i < 60; ++i) store->set("big", i % 2 ? a : b);
        done = true;
    });
    auto reader = f.store();
    int reads = 0, torn = 0;
    while (!done) {
        const auto value = reader->object("big");
        ++reads;
        if (!value || (*value != a && *value != b)) ++torn;
    }
    writer.join();
    EXPECT_GT(reads, 0);
    EXPECT_EQ(torn, 0);
}

TEST(IniPreferencesStore, opensSuitesBesideItOnlyBySafeNames) {
    Folder f;
    auto standard = f.store();
    const std::vector<std::string> unsafe = {"", ".", "..", "a/b", "../murmurly", "/etc/passwd",
                                             std::string("a\0b", 3)};
    for (const auto& name : unsafe) {
        SCOPED_TRACE(name);
        EXPECT_EQ(standard->openSuite(name), nullptr);
    }

    // A suite without a file opens empty and creates nothing until written.
    auto missing = standard->openSuite("app.murmurly.Murmurly");
    ASSERT_NE(missing, nullptr);
    EXPECT_EQ(missing->object("Murmurly.OpenAIAPIKey"), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(f.dir.path() / "app.murmurly.Murmurly.conf"));

    std::ofstream(f.dir.path() / "app.quillwave.Quillwave.conf") << "Quillwave.OpenAIAPIKey=sk-legacy\n";
    auto legacy = standard->openSuite("app.quillwave.Quillwave");
    ASSERT_NE(legacy, nullptr);
    EXPECT_EQ(legacy->string("Quillwave.OpenAIAPIKey"), "sk-legacy");
    EXPECT_EQ(standard->object("Quillwave.OpenAIAPIKey"), std::nullopt);  // suites are separate stores

    // Something there that cannot be read as a file cannot be opened, and is not replaced.
    std::filesystem::create_directory(f.dir.path() / "broken.conf");
    EXPECT_EQ(standard->openSuite("broken"), nullptr);
    IniPreferencesStore unreadable(f.dir.path() / "broken.conf");
    EXPECT_EQ(unreadable.object("k"), std::nullopt);
    unreadable.set("k", "v");
    EXPECT_TRUE(std::filesystem::is_directory(f.dir.path() / "broken.conf"));
}

TEST(IniPreferencesStore, findsItsFolderFromTheEnvironment) {
    struct Case {
        const char* xdg;  // nullptr: unset
        const char* home;
        std::filesystem::path expected;
    };
    const std::vector<Case> cases = {
        {"/x/config", "/home/u", "/x/config/murmurly"},
        {nullptr, "/home/u", "/home/u/.config/murmurly"},
        {"", "/home/u", "/home/u/.config/murmurly"},
        {"relative/config", "/home/u", "/home/u/.config/murmurly"},  // only absolute paths count
    };
    const std::string oldXdg = std::getenv("XDG_CONFIG_HOME") ? std::getenv("XDG_CONFIG_HOME") : "";
    const bool hadXdg = std::getenv("XDG_CONFIG_HOME") != nullptr;
    const std::string oldHome = std::getenv("HOME") ? std::getenv("HOME") : "";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        if (c.xdg) {
            ::setenv("XDG_CONFIG_HOME", c.xdg, 1);
        } else {
            ::unsetenv("XDG_CONFIG_HOME");
        }
        ::setenv("HOME", c.home, 1);
        EXPECT_EQ(IniPreferencesStore::directory(), c.expected);
        EXPECT_EQ(IniPreferencesStore::standard()->file(), c.expected / "murmurly.conf");
    }
    if (hadXdg) {
        ::setenv("XDG_CONFIG_HOME", oldXdg.c_str(), 1);
    } else {
        ::unsetenv("XDG_CONFIG_HOME");
    }
    ::setenv("HOME", oldHome.c_str(), 1);
}

}  // namespace
}  // namespace murmurly::testing
