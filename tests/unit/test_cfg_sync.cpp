/* logging-mode gates, the heartbeat request and the reply's settings */

#include "unit_support.h"


// Checks what each logging mode lets through, which bytes the heartbeat request carries and how a
// reply changes the settings. The settings live in the shared ngx_ext, so the fixture resets the
// state before and after each test. Requests are built in a guarded buffer by build_heartbeat();
// replies are composed by reply_with() and applied by settings_from(). The last two tests run the
// whole exchange against a local controller, holding the peer statistics mutex around the send.
class CfgSync : public ::testing::Test {
protected:
    void SetUp() override { unit::reset_state(); }
    void TearDown() override { unit::reset_state(); }
};


struct GateCase {
    // An int rather than a LogMode, so that the table can hold 4 and 7, which name no mode, and
    // cast them at the call.
    int          mode;
    const char  *text;
    int          log, header, payload;
};


TEST(LogModeGates, TableOfModes)
{
    const int  GO = NGX_EXT_LOG_GO, SKIP = NGX_EXT_LOG_SKIP;

    // Each step from 0 to 3 drops one more part: payload, then header, then the log itself. A
    // number outside the modes gets the gates of minimum, so it still logs but sends neither
    // header nor payload.
    const GateCase  cases[] = {
        { 0, "default",   GO,   GO,   GO },
        { 1, "metadata",  GO,   GO,   SKIP },
        { 2, "minimum",   GO,   SKIP, SKIP },
        { 3, "nologging", SKIP, SKIP, SKIP },
        { 7, "unknown",   GO,   SKIP, SKIP },
        { 4, "unknown",   GO,   SKIP, SKIP },
    };

    for (const auto &c : cases) {
        LogMode  m = (LogMode) c.mode;

        EXPECT_STREQ(get_log_mode_str(m), c.text) << c.mode;
        EXPECT_EQ(should_log(m), c.log) << c.mode;
        EXPECT_EQ(should_log_header(m), c.header) << c.mode;
        EXPECT_EQ(should_log_payload(m), c.payload) << c.mode;
    }
}


TEST(LogModeGates, TextParsesExactly)
{
    // The match is on the whole text and its case, so "Metadata" and "minimum " with a trailing
    // blank both miss. A miss gives the default mode, the one that logs the most, and not the
    // nearest name.
    const std::pair<const char *, LogMode>  cases[] = {
        { "default", DefaultLogMode },
        { "metadata", MetaDataLogMode },
        { "minimum", MinimumLogMode },
        { "nologging", NoLogMode },
        { "Metadata", DefaultLogMode },
        { "minimum ", DefaultLogMode },
        { "", DefaultLogMode },
        { "unknown", DefaultLogMode },
        { "nolog", DefaultLogMode },
    };

    for (const auto &c : cases) {
        EXPECT_EQ(get_log_mode(c.first), c.second) << '"' << c.first << '"';
    }
}


TEST_F(CfgSync, ThreadGateFollowsTheWorkerMode)
{
    // No mode has been stored yet: after the reset the worker is in the default mode, which logs.
    EXPECT_EQ(should_log_thread(), NGX_EXT_LOG_GO);
    ngx_ext->sensor_log_mode.store(NoLogMode);
    EXPECT_EQ(get_log_mode_direct(), NoLogMode);
    EXPECT_EQ(should_log_thread(), NGX_EXT_LOG_SKIP);
    ngx_ext->sensor_log_mode.store(MinimumLogMode);
    EXPECT_EQ(should_log_thread(), NGX_EXT_LOG_GO);
}


