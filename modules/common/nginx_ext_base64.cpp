
/*
 * Base64 by twelve bits at a time: a table of 4096 character pairs, made
 * when compiling, turns each half of a three-byte group into its two
 * characters.  Where the processor has SSSE3, sixteen characters are made
 * at once from twelve bytes by the same arithmetic in vector registers.
 */


#include "nginx_ext_base64.h"
#include "nginx_ext_common.h"

#if defined(__x86_64__) && defined(__GNUC__)
#define NGX_EXT_B64_SSSE3  1
#include <cpuid.h>
#include <tmmintrin.h>
#endif


namespace {

constexpr char  ngx_ext_b64_alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";


/* two output characters for every 12 bits, first character in the low byte */
struct ngx_ext_b64_pairs_t {
    uint16_t  pair[4096];
};


constexpr ngx_ext_b64_pairs_t
ngx_ext_b64_make_pairs()
{
    ngx_ext_b64_pairs_t  t = {};

    for (size_t i = 0; i < 4096; i++) {
        t.pair[i] = (uint16_t) ((u_char) ngx_ext_b64_alphabet[i >> 6]
                                | (u_char) ngx_ext_b64_alphabet[i & 0x3f] << 8);
    }

    return t;
}


constexpr ngx_ext_b64_pairs_t  ngx_ext_b64_pairs = ngx_ext_b64_make_pairs();

static_assert((ngx_ext_b64_pairs.pair[0] & 0xff) == 'A'
              && (ngx_ext_b64_pairs.pair[4095] >> 8) == '/'
              && (ngx_ext_b64_pairs.pair[64] & 0xff) == 'B',
              "the pair table follows the alphabet");

}  // namespace


/* whole groups only: len is a multiple of 3 */

static u_char *
ngx_ext_base64_scalar(u_char *dst, const u_char *src, size_t len)
{
    uint16_t       c[2];
    uint32_t       v;
    uint64_t       w, o;
    const u_char  *last;

    last = src + len;

    /*
     * Two groups at a time from one 8-byte load (2 bytes past them are
     * read, not used), written as one 8-byte store; a little-endian host
     * keeps the pairs' first character first.
     */

#if (NGX_HAVE_LITTLE_ENDIAN)

    while (last - src >= 8) {
        ngx_memcpy(&w, src, 8);
        w = __builtin_bswap64(w);

        o = (uint64_t) ngx_ext_b64_pairs.pair[w >> 52]
            | (uint64_t) ngx_ext_b64_pairs.pair[(w >> 40) & 0xfff] << 16
            | (uint64_t) ngx_ext_b64_pairs.pair[(w >> 28) & 0xfff] << 32
            | (uint64_t) ngx_ext_b64_pairs.pair[(w >> 16) & 0xfff] << 48;

        ngx_memcpy(dst, &o, 8);

        src += 6;
        dst += 8;
    }

#endif

    for ( /* void */ ; src < last; src += 3) {
        v = ((uint32_t) src[0] << 16) | ((uint32_t) src[1] << 8) | src[2];

        c[0] = ngx_ext_b64_pairs.pair[v >> 12];
        c[1] = ngx_ext_b64_pairs.pair[v & 0xfff];

        dst[0] = (u_char) c[0];
        dst[1] = (u_char) (c[0] >> 8);
        dst[2] = (u_char) c[1];
        dst[3] = (u_char) (c[1] >> 8);
        dst += 4;
    }

    return dst;
}


#if (NGX_EXT_B64_SSSE3)

/*
 * Twelve bytes in, sixteen characters out: the bytes are spread so that
 * each 32-bit lane holds one group, its four 6-bit fields are moved to the
 * bytes of the lane by two multiplies, and each field is turned into its
 * character by adding the offset of its range (A-Z, a-z, 0-9, +, /), found
 * with one shuffle.  16 bytes are read for the 12 used.
 */

