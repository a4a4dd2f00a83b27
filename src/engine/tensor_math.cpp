/*
 * Computes dense products, layer norm, GELU, softmax, exp and erf over raw buffers that the caller
 * owns and has sized; no state survives a call. linear, layerNorm and gelu hand index ranges to
 * ParallelFor, and the lambdas write disjoint parts of the output, so no locking is needed.
 * softmaxRows, expInPlace and erfInPlace stay on the calling thread, which lets them run inside a
 * pool part. gelu goes through erfInPlace, and softmaxRows takes the peak, then the exponentials
 * and their sum, then the scaling. Vector loops take eight floats at a time and leave the
 * remainder to scalar code with the same coefficients.
 */
#include "tensor_math.h"

#include "parallel_for.h"

#include <algorithm>
#include <cblas.h>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace murmurly::engine {

namespace {

// Rows per part when a product is split by rows: below this OpenBLAS's own blocking suffers.
constexpr std::size_t kRowsPerPart = 32;

// Forced inline so that the body is compiled inside each clone of its callers, with that clone's
// instruction set. exp8 repeats these steps with the same constants; change both together, or the
// tail of an array will differ from its blocks of eight.
__attribute__((always_inline)) inline float expOne(float x) {
    // The clamp keeps n within -126..127, so the exponent built below stays that of a normal
    // float. Inputs above 88 give about e^88 instead of infinity.
    const float clamped = std::min(std::max(x, -87.0f), 88.0f);
    // x = n ln 2 + r, |r| <= ln 2 / 2; e^r by its minimax polynomial, 2^n put in the exponent.
    const float shifted = clamped * 1.44269504088896341f + 12582912.0f;  // rounds to nearest
    // Floats near 12582912 (1.5 * 2^23) are spaced 1 apart, so the addition dropped the fraction
    // and this subtraction recovers the integer: x = 1 gives 1.44, then n = 1 and r = 0.307.
    // Reordering the two operations algebraically would cancel the rounding.
    const float n = shifted - 12582912.0f;
    // ln 2 is subtracted in two pieces. The first has so few significant bits that n times it is
    // exact, and the second restores the small remainder, which keeps r accurate when n is large.
    float r = clamped - n * 0.693359375f;
    r = r - n * -2.12194440e-4f;
    float p = 1.9875691500e-4f;
    p = p * r + 1.3981999507e-3f;
    p = p * r + 8.3334519073e-3f;
    p = p * r + 4.1665795894e-2f;
    p = p * r + 1.6666665459e-1f;
    p = p * r + 5.0000001201e-1f;
    const float y = p * r * r + r + 1.0f;
    // Adding the bias 127 and shifting past the 23 mantissa bits gives the float 2^n: n = 1 makes
    // 128 << 23, which is 2.0f.
    const std::int32_t bits = (std::int32_t(n) + 127) << 23;
    float scale;
    std::memcpy(&scale, &bits, sizeof scale);
    // Tests the original x, because the clamped copy can't tell -87 from minus infinity. Masked
    // attention scores rely on this to get a weight of exactly 0.
    return x < -87.0f ? 0.0f : y * scale;
}

// The same eight at a time, in GCC's vector types (SSE or AVX2 as the clone was built for).
typedef float Floats8 __attribute__((vector_size(32)));
typedef std::int32_t Ints8 __attribute__((vector_size(32)));

__attribute__((always_inline)) inline Floats8 broadcast(float value) {
    return Floats8{value, value, value, value, value, value, value, value};
}

// Comparisons of vectors give a mask per lane, so each ?: here selects lane by lane with both
// sides computed; there is no branch.
__attribute__((always_inline)) inline Floats8 exp8(Floats8 x) {
    Floats8 clamped = x < broadcast(-87.0f) ? broadcast(-87.0f) : x;
    clamped = clamped > broadcast(88.0f) ? broadcast(88.0f) : clamped;
    const Floats8 shifted = clamped * 1.44269504088896341f + 12582912.0f;
    const Floats8 n = shifted - 12582912.0f;
    Floats8 r = clamped - n * 0.693359375f;
    r = r - n * -2.12194440e-4f;
    Floats8 p = broadcast(1.9875691500e-4f);
    p = p * r + 1.3981999507e-3f;
    p = p * r + 8.3334519073e-3f;
    p = p * r + 4.1665795894e-2f;
    p = p * r + 1.6666665459e-1f;
    p = p * r + 5.0000001201e-1f;
    const Floats8 y = p * r * r + r + 1.0f;
    const Ints8 bits = (__builtin_convertvector(n, Ints8) + 127) << 23;
    Floats8 scale;
    std::memcpy(&scale, &bits, sizeof scale);
    return x < broadcast(-87.0f) ? broadcast(0.0f) : y * scale;
}

// memcpy puts no alignment demand on the pointer, so rows may start at any float and not just on
// 32-byte boundaries.
__attribute__((always_inline)) inline Floats8 load8(const float* from) {
    Floats8 value;
    std::memcpy(&value, from, sizeof value);
    return value;
}

__attribute__((always_inline)) inline void store8(float* to, Floats8 value) { std::memcpy(to, &value, sizeof value); }

}  // namespace

