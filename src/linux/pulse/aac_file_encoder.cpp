#include "linux/pulse/aac_file_encoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <vector>

namespace murmurly {
namespace {

constexpr int ioBufferSize = 64 * 1024;

// FFmpeg prints warnings on stderr by default; the program writes no log.
void silenceFFmpeg() {
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_level(AV_LOG_QUIET); });
}

}  // namespace

struct AacFileEncoder::Impl {
    int fd = -1;
    int firstErrno = 0;  // from the file itself
    bool failed = false;
    int inputChannels = 1;
    int64_t nextPts = 0;
    int frameSize = 1024;

    AVFormatContext* format = nullptr;
    AVIOContext* io = nullptr;
    AVCodecContext* codec = nullptr;
    AVStream* stream = nullptr;
    SwrContext* resampler = nullptr;
    AVAudioFifo* fifo = nullptr;
    AVFrame* frame = nullptr;
    AVPacket* packet = nullptr;
    std::vector<float> converted;

    ~Impl() {
        av_packet_free(&packet);
        av_frame_free(&frame);
        if (fifo) av_audio_fifo_free(fifo);
        swr_free(&resampler);
        avcodec_free_context(&codec);
        if (format) avformat_free_context(format);
        if (io) {
            av_freep(&io->buffer);
            avio_context_free(&io);
        }
        if (fd >= 0) ::close(fd);
    }

    // The muxer writes through these, straight to our descriptor (it seeks back at the end
    // to complete the sizes of the header).
#if LIBAVFORMAT_VERSION_MAJOR >= 61
    static int writePacket(void* opaque, const uint8_t* data, int size) {
#else
    static int writePacket(void* opaque, uint8_t* data, int size) {
#endif
        auto* self = static_cast<Impl*>(opaque);
        // Each write is one piece of a fragment (at most the buffer): one that fails is taken
        // back whole, so the file ends with the last complete piece, never a torn one.
        const off_t start = ::lseek(self->fd, 0, SEEK_CUR);
        int done = 0;
        while (done < size) {
            const ssize_t n = ::write(self->fd, data + done, static_cast<size_t>(size - done));
            if (n < 0) {
                if (errno == EINTR) continue;
                const int error = errno;
                if (!self->firstErrno) self->firstErrno = error;
                if (start >= 0 && ::ftruncate(self->fd, start) == 0) ::lseek(self->fd, start, SEEK_SET);
                return AVERROR(error);
            }
            done += static_cast<int>(n);
        }
        return size;
    }

    static int64_t seek(void* opaque, int64_t offset, int whence) {
        auto* self = static_cast<Impl*>(opaque);
        if (whence & AVSEEK_SIZE) {
            const off_t here = ::lseek(self->fd, 0, SEEK_CUR);
            const off_t end = ::lseek(self->fd, 0, SEEK_END);
            ::lseek(self->fd, here, SEEK_SET);
            return end < 0 ? AVERROR(errno) : end;
        }
        const off_t result = ::lseek(self->fd, static_cast<off_t>(offset), whence & ~AVSEEK_FORCE);
        return result < 0 ? AVERROR(errno) : result;
    }

    void check(int result, const char* what) {
        if (result < 0) fail(EncoderError{what, firstErrno});
    }

    // Sends one frame (or the drain request when null) and writes every packet that comes out.
    bool encode(AVFrame* input) {
        if (avcodec_send_frame(codec, input) < 0) return false;
        for (;;) {
            const int r = avcodec_receive_packet(codec, packet);
            if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return true;
            if (r < 0) return false;
            av_packet_rescale_ts(packet, codec->time_base, stream->time_base);
            packet->stream_index = stream->index;
            if (av_interleaved_write_frame(format, packet) < 0) return false;
        }
    }

    // Encodes whole frames from the FIFO; with last, also the short remainder.
    bool drainFifo(bool last) {
        while (av_audio_fifo_size(fifo) >= frameSize || (last && av_audio_fifo_size(fifo) > 0)) {
            const int count = std::min(av_audio_fifo_size(fifo), frameSize);
            if (av_frame_make_writable(frame) < 0) return false;
            frame->nb_samples = count;
            if (av_audio_fifo_read(fifo, reinterpret_cast<void**>(frame->data), count) != count) return false;
            frame->pts = nextPts;
            nextPts += count;
            if (!encode(frame)) return false;
        }
        return true;
    }

    bool push(const float* interleaved, int frames) {
        const int capacity = swr_get_out_samples(resampler, frames);
        if (capacity < 0) return false;
        converted.resize(static_cast<size_t>(std::max(capacity, 1)));
        auto* out = reinterpret_cast<uint8_t*>(converted.data());
        const auto* in = reinterpret_cast<const uint8_t*>(interleaved);
        const int got = swr_convert(resampler, &out, capacity, interleaved ? &in : nullptr, frames);
        if (got < 0) return false;
        if (got > 0 && av_audio_fifo_write(fifo, reinterpret_cast<void**>(&out), got) != got) return false;
        return drainFifo(false);
    }
};

AacFileEncoder::AacFileEncoder(int fd, int inputRate, int inputChannels) : impl_(std::make_unique<Impl>()) {
    silenceFFmpeg();
    Impl& m = *impl_;
    m.fd = fd;
    m.inputChannels = inputChannels;

    const AVCodec* aac = avcodec_find_encoder_by_name("aac");
    if (!aac) fail(EncoderError{"no AAC encoder"});
    m.check(avformat_alloc_output_context2(&m.format, nullptr, "ipod", nullptr), "no MPEG-4 muxer");

    auto* buffer = static_cast<unsigned char*>(av_malloc(ioBufferSize));
    if (!buffer) fail(EncoderError{"out of memory"});
    m.io = avio_alloc_context(buffer, ioBufferSize, 1, &m, nullptr, &Impl::writePacket, &Impl::seek);
    if (!m.io) {
        av_free(buffer);
        fail(EncoderError{"out of memory"});
    }
    m.format->pb = m.io;
    m.format->flags |= AVFMT_FLAG_CUSTOM_IO;

    m.codec = avcodec_alloc_context3(aac);
    if (!m.codec) fail(EncoderError{"out of memory"});
    m.codec->sample_fmt = AV_SAMPLE_FMT_FLTP;
    m.codec->sample_rate = outputRate;
    m.codec->bit_rate = bitRate;
    m.codec->time_base = AVRational{1, outputRate};
    AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
    m.check(av_channel_layout_copy(&m.codec->ch_layout, &mono), "channel layout");
    if (m.format->oformat->flags & AVFMT_GLOBALHEADER) m.codec->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    m.check(avcodec_open2(m.codec, aac, nullptr), "cannot open the AAC encoder");
    if (m.codec->frame_size > 0) m.frameSize = m.codec->frame_size;

    m.stream = avformat_new_stream(m.format, nullptr);
    if (!m.stream) fail(EncoderError{"out of memory"});
    m.stream->time_base = m.codec->time_base;
    m.check(avcodec_parameters_from_context(m.stream->codecpar, m.codec), "stream parameters");

    // Every input channel mixed into one, normalised so the sum cannot exceed full scale.
    AVChannelLayout inputLayout{};
    av_channel_layout_default(&inputLayout, inputChannels);
    const int r = swr_alloc_set_opts2(&m.resampler, &m.codec->ch_layout, AV_SAMPLE_FMT_FLTP, outputRate,
                                      &inputLayout, AV_SAMPLE_FMT_FLT, inputRate, 0, nullptr);
    av_channel_layout_uninit(&inputLayout);
    m.check(r, "resampler");
    av_opt_set_double(m.resampler, "rematrix_maxval", 1.0, 0);
    m.check(swr_init(m.resampler), "resampler");

    // The encoder takes whole frames only (a short one mid-stream would be padded silently).
    m.fifo = av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, 1, m.frameSize * 4);
    m.frame = av_frame_alloc();
    m.packet = av_packet_alloc();
    if (!m.fifo || !m.frame || !m.packet) fail(EncoderError{"out of memory"});
    m.frame->format = AV_SAMPLE_FMT_FLTP;
    m.frame->sample_rate = outputRate;
    m.frame->nb_samples = m.frameSize;
    m.check(av_channel_layout_copy(&m.frame->ch_layout, &mono), "channel layout");
    m.check(av_frame_get_buffer(m.frame, 0), "out of memory");

