/* shared runtime helpers: header-name hash, request id */

#include "unit_support.h"

#include <random>


// Checks three helpers that worker code shares: the hash of header names against nginx's own
// functions, the ring of recent log messages, and the request id that carries the process id. The
// ring and the variable index live in the global ngx_ext, so the fixtures clear the ring or save
// and restore the index around each test. RequestId builds just enough of a request for nginx's
// indexed variable lookup to work.
TEST(HeaderHash, EqualsNginxLowercaseHashOverRandomBytes)
{
    // A fixed seed gives the same bytes on each run, so a failure can be repeated.
    std::mt19937                        rng(12345);
    std::uniform_int_distribution<int>  byte(0, 255), len(0, 64);
    u_char                              buf[64], lc[64];

    for (int i = 0; i < 20000; i++) {
        size_t  n = len(rng);

        for (size_t j = 0; j < n; j++) {
            buf[j] = (u_char) byte(rng);
        }

        // ngx_hash_strlow writes the lowercase text to lc and returns its hash. The helper has to
        // reach the same number straight from the mixed-case bytes, or lookups in nginx's header
        // hashes would miss.
        ngx_uint_t  expect = ngx_hash_strlow(lc, buf, n);

        ASSERT_EQ(ngx_http_hash_key(buf, n), expect) << "length " << n;
        ASSERT_EQ(ngx_http_hash_key(buf, n), ngx_hash_key_lc(buf, n));
    }

    EXPECT_EQ(ngx_http_hash_key((u_char *) "Content-Type", 12),
              ngx_hash_key_lc((u_char *) "content-type", 12));
}


/* a request whose indexed variable "request_id" holds the given value */

class RequestId : public ::testing::Test {
protected:
    void SetUp() override {
        saved_index_ = ngx_http_core_module.ctx_index;
        saved_var_ = ngx_ext->request_id_var_index;

        ngx_memzero(&cmcf_, sizeof(cmcf_));
        // nginx refuses an index that is not below the number of known variables, so one variable
        // must be declared for index 0 to be accepted.
        cmcf_.variables.nelts = 1;
        main_conf_[0] = &cmcf_;
        ngx_http_core_module.ctx_index = 0;
        ngx_ext->request_id_var_index = 0;

        ngx_memzero(&conn_, sizeof(conn_));
        conn_.log = unit::log();
        ngx_memzero(&r_, sizeof(r_));
        r_.main_conf = main_conf_;
        r_.variables = vars_;
        r_.connection = &conn_;
        ngx_memzero(vars_, sizeof(vars_));
    }

    void TearDown() override {
        ngx_http_core_module.ctx_index = saved_index_;
        ngx_ext->request_id_var_index = saved_var_;
    }

    void set_id(const char *id) {
        vars_[0].data = (u_char *) id;
        vars_[0].len = strlen(id);
        // With valid set, the lookup returns this value as it is and does not call a variable
        // handler, which does not exist here.
        vars_[0].valid = 1;
    }

    ngx_uint_t                  saved_index_, saved_var_;
    ngx_http_core_main_conf_t   cmcf_;
    void                       *main_conf_[1];
    ngx_http_variable_value_t   vars_[1];
    ngx_connection_t            conn_;
    ngx_http_request_t          r_;
};


TEST_F(RequestId, PidPrefixKeepsTheVariablesLength)
{
    const char  *id = "0123456789abcdef0123456789abcdef";
    u_char       buf[64];
    char         pid[32];

    set_id(id);
    memset(buf, 0x55, sizeof(buf));

    ASSERT_EQ(ngx_get_request_id(&r_, buf), NGX_OK);

    snprintf(pid, sizeof(pid), "%x-", (unsigned) getpid());
    // The prefix replaces the end of the id, not its start. For process id 0x1a2b it is "1a2b-", 5
    // characters, followed by the first 27 of the id, so the length stays 32.
    std::string  expect = std::string(pid)
                          + std::string(id, 32 - strlen(pid));

    EXPECT_EQ(std::string((char *) buf), expect);
    EXPECT_EQ(strlen((char *) buf), 32u);
    // Byte 32 holds the terminator, so byte 33 is the first that must keep its fill. Callers need
    // one byte more than the id's length.
    EXPECT_EQ(buf[33], 0x55) << "wrote past length + 1";
}


TEST_F(RequestId, MissingVariableFails)
{
    unit::LogCapture  cap;
    u_char            buf[64];

    // A variable marked not found is also returned without a handler call, so the failure comes
    // from the helper's own check.
    vars_[0].not_found = 1;

    EXPECT_EQ(ngx_get_request_id(&r_, buf), NGX_ERROR);
    EXPECT_EQ(cap.count("Couldnt get request_id var index"), 1u);
}