TEST_F(CfgSync, ModeFromTheAuthorizersContext)
{
    ngx_http_request_t           r;
    // An nginx request finds a module's context at ctx[ctx_index]. Four empty slots with the index
    // set to 2 below make sure the lookup follows the index and does not just take the first slot.
    void                        *ctx[4] = { NULL, NULL, NULL, NULL };
    ngx_http_auth_request_ctx_t  actx;
    ngx_uint_t                   saved = gatekin.ctx_index;
    LogMode                      m = NoLogMode;

    ngx_memzero(&r, sizeof(r));
    ngx_memzero(&actx, sizeof(actx));
    r.ctx = ctx;
    gatekin.ctx_index = 2;

    // With slot 2 empty the call reports NONE but still writes its result. The variable started as
    // NoLogMode, so reading DefaultLogMode here proves the write.
    EXPECT_EQ(get_log_mode_from_auth(&r, &m), NGX_EXT_AUTH_MODE_NONE);
    EXPECT_EQ(m, DefaultLogMode);

    actx.gates.log_mode = MetaDataLogMode;
    ctx[2] = &actx;

    EXPECT_EQ(get_log_mode_from_auth(&r, &m), NGX_EXT_AUTH_MODE_FOUND);
    EXPECT_EQ(m, MetaDataLogMode);

    // The index is a global that the fixture's reset is not relied on to restore. The checks above
    // are EXPECTs, which do not return early, so this line is reached even when one fails.
    gatekin.ctx_index = saved;
}


static std::string
build_heartbeat(size_t size = NGX_EXT_CFG_SYNC_BUFFER_SIZE)
{
    // The builder is told about size bytes, but the vector has 64 more, filled with 0xAB. A write
    // past the limit lands there and shows as a changed byte instead of damaging the heap.
    std::vector<u_char>  buf(size + 64, 0xAB);
    size_t               n;

    n = ngx_ext_build_cfg_sync_request(buf.data(), size, unit::log());

    for (size_t i = size; i < buf.size(); i++) {
        EXPECT_EQ(buf[i], 0xAB) << "byte " << i << " past the buffer";
    }

    EXPECT_LE(n, size);

    // The text is taken by the returned length, so a result of 0 gives an empty string, which is
    // how a request that was not built appears to the callers.
    return std::string((char *) buf.data(), n);
}


TEST_F(CfgSync, HeartbeatRequestBytes)
{
    ngx_ext->instance_name = unit::str("blue");
    ngx_ext->sensor_log_mode.store(MetaDataLogMode);

    EXPECT_EQ(build_heartbeat(),
              "POST /quorvex/heartbeat/v1?sensor=nginx HTTP/1.1\r\n"
              "Host: " NGX_EXT_SERVICE_HOST "\r\n"
              "X-Qv-Sensor-Hostname: web-01\r\n"
              "X-Qv-Sensor-Instance: blue\r\n"
              "X-Qv-Sensor-Logging-Level: metadata\r\n"
              "\r\n");

    // A null instance name drops its whole line; a header with an empty value is not sent.
    ngx_str_null(&ngx_ext->instance_name);
    ngx_ext->sensor_log_mode.store(NoLogMode);

    EXPECT_EQ(build_heartbeat(),
              "POST /quorvex/heartbeat/v1?sensor=nginx HTTP/1.1\r\n"
              "Host: " NGX_EXT_SERVICE_HOST "\r\n"
              "X-Qv-Sensor-Hostname: web-01\r\n"
              "X-Qv-Sensor-Logging-Level: nologging\r\n"
              "\r\n");
}


TEST_F(CfgSync, HeartbeatNamesAreCopiedByLength)
{
    static u_char  name[] = "blueXXXX";

    // An ngx_str_t need not end in a null byte. Here the data runs on for four more characters
    // after the length of 4, so a copy that looked for the terminator would send "blueXXXX".
    ngx_ext->instance_name.data = name;
    ngx_ext->instance_name.len = 4;

    std::string  hb = build_heartbeat();

    EXPECT_NE(hb.find("X-Qv-Sensor-Instance: blue\r\n"), std::string::npos);
    EXPECT_EQ(hb.find("XXXX"), std::string::npos);
}


