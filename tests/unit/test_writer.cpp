/*
 * The bounded writer's one rule at the end of its room: a piece that fits
 * (an exact fit included) is written whole, any other leaves every byte as
 * it was and is counted; later pieces are tried on their own.
 */

#include "unit_support.h"
#include "nginx_ext_writer.h"


namespace {

// The writer is told of SIZE bytes, while the buffer has GUARD more behind them. FILL differs from
// the 'a' and 'p' that are written, so a stray write shows.
const size_t  SIZE = 16;
const size_t  GUARD = 8;
const u_char  FILL = 0xAB;

// One value for each writer call that put() can make.
enum class Way { append, lit, str, chr, parts, printf, take };

// The room for the piece is SIZE - before - hold. With 4 written and 5 held, 16 - 4 - 5 leaves 7,
// so 7 bytes fit and 8 do not.
struct Case {
    const char  *name;
    size_t       before;    /* bytes written first */
    size_t       hold;      /* then held back */
    Way          way;
    size_t       len;       /* the piece */
    bool         fits;
};

const Case  cases[] = {
    { "empty piece, no room left",      16, 0, Way::append, 0,  true },
    { "exact fit",                      10, 0, Way::append, 6,  true },
    { "one byte over",                  10, 0, Way::append, 7,  false },
    { "literal, exact fit",             14, 0, Way::lit,    2,  true },
    { "literal, one byte over",         15, 0, Way::lit,    2,  false },
    { "string, exact fit",               0, 0, Way::str,    16, true },
    { "string, one byte over",           0, 0, Way::str,    17, false },
    { "char into the last byte",        15, 0, Way::chr,    1,  true },
    { "char, no room left",             16, 0, Way::chr,    1,  false },
    { "parts, exact fit",                4, 0, Way::parts,  12, true },
    { "parts, one over: no part",        4, 0, Way::parts,  13, false },
    { "formatted, exact fit",            6, 0, Way::printf, 10, true },
    { "formatted, one byte over",        6, 0, Way::printf, 11, false },
    { "taken, exact fit",                0, 0, Way::take,   16, true },
    { "taken, one byte over",            0, 0, Way::take,   17, false },
    { "held bytes are no room: fit",     4, 5, Way::append, 7,  true },
    { "held bytes are no room: over",    4, 5, Way::append, 8,  false },
};


// Writes the piece in the chosen way and brings the results to one form, NGX_OK or NGX_DECLINED,
// so that one set of checks serves all rows of the table.
ngx_int_t
put(ngx_ext_writer_t *w, Way way, const std::string &piece)
{
    u_char     *p;
    ngx_str_t   s, a, b;

    s.data = (u_char *) piece.data();
    s.len = piece.size();

    switch (way) {

    case Way::append:
        return ngx_ext_writer_append(w, piece.data(), piece.size());

    case Way::lit:
        // The literal is fixed at two bytes and the piece is not used, so rows of this kind must
        // give len as 2; for the same reason char rows give 1.
        return ngx_ext_writer_lit(w, "pp");

    case Way::str:
        return ngx_ext_writer_str(w, &s);

    case Way::chr:
        return ngx_ext_writer_char(w, 'p');

    case Way::parts:
        /* three parts, the middle one empty */
        a = s;
        // A piece of 13 is split into 6, 0 and 7. With 12 bytes of room the first part alone would
        // fit, so the row shows that the parts are measured together before any is written.
        a.len = s.len / 2;
        b.data = s.data + a.len;
        b.len = s.len - a.len;
        return ngx_ext_writer_parts(w, { a, ngx_ext_lit(""), b });

    case Way::printf:
        return ngx_ext_writer_printf(w, "%s", piece.c_str());

    case Way::take:
        p = ngx_ext_writer_take(w, piece.size());
        // A take reports refusal by a null pointer, turned here into the code the other ways
        // return. On success the bytes already count as written, and the caller fills them in.
        if (p == NULL) {
            return NGX_DECLINED;
        }
        ngx_memcpy(p, piece.data(), piece.size());
        return NGX_OK;
    }

    return NGX_ERROR;
}

}  // namespace


TEST(Writer, AppendsAtTheEndOfTheRoom)
{
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);

        std::vector<u_char>  buf(SIZE + GUARD, FILL);
        // The writer counts refusals in its own field and in this shared counter, so both are
        // checked.
        ngx_atomic_t         counter = 0;
        ngx_ext_writer_t     w;

        ngx_ext_writer_init(&w, buf.data(), SIZE, &counter);

        ASSERT_EQ(ngx_ext_writer_append(&w, std::string(c.before, 'a').data(),
                                        c.before), NGX_OK);
        ASSERT_EQ(ngx_ext_writer_hold(&w, c.hold), NGX_OK);

        // Copied after the setup writes and the hold, so a refused piece is compared with the
        // buffer just as it found it.
        std::vector<u_char>  before = buf;
        std::string          piece(c.len, 'p');

        ngx_int_t  rc = put(&w, c.way, piece);

        if (c.fits) {
            EXPECT_EQ(rc, NGX_OK);
            EXPECT_EQ(ngx_ext_writer_len(&w), c.before + c.len);
            EXPECT_EQ(std::string((char *) buf.data() + c.before, c.len),
                      piece);
            EXPECT_EQ(w.refused, 0u);
            EXPECT_EQ(counter, 0u);

        } else {
            EXPECT_EQ(rc, NGX_DECLINED);
            EXPECT_EQ(ngx_ext_writer_len(&w), c.before);
            EXPECT_EQ(buf, before) << "a refused piece wrote bytes";
            EXPECT_EQ(w.refused, 1u);
            EXPECT_EQ(counter, 1u);
        }

        // Checked for fitting and refused pieces alike: nothing may land behind the room the
        // writer was given.
        for (size_t i = SIZE; i < buf.size(); i++) {
            ASSERT_EQ(buf[i], FILL) << "byte " << i << " past the buffer";
        }
    }
}


