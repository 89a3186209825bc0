/* the verdict of the controller's exchange on a reply gathered whole */

#include "unit_support.h"


// Passes literal controller replies to _is_http_response_complete and checks its verdict:
// complete, incomplete, malformed or status error. The table test also checks the counters, so
// that a rejected reply raises exactly one and an accepted reply none. Two further tests look at
// the log lines for a status other than 200 and at the length limit. The state is reset before
// each test and again for each row of the table.
class ReplyCheck : public ::testing::Test {
protected:
    void SetUp() override { unit::reset_state(); }

    // The size is passed along, so a NUL inside the reply counts as an ordinary byte and does not
    // shorten it.
    ngx_int_t check(const std::string &s) {
        return _is_http_response_complete((u_char *) s.data(), s.size());
    }
};


// The counter is a pointer to member, so a row can name a field of the statistics without needing
// the live object.
struct ReplyCase {
    const char   *name;
    std::string   reply;
    ngx_int_t     result;
    ngx_atomic_t  ngx_ext_access_log_stats_t::*counter;   /* or NULL */
};


TEST_F(ReplyCheck, TableOfReplies)
{
    using S = ngx_ext_access_log_stats_t;

    const ngx_int_t  COMPLETE = NGX_EXT_RESP_COMPLETE;
    const ngx_int_t  MALFORMED = NGX_EXT_RESP_MALFORMED;
    const ngx_int_t  INCOMPLETE = NGX_EXT_RESP_INCOMPLETE;
    const ngx_int_t  STATUS_ERROR = NGX_EXT_RESP_STATUS_ERROR;

    const ReplyCase  cases[] = {
        { "complete", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n"
                      "0123456789", COMPLETE, NULL },
        { "body longer than its length",
          "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n0123", COMPLETE,
          NULL },
        { "short body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123",
          INCOMPLETE, &S::http_resp_incomplete },
        { "other status", "HTTP/1.1 503 Busy\r\nContent-Length: 0\r\n\r\n",
          STATUS_ERROR, &S::http_resp_status_error },
        { "status line of 11 bytes", "HTTP/1.1 20\r\n\r\n",
          MALFORMED, &S::http_resp_status_large },
        { "no blank line", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n",
          MALFORMED, &S::http_resp_no_header },
        { "a length in lower case is the length",
          "HTTP/1.1 200 OK\r\ncontent-length: 99\r\n\r\nab", INCOMPLETE,
          &S::http_resp_incomplete },
        { "a length named inside another header is not one",
          "HTTP/1.1 200 OK\r\nX-Note: Content-Length: 99\r\n\r\nab",
          COMPLETE, NULL },
        { "chunked without length is complete at once",
          "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab",
          COMPLETE, NULL },
        { "length that does not convert",
          "HTTP/1.1 200 OK\r\nContent-Length: 1x\r\n\r\nabcdef",
          INCOMPLETE, &S::http_resp_incomplete },
        { "length with blanks and tabs",
          "HTTP/1.1 200 OK\r\nContent-Length: \t 3\r\n\r\nabc", COMPLETE,
          NULL },
        { "status is not digits",
          "HTTP/1.1 abc OK\r\n\r\n", STATUS_ERROR,
          &S::http_resp_status_error },
        { "NUL before the blank line",
          std::string("HTTP/1.1 200 OK\r\n\0\r\n\r\n", 22), MALFORMED,
          &S::http_resp_no_header },
        { "empty", "", MALFORMED, &S::http_resp_no_header },
        { "protocol text is not examined", "XXXXXXXX 200 whatever\r\n\r\n",
          COMPLETE, NULL },
    };

    for (const auto &c : cases) {
        unit::reset_state();

        EXPECT_EQ(check(c.reply), c.result) << c.name;

        ngx_atomic_t  *all = (ngx_atomic_t *) &ngx_ext->log_stats;
        size_t         n = sizeof(ngx_ext->log_stats) / sizeof(ngx_atomic_t);
        size_t         raised = 0;

        for (size_t i = 0; i < n; i++) {
            raised += all[i];
        }

        if (c.counter) {
            EXPECT_EQ(ngx_ext->log_stats.*(c.counter), 1u) << c.name;
            EXPECT_EQ(raised, 1u) << c.name << ": one counter only";

        } else {
            EXPECT_EQ(raised, 0u) << c.name;
        }
    }
}


TEST_F(ReplyCheck, NonOkStatusIsLoggedAtInfo)
{
    unit::LogCapture  cap;
    // The fixture has no TearDown, so the test puts the server name back itself.
    ngx_str_t         saved = ngx_ext->remote_logging_stat_server;

    ngx_ext->remote_logging_stat_server = unit::str("https://ctl:9001");

    EXPECT_EQ(check("HTTP/1.1 503 Busy\r\n\r\n"), NGX_EXT_RESP_STATUS_ERROR);
    // Same verdict as for 503, but x03 is not a number, so the log gets the other wording.
    EXPECT_EQ(check("HTTP/1.1 x03 Busy\r\n\r\n"), NGX_EXT_RESP_STATUS_ERROR);

    ngx_ext->remote_logging_stat_server = saved;

    EXPECT_EQ(cap.count("[info]"), 2u) << cap.text();
    EXPECT_EQ(cap.count("controller \"https://ctl:9001\" answered 503"), 1u)
        << cap.text();
    EXPECT_EQ(cap.count("controller \"https://ctl:9001\" answered a status "
                        "that is not a number"), 1u) << cap.text();
}


TEST_F(ReplyCheck, OnlyTheGivenLengthIsRead)
{
    /* a complete reply followed by bytes the check must not look at */
    std::string  s = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nabcd";
    std::string  padded = s + std::string(64, '\0');

    EXPECT_EQ(_is_http_response_complete((u_char *) padded.data(), s.size()),
              NGX_EXT_RESP_COMPLETE);
    // One byte less leaves 3 of 4 body bytes. The fourth still lies in memory behind them, so a
    // check that read past the given length would report a complete reply.
    EXPECT_EQ(_is_http_response_complete((u_char *) padded.data(),
                                         s.size() - 1),
              NGX_EXT_RESP_INCOMPLETE);
    // 20 bytes cover the status line with its CRLF, 17 bytes, and the first three letters of the
    // next header, so there is no blank line.
    EXPECT_EQ(_is_http_response_complete((u_char *) padded.data(), 20),
              NGX_EXT_RESP_MALFORMED);
}
