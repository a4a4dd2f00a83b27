#include "app/transcribe_command.h"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <exception>
#include <optional>
#include <ostream>

#include "core/failure.h"
#include "core/openai_transcription_client.h"

namespace murmurly {
namespace {

constexpr const char* kUsage = "Usage: murmurly transcribe FILE\n";

}  // namespace

int runTranscribeCommand(const std::vector<std::string>& args, const AppConfig& config,
                         std::shared_ptr<HTTPSession> session, std::ostream& out, std::ostream& err) {
    return runTranscribeCommand(args, std::make_shared<OpenAITranscriptionClient>(config, std::move(session)), out, err);
}

int runTranscribeCommand(const std::vector<std::string>& args, std::shared_ptr<Transcribing> transcriber,
                         std::ostream& out, std::ostream& err) {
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

    if (error) {
        err << describe(error) << '\n';
        return 1;
    }
    out << transcript << '\n';
    return 0;
}

}  // namespace murmurly
