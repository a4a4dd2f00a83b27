#include "tensor_math.h"

#include "parallel_for.h"

#include <algorithm>
#include <cblas.h>
#include <cmath>

namespace murmurly::engine {

void linear(const float* x, std::size_t rows, std::size_t inputs, const float* weight, const float* bias,
            std::size_t outputs, float* y) {
    if (bias != nullptr) {
        for (std::size_t r = 0; r < rows; ++r) std::copy(bias, bias + outputs, y + r * outputs);
    }
    if (rows == 1) {
        cblas_sgemv(CblasRowMajor, CblasNoTrans, int(outputs), int(inputs), 1.0f, weight, int(inputs), x, 1,
                    bias != nullptr ? 1.0f : 0.0f, y, 1);
        return;
    }
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, int(rows), int(outputs), int(inputs), 1.0f, x, int(inputs),
                weight, int(inputs), bias != nullptr ? 1.0f : 0.0f, y, int(outputs));
}

void layerNorm(const float* x, std::size_t rows, std::size_t width, const float* gamma, const float* beta, float* y,
               ParallelFor& pool) {
    pool.run(rows, [&](std::size_t begin, std::size_t end) {
        for (std::size_t r = begin; r < end; ++r) {
            const float* in = x + r * width;
            float* out = y + r * width;
            double sum = 0.0;
            for (std::size_t i = 0; i < width; ++i) sum += in[i];
            const float mean = float(sum / double(width));
            double squares = 0.0;
            for (std::size_t i = 0; i < width; ++i) {
                const float d = in[i] - mean;
                squares += double(d) * d;
            }
            const float scale = float(1.0 / std::sqrt(squares / double(width) + 1e-5));
            for (std::size_t i = 0; i < width; ++i) out[i] = (in[i] - mean) * scale * gamma[i] + beta[i];
        }
    });
}

void gelu(float* x, std::size_t count, ParallelFor& pool) {
    pool.run(count, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) x[i] = 0.5f * x[i] * (1.0f + std::erf(x[i] * 0.70710678118654752f));
    });
}

void softmaxRows(float* x, std::size_t rows, std::size_t width, ParallelFor& pool) {
    pool.run(rows, [&](std::size_t begin, std::size_t end) {
        for (std::size_t r = begin; r < end; ++r) {
            float* row = x + r * width;
            const float peak = *std::max_element(row, row + width);
            float sum = 0.0f;
            for (std::size_t i = 0; i < width; ++i) {
                row[i] = std::exp(row[i] - peak);
                sum += row[i];
            }
            const float inverse = 1.0f / sum;
            for (std::size_t i = 0; i < width; ++i) row[i] *= inverse;
        }
    });
}

}  // namespace murmurly::engine