TEST_F(CfgSync, OversizedNamesAreLeftOutNotWrittenPastTheBuffer)
{
    unit::LogCapture  cap;
    /* sizes around the request buffer's */
    std::string       big(NGX_EXT_CFG_SYNC_BUFFER_SIZE + 952, 'i');
    ngx_str_t         saved_host = unit::cycle()->hostname;
    std::string       host(NGX_EXT_CFG_SYNC_BUFFER_SIZE - 148, 'h');

    // The instance name alone is larger than the whole buffer, so its line has to go while the
    // host line before it and the level line after it stay.
    ngx_ext->instance_name = unit::str(big);

    std::string  hb = build_heartbeat();

    EXPECT_EQ(hb.find("X-Qv-Sensor-Instance"), std::string::npos);
    EXPECT_NE(hb.find("X-Qv-Sensor-Hostname: web-01\r\n"), std::string::npos);
    // The level line is 36 bytes with its line end and the blank line adds 2, which makes 38.
    // Checking the very end of the text shows that the request is still properly closed after a
    // line was left out.
    EXPECT_EQ(hb.compare(hb.size() - 38, 38,
                         "X-Qv-Sensor-Logging-Level: default\r\n\r\n"), 0);

    /* a host name that fits alone, leaving no room for the instance */
    unit::cycle()->hostname = unit::str(host);
    // The host line comes first and takes the room, so even the 28 bytes of "X-Qv-Sensor-Instance:
    // blue" and its line end no longer fit. The closing level line is still there, so its space
    // must be kept back before optional lines are added.
    ngx_ext->instance_name = unit::str("blue");

    hb = build_heartbeat();

    EXPECT_NE(hb.find("X-Qv-Sensor-Hostname: " + host + "\r\n"),
              std::string::npos);
    EXPECT_EQ(hb.find("X-Qv-Sensor-Instance"), std::string::npos);
    EXPECT_EQ(hb.compare(hb.size() - 38, 38,
                         "X-Qv-Sensor-Logging-Level: default\r\n\r\n"), 0);

    /* a host name that does not fit at all */
    host.assign(NGX_EXT_CFG_SYNC_BUFFER_SIZE + 52, 'h');
    unit::cycle()->hostname = unit::str(host);

    hb = build_heartbeat();
    // Leaving out the host does not stop the builder: the short instance name that lost its place
    // above now fits again.
    EXPECT_EQ(hb.find("X-Qv-Sensor-Hostname"), std::string::npos);
    EXPECT_NE(hb.find("X-Qv-Sensor-Instance: blue\r\n"), std::string::npos);

    /* every kind of cut is noted once per worker, not per request */
    for (int i = 0; i < 5; i++) {
        build_heartbeat();
    }

    // The host name belongs to the shared cycle and points into a local string here, so it has to
    // be put back before this test ends.
    unit::cycle()->hostname = saved_host;

    EXPECT_LE(cap.count("instance name of"), 1u);
    EXPECT_LE(cap.count("host name of"), 1u);
    // Each such message must be about either the instance or the host, so the two counts have to
    // add up to the total.
    EXPECT_EQ(cap.count("does not fit the request buffer"),
              cap.count("instance name of") + cap.count("host name of"));
    EXPECT_GE(cap.count("does not fit the request buffer"), 1u);

    /* a tiny buffer still stays in bounds */
    build_heartbeat(16);
    build_heartbeat(1);
}


/* a request is sent whole or not at all: nothing cut is ever sent */

