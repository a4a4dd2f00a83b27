// murmurly: the tray application, and the commands that share its services.
#include <cstdlib>
#include <iostream>
#include <string>
#include <unistd.h>
#include <vector>

#include "app/application.h"
#include "app/check_command.h"
#include "app/model_command.h"
#include "app/desktop_services.h"
#include "app/local_engine.h"
#include "core/api_key_store.h"
#include "core/engine_choice.h"
#include "core/transcriber_factory.h"
#include "linux/dbus/remote_control.h"
#include "app/record_command.h"
#include "app/type_command.h"
#include "linux/dbus/glib_types.h"
#include "core/owned_thread.h"
#include "linux/http/curl_http_session.h"
#include "linux/http/model_hub.h"
#include "app/transcribe_command.h"

#ifndef MURMURLY_VERSION
// Used only when the build defines no version of its own. It has to be a string literal, since
// --version streams it as text.
#define MURMURLY_VERSION "0.0.0"
#endif

namespace {

const char* const kUsage =
    "Usage: murmurly [COMMAND]\n"
    "\n"
    "Push-to-talk dictation: hold the trigger key, speak, release; the text is typed into\n"
    "the focused field (or put on the clipboard when nothing editable has the focus).\n"
    "\n"
    "With no command, starts Murmurly in the tray (or opens the configuration window of\n"
    "the instance already running).\n"
    "\n"
    "Commands:\n"
    "  press | release | toggle   start or stop a dictation in the running instance\n"
    "                             (for compositor key bindings)\n"
    "  configure                  open the running instance's configuration window\n"
    "  retry                      send the recording kept after a failed transcription again\n"
    "  last                       print the latest transcript of the running instance\n"
    "  check                      say what is ready and how to fix what is missing\n"
    "  transcribe FILE            transcribe an audio file and print the text\n"
    "  model download NAME        fetch a model for the local engine (e.g. openai/whisper-base)\n"
    "  model list                 the models already fetched and their sizes\n"
    "  record [--seconds N] FILE  record the microphone into FILE (.m4a) with a level meter\n"
    "  type TEXT | -              type TEXT (or standard input) into the focused window\n"
    "  --help, --version\n";

int runCommand(int argc, char** argv) {
    using namespace murmurly;
    prepareSharedGLibTypes();
    const std::vector<std::string> words(argv + 1, argv + argc);
    // In a Wayland session our windows run on XWayland when it is there: only X lets the
    // pill keep its place, stay on top and never take the focus. A platform the user
    // chose stays.
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    const char* display = std::getenv("DISPLAY");
    if ((!platform || !*platform) && display && *display) setenv("QT_QPA_PLATFORM", "xcb", 1);
    if (words.empty()) return runApplication(argc, argv);

    const std::string& command = words.front();
    const std::vector<std::string> rest(words.begin() + 1, words.end());
    if (command == "--help" || command == "-h" || command == "help") {
        std::cout << kUsage;
        return 0;
    }
    if (command == "--version") {
        std::cout << "murmurly " << MURMURLY_VERSION << "\n";
        return 0;
    }
    // The commands' connections and threads, stopped before the process ends (here, before
    // main's exit: no thread of ours may run while the static objects go).
    DesktopServices desktop;
    if (auto remote = remoteCommandFromName(command)) {
        if (!rest.empty()) {
            std::cerr << "murmurly: " << command << " takes no arguments\n";
            return 2;
        }
        return sendRemoteCommand(*remote, *desktop.buses(), std::cout, std::cerr);
    }
    if (command == "check") return runCheckCommand(argc, argv, desktop, std::cout);
    if (command == "transcribe") {
        const AppConfig config = desktop.config(KeyRead::now);
        return runTranscribeCommand(
            rest, config, engineChoosingTranscriberFactory(desktopLocalEngineParts())(config, desktop.httpSession()),
            std::cout, std::cerr);
    }
    if (command == "model") {
        const std::string chosen = loadEngineSettings(*standardPreferences(), APIKeyStore::processEnvironment()).localModel;
        return runModelCommand(rest, HubPlace::fromProcess(), chosen, ::isatty(2) == 1, std::cout, std::cerr);
    }
    if (command == "record") return runRecordCommand(rest, std::cout, std::cerr);
    if (command == "type") return runTypeCommand(rest, desktop, std::cin, std::cerr);

    std::cerr << "murmurly: unknown command '" << command << "'\n\n" << kUsage;
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    // Every command, and the application, stops what it started before it returns; the
    // static objects do not go at all while a thread stuck on an unresponsive service
    // still runs.
    murmurly::OwnedThread::exitProcess(runCommand(argc, argv));
}
