/*
 * Pins down the small values that the services share: error texts, error equality, whitespace
 * trimming and fresh identifiers. Each test calls plain functions or value types and compares the
 * results, so no microphone, network or keyboard is touched. The error texts are compared whole,
 * which means that any change of wording must be made here too. The tests share no state and can
 * run in any order.
 */
#include "core/service_values.h"

#include <gtest/gtest.h>

#include "core/audio_capturing.h"
#include "core/failure.h"
#include "core/text.h"
#include "core/fn_key_monitoring.h"
#include "core/text_inserting.h"
#include "core/openai_transcription_client.h"

namespace murmurly {
namespace {

TEST(ServiceErrors, describeThemselvesWithTheirFixedTexts) {
    using A = AudioCaptureError::Kind;
    using O = OpenAITranscriptionError::Kind;
    using T = TextInsertionServiceError::Kind;
    using F = FnKeyMonitorError::Kind;
    // Each pair holds the text that an error really gives, computed while the vector is built, and
    // the text expected. Only httpError is given a payload here: 400 with a body puts both into
    // the sentence, while -1 with an empty body still keeps the colon and the space after it.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {AudioCaptureError{A::alreadyRecording}.description(), "Audio recording is already in progress."},
        {AudioCaptureError{A::notRecording}.description(), "Audio recording is not active."},
        {AudioCaptureError{A::failedToStart}.description(), "Failed to start audio recording."},
        {AudioCaptureError{A::soundServerUnavailable}.description(),
         "The sound server (PulseAudio or PipeWire) is not running or does not answer."},
        {AudioCaptureError{A::noMicrophone}.description(),
         "There is no microphone: the sound server has no input source."},
        {OpenAITranscriptionError{O::httpError, 400, "{\"error\":1}"}.description(),
         "OpenAI transcription failed (400): {\"error\":1}"},
        {OpenAITranscriptionError{O::httpError, -1, ""}.description(), "OpenAI transcription failed (-1): "},
        {OpenAITranscriptionError{O::invalidAPIKey}.description(), "OPENAI_API_KEY is not configured."},
        {OpenAITranscriptionError{O::invalidResponse}.description(), "Received an invalid response from OpenAI."},
        {OpenAITranscriptionError{O::decodingFailed}.description(), "Failed to decode OpenAI transcription response."},
        {OpenAITranscriptionError{O::emptyTranscript}.description(), "OpenAI returned an empty transcript."},
        {TextInsertionServiceError{T::accessibilityPermissionMissing}.description(),
         "Accessibility permission is required to insert text."},
        {TextInsertionServiceError{T::eventSourceUnavailable}.description(), "Unable to create keyboard event source."},
        {TextInsertionServiceError{T::eventCreationFailed}.description(),
         "Unable to create keyboard events for text insertion."},
        {TextInsertionServiceError{T::notDelivered}.description(), "The focused field did not take the text."},
        {TextInsertionServiceError{T::shortcutKeyHeld}.description(),
         "Ctrl, Alt or Super was held down, so the text was not typed."},
        {FnKeyMonitorError{F::inputMonitoringPermissionMissing}.description(),
         "Input Monitoring permission is required for Fn key detection."},
        {FnKeyMonitorError{F::eventTapCreationFailed}.description(),
         "Unable to listen to the keyboard for the trigger key."},
        {FnKeyMonitorError{F::runLoopSourceCreationFailed}.description(),
         "Unable to add the keyboard to the main event loop for the trigger key."},
    };
    // EXPECT rather than ASSERT, so one wrong text does not hide the others.
    for (auto& [actual, expected] : cases) EXPECT_EQ(actual, expected);
    // Memory running out reads as a sentence, not as the library's type name.
    EXPECT_EQ(describe(std::make_exception_ptr(std::bad_alloc())), "There is not enough memory to finish this.");
}

TEST(ServiceErrors, areEqualByCaseAndPayload) {
    using O = OpenAITranscriptionError::Kind;
    // The extra parentheses are needed: the preprocessor does not treat braces as grouping, so the
    // commas inside them would otherwise split the macro's arguments.
    EXPECT_EQ((OpenAITranscriptionError{O::httpError, 500, "a"}), (OpenAITranscriptionError{O::httpError, 500, "a"}));
    EXPECT_NE((OpenAITranscriptionError{O::httpError, 500, "a"}), (OpenAITranscriptionError{O::httpError, 500, "b"}));
    // The kind and body match here and only the status differs, so equality has to look at each
    // payload field by itself.
    EXPECT_NE((OpenAITranscriptionError{O::httpError, 500, "a"}), (OpenAITranscriptionError{O::httpError, 501, "a"}));
    EXPECT_EQ(RecordingHUDMode::message("a"), RecordingHUDMode::message("a"));
    EXPECT_NE(RecordingHUDMode::message("a"), RecordingHUDMode::message("b"));
}

TEST(Trimmed, removesWhitespaceAndNewlinesAtBothEndsOnly) {
    // Whitespace between words must survive, as in "x y", and input made only of spaces becomes
    // empty. The NBSP takes two bytes and the line separator three, so trimming has to remove
    // whole UTF-8 characters and leave the bytes of é or 日本 intact.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"  sk-abc \n", "sk-abc"}, {"\t\r\nx y\n", "x y"}, {"   ", ""}, {"", ""},
        {"\xC2\xA0key\xE2\x80\xA8", "key"},  // NBSP, line separator
        {"é ", "é"}, {" 日本", "日本"},
    };
    for (auto& [in, out] : cases) EXPECT_EQ(trimmed(in), out) << in;
}

TEST(MakeUUID, isCanonicalUpperCaseAndFresh) {
    const std::string a = makeUUID(), b = makeUUID();
    // This has to be an ASSERT, since the checks below index up to position 23 and a shorter
    // string would be read past its end. 36 is 32 hex digits plus 4 hyphens.
    ASSERT_EQ(a.size(), 36u);
    for (size_t i : {8u, 13u, 18u, 23u}) EXPECT_EQ(a[i], '-');
    for (char c : a) EXPECT_TRUE(c == '-' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) << a;
    // Index 14 is the first digit of the third group, where a UUID carries its version; 4 marks a
    // random one.
    EXPECT_EQ(a[14], '4');
    EXPECT_NE(a, b);
}

}  // namespace
}  // namespace murmurly
