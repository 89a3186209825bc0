/*
 * The base64 encoder against nginx's own: the same bytes for every length
 * of a few groups (each tail and padding), for random data, and when the
 * input comes in pieces split anywhere, empty pieces included.
 */

#include "unit_support.h"
#include "nginx_ext_base64.h"

#include <algorithm>
#include <random>


namespace {

// Gives the expected text. The result's length is the one ngx_encode_base64 stores in dst.len, and
// the spare byte in out keeps the buffer non-empty even for empty input.
std::string
nginx_base64(const std::vector<u_char> &in)
{
    ngx_str_t            src, dst;
    std::vector<u_char>  out(ngx_base64_encoded_length(in.size()) + 1);

    src.data = (u_char *) in.data();
    src.len = in.size();
    dst.data = out.data();

    ngx_encode_base64(&dst, &src);

    return std::string((char *) dst.data, dst.len);
}


/* our output; the guard bytes around it must stay as they were */
std::string
ours(const std::vector<u_char> &in, const std::vector<size_t> &cuts)
{
    size_t               expect, at, i;
    u_char              *p, *start;
    ngx_ext_base64_t     b;
    // Eight guard bytes of 0xAB lie on each side of the expected output, so a write just before or
    // just past it shows up in the checks below.
    std::vector<u_char>  out(ngx_base64_encoded_length(in.size()) + 16, 0xAB);

    expect = ngx_base64_encoded_length(in.size());
    start = out.data() + 8;

    if (cuts.empty()) {
        p = ngx_ext_encode_base64(start, in.data(), in.size());

    } else {
        ngx_ext_base64_init(&b);
        p = start;
        at = 0;

        // Cuts are ascending end offsets, and the extra last round takes what remains up to
        // in.size(). For 5 bytes and cuts {2, 2} the pieces are 2, 0 and 3 bytes long. A
        // descending cut would make to - at wrap around.
        for (i = 0; i <= cuts.size(); i++) {
            size_t  to = (i < cuts.size()) ? cuts[i] : in.size();

            p = ngx_ext_base64_update(&b, p, in.data() + at, to - at);
            at = to;
        }

        p = ngx_ext_base64_final(&b, p);
    }

    EXPECT_EQ((size_t) (p - start), expect);

    for (i = 0; i < 8; i++) {
        EXPECT_EQ(out[i], 0xAB) << "before, byte " << i;
        EXPECT_EQ(out[8 + expect + i], 0xAB) << "after, byte " << i;
    }

    return std::string((char *) start, p - start);
}


std::vector<u_char>
random_bytes(std::mt19937 &rng, size_t n)
{
    std::vector<u_char>  v(n);

    for (auto &c : v) {
        c = (u_char) rng();
    }

    return v;
}


TEST(Base64, EveryLengthMatchesNginx)
{
    // The fixed seed makes each run use the same bytes, so a reported length can be reproduced.
    std::mt19937  rng(20270103);

    for (size_t n = 0; n <= 300; n++) {
        std::vector<u_char>  in = random_bytes(rng, n);

        ASSERT_EQ(ours(in, {}), nginx_base64(in)) << "length " << n;
    }
}


/* every value in every position of a group, and the known vectors */

TEST(Base64, EveryByteValueAndKnownText)
{
    std::vector<u_char>  in;

    for (int shift = 0; shift < 3; shift++) {
        // The leading zeros move value c to position (shift + c) % 3 of its group, so three rounds
        // put each value in each position. The totals of 256, 257 and 258 bytes also end in tails
        // of 1, 2 and 0.
        in.assign(shift, 0);

        for (int c = 0; c < 256; c++) {
            in.push_back((u_char) c);
        }

        EXPECT_EQ(ours(in, {}), nginx_base64(in)) << "shift " << shift;
    }

    const std::pair<const char *, const char *>  known[] = {
        { "", "" }, { "f", "Zg==" }, { "fo", "Zm8=" }, { "foo", "Zm9v" },
        { "foob", "Zm9vYg==" }, { "fooba", "Zm9vYmE=" },
        { "foobar", "Zm9vYmFy" }, { "\xff\xff\xfe", "///+" }
    };

    for (const auto &k : known) {
        in.assign(k.first, k.first + strlen(k.first));
        EXPECT_EQ(ours(in, {}), k.second) << k.first;
    }
}


TEST(Base64, PiecesSplitAnywhere)
{
    std::mt19937  rng(7);

    for (int round = 0; round < 2000; round++) {
        size_t               n = rng() % 200;
        std::vector<u_char>  in = random_bytes(rng, n);
        std::vector<size_t>  cuts;
        size_t               k = 1 + rng() % 8;

        for (size_t i = 0; i < k; i++) {
            // An offset may be 0, n or a repeat of another, which yields empty pieces at the
            // start, end or middle. At least one cut is made, so the init, update and final path
            // runs even when n is 0.
            cuts.push_back(n ? rng() % (n + 1) : 0);
        }

        // ours() needs the offsets in ascending order.
        std::sort(cuts.begin(), cuts.end());

        ASSERT_EQ(ours(in, cuts), nginx_base64(in))
            << "length " << n << ", round " << round;
    }
}


/* pieces of one and two bytes carry over across several updates */

TEST(Base64, TinyPieces)
{
    std::mt19937  rng(11);

    for (size_t n = 0; n <= 40; n++) {
        std::vector<u_char>  in = random_bytes(rng, n);
        std::vector<size_t>  ones, twos;

        for (size_t i = 1; i < n; i++) {
            ones.push_back(i);
        }

        // For n = 5 the cuts are 2 and 4, giving pieces of 2, 2 and 1 bytes. Up to n = 2 there is
        // no cut, and ours() encodes in one call.
        for (size_t i = 2; i < n; i += 2) {
            twos.push_back(i);
        }

        EXPECT_EQ(ours(in, ones), nginx_base64(in)) << "bytes, " << n;
        EXPECT_EQ(ours(in, twos), nginx_base64(in)) << "pairs, " << n;
    }
}

}  // namespace
