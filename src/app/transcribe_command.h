#pragma once
// `murmurly transcribe FILE`: one recording through the transcription client, without the GUI.
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "core/app_config.h"

namespace murmurly {

class HTTPSession;
class Transcribing;

// args are the words after "transcribe" (exactly one FILE, optionally after "--").
// Prints the transcript (as it would be typed into a terminal) and a newline to out and
// returns 0; on failure prints the error's description, sanitized as notices are, to err
// and returns 1; a usage error prints the usage to err and
// returns 2.
int runTranscribeCommand(const std::vector<std::string>& args, const AppConfig& config,
                         std::shared_ptr<HTTPSession> session, std::ostream& out, std::ostream& err);
// The same through the given transcriber (the engine the settings choose); config gives the
// key that no output may show.
int runTranscribeCommand(const std::vector<std::string>& args, const AppConfig& config,
                         std::shared_ptr<Transcribing> transcriber, std::ostream& out, std::ostream& err);

}  // namespace murmurly
