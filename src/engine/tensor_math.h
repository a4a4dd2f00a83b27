#pragma once
// The model's building blocks over row-major float matrices: products through OpenBLAS,
// layer norm, GELU, softmax.
#include <cstddef>

namespace murmurly::engine {

class ParallelFor;

// y[rows x outputs] = x[rows x inputs] * weight[outputs x inputs]^T (+ bias).
void linear(const float* x, std::size_t rows, std::size_t inputs, const float* weight, const float* bias,
            std::size_t outputs, float* y);

// Each row of x normalised to zero mean and unit variance, then scaled and shifted.
void layerNorm(const float* x, std::size_t rows, std::size_t width, const float* gamma, const float* beta, float* y,
               ParallelFor& pool);

// The exact GELU, x * (1 + erf(x / sqrt 2)) / 2, in place.
void gelu(float* x, std::size_t count, ParallelFor& pool);

// Each row of x (width values) turned into probabilities, in place.
void softmaxRows(float* x, std::size_t rows, std::size_t width, ParallelFor& pool);

}  // namespace murmurly::engine
