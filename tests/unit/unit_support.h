/*
 * What the unit tests share: an nginx runtime good enough for the modules'
 * code (cycle, log, pools, clock, timers, a few connections), a log whose
 * lines can be read back, and a controller endpoint that refuses.
 */

#ifndef _UNIT_SUPPORT_H_INCLUDED_
#define _UNIT_SUPPORT_H_INCLUDED_

#include "ngx_ext_nginx.h"
#include "nginx_ext_common.h"
#include "nginx_ext_cfg_sync.h"
#include "nginx_ext_policy.h"
#include "tapwell.h"

extern "C" {
extern ngx_module_t      gatekin;
extern ngx_ext_shared_t  ngx_gatekin_state;
}

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>


namespace unit {

/* the test log: every level down to debug, written to a file */
ngx_log_t *log();
ngx_cycle_t *cycle();

/* lines logged since construction */
class LogCapture {
public:
    LogCapture();
    std::string text() const;
    size_t count(const std::string &needle) const;

private:
    off_t start_;
};

/* zeroes counters and run-time settings, removes installed policies */
void reset_state();

ngx_str_t str(const char *s);
ngx_str_t str(const std::string &s);

/* process_policy_update() on a 200 reply carrying body */
void apply_policy(const std::string &body);
ngx_int_t bypass(const char *uri,
                 const std::vector<std::pair<std::string, std::string>>
                     &headers = {});

/*
 * A controller endpoint, installed as a worker installs the one of its
 * configuration, at a unix socket whose listener is gone: every exchange
 * started fails at its connect() at once, which needs no event loop.  The
 * exchanges are counted on a status slot of its own.  The destructor takes
 * the endpoint away again.
 */
class RefusedController {
public:
    RefusedController();
    ~RefusedController();

    /* points remote_logging_stat_server at this endpoint */
    void use();
    ngx_atomic_uint_t count(ngx_ext_status_counter_e id) const {
        return slot_.counter[id];
    }

private:
    std::string             dir_;
    std::string             path_;
    std::string             name_;
    ngx_ext_endpoint_t      ep_;
    ngx_ext_status_slot_t   slot_;
    ngx_ext_status_slot_t  *saved_slot_;
};

/* the report's request as ngx_ext_form_stats() built it, of length n */
std::string stats_request(size_t n);

/* split of a request */
struct HttpRequest {
    std::string                          line;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string                          body;
};
HttpRequest parse_request(const std::string &raw);

/* a strict reader for the report: objects, strings and unsigned numbers */
struct JsonValue {
    bool                                              is_object = false;
    unsigned long long                                number = 0;
    std::string                                       string;
    std::vector<std::pair<std::string, JsonValue>>    members;
};
bool parse_json(const std::string &text, JsonValue *out, std::string *err);

}  // namespace unit

#endif
