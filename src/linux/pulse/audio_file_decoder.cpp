/*
 * Turns an audio file into one vector of 16 kHz mono float samples, held wholly in memory. Packets
 * are read from the container, those of the chosen audio stream go to the codec, and drain()
 * passes each frame that comes out to resample(), which appends to the output. At the end of the
 * file the codec is emptied first and the resampler second, since the codec's last frames still
 * have to pass through the resampler. Failures leave by exception, and the Decoding object then
 * releases whatever was allocated so far.
 */
#include "linux/pulse/audio_file_decoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/log.h>
#include <libswresample/swresample.h>
}

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <system_error>

namespace murmurly {
namespace {

constexpr int kRate = 16000;

// Owns the FFmpeg objects of one decode. The free functions accept members that are still null, so
// an exception at any stage of the setup unwinds properly.
struct Decoding {
    AVFormatContext* format = nullptr;
    AVCodecContext* codec = nullptr;
    SwrContext* resampler = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    ~Decoding() {
        av_packet_free(&packet);
        av_frame_free(&frame);
        swr_free(&resampler);
        avcodec_free_context(&codec);
        avformat_close_input(&format);
    }
};

std::string averror(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

[[noreturn]] void failDecode(const std::filesystem::path& file, const std::string& what) {
    fail(AudioDecodeError{file.filename().string() + ": " + what});
}

// Converts what the decoder gave (or, with frame null, what the resampler still holds).
void resample(Decoding& d, const AVFrame* frame, std::vector<float>& out, const std::filesystem::path& file) {
    const int inCount = frame ? frame->nb_samples : 0;
    // An upper bound that counts samples the resampler already holds as well as the new ones. The
    // vector grows by this much and is trimmed to what was really made: 1024 samples at 44100 Hz
    // give about 371 at 16000 Hz.
    const int room = swr_get_out_samples(d.resampler, inCount);
    if (room <= 0) return;
    const size_t at = out.size();
    out.resize(at + static_cast<size_t>(room));
    uint8_t* target = reinterpret_cast<uint8_t*>(out.data() + at);
    const int made = swr_convert(d.resampler, &target, room, frame ? const_cast<const uint8_t**>(frame->extended_data) : nullptr,
                                 inCount);
    if (made < 0) failDecode(file, "resampling failed: " + averror(made));
    out.resize(at + static_cast<size_t>(made));
}

void drain(Decoding& d, std::vector<float>& out, const std::filesystem::path& file) {
    for (;;) {
        const int r = avcodec_receive_frame(d.codec, d.frame);
        // EAGAIN means the codec wants another packet, EOF that it has been flushed and is empty.
        // Both are normal ends here.
        if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return;
        if (r < 0) failDecode(file, "decoding failed: " + averror(r));
        resample(d, d.frame, out, file);
        av_frame_unref(d.frame);
    }
}

}  // namespace

std::vector<float> decodeAudioFile16kMono(const std::filesystem::path& file) {
    static std::once_flag quiet;
    // The log level is global to the process, so this silences FFmpeg for other users of the
    // library too.
    std::call_once(quiet, [] { av_log_set_level(AV_LOG_QUIET); });
    // The file's own errors (missing, unreadable) as the file system tells them.
    {
        // Opened only to get errno: a missing or forbidden file thus throws std::system_error,
        // while FFmpeg's own refusal below becomes an AudioDecodeError.
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) throw std::system_error(errno, std::generic_category(), file.string());
        ::close(fd);
    }
    Decoding d;
    if (int r = avformat_open_input(&d.format, file.c_str(), nullptr, nullptr); r < 0)
        failDecode(file, "not an audio file FFmpeg reads (" + averror(r) + ")");
    if (int r = avformat_find_stream_info(d.format, nullptr); r < 0) failDecode(file, "unreadable: " + averror(r));
    const AVCodec* decoder = nullptr;
    const int stream = av_find_best_stream(d.format, AVMEDIA_TYPE_AUDIO, -1, -1, &decoder, 0);
    if (stream < 0 || !decoder) failDecode(file, "holds no sound");
    d.codec = avcodec_alloc_context3(decoder);
    if (!d.codec) failDecode(file, "out of memory");
    if (avcodec_parameters_to_context(d.codec, d.format->streams[stream]->codecpar) < 0 ||
        avcodec_open2(d.codec, decoder, nullptr) < 0)
        failDecode(file, "its sound cannot be decoded");
    // Some files give only a channel count, or nothing, but the resampler needs a real layout to
    // mix down from. The count is read before the uninit, which clears it; 2 becomes stereo, and
    // an unknown count is taken as mono.
    if (d.codec->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC || d.codec->ch_layout.nb_channels <= 0) {
        const int channels = d.codec->ch_layout.nb_channels > 0 ? d.codec->ch_layout.nb_channels : 1;
        av_channel_layout_uninit(&d.codec->ch_layout);
        av_channel_layout_default(&d.codec->ch_layout, channels);
    }
    AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
    if (swr_alloc_set_opts2(&d.resampler, &mono, AV_SAMPLE_FMT_FLT, kRate, &d.codec->ch_layout, d.codec->sample_fmt,
                            d.codec->sample_rate, 0, nullptr) < 0 ||
        swr_init(d.resampler) < 0)
        failDecode(file, "its sound cannot be converted");
    d.packet = av_packet_alloc();
    d.frame = av_frame_alloc();
    if (!d.packet || !d.frame) failDecode(file, "out of memory");

    std::vector<float> out;
    for (;;) {
        const int r = av_read_frame(d.format, d.packet);
        if (r == AVERROR_EOF) break;
        if (r < 0) failDecode(file, "reading failed: " + averror(r));
        // Packets of other streams, such as cover art, are skipped but still unreferenced below.
        if (d.packet->stream_index == stream) {
            const int sent = avcodec_send_packet(d.codec, d.packet);
            if (sent < 0 && sent != AVERROR(EAGAIN)) {
                av_packet_unref(d.packet);
                failDecode(file, "decoding failed: " + averror(sent));
            }
            drain(d, out, file);
        }
        av_packet_unref(d.packet);
    }
    // A null packet tells the codec that no more input comes, so the next drain() gets the frames
    // it was holding back and ends at EOF.
    avcodec_send_packet(d.codec, nullptr);
    drain(d, out, file);
    resample(d, nullptr, out, file);
    return out;
}

}  // namespace murmurly
