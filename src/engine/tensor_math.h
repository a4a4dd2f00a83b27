#pragma once
// The model's building blocks over row-major float matrices: products through OpenBLAS split
// between the pool's threads, layer norm, GELU, softmax, with exp and erf written to vectorise.
#include <cstddef>

namespace murmurly::engine {

class ParallelFor;

// y[rows x outputs] = x[rows x inputs] * weight[outputs x inputs]^T (+ bias). Many rows are
// split between the threads by rows, few by outputs.
void linear(const float* x, std::size_t rows, std::size_t inputs, const float* weight, const float* bias,
            std::size_t outputs, float* y, ParallelFor& pool);

// Each row of x normalised to zero mean and unit variance, then scaled and shifted.
void layerNorm(const float* x, std::size_t rows, std::size_t width, const float* gamma, const float* beta, float* y,
               ParallelFor& pool);

// The exact GELU, x * (1 + erf(x / sqrt 2)) / 2, in place.
void gelu(float* x, std::size_t count, ParallelFor& pool);

// Each row of x (width values) turned into probabilities, in place, on the calling thread.
void softmaxRows(float* x, std::size_t rows, std::size_t width);

// e^x for each of count values, in place (relative error under 3e-7; below -87 it gives 0).
void expInPlace(float* x, std::size_t count);
// erf(x) to within 3e-7.
void erfInPlace(float* x, std::size_t count);

}  // namespace murmurly::engine