TEST_F(CfgSync, RequestThatCannotFitIsNotBuilt)
{
    const std::string  head = "POST /quorvex/heartbeat/v1?sensor=nginx "
                              "HTTP/1.1\r\n"
                              "Host: " NGX_EXT_SERVICE_HOST "\r\n";
    const std::string  tail = "X-Qv-Sensor-Logging-Level: default\r\n\r\n";
    ngx_str_t          saved_host = unit::cycle()->hostname;

    // Without a host name and an instance name just the fixed lines remain, which makes the
    // smallest possible request and gives an exact size to test against.
    ngx_str_null(&unit::cycle()->hostname);

    /* the fixed lines exactly fill the buffer */
    EXPECT_EQ(build_heartbeat(head.size() + tail.size()), head + tail);

    // One byte less than the fixed lines is enough to get nothing, and so is a buffer that holds
    // the head but not the tail. With size 0 the guard bytes start at once, so even a single
    // terminator would be noticed.
    const size_t  sizes[] = { head.size() + tail.size() - 1, head.size(),
                              head.size() - 1, 16, 1, 0 };

    for (size_t size : sizes) {
        EXPECT_EQ(build_heartbeat(size), "") << "size " << size;
    }

    unit::cycle()->hostname = saved_host;
}


/* the reply's settings, applied to one reply each */

static void
settings_from(const std::string &reply)
{
    parse_cfg_sync_response((u_char *) reply.data(), reply.size(),
                            unit::log());
}


static std::string
reply_with(const std::string &headers, const std::string &body = "")
{
    // The length line is appended directly to the given headers, so each of them must bring its
    // own line end. The length counts the body alone and is 0 when no body is given.
    return "HTTP/1.1 200 OK\r\n" + headers + "Content-Length: "
           + std::to_string(body.size()) + "\r\n\r\n" + body;
}


struct NumberCase {
    const char  *value;
    long         expect;       /* -1: unchanged */
};


TEST_F(CfgSync, BackoffValuesCutRangeAndAtoi)
{
    // The value is cut first, then converted, then checked against the range. "150000" becomes
    // "15000" and is accepted, while "20000" already has five characters, stays whole and is
    // refused. Text without digits converts to 0, which is in range and therefore replaces the old
    // value.
    const NumberCase  cases[] = {
        { "150000", 15000 },   /* cut to five characters */
        { "20000", -1 },       /* out of range */
        { "abc", 0 },          /* no digits: 0 */
        { "15000", 15000 },
        { "-1", -1 },
        { " 42", 42 },         /* leading blank */
        { "+7", 7 },
        { "12ab", 12 },
        { "0", 0 },
        { "", 0 },
    };

    for (const auto &c : cases) {
        // 777 is in range and is no expected result in the table, so a value left alone can be
        // told from a stored 0.
        ngx_ext->backoff_duration.store(777);
        settings_from(reply_with(std::string("X-Qv-Backoff-Duration: ")
                                 + c.value + "\r\n"));
        EXPECT_EQ(ngx_ext->backoff_duration.load(), c.expect == -1 ? 777 : c.expect)
            << '"' << c.value << '"';
    }
}


TEST_F(CfgSync, SamplingValuesCutRangeAndAtoi)
{
    // Same order as for the backoff, with three characters and a limit of 100: "1000" is cut to
    // "100" and accepted, "101" is read whole and refused. The stored rate is unsigned, so "-5"
    // has to be refused before it is stored or it would turn into a huge number.
    const NumberCase  cases[] = {
        { "1000", 100 },       /* cut to three characters */
        { "-5", -1 },
        { "101", -1 },
        { "25", 25 },
        { "x", 0 },
        { "100", 100 },
    };

    for (const auto &c : cases) {
        ngx_ext->sampling_rate.store(55);
        settings_from(reply_with(std::string("X-Qv-Sampling-Rate: ")
                                 + c.value + "\r\n"));
        EXPECT_EQ((long) ngx_ext->sampling_rate.load(),
                  c.expect == -1 ? 55 : c.expect) << '"' << c.value << '"';
    }
}