// The element-wise loops are built for AVX2 as well, picked at run time where the CPU has it.
#define MURMURLY_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))

MURMURLY_VECTOR_CLONES void expInPlace(float* x, std::size_t count) {
    std::size_t i = 0;
    // With count = 11 this handles the first eight values and the scalar loop the last three.
    for (; i + 8 <= count; i += 8) store8(x + i, exp8(load8(x + i)));
    for (; i < count; ++i) x[i] = expOne(x[i]);
}

MURMURLY_VECTOR_CLONES void erfInPlace(float* x, std::size_t count) {
    // Abramowitz and Stegun 7.1.26 on |x|, the sign put back; its Taylor series below 0.5.
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const Floats8 v = load8(x + i);
        const Floats8 a = v < broadcast(0.0f) ? -v : v;
        const Floats8 t = 1.0f / (1.0f + 0.3275911f * a);
        const Floats8 poly =
            t * (0.254829592f + t * (-0.284496736f + t * (1.421413741f + t * (-1.453152027f + t * 1.061405429f))));
        // -a * a is (-a) * a, so the exponent is -x^2. From |x| of about 9.4 on, exp8 returns 0
        // and the result is exactly 1.
        const Floats8 e = 1.0f - poly * exp8(-a * a);
        // Near 0 the difference above cancels: the series x (1 - x^2/3 + x^4/10 - ...) there.
        const Floats8 s = v * v;
        // Used for |x| < 0.5, so s stays below 0.25; the first term left out, s^6 / 9360, is then
        // under 3e-8. Being odd in v, the series needs no sign correction.
        const Floats8 series =
            v * 1.12837916709551257f *
            (1.0f + s * (-1.0f / 3 + s * (1.0f / 10 + s * (-1.0f / 42 + s * (1.0f / 216 + s * (-1.0f / 1320))))));
        store8(x + i, a < broadcast(0.5f) ? series : (v < broadcast(0.0f) ? -e : e));
    }
    // The remaining zero to seven values, by the same formulas and the same 0.5 switch as above.
    for (; i < count; ++i) {
        const float v = x[i];
        const float a = std::fabs(v);
        const float t = 1.0f / (1.0f + 0.3275911f * a);
        const float poly =
            t * (0.254829592f + t * (-0.284496736f + t * (1.421413741f + t * (-1.453152027f + t * 1.061405429f))));
        const float e = 1.0f - poly * expOne(-a * a);
        const float s = v * v;
        const float series =
            v * 1.12837916709551257f *
            (1.0f + s * (-1.0f / 3 + s * (1.0f / 10 + s * (-1.0f / 42 + s * (1.0f / 216 + s * (-1.0f / 1320))))));
        x[i] = a < 0.5f ? series : (v < 0.0f ? -e : e);
    }
}

// x and y must not overlap: y is written while x is still being read.
void linear(const float* x, std::size_t rows, std::size_t inputs, const float* weight, const float* bias,
            std::size_t outputs, float* y, ParallelFor& pool) {
    // BLAS adds beta * y to the product. With a bias, y is first filled with it and beta = 1
    // accumulates on top; without one, beta = 0 makes the old contents of y irrelevant.
    const float beta = bias != nullptr ? 1.0f : 0.0f;
    // With 4 threads, 128 rows or more go this way, so a part has about 32 rows or more to block
    // over.
    if (rows >= kRowsPerPart * std::size_t(pool.threads())) {
        pool.run(rows, [&](std::size_t begin, std::size_t end) {
            if (bias != nullptr)
                for (std::size_t r = begin; r < end; ++r) std::copy(bias, bias + outputs, y + r * outputs);
            cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, int(end - begin), int(outputs), int(inputs), 1.0f,
                        x + begin * inputs, int(inputs), weight, int(inputs), beta, y + begin * outputs, int(outputs));
        });
        return;
    }
    // Here a part owns a range of output columns, computed from the matching rows of weight. The
    // leading dimension of y remains outputs, so that the parts interleave within the same rows.
    pool.run(outputs, [&](std::size_t begin, std::size_t end) {
        if (bias != nullptr)
            for (std::size_t r = 0; r < rows; ++r) std::copy(bias + begin, bias + end, y + r * outputs + begin);
        // A single row, the usual case when decoding token by token, is a plain matrix-vector
        // product.
        if (rows == 1)
            cblas_sgemv(CblasRowMajor, CblasNoTrans, int(end - begin), int(inputs), 1.0f, weight + begin * inputs,
                        int(inputs), x, 1, beta, y + begin, 1);
        else
            cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, int(rows), int(end - begin), int(inputs), 1.0f, x,
                        int(inputs), weight + begin * inputs, int(inputs), beta, y + begin, int(outputs));
    });
}

