
/*
 * Base64 by twelve bits at a time: a table of 4096 character pairs, made
 * when compiling, turns each half of a three-byte group into its two
 * characters.
 */


#include "nginx_ext_base64.h"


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
ngx_ext_base64_groups(u_char *dst, const u_char *src, size_t len)
{
    uint16_t       c[4];
    uint32_t       v;
    uint64_t       w;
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

        c[0] = ngx_ext_b64_pairs.pair[(w >> 52) & 0xfff];
        c[1] = ngx_ext_b64_pairs.pair[(w >> 40) & 0xfff];
        c[2] = ngx_ext_b64_pairs.pair[(w >> 28) & 0xfff];
        c[3] = ngx_ext_b64_pairs.pair[(w >> 16) & 0xfff];

        ngx_memcpy(dst, c, 8);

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
