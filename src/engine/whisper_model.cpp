/*
 * Runs a Whisper encoder and decoder on the CPU, from 16 kHz samples to token ids and text. load
 * builds an Impl, binds its weight pointers, resolves token ids and sizes the buffers before a
 * model is handed out. A window goes through the spectrogram, then encode, which leaves
 * cross-attention keys and values per decoder layer, then generate, which calls decode step by
 * step against them. These buffers are shared, so decodeWindow and detectLanguage take the Impl's
 * lock. A Recording carries context, language and tokens between windows, whether transcribe cuts
 * them or WhisperStream collects them.
 */
#include "whisper_model.h"

#include "bpe_tokenizer.h"
#include "log_mel_spectrogram.h"
#include "parallel_for.h"
#include "safetensors_file.h"
#include "tensor_math.h"
#include "whisper_config.h"

#include <algorithm>
#include <cblas.h>
#include <cctype>
#include <cmath>
#include <limits>
#include <mutex>
#include <sched.h>
#include <thread>

namespace murmurly::engine {

namespace {

// As a score it becomes a weight of exactly 0 in softmax; as a logit it loses to any finite one.
constexpr float kMinusInfinity = -std::numeric_limits<float>::infinity();
// A final stretch shorter than this after a full window is left out: it holds no word, and a
// window of near silence makes the model invent one.
constexpr std::size_t kShortestTail = kSampleRate / 5;
// Query rows per block of attention work.
constexpr std::size_t kQueryBlock = 64;

// A borrowed view: the pointers lead into the mapped file or into Impl::converted. weight is
// row-major, outputs x inputs, and bias is null for a layer without one.
struct Linear {
    const float* weight = nullptr;
    const float* bias = nullptr;
    int inputs = 0;
    int outputs = 0;
};

struct Norm {
    const float* gamma = nullptr;
    const float* beta = nullptr;
};

struct Attention {
    Linear query, key, value, out;
};

// bindWeights fills this and DecoderLayer by position in a braced list, so reordering members of
// the same type would silently swap their weights.
struct EncoderLayer {
    Norm attentionNorm;
    Attention attention;
    Norm ffnNorm;
    Linear fc1, fc2;
};

// Members stand in the order decode applies them: attention over earlier tokens, attention over
// the audio, then the feed-forward pair.
struct DecoderLayer {
    Norm selfNorm;
    Attention self;
    Norm crossNorm;
    Attention cross;
    Norm ffnNorm;
    Linear fc1, fc2;
};

// The affinity mask counts the cores this process may run on: pinned to 4 of 16, it gets 4. The
// fallback may report 0 when the number is unknown, hence the lower bound of 1.
int usableCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
    return int(std::max(1u, std::thread::hardware_concurrency()));
}

// Cancelling is cooperative: the token is polled between encoder layers and between generated
// tokens, so a product already running finishes first.
void throwIfStopped(const std::stop_token& stop) {
    if (stop.stop_requested()) throw EngineCancelled();
}

// Removes ASCII white space from both ends. Bytes of multi-byte UTF-8 characters never match, so
// no character is cut in two; text of nothing but spaces gives an empty string.
std::string trimmed(const std::string& text) {
    const auto isSpace = [](unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && isSpace(text[begin])) ++begin;
    while (end > begin && isSpace(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

}  // namespace

// Members are initialised in the order declared, so config must stay ahead of mel, which is built
// from config.melBins. The raw pointers below borrow from weights and converted and are valid as
// long as those two live.
struct WhisperModel::Impl {
    WhisperConfig config;
    SafetensorsFile weights;
    BpeTokenizer tokenizer;
    LogMelSpectrogram mel;
    // Growing the outer vector moves the inner ones without moving their heap storage, so pointers
    // already handed out by tensor() remain valid.
    std::vector<std::vector<float>> converted;  // F16/BF16 tensors as floats
    std::size_t convertedBytes = 0;

    const float* conv1Weight = nullptr;
    const float* conv1Bias = nullptr;
    const float* conv2Weight = nullptr;
    const float* conv2Bias = nullptr;
    const float* encoderPositions = nullptr;
    std::vector<EncoderLayer> encoderLayers;
    Norm encoderNorm;
    const float* tokenEmbedding = nullptr;
    const float* decoderPositions = nullptr;
    std::vector<DecoderLayer> decoderLayers;
    Norm decoderNorm;

    // The ids actually used, set by resolveTokens; the fields of the same purpose in config may
    // still be -1.
    int startOfPrevious = -1;
    int noTimestamps = -1;
    int transcribeTask = -1;

    // Working memory, sized once at load.
    std::vector<float> melColumns, conv1Out, conv2Columns;
    // x carries the running sum that every layer adds to, and h holds its normalised copy or a
    // projected result. The rest hold one layer's intermediate values, so each layer overwrites
    // them.
    std::vector<float> x, h, q, k, v, attended, ffn;
    std::vector<std::vector<float>> scratch;  // attention scores, one per thread
    // One entry per decoder layer. encode fills the cross pair once per window; decode appends to
    // the self pair, one row per token position.
    std::vector<std::vector<float>> crossKeys, crossValues, selfKeys, selfValues;
    std::vector<float> logits;

    std::unique_ptr<ParallelFor> pool;
    std::mutex lock;  // one transcription at a time

    Impl(WhisperConfig configuration, const std::filesystem::path& folder)
        : config(std::move(configuration)),
          weights(folder / "model.safetensors"),
          tokenizer(BpeTokenizer::read(folder)),
          mel(config.melBins) {}

    // Finds a tensor under its name with or without the "model." prefix and returns a pointer that
    // lasts as long as the Impl.
    const float* tensor(const std::string& name, std::vector<std::int64_t> shape) {
        const std::string* chosen = nullptr;
        const std::string prefixed = "model." + name;
        if (weights.contains(prefixed))
            chosen = &prefixed;
        else
            chosen = &name;
        const auto& view = weights.tensor(*chosen);
        // The later products take their sizes from config and check no bounds, so an exact match
        // here is what keeps them inside the tensor.
        if (view.shape != shape)
            throw EngineError("This model's architecture is not supported: tensor " + *chosen +
                              " does not have the shape config.json describes.");
        // Already floats: the pointer goes straight into the mapping and no memory is used for a
        // copy.
        if (view.type == TensorType::F32) return reinterpret_cast<const float*>(view.bytes.data());
        std::vector<float> values(std::size_t(view.elementCount()));
        const auto* raw = reinterpret_cast<const unsigned char*>(view.bytes.data());
        for (std::size_t i = 0; i < values.size(); ++i) {
            // Values are stored low byte first and assembled bytewise, which needs no alignment:
            // bytes 00 3C give 0x3C00, 1.0 as F16.
            const auto bits = std::uint16_t(raw[2 * i] | (raw[2 * i + 1] << 8));
            values[i] = view.type == TensorType::F16 ? halfToFloat(bits) : bfloat16ToFloat(bits);
        }
        convertedBytes += values.size() * sizeof(float);
        converted.push_back(std::move(values));
        return converted.back().data();
    }

    // The stored shape is outputs first: an fc1 from 384 to 1536 must be {1536, 384}, the layout
    // linear() expects.
    Linear linearLayer(const std::string& name, int inputs, int outputs, bool withBias) {
        Linear layer;
        layer.inputs = inputs;
        layer.outputs = outputs;
        layer.weight = tensor(name + ".weight", {outputs, inputs});
        layer.bias = withBias ? tensor(name + ".bias", {outputs}) : nullptr;
        return layer;
    }

    Norm norm(const std::string& name) {
        return {tensor(name + ".weight", {config.dModel}), tensor(name + ".bias", {config.dModel})};
    }

    // The key projection has no bias in this architecture, which is why encode and decode pass
    // nullptr for it.
    Attention attention(const std::string& name) {
        const int d = config.dModel;
        return {linearLayer(name + ".q_proj", d, d, true), linearLayer(name + ".k_proj", d, d, false),
                linearLayer(name + ".v_proj", d, d, true), linearLayer(name + ".out_proj", d, d, true)};
    }

    void bindWeights() {
        const int d = config.dModel;
        // A kernel stored as {out, in, 3} reads row-major as a matrix of out rows by in * 3
        // columns, so encode can pass it to linear() unchanged.
        conv1Weight = tensor("encoder.conv1.weight", {d, config.melBins, 3});
        conv1Bias = tensor("encoder.conv1.bias", {d});
        conv2Weight = tensor("encoder.conv2.weight", {d, d, 3});
        conv2Bias = tensor("encoder.conv2.bias", {d});
        encoderPositions = tensor("encoder.embed_positions.weight", {config.maxSourcePositions, d});
        for (int l = 0; l < config.encoderLayers; ++l) {
            const auto name = "encoder.layers." + std::to_string(l);
            encoderLayers.push_back({norm(name + ".self_attn_layer_norm"), attention(name + ".self_attn"),
                                     norm(name + ".final_layer_norm"),
                                     linearLayer(name + ".fc1", d, config.encoderFfn, true),
                                     linearLayer(name + ".fc2", config.encoderFfn, d, true)});
        }
        encoderNorm = norm("encoder.layer_norm");
        // Serves twice: as the lookup table for input tokens and, in decode, as the weight that
        // turns the last state into logits.
        tokenEmbedding = tensor("decoder.embed_tokens.weight", {config.vocabSize, d});
        decoderPositions = tensor("decoder.embed_positions.weight", {config.maxTargetPositions, d});
        for (int l = 0; l < config.decoderLayers; ++l) {
            const auto name = "decoder.layers." + std::to_string(l);
            decoderLayers.push_back({norm(name + ".self_attn_layer_norm"), attention(name + ".self_attn"),
                                     norm(name + ".encoder_attn_layer_norm"), attention(name + ".encoder_attn"),
                                     norm(name + ".final_layer_norm"),
                                     linearLayer(name + ".fc1", d, config.decoderFfn, true),
                                     linearLayer(name + ".fc2", config.decoderFfn, d, true)});
        }
        decoderNorm = norm("decoder.layer_norm");
    }

    void resolveTokens() {
        auto id = [&](const char* token, int fallback) {
            // An id from the config files wins; the tokenizer is asked just for those left at -1,
            // and its not knowing the token is an error.
            if (fallback >= 0) return fallback;
            const auto found = tokenizer.tokenId(token);
            if (!found) throw EngineError(std::string("This model's architecture is not supported: its tokenizer has no ") + token + ".");
            return *found;
        };
        startOfPrevious = id("<|startofprev|>", config.startOfPrevious);
        noTimestamps = id("<|notimestamps|>", config.noTimestamps);
        if (config.multilingual) {
            transcribeTask = id("<|transcribe|>", config.transcribe);
            if (config.languageTokens.empty()) {
                // No table in generation_config.json: every <|xx|> token between the start of
                // the transcript and the task tokens names a language.
                const auto translate = tokenizer.tokenId("<|translate|>");
                // Without a translate token the range has no upper end, so the loop does not run
                // and the check below reports the missing languages.
                for (int token = config.startOfTranscript + 1; translate && token < *translate; ++token) {
                    const auto& spelling = tokenizer.spelling(token);
                    if (spelling.size() > 4 && spelling.starts_with("<|") && spelling.ends_with("|>"))
                        config.languageTokens[spelling.substr(2, spelling.size() - 4)] = token;
                }
            }
            if (config.languageTokens.empty())
                throw EngineError("This model's architecture is not supported: it names no languages.");
        }
    }

    void allocate() {
        const std::size_t d = std::size_t(config.dModel);
        const std::size_t frames = std::size_t(kWindowFrames);
        const std::size_t source = std::size_t(config.maxSourcePositions);
        const std::size_t target = std::size_t(config.maxTargetPositions);
        // The second convolution has stride 2 and halves the frames, so 1500 source positions go
        // with 3000 frames.
        if (source * 2 != frames)
            throw EngineError("This model's architecture is not supported: it does not take 30 s windows.");
        // Three neighbouring frames are laid out per bin and frame, the input width of the
        // unfolded convolution.
        melColumns.resize(frames * std::size_t(config.melBins) * 3);
        conv1Out.resize(frames * d);
        conv2Columns.resize(source * d * 3);
        // Encoder and decoder take turns in the same buffers, so these are sized for the longer of
        // the two sequences.
        const std::size_t rows = std::max(source, target);
        x.resize(rows * d);
        h.resize(rows * d);
        q.resize(rows * d);
        k.resize(rows * d);
        v.resize(rows * d);
        attended.resize(rows * d);
        ffn.resize(rows * std::size_t(std::max(config.encoderFfn, config.decoderFfn)));
        for (int l = 0; l < config.decoderLayers; ++l) {
            crossKeys.emplace_back(source * d);
            crossValues.emplace_back(source * d);
            selfKeys.emplace_back(target * d);
            selfValues.emplace_back(target * d);
        }
        logits.resize(std::size_t(config.vocabSize));
        // Creates the pool and its score buffers now, so that the pool exists before the first use
        // and residentBytes counts the scores from the start.
        useThreads(0);
    }

    // Counts the float buffers and the converted tensors. Tensors used in place from the mapping
    // are not included.
    std::size_t residentBytes() const {
        std::size_t floats = melColumns.size() + conv1Out.size() + conv2Columns.size() + x.size() + h.size() +
                             q.size() + k.size() + v.size() + attended.size() + ffn.size() +
                             logits.size();
        for (std::size_t l = 0; l < crossKeys.size(); ++l)
            floats += crossKeys[l].size() + crossValues[l].size() + selfKeys[l].size() + selfValues[l].size();
        for (const auto& scores : scratch) floats += scores.size();
        return floats * sizeof(float) + convertedBytes;
    }

    // Zero or a negative number means the cores this process may use. Callers at run time hold the
    // lock, because the pool may be replaced here.
    void useThreads(int requested) {
        const int threads = requested > 0 ? requested : usableCores();
        // OpenBLAS runs single-threaded inside each of the pool's threads: one set of threads
        // for the products and the rest, none of them spinning while the others work.
        openblas_set_num_threads(1);
        // Threads are costly to start, so the pool is kept while the count stays the same. scratch
        // must change with it, as attend indexes it by part number.
        if (!pool || pool->threads() != threads) {
            pool = std::make_unique<ParallelFor>(threads);
            const std::size_t keys = std::size_t(std::max(config.maxSourcePositions, config.maxTargetPositions));
            // Room for one block of query rows against the longest key sequence: 64 x 1500 floats,
            // or 384,000 bytes per thread.
            scratch.assign(std::size_t(threads), std::vector<float>(kQueryBlock * keys));
        }
    }

    // Scaled dot-product attention of rows queries over keys; causal hides the keys after
    // each query's own position (queries sit at positions first..first+rows-1). The work is
    // split in blocks of query rows of one head, each thread with scores of its own.
    void attend(const float* queries, std::size_t rows, const float* keys, const float* values, std::size_t keyCount,
                int heads, bool causal, std::size_t first, float* out) {
        const std::size_t d = std::size_t(config.dModel);
        const std::size_t headSize = d / std::size_t(heads);
        // Dividing by the root of the head size keeps the scores from growing with it; the factor
        // is passed to the product as alpha, which saves a pass.
        const float scale = 1.0f / std::sqrt(float(headSize));
        // Rounds up: 1500 rows make 24 blocks, the last with 28 rows.
        const std::size_t blocks = (rows + kQueryBlock - 1) / kQueryBlock;
        pool->runParts(std::size_t(heads) * blocks, [&](std::size_t part, std::size_t begin, std::size_t end) {
            float* scores = scratch[part].data();
            for (std::size_t item = begin; item < end; ++item) {
                // An item number encodes head and block. With 24 blocks and heads of 64 values,
                // item 53 is head 2, block 5: columns from 128, rows from 320. Items write
                // separate rectangles of out, so threads never meet.
                const std::size_t offset = (item / blocks) * headSize;
                const std::size_t row0 = (item % blocks) * kQueryBlock;
                const std::size_t count = std::min(kQueryBlock, rows - row0);
                // A head is a slice of columns inside the full rows. The leading dimension d steps
                // over the other heads, so nothing is copied or transposed beforehand.
                cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, int(count), int(keyCount), int(headSize), scale,
                            queries + row0 * d + offset, int(d), keys + offset, int(d), 0.0f, scores, int(keyCount));
                if (causal) {
                    // Keys are numbered from the start of the sequence, queries from first. For
                    // one new token at position 10 there are 11 keys and c starts at 11, so
                    // nothing is hidden. A query always keeps its own key, which leaves softmax a
                    // finite value.
                    for (std::size_t r = 0; r < count; ++r)
                        for (std::size_t c = first + row0 + r + 1; c < keyCount; ++c)
                            scores[r * keyCount + c] = kMinusInfinity;
                }
                softmaxRows(scores, count, keyCount);
                cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, int(count), int(headSize), int(keyCount), 1.0f,
                            scores, int(keyCount), values + offset, int(d), 0.0f, out + row0 * d + offset, int(d));
            }
        });
    }

    void addInto(float* target, const float* values, std::size_t count) {
        pool->run(count, [&](std::size_t begin, std::size_t end) {
            for (std::size_t i = begin; i < end; ++i) target[i] += values[i];
        });
    }

    // Works on the first rows of x and adds its result back there. h, ffn and attended are
    // overwritten, so a caller can't keep anything in them across this call.
    void feedForward(const Norm& normLayer, const Linear& fc1, const Linear& fc2, std::size_t rows) {
        const std::size_t d = std::size_t(config.dModel);
        layerNorm(x.data(), rows, d, normLayer.gamma, normLayer.beta, h.data(), *pool);
        linear(h.data(), rows, d, fc1.weight, fc1.bias, std::size_t(fc1.outputs), ffn.data(), *pool);
        gelu(ffn.data(), rows * std::size_t(fc1.outputs), *pool);
        linear(ffn.data(), rows, std::size_t(fc1.outputs), fc2.weight, fc2.bias, d, attended.data(), *pool);
        addInto(x.data(), attended.data(), rows * d);
    }

    // The encoder over one window's spectrogram; then every decoder layer's cross-attention
    // keys and values, computed once for the window.
    void encode(const std::vector<float>& spectrogram, const std::stop_token& stop) {
        const std::size_t d = std::size_t(config.dModel);
        const std::size_t bins = std::size_t(config.melBins);
        const std::size_t frames = std::size_t(kWindowFrames);
        const std::size_t source = std::size_t(config.maxSourcePositions);
        // conv1 (kernel 3, padding 1) as one product over the unfolded input.
        pool->run(frames, [&](std::size_t begin, std::size_t end) {
            for (std::size_t t = begin; t < end; ++t) {
                float* column = melColumns.data() + t * bins * 3;
                for (std::size_t c = 0; c < bins; ++c)
                    for (std::size_t tap = 0; tap < 3; ++tap) {
                        // Signed on purpose: at t = 0 the first tap is frame -1, which must
                        // compare as outside and read as zero padding.
                        const long at = long(t) + long(tap) - 1;
                        // The spectrogram is stored bin by bin, while the product needs a row per
                        // frame. The order c * 3 + tap has to match the kernel's in-then-tap
                        // layout.
                        column[c * 3 + tap] = at < 0 || at >= long(frames) ? 0.0f : spectrogram[c * frames + std::size_t(at)];
                    }
            }
        });
        linear(melColumns.data(), frames, bins * 3, conv1Weight, conv1Bias, d, conv1Out.data(), *pool);
        gelu(conv1Out.data(), frames * d, *pool);
        // conv2 (kernel 3, stride 2, padding 1).
        pool->run(source, [&](std::size_t begin, std::size_t end) {
            for (std::size_t t = begin; t < end; ++t) {
                float* column = conv2Columns.data() + t * d * 3;
                for (std::size_t tap = 0; tap < 3; ++tap) {
                    // Stride 2 centres output t on input frame 2t: t = 10 reads frames 19, 20 and
                    // 21.
                    const long at = long(2 * t) + long(tap) - 1;
                    // conv1Out has a row per frame, so one pointer serves all channels of a tap;
                    // null stands for a padded frame.
                    const float* in = at < 0 || at >= long(frames) ? nullptr : conv1Out.data() + std::size_t(at) * d;
                    for (std::size_t c = 0; c < d; ++c) column[c * 3 + tap] = in != nullptr ? in[c] : 0.0f;
                }
            }
        });
        linear(conv2Columns.data(), source, d * 3, conv2Weight, conv2Bias, d, x.data(), *pool);
        gelu(x.data(), source * d, *pool);
        addInto(x.data(), encoderPositions, source * d);
        for (const auto& layer : encoderLayers) {
            throwIfStopped(stop);
            // The normalised copy goes to h and x stays untouched until addInto, so each sublayer
            // adds to its own unnormalised input.
            layerNorm(x.data(), source, d, layer.attentionNorm.gamma, layer.attentionNorm.beta, h.data(), *pool);
            linear(h.data(), source, d, layer.attention.query.weight, layer.attention.query.bias, d, q.data(), *pool);
            linear(h.data(), source, d, layer.attention.key.weight, nullptr, d, k.data(), *pool);
            linear(h.data(), source, d, layer.attention.value.weight, layer.attention.value.bias, d, v.data(), *pool);
            attend(q.data(), source, k.data(), v.data(), source, config.encoderHeads, false, 0, attended.data());
            // h has served its purpose once q, k and v are computed, so it is reused for the
            // projected output.
            linear(attended.data(), source, d, layer.attention.out.weight, layer.attention.out.bias, d, h.data(), *pool);
            addInto(x.data(), h.data(), source * d);
            feedForward(layer.ffnNorm, layer.fc1, layer.fc2, source);
        }
        layerNorm(x.data(), source, d, encoderNorm.gamma, encoderNorm.beta, h.data(), *pool);
        // These projections depend on the audio alone, so computing them here spares decode the
        // work at every token. They replace the previous window's.
        for (std::size_t l = 0; l < decoderLayers.size(); ++l) {
            const auto& cross = decoderLayers[l].cross;
            linear(h.data(), source, d, cross.key.weight, nullptr, d, crossKeys[l].data(), *pool);
            linear(h.data(), source, d, cross.value.weight, cross.value.bias, d, crossValues[l].data(), *pool);
        }
    }

    // Runs the decoder over tokens at positions first.. (the cache holds the ones before) and
    // leaves the last position's logits in `logits`.
    void decode(const std::vector<int>& tokens, std::size_t first) {
        const std::size_t d = std::size_t(config.dModel);
        // tokens must not be empty, its ids must lie inside the vocabulary, and first + rows must
        // not exceed maxTargetPositions; generate ensures this before it calls.
        const std::size_t rows = tokens.size();
        const std::size_t source = std::size_t(config.maxSourcePositions);
        for (std::size_t r = 0; r < rows; ++r) {
            const float* embedding = tokenEmbedding + std::size_t(tokens[r]) * d;
            const float* position = decoderPositions + (first + r) * d;
            for (std::size_t i = 0; i < d; ++i) x[r * d + i] = embedding[i] + position[i];
        }
        for (std::size_t l = 0; l < decoderLayers.size(); ++l) {
            const auto& layer = decoderLayers[l];
            float* keys = selfKeys[l].data();
            float* values = selfValues[l].data();
            layerNorm(x.data(), rows, d, layer.selfNorm.gamma, layer.selfNorm.beta, h.data(), *pool);
            linear(h.data(), rows, d, layer.self.query.weight, layer.self.query.bias, d, q.data(), *pool);
            // New keys go directly behind the first rows already cached, and the values likewise.
            // Calling with first = 0 starts a new sequence by overwriting the old rows, so the
            // cache needs no clearing.
            linear(h.data(), rows, d, layer.self.key.weight, nullptr, d, keys + first * d, *pool);
            linear(h.data(), rows, d, layer.self.value.weight, layer.self.value.bias, d, values + first * d, *pool);
            // The key count covers cached and new rows together; causal matters when several
            // tokens come in at once, as with the prefix.
            attend(q.data(), rows, keys, values, first + rows, config.decoderHeads, true, first, attended.data());
            linear(attended.data(), rows, d, layer.self.out.weight, layer.self.out.bias, d, h.data(), *pool);
            addInto(x.data(), h.data(), rows * d);

            layerNorm(x.data(), rows, d, layer.crossNorm.gamma, layer.crossNorm.beta, h.data(), *pool);
            linear(h.data(), rows, d, layer.cross.query.weight, layer.cross.query.bias, d, q.data(), *pool);
            // Every token may look at the whole window, so nothing is masked here.
            attend(q.data(), rows, crossKeys[l].data(), crossValues[l].data(), source, config.decoderHeads, false, 0,
                   attended.data());
            linear(attended.data(), rows, d, layer.cross.out.weight, layer.cross.out.bias, d, h.data(), *pool);
            addInto(x.data(), h.data(), rows * d);

            feedForward(layer.ffnNorm, layer.fc1, layer.fc2, rows);
        }
        // Just the last position predicts the next token, so the product with the whole vocabulary
        // is done for a single row, even after a long prefix.
        const float* last = x.data() + (rows - 1) * d;
        layerNorm(last, 1, d, decoderNorm.gamma, decoderNorm.beta, h.data(), *pool);
        linear(h.data(), 1, d, tokenEmbedding, nullptr, std::size_t(config.vocabSize), logits.data(), *pool);
    }

    // Compares the language tokens alone, whatever else scores higher. Ids outside the vocabulary
    // are skipped, equal values go to the lower id, and -1 means that no candidate was left.
    int languageFromLogits() const {
        int best = -1;
        float bestValue = kMinusInfinity;
        for (const auto& [code, id] : config.languageTokens) {
            if (id < 0 || id >= config.vocabSize) continue;
            const float value = logits[std::size_t(id)];
            if (best < 0 || value > bestValue || (value == bestValue && id < best)) {
                best = id;
                bestValue = value;
            }
        }
        return best;
    }

    // Needs encode to have run for the window. It writes position 0 of the self-attention cache,
    // which generate then overwrites from position 0.
    int detectLanguageToken() {
        decode({config.startOfTranscript}, 0);
        return languageFromLogits();
    }

    // An exact match is tried first, and the shortened lower-case form only when that fails; if
    // neither is known, the error quotes the language as given.
    int languageToken(const std::string& language) const {
        const auto found = config.languageTokens.find(language);
        if (found == config.languageTokens.end()) {
            // "en-US", "EN": the language part, in lower case.
            std::string code = language.substr(0, language.find_first_of("-_"));
            for (auto& c : code) c = char(std::tolower(static_cast<unsigned char>(c)));
            const auto plain = config.languageTokens.find(code);
            if (plain != config.languageTokens.end()) return plain->second;
        }
        if (found == config.languageTokens.end())
            throw EngineError("This model does not know the language \"" + language + "\".");
        return found->second;
    }

    // Greedy decoding of the window last encoded, after the given context tokens.
    std::vector<int> generate(const std::vector<int>& context, int language, const std::stop_token& stop) {
        std::vector<int> prefix;
        if (!context.empty()) {
            // The context may take half of the positions including its marker: with 448, 223
            // tokens plus one. From 300 tokens the first 77 are dropped, so the most recent text
            // stays.
            const std::size_t keep = std::size_t(config.maxTargetPositions / 2 - 1);
            prefix.push_back(startOfPrevious);
            const std::size_t from = context.size() > keep ? context.size() - keep : 0;
            prefix.insert(prefix.end(), context.begin() + long(from), context.end());
        }
        prefix.push_back(config.startOfTranscript);
        if (config.multilingual) {
            prefix.push_back(language);
            prefix.push_back(transcribeTask);
        }
        prefix.push_back(noTimestamps);
        // decode uses ids as row numbers in the embedding table without checking, so a mismatch
        // between tokenizer and model has to be caught here.
        for (const int token : prefix)
            if (token < 0 || token >= config.vocabSize)
                throw EngineError("This model's architecture is not supported: its tokenizer names tokens the model "
                                  "does not have.");
        // The limit counts prefix and generated tokens together. A prefix that already fills it
        // yields an empty result.
        const std::size_t limit = std::size_t(config.maxLength);
        std::vector<int> generated;
        if (prefix.size() >= limit) return generated;
        decode(prefix, 0);
        for (;;) {
            // decode rewrites all logits, so the suppression has to be repeated at each step.
            for (const int id : config.suppressTokens)
                if (id >= 0 && id < config.vocabSize) logits[std::size_t(id)] = kMinusInfinity;
            // These ids are barred just as the first token of a window, for example to keep it
            // from ending at once.
            if (generated.empty())
                for (const int id : config.beginSuppressTokens)
                    if (id >= 0 && id < config.vocabSize) logits[std::size_t(id)] = kMinusInfinity;
            // Of equal logits the first is taken, so the result is repeatable.
            const int next = int(std::max_element(logits.begin(), logits.end()) - logits.begin());
            if (next == config.endOfText) break;
            generated.push_back(next);
            // Checked before the next decode, so no position beyond the limit is written to the
            // cache; maxLength never exceeds the position table.
            if (prefix.size() + generated.size() >= limit) break;
            throwIfStopped(stop);
            // Feeds just the new token, at its own position: after a prefix of 4, the first
            // generated token sits at 4 + 1 - 1 = 4.
            decode({next}, prefix.size() + generated.size() - 1);
        }
        return generated;
    }

    // What carries from one window of a recording to the next.
    struct Recording {
        WhisperOptions options;
        std::vector<int> context;  // the prompt's tokens, then every window's
        int language = -1;         // -1: not known yet
        std::vector<int> tokens;
        // Windows decoded so far; decodeWindow uses it to tell a short tail from a recording that
        // is short as a whole.
        std::size_t windows = 0;
    };

    // Touches none of the shared buffers, so it runs without the lock. An empty language or "auto"
    // leaves -1, and the first window decides; a model that is not multilingual ignores the
    // option.
    Recording startRecording(const WhisperOptions& options) const {
        Recording recording;
        recording.options = options;
        const auto trimmedPrompt = trimmed(options.prompt);
        // The leading space makes the first word tokenize as it would in the middle of running
        // text.
        if (!trimmedPrompt.empty()) recording.context = tokenizer.encode(" " + trimmedPrompt);
        if (config.multilingual && options.language != "auto" && !options.language.empty())
            recording.language = languageToken(options.language);
        return recording;
    }

    // Decodes one window (at most 30 s) of the recording; a last stretch too short to hold a
    // word after a full window is left out.
    void decodeWindow(Recording& recording, std::span<const float> window, const std::stop_token& stop) {
        // The first window is decoded however short it is, so a very brief recording still gives a
        // result.
        if (window.empty() || (recording.windows > 0 && window.size() < kShortestTail)) return;
        // Taken before useThreads, which may replace the pool another transcription is using.
        std::lock_guard guard(lock);
        useThreads(recording.options.threads);
        throwIfStopped(stop);
        encode(mel.compute(window), stop);
        // Detection reads the window just encoded. The answer stays in the recording, so later
        // windows skip this step and keep the language.
        if (config.multilingual && recording.language < 0) recording.language = detectLanguageToken();
        const auto tokens = generate(recording.context, recording.language, stop);
        // Appended once generate has returned: if it is cancelled by an exception, the recording
        // holds no part of this window.
        recording.tokens.insert(recording.tokens.end(), tokens.begin(), tokens.end());
        recording.context.insert(recording.context.end(), tokens.begin(), tokens.end());
        ++recording.windows;
    }

    std::vector<int> transcribe(std::span<const float> samples, const WhisperOptions& options,
                                const std::stop_token& stop) {
        auto recording = startRecording(options);
        // Windows follow one another without overlap: 70 s are cut into 30, 30 and 10. The lock is
        // taken per window, so recordings on other threads may run in between, each with its own
        // context.
        for (std::size_t start = 0; start < samples.size(); start += kWindowSamples)
            decodeWindow(recording, samples.subspan(start, std::min<std::size_t>(kWindowSamples, samples.size() - start)),
                         stop);
        // A member of a local is not moved implicitly on return; std::move avoids copying the
        // tokens.
        return std::move(recording.tokens);
    }
};

std::unique_ptr<WhisperModel> WhisperModel::load(const std::filesystem::path& folder) {
    if (!std::filesystem::is_directory(folder)) throw EngineError("The model folder does not exist.");
    auto config = WhisperConfig::read(folder);
    if (!std::filesystem::exists(folder / "model.safetensors"))
        throw EngineError("The model folder has no model.safetensors.");
    auto impl = std::make_unique<Impl>(std::move(config), folder);
    // Shapes and tokens are checked before the working buffers are allocated, so an unsupported
    // model fails early.
    impl->bindWeights();
    impl->resolveTokens();
    impl->allocate();
    return std::unique_ptr<WhisperModel>(new WhisperModel(std::move(impl)));
}

WhisperModel::WhisperModel(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because destroying the unique_ptr needs the complete Impl.
WhisperModel::~WhisperModel() = default;

std::vector<int> WhisperModel::transcribeTokens(std::span<const float> samples16k, const WhisperOptions& options) {
    // An empty stop token never reports a stop, so this overload runs to the end.
    return impl_->transcribe(samples16k, options, {});
}

std::vector<int> WhisperModel::transcribeTokens(std::span<const float> samples16k, const WhisperOptions& options,
                                                std::stop_token stop) {
    return impl_->transcribe(samples16k, options, stop);
}

std::string WhisperModel::transcribe(std::span<const float> samples16k, const WhisperOptions& options) {
    return trimmed(impl_->tokenizer.decode(transcribeTokens(samples16k, options)));
}

std::string WhisperModel::transcribe(std::span<const float> samples16k, const WhisperOptions& options,
                                     std::stop_token stop) {
    return trimmed(impl_->tokenizer.decode(transcribeTokens(samples16k, options, std::move(stop))));
}

// Looks at the first 30 s at most and ignores options.language. A model that is not multilingual
// answers at once, without taking the lock.
std::string WhisperModel::detectLanguage(std::span<const float> samples16k, const WhisperOptions& options) {
    if (!impl_->config.multilingual) return "en";
    std::lock_guard guard(impl_->lock);
    impl_->useThreads(options.threads);
    impl_->encode(impl_->mel.compute(samples16k.first(std::min<std::size_t>(samples16k.size(), kWindowSamples))), {});
    const int token = impl_->detectLanguageToken();
    // The table maps code to id, so the reverse lookup walks it; a token of -1 matches no valid
    // entry and falls through to "en".
    for (const auto& [code, id] : impl_->config.languageTokens)
        if (id == token) return code;
    return "en";
}

std::vector<int> WhisperModel::encodeText(const std::string& text) const { return impl_->tokenizer.encode(text); }

std::string WhisperModel::decodeText(const std::vector<int>& ids) const { return impl_->tokenizer.decode(ids); }

std::size_t WhisperModel::residentBytes() const { return impl_->residentBytes(); }

struct WhisperStream::State {
    WhisperModel::Impl::Recording recording;
    std::vector<float> pending;  // samples of the window not complete yet
};

// Keeps a reference, so the model must outlive the stream. An unknown language is reported here,
// before any audio is fed.
WhisperStream::WhisperStream(WhisperModel& model, const WhisperOptions& options, std::stop_token stop)
    : model_(model), stop_(std::move(stop)), state_(std::make_unique<State>()) {
    state_->recording = model_.impl_->startRecording(options);
    // pending never grows beyond one window, so this one reservation lasts for the whole stream.
    state_->pending.reserve(kWindowSamples);
}

WhisperStream::~WhisperStream() = default;

void WhisperStream::feed(std::span<const float> samples) {
    while (!samples.empty()) {
        // Takes no more than the window still lacks: with 29 s pending, a feed of 2 s gives 1 s to
        // this window and leaves 1 s for the next.
        const std::size_t take = std::min(samples.size(), kWindowSamples - state_->pending.size());
        state_->pending.insert(state_->pending.end(), samples.begin(), samples.begin() + long(take));
        samples = samples.subspan(take);
        if (state_->pending.size() == std::size_t(kWindowSamples)) {
            // Decoding happens inside feed, so the call that completes a window blocks until it is
            // done. The boundaries are those transcribe would use.
            model_.impl_->decodeWindow(state_->recording, state_->pending, stop_);
            state_->pending.clear();
        }
    }
}

// The remainder may be empty or a tail too short to decode; decodeWindow skips both. With pending
// cleared, a second call adds nothing and returns the same tokens.
std::vector<int> WhisperStream::finishTokens() {
    model_.impl_->decodeWindow(state_->recording, state_->pending, stop_);
    state_->pending.clear();
    return state_->recording.tokens;
}

std::string WhisperStream::finish() { return trimmed(model_.impl_->tokenizer.decode(finishTokens())); }

}  // namespace murmurly::engine
