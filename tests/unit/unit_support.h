/*
 * What the unit tests share: an nginx runtime good enough for the modules'
 * code (cycle, log, pools, clock, timers), a log whose lines can be read
 * back, a small controller on 127.0.0.1 and a record of thread-pool posts.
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
#include <mutex>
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
 * A controller on 127.0.0.1.  By default it writes its scripted reply as
 * soon as a connection is accepted, so that the exchange finds it at its
 * first read, then records the request and closes the connection; wait for
 * the request before the next exchange.  With keep_alive it answers each
 * request after reading it, on the same connection, which costs the
 * exchange a one-second wait.
 */
class Controller {
public:
    explicit Controller(const std::string &reply, bool keep_alive = false);
    ~Controller();

    /* points remote_logging_stat_server at this controller */
    void use();
    std::vector<std::string> requests();
    bool wait_requests(size_t n);
    /* the most connections that were open at one time */
    int max_concurrent() const { return max_concurrent_; }
    /* whether t_peer_stats.mutex was held when each connection came in */
    std::vector<bool> lock_held_at_accept();

private:
    void run();
    void serve(int fd);

    bool read_request(int fd, std::string *req);

    bool                      keep_alive_;
    std::vector<bool>         lock_held_;
    int                       listen_fd_;
    std::string               endpoint_;
    std::string               reply_;
    std::thread               thread_;
    std::vector<std::thread>  workers_;
    std::mutex                mu_;
    std::vector<std::string>  requests_;
    std::atomic<bool>         stop_{false};
    std::atomic<int>          open_{0};
    std::atomic<int>          max_concurrent_{0};
};

/* split of a recorded request */
struct HttpRequest {
    std::string                          line;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string                          body;
};
HttpRequest parse_request(const std::string &raw);

/* messages posted with ngx_thread_task_post(), oldest first */
std::vector<log_msg_type_t> posted();
void clear_posted();

/* a port on 127.0.0.1 where nothing listens */
std::string dead_endpoint();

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
