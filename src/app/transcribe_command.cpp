#include "app/transcribe_command.h"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <exception>
#include <optional>
#include <ostream>

#include "core/failure.h"
#include "core/message_sanitizer.h"
#include "core/transcript_text.h"
#include "core/openai_transcription_client.h"

namespace murmurly {
namespace {

constexpr const char* kUsage = "Usage: murmurly transcribe FILE\n";

}  // namespace

int runTranscribeCommand(const std::vector<std::string>& args, const AppConfig& config,
                         std::shared_ptr<HTTPSession> session, std::ostream& out, std::ostream& err) {
    return runTranscribeCommand(args, config, std::make_shared<OpenAITranscriptionClient>(config, std::move(session)),
                                out, err);
}

int runTranscribeCommand(const std::vector<std::string>& args, const AppConfig& config,
                         std::shared_ptr<Transcribing> transcriber, std::ostream& out, std::ostream& err) {
    std::optional<std::string> file;
    bool usageError = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "-h" || arg == "--help") {
            out << kUsage;
            return 0;
        }
        if (arg == "--") {
            if (i + 2 == args.size() && !file) file = args[i + 1];
            else usageError = true;
            break;
        }
        if (file || (arg.size() > 1 && arg.front() == '-')) {
            usageError = true;
            break;
        }
        file = arg;
    }
    if (usageError || !file || file->empty()) {
        err << kUsage;
        return 2;
    }

    asio::io_context context;
    std::string transcript;
    std::exception_ptr error;
    asio::co_spawn(context, transcriber->transcribe(*file),
                   [&](std::exception_ptr e, std::string text) {
                       error = e;
                       transcript = std::move(text);
                   });
    context.run();

    // Both are outside text for a terminal: the error shows as notices do (no control
    // characters, never the key), the transcript as typed into a terminal (no control or
    // escape sequences, line breaks as spaces, so it prints as one line), never with the key.
    if (error) {
        err << sanitizedMessage(describe(error), config.apiKey()) << '\n';
        return 1;
    }
    FieldFacts terminal;
    terminal.terminal = true;
    out << transcriptForField(withSecretsHidden(transcript, config.apiKey()), terminal) << '\n';
    return 0;
}

}  // namespace murmurly