void layerNorm(const float* x, std::size_t rows, std::size_t width, const float* gamma, const float* beta, float* y,
               ParallelFor& pool) {
    // Mean and variance of a row are complete before its first output is written, so y may be the
    // same buffer as x.
    pool.run(rows, [&](std::size_t begin, std::size_t end) {
        for (std::size_t r = begin; r < end; ++r) {
            const float* in = x + r * width;
            float* out = y + r * width;
            // Summed in double so that rounding errors don't build up over a wide row.
            double sum = 0.0;
            for (std::size_t i = 0; i < width; ++i) sum += in[i];
            const float mean = float(sum / double(width));
            double squares = 0.0;
            for (std::size_t i = 0; i < width; ++i) {
                const float d = in[i] - mean;
                squares += double(d) * d;
            }
            // The 1e-5 under the root avoids a division by zero: a constant row has squares = 0,
            // gets a finite scale, and comes out as beta.
            const float scale = float(1.0 / std::sqrt(squares / double(width) + 1e-5));
            for (std::size_t i = 0; i < width; ++i) out[i] = (in[i] - mean) * scale * gamma[i] + beta[i];
        }
    });
}

void gelu(float* x, std::size_t count, ParallelFor& pool) {
    pool.run(count, [&](std::size_t begin, std::size_t end) {
        // erfInPlace overwrites its input while x is needed again afterwards, hence a copy on the
        // stack, 4 KiB per running part. A part of 2500 values is done as 1024, 1024 and 452.
        constexpr std::size_t kChunk = 1024;
        float scratch[kChunk];
        for (std::size_t at = begin; at < end; at += kChunk) {
            const std::size_t n = std::min(kChunk, end - at);
            for (std::size_t i = 0; i < n; ++i) scratch[i] = x[at + i] * 0.70710678118654752f;
            erfInPlace(scratch, n);
            for (std::size_t i = 0; i < n; ++i) x[at + i] = 0.5f * x[at + i] * (1.0f + scratch[i]);
        }
    });
}

namespace {

// The largest of count values and, after x - peak turned to e^(x - peak), their sum; eight
// lanes at a time so that the loops vectorise.
MURMURLY_VECTOR_CLONES float rowPeak(const float* row, std::size_t count) {
    float lanes[8];
    // Starting from minus infinity lets rows of negative scores work; an empty row returns minus
    // infinity.
    for (auto& lane : lanes) lane = -INFINITY;
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8)
        for (std::size_t k = 0; k < 8; ++k) lanes[k] = row[i + k] > lanes[k] ? row[i + k] : lanes[k];
    float peak = -INFINITY;
    for (const auto lane : lanes) peak = lane > peak ? lane : peak;
    for (; i < count; ++i) peak = row[i] > peak ? row[i] : peak;
    return peak;
}

// Subtracting the peak makes the largest exponent 0, so nothing overflows and the sum is at least
// 1 for a row with a finite peak.
MURMURLY_VECTOR_CLONES float expAndSum(float* row, std::size_t count, float peak) {
    Floats8 lanes = broadcast(0.0f);
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const Floats8 value = exp8(load8(row + i) - peak);
        store8(row + i, value);
        lanes += value;
    }
    float sum = 0.0f;
    for (; i < count; ++i) {
        row[i] = expOne(row[i] - peak);
        sum += row[i];
    }
    for (int k = 0; k < 8; ++k) sum += lanes[k];
    return sum;
}

MURMURLY_VECTOR_CLONES void scaleRow(float* row, std::size_t count, float factor) {
    for (std::size_t i = 0; i < count; ++i) row[i] *= factor;
}

}  // namespace

// A row needs at least one finite value, since the peak is subtracted from it. For {1, 2, 3} the
// peak is 3, the exponentials are 0.135, 0.368 and 1, their sum is 1.503, and the row becomes
// 0.090, 0.245, 0.665.
void softmaxRows(float* x, std::size_t rows, std::size_t width) {
    for (std::size_t r = 0; r < rows; ++r) {
        float* row = x + r * width;
        const float peak = rowPeak(row, width);
        const float sum = expAndSum(row, width, peak);
        scaleRow(row, width, 1.0f / sum);
    }
}

}  // namespace murmurly::engine
