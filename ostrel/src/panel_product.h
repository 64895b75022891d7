// Matrix products of BF16 weights held in row panels, for CPUs with
// AVX512-BF16: the weights are rearranged once at load so that one vector
// load gives 32 rows' next pair of values, and the product runs as outer
// products (no horizontal sums), near the dot-product unit's peak.
#pragma once

#include <cstdint>

#include "ggml.h"

namespace ot {

// Rows of one panel.
constexpr int64_t kPanelRows = 32;

// Whether this CPU runs panel products (AVX-512 with BF16 dot products).
bool panel_product_supported();

// Rearranges a BF16 matrix of M rows of K values (ggml's [K, M]) in place into
// panels: rows [32p, 32p + r) (r = 32, fewer in the last panel) keep their
// bytes' range, laid out as K/2 groups of r rows by 2 values. K must be even.
void panel_pack(ggml_bf16_t* data, int64_t K, int64_t M);

// The inverse of panel_pack (for tests and for reading a packed matrix).
void panel_unpack(ggml_bf16_t* data, int64_t K, int64_t M);

// Offset, in values, of value k of row i in a panel of r rows.
inline int64_t panel_offset(int64_t r, int64_t i, int64_t k) { return (k / 2) * 2 * r + i * 2 + (k & 1); }

// Appends w x to ctx: w a panel-packed BF16 matrix [K, M], x [K, N, ...] in
// F32 (converted to BF16, as ggml's BF16 product converts it) or BF16.
// Returns F32 [M, N, ...], the shape ggml_mul_mat gives. With H > 1 matrices
// (w [K, M, H], each packed, rows contiguous), x is [K, N, H] and each slice
// of x takes its own matrix: F32 [M, N, H]. The product is an
// operation of this library for the CPU backend; it runs only where
// panel_product_supported().
ggml_tensor* panel_mul_mat(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x);

}  // namespace ot
