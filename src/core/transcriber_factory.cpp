// The default transcription client of the controller. Kept in its own file so that
// programs which give the controller another factory do not link the client.
#include "core/transcriber_factory.h"

#include "core/openai_transcription_client.h"

namespace murmurly {

std::shared_ptr<Transcribing> makeOpenAITranscriptionClient(const AppConfig& config,
                                                            std::shared_ptr<HTTPSession> session) {
    return std::make_shared<OpenAITranscriptionClient>(config, std::move(session));
}

}  // namespace murmurly
