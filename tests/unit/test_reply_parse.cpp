/* the record sender's reading of collector replies */

#include "unit_support.h"

#include <vector>


// Runs reply bytes through ngx_ext_reply_parse and collects the status and close flag of each
// finished reply. The parse helper plays the part of the socket: it cuts the input into pieces,
// keeps one parser state across them, and goes on after each reply until the bytes run out or the
// parser reports an error. The table is run with several piece sizes, because the result must not
// depend on where a read happens to end. A last test covers a reply that is ended by the
// connection itself.
struct Parsed {
    std::vector<ngx_uint_t>  statuses;
    std::vector<bool>        closes;
    ngx_int_t                last;      /* NGX_AGAIN or NGX_ERROR at the end */
    ngx_uint_t               state;
};


/* feeds the bytes in pieces of `step`, as reads would return them */

static Parsed
parse(const std::string &s, size_t step)
{
    Parsed           out;
    ngx_ext_reply_t  p;
    size_t           off, n;
    u_char          *pos, *last;
    ngx_int_t        rc;

    // A zeroed structure is the parser's starting state.
    ngx_memzero(&p, sizeof(ngx_ext_reply_t));
    // Stays in place when the input simply runs out, so NGX_AGAIN at the end does not mean that a
    // reply is left half read.
    out.last = NGX_AGAIN;

    for (off = 0; off < s.size(); off += n) {
        // The last piece may be shorter: 38 bytes in steps of 7 give five full pieces and one of
        // 3.
        n = std::min(step, s.size() - off);
        pos = (u_char *) s.data() + off;
        last = pos + n;

        // One piece can hold the end of a reply and the start of the next. The parser moves pos
        // forward, and the loop calls it again for what is left.
        while (pos < last) {
            rc = ngx_ext_reply_parse(&p, &pos, last);

            if (rc == NGX_AGAIN) {
                break;
            }

            if (rc == NGX_ERROR) {
                out.last = NGX_ERROR;
                // Returns without setting state, which is filled in only when the input was read
                // to its end.
                return out;
            }

            // Status and close flag are taken before the clearing below prepares the parser for
            // the next reply.
            out.statuses.push_back(p.status);
            out.closes.push_back(p.close);
            // Clears the fields in front of line and leaves line and whatever follows it as they
            // are.
            ngx_memzero(&p, offsetof(ngx_ext_reply_t, line));
        }
    }

    out.state = p.state;
    return out;
}


struct ParseCase {
    const char               *name;
    std::string               bytes;
    std::vector<ngx_uint_t>   statuses;
    ngx_int_t                 last;
    bool                      close;    /* of the last complete reply */
};


TEST(ReplyParse, TableOfReplies)
{
    // Chunk sizes are hexadecimal: the chunk marked 10 carries 16 bytes. The 204 in the pipelined
    // row ends at its blank line without any length. The TLS row states its size because the bytes
    // contain a NUL.
    const ParseCase  cases[] = {
        { "empty 200", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
          {200}, NGX_AGAIN, false },
        { "pipelined, with bodies",
          "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc"
          "HTTP/1.1 503 Busy\r\ncontent-length:  5\r\n\r\nhello"
          "HTTP/1.1 204 No Content\r\n\r\n",
          {200, 503, 204}, NGX_AGAIN, false },
        { "chunked with trailer",
          "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
          "3;x=y\r\nabc\r\n10\r\n0123456789abcdef\r\n0\r\nT: 1\r\n\r\n"
          "HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n",
          {200, 201}, NGX_AGAIN, false },
        { "interim replies answer nothing",
          "HTTP/1.1 100 Continue\r\n\r\n"
          "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
          {200}, NGX_AGAIN, false },
        { "connection close",
          "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\n\r\n",
          {200}, NGX_AGAIN, true },
        { "HTTP/1.0 closes unless kept alive",
          "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n",
          {200}, NGX_AGAIN, true },
        { "HTTP/1.0 kept alive",
          "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\n"
          "Content-Length: 0\r\n\r\n",
          {200}, NGX_AGAIN, false },
        { "bare LF line ends", "HTTP/1.1 200 OK\nContent-Length: 0\n\n",
          {200}, NGX_AGAIN, false },
        { "a long header line is skipped whole",
          "HTTP/1.1 200 OK\r\nX-Long: " + std::string(1000, 'a')
          + "\r\nContent-Length: 1\r\n\r\nx", {200}, NGX_AGAIN, false },
        { "TLS alert bytes", std::string("\x15\x03\x01\x00\x02\x02\x46", 7),
          {}, NGX_ERROR, false },
        { "plain text", "hello there\r\n", {}, NGX_ERROR, false },
        { "no status code", "HTTP/1.1 OK\r\n\r\n", {}, NGX_ERROR, false },
        { "bad length",
          "HTTP/1.1 200 OK\r\nContent-Length: x\r\n\r\n", {}, NGX_ERROR,
          false },
        { "bad chunk size",
          "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
          {}, NGX_ERROR, false },
        { "answer after a good one is garbage",
          "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\nSSH-2.0\r\n",
          {200}, NGX_ERROR, false },
    };

    for (const ParseCase &c : cases) {
        // Whole input, single bytes and sevens: the last two cut through status lines, header
        // names, chunk sizes and line ends.
        for (size_t step : {c.bytes.size(), (size_t) 1, (size_t) 7}) {
            Parsed  out = parse(c.bytes, step);

            EXPECT_EQ(out.statuses, c.statuses) << c.name << " step " << step;
            EXPECT_EQ(out.last, c.last) << c.name << " step " << step;

            // Rows that fail before any reply is complete have no flag to compare.
            if (!out.closes.empty()) {
                EXPECT_EQ(out.closes.back(), c.close) << c.name;
            }
        }
    }
}


TEST(ReplyParse, ReplyWithoutLengthEndsWithTheConnection)
{
    // Neither a length nor chunked coding says where the body ends, so no reply is reported and
    // the parser stays in the state that waits for the close.
    Parsed  out = parse("HTTP/1.1 200 OK\r\n\r\nsome body", 4);

    EXPECT_TRUE(out.statuses.empty());
    EXPECT_EQ(out.state, (ngx_uint_t) NGX_EXT_REPLY_UNTIL_CLOSE);
}
