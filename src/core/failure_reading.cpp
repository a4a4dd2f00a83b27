#include "core/failure_reading.h"

#include <system_error>

#include "core/audio_capturing.h"
#include "core/http_session.h"
#include "core/openai_transcription_client.h"
#include "core/text_inserting.h"

namespace murmurly {

FailureReading readFailure(std::exception_ptr failure) {
    if (!failure) return {DictationError::apiFailure("Unknown error.")};
    const std::string d = describe(failure);
    try {
        std::rethrow_exception(failure);
    } catch (const Failure<DictationError>& e) {
        return {e.error()};
    } catch (const Failure<AudioCaptureError>&) {
        return {DictationError::audioFailure(d)};
    } catch (const Failure<TextInsertionServiceError>&) {
        return {DictationError::insertionFailure(d)};
    } catch (const Failure<OpenAITranscriptionError>& e) {
        const OpenAITranscriptionError& f = e.error();
        return {DictationError::apiFailure(d),
                f.kind == OpenAITranscriptionError::Kind::httpError && (f.statusCode >= 500 || f.statusCode == 429),
                f.kind == OpenAITranscriptionError::Kind::emptyTranscript};
    } catch (const Failure<HTTPTransferError>& e) {
        return {DictationError::apiFailure(d), e.error().transient};
    } catch (const std::system_error& e) {
        const bool gone = e.code() == std::errc::no_such_file_or_directory;
        // An errno of the file system: the recording could not be written or read back.
        if (e.code().category() == std::generic_category())
            return {DictationError::recordingFileFailure(d), false, gone};
        return {DictationError::apiFailure(d), false, gone};
    } catch (...) {
        // The engine's, the endpoint's and the settings' own failures: told as the
        // transcription's, each in its own sentence.
        return {DictationError::apiFailure(d)};
    }
}

}  // namespace murmurly
