// The default transcription client of the controller. Kept in its own file so that
// programs which give the controller another factory do not link the client.
#include "core/transcriber_factory.h"

#include "core/engine_choosing_transcriber.h"
#include "core/local_transcription_client.h"
#include "core/openai_transcription_client.h"

namespace murmurly {

std::shared_ptr<Transcribing> makeOpenAITranscriptionClient(const AppConfig& config,
                                                            std::shared_ptr<HTTPSession> session) {
    return std::make_shared<OpenAITranscriptionClient>(config, std::move(session));
}

TranscriberFactory engineChoosingTranscriberFactory(LocalEngineParts parts) {
    return [parts = std::move(parts)](const AppConfig& config, std::shared_ptr<HTTPSession> session) {
        return std::make_shared<EngineChoosingTranscriber>(
            config, std::make_shared<OpenAITranscriptionClient>(config, std::move(session)),
            std::make_shared<LocalTranscriptionClient>(config, parts));
    };
}

}  // namespace murmurly
