#pragma once
// How the controller gets its transcription client, and the default one.
#include <functional>
#include <memory>

#include "core/app_config.h"

namespace murmurly {

class HTTPSession;
class Transcribing;

// Builds the transcription client from the configuration and the shared HTTP session.
using TranscriberFactory = std::function<std::shared_ptr<Transcribing>(const AppConfig&, std::shared_ptr<HTTPSession>)>;

// The transcription client over the shared HTTP session (an OpenAITranscriptionClient).
std::shared_ptr<Transcribing> makeOpenAITranscriptionClient(const AppConfig& config,
                                                            std::shared_ptr<HTTPSession> session);

struct LocalEngineParts;

// The engine the settings choose at each dictation: the OpenAI client over the session, or
// the local engine made of parts (an EngineChoosingTranscriber).
TranscriberFactory engineChoosingTranscriberFactory(LocalEngineParts parts);

}  // namespace murmurly