TEST_F(CfgSync, LoggingLevelChangesWithItsMessage)
{
    unit::LogCapture  cap;

    settings_from(reply_with("X-Qv-Logging-Level: minimum\r\n"));

    EXPECT_EQ(get_log_mode_direct(), MinimumLogMode);
    EXPECT_EQ(ngx_ext->log_stats.log_level_changed, 1u);
    EXPECT_EQ(cap.count("[info]"), 1u) << cap.text();
    // The number in brackets is the mode's value, 2 for minimum as in the gate table.
    EXPECT_EQ(cap.count("Logging mode changed to minimum (2)"), 1u);

    /* the same value again: neither logged nor counted */
    settings_from(reply_with("X-Qv-Logging-Level: minimum\r\n"));
    EXPECT_EQ(ngx_ext->log_stats.log_level_changed, 1u);
    EXPECT_EQ(cap.count("Logging mode changed"), 1u);

    /* unrecognised text is the default mode */
    settings_from(reply_with("X-Qv-Logging-Level: Minimum\r\n"));
    EXPECT_EQ(get_log_mode_direct(), DefaultLogMode);
    // The message repeats the text as received, next to the mode it was turned into, so an unknown
    // word shows up in the log as "Minimum (0)". It counts as a change because the mode really
    // moved from 2 to 0.
    EXPECT_EQ(cap.count("Logging mode changed to Minimum (0)"), 1u);
    EXPECT_EQ(ngx_ext->log_stats.log_level_changed, 2u);
}


TEST_F(CfgSync, NumericChangesAreLoggedAndCountedOnce)
{
    unit::LogCapture  cap;

    settings_from(reply_with("X-Qv-Backoff-Duration: 2500\r\n"
                             "X-Qv-Sampling-Rate: 25\r\n"));
    // The second reply equals the stored values, so the counters and messages below must stay at
    // one.
    settings_from(reply_with("X-Qv-Backoff-Duration: 2500\r\n"
                             "X-Qv-Sampling-Rate: 25\r\n"));

    EXPECT_EQ(ngx_ext->backoff_duration.load(), 2500);
    EXPECT_EQ(ngx_ext->sampling_rate.load(), 25u);
    EXPECT_EQ(ngx_ext->log_stats.backoff_duration_changed, 1u);
    EXPECT_EQ(ngx_ext->log_stats.sampling_rate_changed, 1u);
    EXPECT_EQ(cap.count("Backoff duration changed to 2500"), 1u);
    EXPECT_EQ(cap.count("Sampling rate changed to 25"), 1u);

    /* out of range: no message, no counter */
    settings_from(reply_with("X-Qv-Backoff-Duration: 20000\r\n"));
    EXPECT_EQ(ngx_ext->log_stats.backoff_duration_changed, 1u);
    EXPECT_EQ(cap.count("Backoff duration changed"), 1u);
}


TEST_F(CfgSync, HeadersNotFoundAsWritten)
{
    // The name is searched with its exact case and with the blank after the colon as part of it.
    // HTTP itself would accept these spellings, but here they leave the settings alone without an
    // error.
    const char  *replies[] = {
        "x-qv-logging-level: minimum\r\n",
        "X-Qv-Logging-Level:minimum\r\n",
        "X-QV-Sampling-Rate: 10\r\n",
        "X-Qv-Sampling-Rate:10\r\n",
        "X-Qv-Backoff-Duration:5\r\n",
    };

    // Set to a value that differs from the 5 in the last reply, so that an unwanted match would be
    // seen.
    ngx_ext->backoff_duration.store(99);

    for (const char *h : replies) {
        settings_from(reply_with(h));
    }

    EXPECT_EQ(get_log_mode_direct(), DefaultLogMode);
    EXPECT_EQ(ngx_ext->sampling_rate.load(), 0u);
    EXPECT_EQ(ngx_ext->backoff_duration.load(), 99);
    EXPECT_EQ(ngx_ext->log_stats.log_level_changed, 0u);
    EXPECT_EQ(ngx_ext->log_stats.sampling_rate_changed, 0u);
}


