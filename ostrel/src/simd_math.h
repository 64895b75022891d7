// AVX-512 arithmetic for the engine's own CPU operations: e^x where the
// argument is never positive (softmax, SiLU), and the sum of squares of a
// row in double precision (RMS norms). The engine's AVX-512 files take the
// intrinsics from here, not from <immintrin.h> directly (see below).
#pragma once

// GCC 12's AVX-512 intrinsics start some results from an undefined vector
// (`__m512 __Y = __Y;`), which its flow analysis, with the sanitizers on,
// reports as used uninitialized wherever they are inlined: silenced for the
// intrinsics' own code alone. The first inclusion of <immintrin.h> in a file
// decides, so none may come before this one.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif
#include <immintrin.h>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#include <cstdint>

namespace ot {

// e^x for x <= 0 (-inf gives 0): 2^n e^r with
// n = round(x / ln 2) and |r| <= ln 2 / 2, e^r by its Taylor polynomial to
// degree 7 (relative error below 2e-7, about F32's rounding).
__attribute__((target("avx512f"))) inline __m512 simd_exp_nonpositive(__m512 x) {
    x = _mm512_max_ps(x, _mm512_set1_ps(-104.0f));  // e^-104 is below F32's least positive value
    const __m512 n = _mm512_roundscale_ps(_mm512_mul_ps(x, _mm512_set1_ps(1.44269504f)), _MM_FROUND_TO_NEAREST_INT);
    __m512 r = _mm512_fnmadd_ps(n, _mm512_set1_ps(0.693145752f), x);  // ln 2 in two parts (Cody and Waite)
    r = _mm512_fnmadd_ps(n, _mm512_set1_ps(1.42860677e-6f), r);
    __m512 p = _mm512_set1_ps(1.0f / 5040.0f);
    for (const float c : {1.0f / 720.0f, 1.0f / 120.0f, 1.0f / 24.0f, 1.0f / 6.0f, 0.5f, 1.0f, 1.0f})
        p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(c));
    return _mm512_scalef_ps(p, n);
}

// e^x of n values (n a multiple of 16, each <= 0), for tests.
__attribute__((target("avx512f"))) inline void simd_exp_nonpositive_rows(const float* x, float* y, int64_t n) {
    for (int64_t i = 0; i < n; i += 16) _mm512_storeu_ps(y + i, simd_exp_nonpositive(_mm512_loadu_ps(x + i)));
}

// The sum of x[i]^2 over [0, n): each square in F32, the sum in double (as
// ggml's RMS norm takes it), over eight double lanes and then across them.
__attribute__((target("avx512f"))) inline double simd_sum_squares(const float* x, int64_t n) {
    __m512d acc0 = _mm512_setzero_pd(), acc1 = _mm512_setzero_pd();
    for (int64_t i = 0; i < n; i += 16) {
        const __mmask16 m = n - i >= 16 ? __mmask16(0xFFFF) : __mmask16((1u << (n - i)) - 1);
        const __m512 v = _mm512_maskz_loadu_ps(m, x + i);
        const __m512 sq = _mm512_mul_ps(v, v);
        acc0 = _mm512_add_pd(acc0, _mm512_cvtps_pd(_mm512_castps512_ps256(sq)));
        acc1 = _mm512_add_pd(acc1, _mm512_cvtps_pd(_mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(sq), 1))));
    }
    return _mm512_reduce_add_pd(_mm512_add_pd(acc0, acc1));
}

}  // namespace ot
