// The AVX2 form of the scalar kernels. Each lane does the scalar operations in the same
// order on the same float constants, so the bytes match; two shortcuts are exact too:
// - the clamps are left out: Y lies in [16, 235.1] and U, V in [16.05, 239.95] for
//   every input, so clamping changes nothing;
// - the block mean is folded into the constants: (sum * 0.25) * c equals sum * (c / 4)
//   exactly, since scaling by a power of two commutes with rounding.
#include "media/yuv_kernels.hpp"

#include <immintrin.h>

namespace tarno::media::yuv {

namespace {

#define TARNO_AVX2 __attribute__((target("avx2")))

struct Channels {
    __m256 b, g, r;
};

TARNO_AVX2 inline __m256i load8(const std::uint8_t* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

TARNO_AVX2 inline void split(__m256i px, __m256i& b, __m256i& g, __m256i& r) {
    const __m256i mask = _mm256_set1_epi32(0xff);
    b = _mm256_and_si256(px, mask);
    g = _mm256_and_si256(_mm256_srli_epi32(px, 8), mask);
    r = _mm256_and_si256(_mm256_srli_epi32(px, 16), mask);
}

TARNO_AVX2 inline __m256i luma8(__m256i b, __m256i g, __m256i r) {
    __m256 t = _mm256_mul_ps(_mm256_cvtepi32_ps(r), _mm256_set1_ps(0.183f));
    t = _mm256_add_ps(t, _mm256_set1_ps(16.0f));
    t = _mm256_add_ps(t, _mm256_mul_ps(_mm256_cvtepi32_ps(g), _mm256_set1_ps(0.614f)));
    t = _mm256_add_ps(t, _mm256_mul_ps(_mm256_cvtepi32_ps(b), _mm256_set1_ps(0.062f)));
    return _mm256_cvttps_epi32(t);
}

} // namespace

TARNO_AVX2 std::size_t row_pair_avx2(const std::uint8_t* row0, const std::uint8_t* row1,
                                     std::uint8_t* y0, std::uint8_t* y1, std::uint8_t* u,
                                     std::uint8_t* v, std::size_t width) {
    const __m256i pack_order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    const __m256 cb_r = _mm256_set1_ps(-0.101f * 0.25f);
    const __m256 cb_g = _mm256_set1_ps(0.338f * 0.25f);
    const __m256 cb_b = _mm256_set1_ps(0.439f * 0.25f);
    const __m256 cr_r = _mm256_set1_ps(0.439f * 0.25f);
    const __m256 cr_g = _mm256_set1_ps(0.399f * 0.25f);
    const __m256 cr_b = _mm256_set1_ps(0.04f * 0.25f);
    const __m256 offset = _mm256_set1_ps(128.0f);

    std::size_t x = 0;
    for (; x + 16 <= width; x += 16) {
        __m256i b0a, g0a, r0a, b0b, g0b, r0b, b1a, g1a, r1a, b1b, g1b, r1b;
        split(load8(row0 + 4 * x), b0a, g0a, r0a);
        split(load8(row0 + 4 * x + 32), b0b, g0b, r0b);
        split(load8(row1 + 4 * x), b1a, g1a, r1a);
        split(load8(row1 + 4 * x + 32), b1b, g1b, r1b);

        // Luma: four vectors of 8 int32, packed to 16 bytes per row.
        const __m256i l0 = _mm256_packs_epi32(luma8(b0a, g0a, r0a), luma8(b0b, g0b, r0b));
        const __m256i l1 = _mm256_packs_epi32(luma8(b1a, g1a, r1a), luma8(b1b, g1b, r1b));
        const __m256i l = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(l0, l1), pack_order);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(y0 + x), _mm256_castsi256_si128(l));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(y1 + x), _mm256_extracti128_si256(l, 1));

        // Chroma: per-block sums (blocks come out as 0,1,4,5,2,3,6,7; fixed below).
        const __m256i sb =
            _mm256_hadd_epi32(_mm256_add_epi32(b0a, b1a), _mm256_add_epi32(b0b, b1b));
        const __m256i sg =
            _mm256_hadd_epi32(_mm256_add_epi32(g0a, g1a), _mm256_add_epi32(g0b, g1b));
        const __m256i sr =
            _mm256_hadd_epi32(_mm256_add_epi32(r0a, r1a), _mm256_add_epi32(r0b, r1b));
        const __m256 fb = _mm256_cvtepi32_ps(sb);
        const __m256 fg = _mm256_cvtepi32_ps(sg);
        const __m256 fr = _mm256_cvtepi32_ps(sr);
        __m256 cb = _mm256_mul_ps(fr, cb_r);
        cb = _mm256_add_ps(cb, offset);
        cb = _mm256_sub_ps(cb, _mm256_mul_ps(fg, cb_g));
        cb = _mm256_add_ps(cb, _mm256_mul_ps(fb, cb_b));
        __m256 cr = _mm256_mul_ps(fr, cr_r);
        cr = _mm256_add_ps(cr, offset);
        cr = _mm256_sub_ps(cr, _mm256_mul_ps(fg, cr_g));
        cr = _mm256_sub_ps(cr, _mm256_mul_ps(fb, cr_b));
        // Back to block order, then 8 bytes of Cb and 8 of Cr.
        const __m256i cbi =
            _mm256_permute4x64_epi64(_mm256_cvttps_epi32(cb), _MM_SHUFFLE(3, 1, 2, 0));
        const __m256i cri =
            _mm256_permute4x64_epi64(_mm256_cvttps_epi32(cr), _MM_SHUFFLE(3, 1, 2, 0));
        const __m256i c16 = _mm256_packs_epi32(cbi, cri);
        const __m256i c = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(c16, c16), pack_order);
        const __m128i lo = _mm256_castsi256_si128(c);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(u + x / 2), lo);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(v + x / 2), _mm_unpackhi_epi64(lo, lo));
    }
    return x;
}

} // namespace tarno::media::yuv