    // Fragmented, a fragment a second, each written out as soon as it is complete: a file cut
    // off at any moment (the process killed, the disk full) holds every fragment before that
    // and plays up to there, where a single index at the end would leave nothing readable.
    AVDictionary* options = nullptr;
    av_dict_set(&options, "movflags", "empty_moov+default_base_moof", 0);
    av_dict_set(&options, "frag_duration", "1000000", 0);
    m.format->flags |= AVFMT_FLAG_FLUSH_PACKETS;
    const int written = avformat_write_header(m.format, &options);
    av_dict_free(&options);
    m.check(written, "cannot write the file header");
}

AacFileEncoder::~AacFileEncoder() = default;

bool AacFileEncoder::write(const float* interleaved, std::size_t frames) {
    Impl& m = *impl_;
    if (m.failed) return false;
    if (frames == 0) return true;
    if (!m.push(interleaved, static_cast<int>(frames))) m.failed = true;
    return !m.failed;
}

int AacFileEncoder::finish() {
    Impl& m = *impl_;
    if (!m.failed) {
        // What the resampler still holds, the short last frame, then what the encoder holds.
        const bool ok = m.push(nullptr, 0) && m.drainFifo(true) && m.encode(nullptr) &&
                        av_write_trailer(m.format) >= 0;
        if (!ok) m.failed = true;
    }
    avio_flush(m.io);
    if (m.io->error < 0) m.failed = true;
    const int closeResult = ::close(m.fd);
    m.fd = -1;
    if (closeResult != 0 && !m.firstErrno) m.firstErrno = errno;
    if (m.firstErrno) return m.firstErrno;
    return m.failed || closeResult != 0 ? EIO : 0;
}

}  // namespace murmurly