TEST_F(CfgSync, SettingsInTheBodyStillApply)
{
    // The search covers the whole reply and does not stop at the blank line, so lines in the body
    // count like headers.
    settings_from(reply_with("", "X-Qv-Logging-Level: metadata\r\n"
                                 "X-Qv-Sampling-Rate: 40\r\n"
                                 "X-Qv-Backoff-Duration: 900\r\n"));

    EXPECT_EQ(get_log_mode_direct(), MetaDataLogMode);
    EXPECT_EQ(ngx_ext->sampling_rate.load(), 40u);
    EXPECT_EQ(ngx_ext->backoff_duration.load(), 900);
}


TEST_F(CfgSync, ValueWithoutLineEndIsIgnoredAndFirstOccurrenceWins)
{
    // The number runs up to the end of the data with no line end after it. It is ignored because
    // more digits could have followed: 30 might be the start of 300.
    settings_from("HTTP/1.1 200 OK\r\n\r\nX-Qv-Sampling-Rate: 30");
    EXPECT_EQ(ngx_ext->sampling_rate.load(), 0u);

    settings_from(reply_with("X-Qv-Sampling-Rate: 10\r\n"
                             "X-Qv-Sampling-Rate: 20\r\n"));
    EXPECT_EQ(ngx_ext->sampling_rate.load(), 10u);

    /* the level is cut to 255 bytes; a longer text is simply unknown */
    ngx_ext->sensor_log_mode.store(NoLogMode);
    // Starting from NoLogMode shows that the overlong text was processed and moved the mode to
    // default, not just skipped.
    settings_from(reply_with("X-Qv-Logging-Level: " + std::string(400, 'm')
                             + "\r\n"));
    EXPECT_EQ(get_log_mode_direct(), DefaultLogMode);
}


TEST_F(CfgSync, EmptyReplyCountsEachInvalid)
{
    // Both a null pointer and a valid pointer with length 0 count as empty. Each of the three
    // settings notes it in its own counter, so two calls leave 2 in each.
    parse_cfg_sync_response(NULL, 0, unit::log());
    parse_cfg_sync_response((u_char *) "x", 0, unit::log());

    EXPECT_EQ(ngx_ext->log_stats.log_level_msg_invalid, 2u);
    EXPECT_EQ(ngx_ext->log_stats.backoff_duration_msg_invalid, 2u);
    EXPECT_EQ(ngx_ext->log_stats.sampling_rate_msg_invalid, 2u);
}


/*
 * The heartbeat as the exchange makes it: the request it sends, then a
 * reply the verdict takes as complete, applied.
 */

TEST_F(CfgSync, HeartbeatReplyIsJudgedThenApplied)
{
    std::string  reply = reply_with("X-Qv-Logging-Level: minimum\r\n"
                                    "X-Qv-Backoff-Duration: 3000\r\n",
                                    "{\"Type\":\"urlbypass\",\"Version\":"
                                    "\"7\",\"Patterns\":[\"^/hb$\"]}");

    ngx_ext->instance_name = unit::str("blue");

    EXPECT_EQ(build_heartbeat(),
              "POST /quorvex/heartbeat/v1?sensor=nginx HTTP/1.1\r\n"
              "Host: " NGX_EXT_SERVICE_HOST "\r\n"
              "X-Qv-Sensor-Hostname: web-01\r\n"
              "X-Qv-Sensor-Instance: blue\r\n"
              "X-Qv-Sensor-Logging-Level: default\r\n"
              "\r\n");

    ASSERT_EQ(_is_http_response_complete((u_char *) reply.data(),
                                         reply.size()),
              NGX_EXT_RESP_COMPLETE);
    settings_from(reply);

    EXPECT_EQ(get_log_mode_direct(), MinimumLogMode);
    EXPECT_EQ(ngx_ext->backoff_duration.load(), 3000);
    EXPECT_EQ(unit::bypass("/hb"), NGX_EXT_BYPASSED);
}