__attribute__((target("ssse3")))
static u_char *
ngx_ext_base64_ssse3(u_char *dst, const u_char *src, size_t len)
{
    __m128i        in, t0, t1, t2, t3, idx, res, less;
    const u_char  *last;

    const __m128i  spread = _mm_set_epi8(10, 11, 9, 10, 7, 8, 6, 7,
                                         4, 5, 3, 4, 1, 2, 0, 1);
    const __m128i  offsets = _mm_setr_epi8('a' - 26, '0' - 52, '0' - 52,
                                           '0' - 52, '0' - 52, '0' - 52,
                                           '0' - 52, '0' - 52, '0' - 52,
                                           '0' - 52, '0' - 52, '+' - 62,
                                           '/' - 63, 'A', 0, 0);

    last = src + len;

    while (last - src >= 16) {
        in = _mm_loadu_si128((const __m128i *) src);
        in = _mm_shuffle_epi8(in, spread);

        t0 = _mm_and_si128(in, _mm_set1_epi32(0x0fc0fc00));
        t1 = _mm_mulhi_epu16(t0, _mm_set1_epi32(0x04000040));
        t2 = _mm_and_si128(in, _mm_set1_epi32(0x003f03f0));
        t3 = _mm_mullo_epi16(t2, _mm_set1_epi32(0x01000010));
        idx = _mm_or_si128(t1, t3);

        res = _mm_subs_epu8(idx, _mm_set1_epi8(51));
        less = _mm_cmpgt_epi8(_mm_set1_epi8(26), idx);
        res = _mm_or_si128(res, _mm_and_si128(less, _mm_set1_epi8(13)));
        res = _mm_shuffle_epi8(offsets, res);
        res = _mm_add_epi8(res, idx);

        _mm_storeu_si128((__m128i *) dst, res);

        src += 12;
        dst += 16;
    }

    return ngx_ext_base64_scalar(dst, src, last - src);
}


static ngx_uint_t
ngx_ext_base64_has_ssse3(void)
{
    unsigned int  a, b, c, d;

    if (__get_cpuid(1, &a, &b, &c, &d) == 0) {
        return 0;
    }

    return (c & bit_SSSE3) != 0;
}

#endif


/* whole groups: len is a multiple of 3 */

static u_char *
ngx_ext_base64_groups(u_char *dst, const u_char *src, size_t len)
{
#if (NGX_EXT_B64_SSSE3)

    /* asked once per process: the shared objects keep no state of their own */

    if (ngx_ext && len >= 16) {
        if (ngx_ext->base64_simd == 0) {
            ngx_ext->base64_simd = ngx_ext_base64_has_ssse3() ? 2 : 1;
        }

        if (ngx_ext->base64_simd == 2) {
            return ngx_ext_base64_ssse3(dst, src, len);
        }
    }

#endif

    return ngx_ext_base64_scalar(dst, src, len);
}


static u_char *
ngx_ext_base64_tail(u_char *dst, const u_char *src, size_t len)
{
    uint16_t  c;
    uint32_t  v;

    if (len == 0) {
        return dst;
    }

    v = (uint32_t) src[0] << 16;

    if (len == 2) {
        v |= (uint32_t) src[1] << 8;
    }

    c = ngx_ext_b64_pairs.pair[v >> 12];
    dst[0] = (u_char) c;
    dst[1] = (u_char) (c >> 8);

    if (len == 2) {
        dst[2] = (u_char) (ngx_ext_b64_pairs.pair[v & 0xfff] & 0xff);

    } else {
        dst[2] = '=';
    }

    dst[3] = '=';

    return dst + 4;
}


u_char *
ngx_ext_encode_base64(u_char *dst, const u_char *src, size_t len)
{
    size_t  whole;

    whole = len - len % 3;

    dst = ngx_ext_base64_groups(dst, src, whole);

    return ngx_ext_base64_tail(dst, src + whole, len - whole);
}


void
ngx_ext_base64_init(ngx_ext_base64_t *b)
{
    b->ncarry = 0;
}


u_char *
ngx_ext_base64_update(ngx_ext_base64_t *b, u_char *dst, const u_char *src,
    size_t len)
{
    size_t  whole;

    /* the bytes carried over are made a group first, if this piece can */

    while (b->ncarry && len) {
        b->carry[b->ncarry++] = *src++;
        len--;

        if (b->ncarry == 3) {
            dst = ngx_ext_base64_groups(dst, b->carry, 3);
            b->ncarry = 0;
        }
    }

    whole = len - len % 3;

    dst = ngx_ext_base64_groups(dst, src, whole);

    for (src += whole, len -= whole; len; len--) {
        b->carry[b->ncarry++] = *src++;
    }

    return dst;
}


u_char *
ngx_ext_base64_final(ngx_ext_base64_t *b, u_char *dst)
{
    dst = ngx_ext_base64_tail(dst, b->carry, b->ncarry);

    b->ncarry = 0;

    return dst;
}
