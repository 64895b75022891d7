// AVX-512 and AVX2 arithmetic for the engine's own CPU operations: e^x where
// the argument is never positive (softmax, SiLU), and the sum of squares of a
// row in double precision (RMS norms). Both forms give the same bits. The
// engine's SIMD files take the intrinsics from here, not from <immintrin.h>
// directly (see below).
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

// simd_exp_nonpositive on eight lanes, the same bits: 2^n is applied in two
// exact halves, so that a result below F32's normal range is rounded once,
// as VSCALEFPS rounds it.
__attribute__((target("avx2,fma"))) inline __m256 simd_exp_nonpositive8(__m256 x) {
    x = _mm256_max_ps(x, _mm256_set1_ps(-104.0f));
    const __m256 n =
        _mm256_round_ps(_mm256_mul_ps(x, _mm256_set1_ps(1.44269504f)), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    __m256 r = _mm256_fnmadd_ps(n, _mm256_set1_ps(0.693145752f), x);
    r = _mm256_fnmadd_ps(n, _mm256_set1_ps(1.42860677e-6f), r);
    __m256 p = _mm256_set1_ps(1.0f / 5040.0f);
    for (const float c : {1.0f / 720.0f, 1.0f / 120.0f, 1.0f / 24.0f, 1.0f / 6.0f, 0.5f, 1.0f, 1.0f})
        p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(c));
    const __m256i ni = _mm256_cvtps_epi32(n);  // in [-150, 0]
    const __m256i n1 = _mm256_srai_epi32(ni, 1), n2 = _mm256_sub_epi32(ni, n1);
    const __m256i bias = _mm256_set1_epi32(127);
    p = _mm256_mul_ps(p, _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_add_epi32(n1, bias), 23)));
    return _mm256_mul_ps(p, _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_add_epi32(n2, bias), 23)));
}

// simd_exp_nonpositive_rows on eight lanes (n a multiple of 8), for tests.
__attribute__((target("avx2,fma"))) inline void simd_exp_nonpositive_rows8(const float* x, float* y, int64_t n) {
    for (int64_t i = 0; i < n; i += 8) _mm256_storeu_ps(y + i, simd_exp_nonpositive8(_mm256_loadu_ps(x + i)));
}

// simd_sum_squares with AVX2, the same bits: the same sixteen double lanes
// (here four vectors) and the same order of the sums across them.
__attribute__((target("avx2"))) inline double simd_sum_squares8(const float* x, int64_t n) {
    __m256d a0 = _mm256_setzero_pd(), a1 = a0, a2 = a0, a3 = a0;
    const __m256i iota = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    for (int64_t i = 0; i < n; i += 16) {
        __m256 lo, hi;
        if (n - i >= 16) {
            lo = _mm256_loadu_ps(x + i);
            hi = _mm256_loadu_ps(x + i + 8);
        } else {
            const int left = static_cast<int>(n - i);
            lo = _mm256_maskload_ps(x + i, _mm256_cmpgt_epi32(_mm256_set1_epi32(left), iota));
            hi = _mm256_maskload_ps(x + i + 8, _mm256_cmpgt_epi32(_mm256_set1_epi32(left - 8), iota));
        }
        lo = _mm256_mul_ps(lo, lo);
        hi = _mm256_mul_ps(hi, hi);
        a0 = _mm256_add_pd(a0, _mm256_cvtps_pd(_mm256_castps256_ps128(lo)));
        a1 = _mm256_add_pd(a1, _mm256_cvtps_pd(_mm256_extractf128_ps(lo, 1)));
        a2 = _mm256_add_pd(a2, _mm256_cvtps_pd(_mm256_castps256_ps128(hi)));
        a3 = _mm256_add_pd(a3, _mm256_cvtps_pd(_mm256_extractf128_ps(hi, 1)));
    }
    // As the AVX-512 form: lanes 0-7 plus 8-15, then halves of what is left.
    const __m256d t = _mm256_add_pd(_mm256_add_pd(a1, a3), _mm256_add_pd(a0, a2));
    const __m128d h = _mm_add_pd(_mm256_extractf128_pd(t, 1), _mm256_castpd256_pd128(t));
    return _mm_cvtsd_f64(h) + _mm_cvtsd_f64(_mm_unpackhi_pd(h, h));
}

}  // namespace ot