TEST(Writer, LaterPiecesAreTriedOnTheirOwn)
{
    u_char            buf[8];
    ngx_atomic_t      counter = 0;
    ngx_ext_writer_t  w;

    ngx_ext_writer_init(&w, buf, sizeof(buf), &counter);

    EXPECT_EQ(ngx_ext_writer_lit(&w, "abcdef"), NGX_OK);
    // Six of eight bytes are used, so three more are refused, yet the two that follow still fit
    // and fill the buffer. The refusal does not close the writer.
    EXPECT_EQ(ngx_ext_writer_lit(&w, "xyz"), NGX_DECLINED);
    EXPECT_EQ(ngx_ext_writer_lit(&w, "gh"), NGX_OK);
    EXPECT_EQ(ngx_ext_writer_char(&w, 'i'), NGX_DECLINED);

    EXPECT_EQ(std::string((char *) buf, ngx_ext_writer_len(&w)), "abcdefgh");
    EXPECT_EQ(w.refused, 2u);
    EXPECT_EQ(counter, 2u);

    /* written again from the start: refusals are the new text's */
    ngx_ext_writer_reset(&w);

    // A reset clears the length and the writer's own count, while the shared counter keeps its
    // total of 2 across texts.
    EXPECT_EQ(ngx_ext_writer_len(&w), 0u);
    EXPECT_EQ(ngx_ext_writer_room(&w), sizeof(buf));
    EXPECT_EQ(w.refused, 0u);
    EXPECT_EQ(counter, 2u);

    /* without a shared counter only the writer counts */
    ngx_ext_writer_init(&w, buf, 0, NULL);
    // A size of 0 is a valid writer with no room, so even one byte is refused; the null counter is
    // passed over.
    EXPECT_EQ(ngx_ext_writer_char(&w, 'a'), NGX_DECLINED);
    EXPECT_EQ(w.refused, 1u);
}


TEST(Writer, HeldBytesAreGivenBackForTheEnding)
{
    u_char            buf[10];
    ngx_ext_writer_t  w;

    ngx_ext_writer_init(&w, buf, sizeof(buf), NULL);

    /* more than the room holds nothing */
    EXPECT_EQ(ngx_ext_writer_hold(&w, 11), NGX_DECLINED);
    // A refused hold takes nothing from the room but counts as a refusal, as a refused piece does.
    EXPECT_EQ(ngx_ext_writer_room(&w), 10u);
    EXPECT_EQ(w.refused, 1u);

    EXPECT_EQ(ngx_ext_writer_hold(&w, 4), NGX_OK);
    // Holding 4 of 10 leaves 6: the line of 8 bytes is refused and the line of 5 goes in.
    EXPECT_EQ(ngx_ext_writer_lit(&w, "head:v\r\n"), NGX_DECLINED);
    EXPECT_EQ(ngx_ext_writer_lit(&w, "h:v\r\n"), NGX_OK);

    ngx_ext_writer_release(&w);

    // The release makes the room 10 - 5 = 5, and the ending of 4 leaves 1.
    EXPECT_EQ(ngx_ext_writer_lit(&w, "\r\n\r\n"), NGX_OK);
    EXPECT_EQ(ngx_ext_writer_room(&w), 1u);
    EXPECT_EQ(std::string((char *) buf, ngx_ext_writer_len(&w)),
              "h:v\r\n\r\n\r\n");

    /* a reset gives held bytes back too */
    EXPECT_EQ(ngx_ext_writer_hold(&w, 1), NGX_OK);
    ngx_ext_writer_reset(&w);
    EXPECT_EQ(ngx_ext_writer_room(&w), 10u);
}


/* a formatted piece is limited by its side buffer, not only by the room */

TEST(Writer, FormattedPieceLongerThanItsSideBufferIsRefused)
{
    std::vector<u_char>  buf(4 * NGX_EXT_WRITER_LINE_SIZE);
    ngx_ext_writer_t     w;
    // The longest text that passes is one byte shorter than the side buffer. The 'y' added below
    // makes it exactly as long, which is refused although the room would hold it.
    std::string          longest(NGX_EXT_WRITER_LINE_SIZE - 1, 'x');

    ngx_ext_writer_init(&w, buf.data(), buf.size(), NULL);

    EXPECT_EQ(ngx_ext_writer_printf(&w, "%s", longest.c_str()), NGX_OK);
    EXPECT_EQ(ngx_ext_writer_printf(&w, "%sy", longest.c_str()),
              NGX_DECLINED);
    EXPECT_EQ(ngx_ext_writer_len(&w), longest.size());
    EXPECT_EQ(w.refused, 1u);

    ngx_str_t  v = ngx_string("end");

    // These are nginx's own formats: %uL reads a 64-bit value, hence the cast, and %V takes a
    // pointer to an ngx_str_t. The text starts right after the longest piece, so the refused one
    // left nothing between them.
    EXPECT_EQ(ngx_ext_writer_printf(&w, "%uL,%V", (uint64_t) 42, &v), NGX_OK);
    EXPECT_EQ(std::string((char *) buf.data() + longest.size(),
                          ngx_ext_writer_len(&w) - longest.size()),
              "42,end");
}
